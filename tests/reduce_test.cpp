#include "reduce.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <string>
#include <limits>
#include <vector>

#include "numtext.hpp"
#include "rng.hpp"

namespace kv {
namespace {

using reduce::Polynomial;

Factor factor(std::vector<uint64_t> spins, uint64_t n, double weight) {
  return std::get<Factor>(Factor::make(spins, n, weight));
}

reduce::Reduction reduced(const Program& p) {
  reduce::ReduceResult r = reduce::to_pairwise(p);
  if (const auto* error = std::get_if<reduce::ReduceError>(&r)) {
    ADD_FAILURE() << error->text();
    return {};
  }
  return std::get<reduce::Reduction>(std::move(r));
}

// -sum h s - sum weight * prod s, in the order the program lists them.
double program_energy(const Program& p, const std::vector<int8_t>& s) {
  double e = 0.0;
  for (const Bias& b : p.biases) e -= b.value * s[b.spin];
  for (const Factor& f : p.factors) {
    double product = 1.0;
    for (const uint32_t i : f.spins) product *= s[i];
    e -= f.weight * product;
  }
  return e;
}

std::vector<int8_t> spins_of(uint64_t mask, uint64_t n) {
  std::vector<int8_t> s(n);
  for (uint64_t i = 0; i < n; ++i) s[i] = (mask >> i & 1) ? 1 : -1;
  return s;
}

TEST(ReduceAdd, DropsZerosKeepsNaN) {
  Polynomial poly;
  reduce::add(poly, {1, 2}, 0.0);
  EXPECT_TRUE(poly.empty());
  reduce::add(poly, {1, 2}, 1.5);
  reduce::add(poly, {1, 2}, -1.5);
  EXPECT_TRUE(poly.empty());
  reduce::add(poly, {}, std::nan(""));
  reduce::add(poly, {}, 1.0);
  ASSERT_EQ(poly.size(), 1u);
  EXPECT_TRUE(std::isnan(poly.at({})));
}

TEST(ReduceExpand, ThreeSpinProductMonomialByMonomial) {
  // w s0 s1 s2 with s = 2x - 1, given in scrambled order.
  Polynomial poly;
  const uint64_t spins[] = {2, 0, 1};
  reduce::expand_spin_product(poly, spins, 0.5);
  const Polynomial expected = {{{}, -0.5},    {{0}, 1.0},     {{0, 1}, -2.0}, {{0, 1, 2}, 4.0},
                               {{0, 2}, -2.0}, {{1}, 1.0},     {{1, 2}, -2.0}, {{2}, 1.0}};
  EXPECT_EQ(poly, expected);

  Polynomial constant;
  reduce::expand_spin_product(constant, {}, 3.0);
  EXPECT_EQ(constant, (Polynomial{{{}, 3.0}}));

  // Two products that cancel leave nothing.
  Polynomial cancel;
  const uint64_t reversed[] = {1, 0, 2};
  reduce::expand_spin_product(cancel, spins, 0.5);
  reduce::expand_spin_product(cancel, reversed, -0.5);
  EXPECT_TRUE(cancel.empty());
}

TEST(ReduceToPairwise, ThreeSpinFactor) {
  // One factor over spins 0, 1, 2 with weight 1: the pairs tie with count 1,
  // (1, 2) is chosen, and ancilla 3 replaces x1 x2. M = 54 |w|.
  Program p;
  p.n = 3;
  p.factors = {factor({0, 1, 2}, 3, 1.0)};
  const reduce::Reduction r = reduced(p);
  EXPECT_EQ(r.ancillas, 1u);
  EXPECT_EQ(r.input_spins, 3u);
  EXPECT_EQ(r.strength, 54.0);
  EXPECT_EQ(r.energy_offset, 39.5);
  EXPECT_EQ(r.program.to_kvp(),
            "kvp 1\nname reduced\nspins 4\n"
            "bias 0 1\nbias 1 12.5\nbias 2 12.5\nbias 3 -25\n"
            "factor -1 0 1\nfactor -1 0 2\nfactor 2 0 3\nfactor -14.5 1 2\nfactor 27 1 3\nfactor 27 2 3\n");
  // s = (+1, +1, +1) with the ancilla at x1 x2 = 1: -1 both ways.
  EXPECT_EQ(program_energy(r.program, {1, 1, 1, 1}) + r.energy_offset, -1.0);

  // The strength scales with |w|.
  p.factors = {factor({0, 1, 2}, 3, -0.25)};
  EXPECT_EQ(reduced(p).strength, 13.5);
}

TEST(ReduceToPairwise, ArityLimit) {
  Program p;
  p.n = 21;
  std::vector<uint64_t> spins;
  for (uint64_t s = 0; s < 21; ++s) spins.push_back(s);
  p.factors = {factor({0, 1, 2}, 21, 1.0), factor(spins, 21, 1.0)};
  const reduce::ReduceResult r = reduce::to_pairwise(p);
  const auto* error = std::get_if<reduce::ReduceError>(&r);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->kind, reduce::ReduceError::Kind::TooManySpins);
  EXPECT_EQ(error->arity, 21u);
  EXPECT_EQ(error->limit, 20u);
}

TEST(ReduceToPairwise, RejectsWhatTheReaderRefuses) {
  // A coefficient that overflows to infinity, and an ancilla beyond the
  // largest addressable spin.
  Program overflow;
  overflow.n = 3;
  overflow.factors = {factor({0, 1, 2}, 3, 1e308)};
  Program crowded;
  crowded.n = 4294967295;
  crowded.factors = {factor({0, 1, 2}, crowded.n, 1.0)};
  for (const Program& p : {overflow, crowded}) {
    const reduce::ReduceResult r = reduce::to_pairwise(p);
    const auto* error = std::get_if<reduce::ReduceError>(&r);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, reduce::ReduceError::Kind::Rejected);
    EXPECT_FALSE(error->rejected.message.empty());
  }
}

TEST(ReduceToPairwise, PairwiseInputKeepsItsEnergy) {
  // No factor of three or more spins: no ancilla; the terms are merged and
  // cancelling ones disappear.
  Program p;
  p.n = 4;
  p.biases = {{0, 1.0}, {2, 0.5}, {0, -1.0}};
  p.factors = {factor({1, 0}, 4, 2.0), factor({3}, 4, -0.75), factor({0, 1}, 4, -2.0), factor({2, 3}, 4, 1.25)};
  const reduce::Reduction r = reduced(p);
  EXPECT_EQ(r.ancillas, 0u);
  EXPECT_EQ(r.program.n, 4u);
  EXPECT_EQ(r.program.to_kvp(), "kvp 1\nname reduced\nspins 4\nbias 2 0.5\nbias 3 -0.75\nfactor 1.25 2 3\n");
  for (uint64_t mask = 0; mask < 16; ++mask) {
    const auto s = spins_of(mask, 4);
    EXPECT_EQ(program_energy(r.program, s) + r.energy_offset, program_energy(p, s));
  }

  // Two higher-order factors that cancel leave nothing to reduce.
  Program cancel;
  cancel.n = 4;
  cancel.factors = {factor({0, 1, 2, 3}, 4, 1.5), factor({3, 2, 1, 0}, 4, -1.5)};
  const reduce::Reduction empty = reduced(cancel);
  EXPECT_EQ(empty.ancillas, 0u);
  EXPECT_EQ(empty.program.to_kvp(), "kvp 1\nname reduced\nspins 4\n");
  EXPECT_EQ(empty.energy_offset, 0.0);
  EXPECT_EQ(empty.strength, 1.0);
}

// The pair of spins each ancilla stands for, recovered from its penalty:
// -2M x_a y and -2M x_b y become couplings of weight M/2 between y and a, b.
// No other term of y comes near M/2: substituted terms stay below M/8, and a
// later penalty on y contributes -M/4 or M/2 towards a larger ancilla.
std::vector<std::pair<uint64_t, uint64_t>> tied_pairs(const reduce::Reduction& r) {
  const uint64_t n = r.input_spins;
  std::vector<std::pair<uint64_t, uint64_t>> tied(r.ancillas, {UINT64_MAX, UINT64_MAX});
  const double partner = r.strength / 2.0;  // w = -(-2M / 4)
  for (const Factor& f : r.program.factors) {
    EXPECT_EQ(f.spins.size(), 2u);
    const uint64_t lo = f.spins[0], hi = f.spins[1];
    if (hi < n || std::fabs(f.weight - partner) >= partner / 2.0) continue;
    auto& slot = tied[hi - n];
    (slot.first == UINT64_MAX ? slot.first : slot.second) = lo;
  }
  for (const auto& [a, b] : tied) EXPECT_TRUE(a != UINT64_MAX && b != UINT64_MAX);
  return tied;
}

// Input spins followed by every ancilla at the product it stands for.
std::vector<int8_t> consistent(const std::vector<int8_t>& input, const std::vector<std::pair<uint64_t, uint64_t>>& tied) {
  std::vector<int8_t> s = input;
  for (const auto& [a, b] : tied) s.push_back(s[a] == 1 && s[b] == 1 ? 1 : -1);
  return s;
}

// Every input state: with each ancilla at the product it stands for, the
// reduced energy plus the offset is the input energy; any ancilla that
// disagrees with the pair it ties costs its penalty, at least M, less at most
// what the substituted terms can change (half of M); so the minimum over the
// ancillas is the input energy.
void check_energy_relation(const Program& p) {
  const reduce::Reduction r = reduced(p);
  const uint64_t n = p.n;
  const uint64_t total = r.program.n;
  ASSERT_EQ(total, n + r.ancillas);
  ASSERT_LE(r.ancillas, 14u) << "fixture too large to enumerate";

  const auto tied = tied_pairs(r);

  for (uint64_t mask = 0; mask < (uint64_t{1} << n); ++mask) {
    const double input = program_energy(p, spins_of(mask, n));
    double lowest = std::numeric_limits<double>::infinity();
    for (uint64_t extra = 0; extra < (uint64_t{1} << r.ancillas); ++extra) {
      const auto s = spins_of(mask | extra << n, total);
      uint64_t inconsistent = 0;
      for (uint64_t k = 0; k < r.ancillas; ++k) {
        const auto [a, b] = tied[k];
        const int8_t product = (s[a] == 1 && s[b] == 1) ? 1 : -1;
        if (s[n + k] != product) ++inconsistent;
      }
      const double energy = program_energy(r.program, s) + r.energy_offset;
      if (inconsistent == 0) {
        EXPECT_EQ(energy, input) << "state " << mask;
      }
      EXPECT_GE(energy - input, static_cast<double>(inconsistent) * r.strength - r.strength / 2.0)
          << "state " << mask << " ancillas " << extra;
      lowest = std::min(lowest, energy);
    }
    EXPECT_EQ(lowest, input) << "state " << mask;
  }
}

TEST(ReduceToPairwise, EnergyRelationOnSmallPrograms) {
  // Hand-picked shapes: overlapping triples, a quartic, pairs shared by
  // several factors, biases and couplings on the same spins.
  std::vector<Program> programs(4);
  programs[0].n = 4;
  programs[0].factors = {factor({0, 1, 2}, 4, 1.0), factor({1, 2, 3}, 4, -2.0)};
  programs[1].n = 5;
  programs[1].factors = {factor({4, 0, 2, 1}, 5, 0.5), factor({0, 1}, 5, 1.0), factor({2}, 5, -0.25)};
  programs[1].biases = {{3, 1.5}, {1, -0.5}};
  programs[2].n = 6;
  programs[2].factors = {factor({0, 1, 2, 3, 4, 5}, 6, 1.0), factor({0, 1, 2}, 6, -0.75),
                         factor({3, 4, 5}, 6, 0.5), factor({5, 0}, 6, 2.0)};
  programs[3].n = 5;
  programs[3].factors = {factor({0, 1, 2, 3, 4}, 5, -1.0), factor({4, 3, 2}, 5, 1.0)};
  programs[3].biases = {{0, 1.0}};
  for (const Program& p : programs) check_energy_relation(p);

  // Random mixtures of 3- to 6-spin factors with biases and couplings;
  // weights are multiples of 1/4 so every sum is exact.
  for (uint64_t seed = 0; seed < 6; ++seed) {
    Pcg32 rng(seed, 3);
    Program p;
    p.n = 4 + rng.index_below(3);
    const auto weight = [&] { return (static_cast<double>(rng.index_below(17)) - 8.0) / 4.0; };
    for (uint32_t k = 1 + rng.index_below(2); k > 0; --k) {
      std::vector<uint64_t> spins;
      for (uint64_t s = 0; s < p.n; ++s) spins.push_back(s);
      for (uint64_t s = p.n; s > 1; --s) std::swap(spins[s - 1], spins[rng.index_below(static_cast<uint32_t>(s))]);
      spins.resize(3 + rng.index_below(static_cast<uint32_t>(p.n - 2)));
      p.factors.push_back(factor(spins, p.n, weight()));
    }
    for (uint32_t k = rng.index_below(4); k > 0; --k) {
      const uint64_t a = rng.index_below(static_cast<uint32_t>(p.n));
      const uint64_t b = (a + 1 + rng.index_below(static_cast<uint32_t>(p.n - 1))) % p.n;
      p.factors.push_back(factor({a, b}, p.n, weight()));
    }
    for (uint32_t k = rng.index_below(4); k > 0; --k) p.biases.push_back({rng.index_below(static_cast<uint32_t>(p.n)), weight()});
    SCOPED_TRACE(p.to_kvp());
    check_energy_relation(p);
  }
}

// The substitution loop exactly as first written: recount every pair of
// every monomial of three or more variables each round and rebuild the
// polynomial in map order. The library keeps these counts incrementally; both
// must give the same program to the last bit.
struct Literal {
  std::string text;
  uint64_t rounds = 0;
  double strength = 0.0;
  double offset = 0.0;
};

Literal literal_reduction(const Program& p) {
  Polynomial poly;
  for (const Factor& f : p.factors) {
    const std::vector<uint64_t> spins(f.spins.begin(), f.spins.end());
    reduce::expand_spin_product(poly, spins, -f.weight);
  }
  for (const Bias& b : p.biases) {
    const uint64_t one[1] = {b.spin};
    reduce::expand_spin_product(poly, one, -b.value);
  }
  double total = 0.0;
  for (const auto& [set, c] : poly) total += std::fabs(c);
  Literal out;
  out.strength = total > 0.0 ? 2.0 * total : 1.0;
  const double m = out.strength;
  for (uint64_t y = p.n;; ++y) {
    std::map<std::pair<uint64_t, uint64_t>, uint64_t> count;
    for (const auto& [set, c] : poly)
      if (set.size() >= 3)
        for (size_t i = 0; i < set.size(); ++i)
          for (size_t j = i + 1; j < set.size(); ++j) ++count[{set[i], set[j]}];
    if (count.empty()) break;
    std::pair<uint64_t, uint64_t> best;
    uint64_t most = 0;
    for (const auto& [pair, k] : count)
      if (k >= most) best = pair, most = k;
    const auto [a, b] = best;
    Polynomial next;
    for (const auto& [set, c] : poly) {
      const bool both = std::count(set.begin(), set.end(), a) && std::count(set.begin(), set.end(), b);
      if (set.size() >= 3 && both) {
        std::vector<uint64_t> rest;
        for (const uint64_t v : set)
          if (v != a && v != b) rest.push_back(v);
        rest.push_back(y);
        reduce::add(next, rest, c);
      } else {
        reduce::add(next, set, c);
      }
    }
    reduce::add(next, {y}, 3 * m);
    reduce::add(next, {a, b}, m);
    reduce::add(next, {a, y}, -2 * m);
    reduce::add(next, {b, y}, -2 * m);
    poly = std::move(next);
    ++out.rounds;
  }
  std::map<uint64_t, double> bias;
  std::map<std::pair<uint64_t, uint64_t>, double> pair;
  for (const auto& [set, c] : poly) {
    if (set.empty()) {
      out.offset += c;
    } else if (set.size() == 1) {
      bias[set[0]] += c / 2;
      out.offset += c / 2;
    } else {
      pair[{set[0], set[1]}] += c / 4;
      bias[set[0]] += c / 4;
      bias[set[1]] += c / 4;
      out.offset += c / 4;
    }
  }
  out.text = "kvp 1\nname reduced\nspins " + std::to_string(p.n + out.rounds) + "\n";
  for (const auto& [ij, w] : pair)
    if (w != 0.0) out.text += "factor " + number_text(-w) + " " + std::to_string(ij.first) + " " + std::to_string(ij.second) + "\n";
  for (const auto& [i, h] : bias)
    if (h != 0.0) out.text += "bias " + std::to_string(i) + " " + number_text(-h) + "\n";
  return out;
}

// The library's reduction against the literal loop: the same program to
// the last bit, or the same refusal of the rebuilt text.
void expect_same_as_literal(const Program& p) {
  SCOPED_TRACE(p.to_kvp());
  const reduce::ReduceResult result = reduce::to_pairwise(p);
  const Literal expected = literal_reduction(p);
  const ProgramResult literal = Program::from_kvp(expected.text);
  if (const auto* refused = std::get_if<ParseError>(&literal)) {
    const auto* error = std::get_if<reduce::ReduceError>(&result);
    ASSERT_NE(error, nullptr) << "the literal text is refused: " << refused->message;
    EXPECT_EQ(error->kind, reduce::ReduceError::Kind::Rejected);
    EXPECT_EQ(error->rejected.message, refused->message);
    EXPECT_EQ(error->rejected.line, refused->line);
    return;
  }
  const auto* r = std::get_if<reduce::Reduction>(&result);
  ASSERT_NE(r, nullptr) << std::get<reduce::ReduceError>(result).text();
  EXPECT_EQ(r->ancillas, expected.rounds);
  EXPECT_EQ(std::bit_cast<uint64_t>(r->strength), std::bit_cast<uint64_t>(expected.strength));
  EXPECT_EQ(std::bit_cast<uint64_t>(r->energy_offset), std::bit_cast<uint64_t>(expected.offset));
  EXPECT_EQ(r->program.to_kvp(), std::get<Program>(literal).to_kvp());
}

TEST(ReduceToPairwise, SameBitsAsTheLiteralLoopOnAwkwardShapes) {
  // Factors sharing spins in one group, separate groups, couplings and
  // biases across groups, a group too sparse for a table (a long chain of
  // triples), a wide factor beside it, and weights whose sums round, cancel,
  // overflow or fall below the smallest normal.
  std::vector<Program> programs;
  for (uint64_t seed = 0; seed < 24; ++seed) {
    Pcg32 rng(seed, 17);
    Program p;
    p.n = 8 + rng.index_below(30);
    const auto weight = [&]() -> double {
      switch (rng.index_below(8)) {
        case 0:
          return static_cast<double>(rng.index_below(5)) - 2.0;
        case 1:
          return (rng.next_f64() - 0.5) * 1e300;
        case 2:
          return (rng.next_f64() - 0.5) * 1e-310;
        case 3:
          return 0.1 * static_cast<double>(1 + rng.index_below(3));
        default:
          return rng.next_f64() * 2.0 - 1.0;
      }
    };
    const auto spins_from = [&](uint64_t lo, uint64_t count) {
      std::vector<uint64_t> spins;
      for (uint64_t s = 0; s < count; ++s) spins.push_back((lo + s) % p.n);
      for (uint64_t s = count; s > 1; --s) std::swap(spins[s - 1], spins[rng.index_below(static_cast<uint32_t>(s))]);
      return spins;
    };
    for (uint32_t k = 1 + rng.index_below(6); k > 0; --k) {
      const uint64_t width = 3 + rng.index_below(5);
      p.factors.push_back(factor(spins_from(rng.index_below(static_cast<uint32_t>(p.n)), std::min(width, p.n)), p.n, weight()));
      if (rng.index_below(3) == 0) p.factors.push_back(factor(p.factors.back().spins.size() == 3
                                                                  ? std::vector<uint64_t>(p.factors.back().spins.rbegin(), p.factors.back().spins.rend())
                                                                  : spins_from(0, 3),
                                                              p.n, -p.factors.back().weight));
    }
    if (seed % 3 == 0) {
      // A chain of triples: one group of many spins and few monomials.
      for (uint64_t s = 0; s + 2 < p.n; s += 2) p.factors.push_back(factor({s, s + 1, s + 2}, p.n, weight()));
    }
    for (uint32_t k = rng.index_below(8); k > 0; --k) {
      const uint64_t a = rng.index_below(static_cast<uint32_t>(p.n));
      const uint64_t b = (a + 1 + rng.index_below(static_cast<uint32_t>(p.n - 1))) % p.n;
      p.factors.push_back(factor({a, b}, p.n, weight()));
    }
    for (uint32_t k = rng.index_below(8); k > 0; --k)
      p.biases.push_back({rng.index_below(static_cast<uint32_t>(p.n)), weight()});
    programs.push_back(p);
  }
  for (const Program& p : programs) expect_same_as_literal(p);
}

TEST(ReduceToPairwise, SameBitsAsTheLiteralLoopOnManySpins) {
  // More than a thousand spins in factors of three or more, some sharing
  // pairs: the pair counts outgrow a square table.
  Pcg32 rng(1100, 17);
  Program p;
  p.n = 1100;
  for (uint64_t k = 0; k < 350; ++k)
    p.factors.push_back(factor({3 * k + 2, 3 * k, 3 * k + 1}, p.n, rng.next_f64() - 0.5));
  for (uint64_t k = 0; k < 40; ++k) {
    const uint64_t s = 3 * rng.index_below(349);
    p.factors.push_back(factor({s, s + 1, s + 3, 1099 - k}, p.n, rng.next_f64() - 0.5));
  }
  expect_same_as_literal(p);
}

TEST(ReduceToPairwise, TwentySpinFactor) {
  // The widest factor accepted: about a million monomials and thousands of
  // ancillas, reduced in about a second (a slow run here is a regression).
  Program p;
  p.n = 21;
  std::vector<uint64_t> spins;
  for (uint64_t s = 0; s < 20; ++s) spins.push_back((7 * s + 3) % 20);
  p.factors = {factor(spins, p.n, 0.75), factor({20, 0}, p.n, -0.5)};
  p.biases = {{20, 0.25}};
  const reduce::Reduction r = reduced(p);
  ASSERT_GT(r.ancillas, 0u);
  ASSERT_EQ(r.program.n, 21 + r.ancillas);
  for (const Factor& f : r.program.factors) ASSERT_EQ(f.spins.size(), 2u);
  const auto tied = tied_pairs(r);
  Pcg32 rng(20, 5);
  for (int trial = 0; trial < 12; ++trial) {
    std::vector<int8_t> input(p.n);
    for (int8_t& s : input) s = rng.index_below(2) ? 1 : -1;
    const double expected = program_energy(p, input);
    const std::vector<int8_t> s = consistent(input, tied);
    EXPECT_NEAR(program_energy(r.program, s) + r.energy_offset, expected, 1e-9 * r.strength) << "trial " << trial;
    // An ancilla off its product pays its penalty.
    std::vector<int8_t> off = s;
    const uint64_t k = p.n + rng.index_below(static_cast<uint32_t>(r.ancillas));
    off[k] = static_cast<int8_t>(-off[k]);
    EXPECT_GT(program_energy(r.program, off) + r.energy_offset, expected + r.strength / 4.0);
  }
}

TEST(ReduceToPairwise, SameBitsAsTheLiteralLoop) {
  // Real-valued weights, so any change in the order of additions or in the
  // pairs chosen shows in the digits.
  std::vector<Program> programs;
  for (uint64_t seed = 0; seed < 12; ++seed) {
    Pcg32 rng(seed, 11);
    Program p;
    p.n = 5 + rng.index_below(6);
    for (uint32_t k = 1 + rng.index_below(4); k > 0; --k) {
      std::vector<uint64_t> spins;
      for (uint64_t s = 0; s < p.n; ++s) spins.push_back(s);
      for (uint64_t s = p.n; s > 1; --s) std::swap(spins[s - 1], spins[rng.index_below(static_cast<uint32_t>(s))]);
      spins.resize(std::min<uint64_t>(p.n, 2 + rng.index_below(7)));
      p.factors.push_back(factor(spins, p.n, rng.next_f64() * 2.0 - 1.0));
    }
    for (uint32_t k = rng.index_below(5); k > 0; --k)
      p.biases.push_back({rng.index_below(static_cast<uint32_t>(p.n)), rng.next_f64() - 0.5});
    programs.push_back(p);
  }
  // Wide factors run long enough for pairs with ancillas to win the count.
  for (const uint64_t arity : {9u, 11u}) {
    Program p;
    p.n = arity + 1;
    std::vector<uint64_t> spins;
    for (uint64_t s = 0; s < arity; ++s) spins.push_back(arity - s);
    p.factors = {factor(spins, p.n, 0.3), factor({0, 1, 2}, p.n, -0.7)};
    programs.push_back(p);
  }
  for (const Program& p : programs) {
    SCOPED_TRACE(p.to_kvp());
    const reduce::Reduction r = reduced(p);
    const Literal expected = literal_reduction(p);
    EXPECT_EQ(r.ancillas, expected.rounds);
    EXPECT_EQ(r.strength, expected.strength);
    EXPECT_EQ(r.energy_offset, expected.offset);
    const ProgramResult literal = Program::from_kvp(expected.text);
    ASSERT_TRUE(std::holds_alternative<Program>(literal));
    EXPECT_EQ(r.program.to_kvp(), std::get<Program>(literal).to_kvp());
  }
}

}  // namespace
}  // namespace kv
