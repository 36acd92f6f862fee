#include "reduce.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "invariant.hpp"
#include "numtext.hpp"

namespace kv::reduce {

std::string ReduceError::text() const {
  switch (kind) {
    case Kind::TooManySpins:
      return "a factor of " + integer_text(arity) + " spins is beyond the reduction's limit of " +
             integer_text(limit) + ": its expansion alone would hold 2^" + integer_text(arity) + " monomials";
    case Kind::Rejected:
      return "the reduced program was refused: " + rejected.message + " (line " + integer_text(rejected.line) + ")";
  }
  return {};
}

void add(Polynomial& poly, const std::vector<uint64_t>& set, double c) {
  if (c == 0.0) return;
  const auto [it, inserted] = poly.try_emplace(set, 0.0);
  it->second += c;
  if (it->second == 0.0) poly.erase(it);
}

void expand_spin_product(Polynomial& poly, std::span<const uint64_t> spins, double w) {
  const size_t a = spins.size();
  if (a > kMaxArity) invariant_failure("spin product of " + integer_text(uint64_t{a}) + " spins expanded");
  // Visiting positions in ascending spin order makes every subset come out
  // ascending, as the polynomial's keys must be.
  std::vector<size_t> order(a);
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) { return spins[x] < spins[y]; });
  for (size_t k = 1; k < a; ++k)
    if (spins[order[k]] == spins[order[k - 1]]) invariant_failure("spin product with a repeated spin");

  std::vector<uint64_t> subset;
  subset.reserve(a);
  for (uint64_t mask = 0; mask < (uint64_t{1} << a); ++mask) {
    subset.clear();
    for (const size_t position : order)
      if (mask >> position & 1) subset.push_back(spins[position]);
    const size_t t = subset.size();
    add(poly, subset, std::ldexp(1.0, static_cast<int>(t)) * ((a - t) % 2 == 0 ? 1.0 : -1.0) * w);
  }
}

namespace {

using Pair = std::pair<uint64_t, uint64_t>;
using Entry = Polynomial::value_type;

struct PairHash {
  size_t operator()(const Pair& p) const { return std::hash<uint64_t>{}(p.first * 0x9E3779B97F4A7C15ULL ^ p.second); }
};

// The substitution loop, kept incremental: every round would otherwise
// recount the pairs of every monomial of three or more variables and rewrite
// the whole polynomial, which for a factor of 20 spins (a million monomials,
// thousands of rounds) runs for hours. The choices and the resulting
// polynomial are exactly those of the plain loop:
// - count(u, v) is the number of monomials of three or more variables that
//   hold both u and v; the pair to substitute is the largest (count, u, v);
// - replacing a and b by y in S changes only the pairs that involve a or b
//   (all dropped) and adds (c, y) for the rest c of S when S stays of three
//   or more variables; pairs inside the rest are untouched;
// - y exceeds every index in use, so each rewritten set is new, distinct from
//   every other and from every untouched set: moving the map node in place
//   gives the map a rebuild in map order would.
class Substitution {
 public:
  explicit Substitution(Polynomial& poly) : poly_(poly) {
    for (Entry& entry : poly_) {
      const auto& set = entry.first;
      if (set.size() < 3) continue;
      for (size_t p = 0; p < set.size(); ++p) {
        holders_[set[p]].insert(&entry);
        for (size_t q = p + 1; q < set.size(); ++q) ++count_[{set[p], set[q]}];
      }
    }
    for (const auto& [pair, k] : count_) ranked_.insert({k, pair.first, pair.second});
  }

  // The pair shared by the most monomials of three or more variables, ties to
  // the lexicographically greatest; none when the polynomial is quadratic.
  std::optional<Pair> next_pair() const {
    if (ranked_.empty()) return std::nullopt;
    const auto& [k, u, v] = *ranked_.rbegin();
    return Pair{u, v};
  }

  // Replaces x_a x_b by x_y in every monomial of three or more variables
  // holding both.
  void replace(uint64_t a, uint64_t b, uint64_t y) {
    auto& with_a = holders_[a];
    auto& with_b = holders_[b];
    const bool a_fewer = with_a.size() <= with_b.size();
    const uint64_t other = a_fewer ? b : a;
    std::vector<Entry*> hits;
    for (Entry* entry : a_fewer ? with_a : with_b)
      if (std::binary_search(entry->first.begin(), entry->first.end(), other)) hits.push_back(entry);

    for (Entry* entry : hits) {
      with_a.erase(entry);
      with_b.erase(entry);
      auto node = poly_.extract(entry->first);
      std::vector<uint64_t>& set = node.key();
      --delta_[{a, b}];
      for (const uint64_t c : set) {
        if (c == a || c == b) continue;
        --delta_[std::minmax(a, c)];
        --delta_[std::minmax(b, c)];
      }
      std::erase_if(set, [&](uint64_t v) { return v == a || v == b; });
      set.push_back(y);
      if (set.size() >= 3) {
        for (size_t p = 0; p + 1 < set.size(); ++p) ++delta_[{set[p], y}];
        holders_[y].insert(entry);
      } else {
        holders_[set[0]].erase(entry);  // now a pair: it no longer takes part
      }
      if (!poly_.insert(std::move(node)).inserted) invariant_failure("substituted monomial already present");
    }

    for (const auto& [pair, change] : delta_) {
      if (change == 0) continue;
      uint64_t& k = count_[pair];
      if (k > 0) ranked_.erase({k, pair.first, pair.second});
      k = static_cast<uint64_t>(static_cast<int64_t>(k) + change);
      if (k > 0) {
        ranked_.insert({k, pair.first, pair.second});
      } else {
        count_.erase(pair);
      }
    }
    delta_.clear();
  }

 private:
  Polynomial& poly_;
  std::unordered_map<Pair, uint64_t, PairHash> count_;
  std::set<std::tuple<uint64_t, uint64_t, uint64_t>> ranked_;
  // The monomials of three or more variables holding each variable. Map
  // nodes never move, and those sets never cancel (only the pairwise
  // penalty terms are merged), so the pointers stay valid.
  std::unordered_map<uint64_t, std::unordered_set<Entry*>> holders_;
  std::unordered_map<Pair, int64_t, PairHash> delta_;
};

}  // namespace

ReduceResult to_pairwise(const Program& program) {
  for (const Factor& f : program.factors)
    if (f.spins.size() > kMaxArity)
      return ReduceError{.kind = ReduceError::Kind::TooManySpins, .arity = f.spins.size(), .limit = kMaxArity, .rejected = {}};

  Polynomial poly;
  std::vector<uint64_t> spins;
  for (const Factor& f : program.factors) {
    spins.assign(f.spins.begin(), f.spins.end());
    expand_spin_product(poly, spins, -f.weight);
  }
  for (const Bias& b : program.biases) {
    const uint64_t one[1] = {b.spin};
    expand_spin_product(poly, one, -b.value);
  }

  double total = 0.0;
  for (const auto& [set, c] : poly) total += std::fabs(c);
  const double strength = total > 0.0 ? 2.0 * total : 1.0;

  uint64_t y = program.n;
  uint64_t rounds = 0;
  Substitution substitution(poly);
  while (const auto pair = substitution.next_pair()) {
    const auto [a, b] = *pair;
    substitution.replace(a, b, y);
    // M (x_a x_b - 2 x_a y - 2 x_b y + 3 y): 0 when y = x_a x_b, at least M otherwise.
    add(poly, {y}, 3.0 * strength);
    add(poly, {a, b}, strength);
    add(poly, {a, y}, -2.0 * strength);
    add(poly, {b, y}, -2.0 * strength);
    ++y;
    ++rounds;
  }

  // Back to spins with x_i = (1 + s_i) / 2: bias and pair hold the energy
  // coefficients of s_i and s_i s_j.
  std::map<uint64_t, double> bias;
  std::map<Pair, double> pair;
  double offset = 0.0;
  for (const auto& [set, c] : poly) {
    if (set.empty()) {
      offset += c;
    } else if (set.size() == 1) {
      const double half = c / 2.0;
      bias[set[0]] += half;
      offset += half;
    } else {
      const double quarter = c / 4.0;
      pair[{set[0], set[1]}] += quarter;
      bias[set[0]] += quarter;
      bias[set[1]] += quarter;
      offset += quarter;
    }
  }

  // The text form is the one place a rebuilt coefficient is validated.
  std::string text = "kvp 1\nname reduced\nspins " + integer_text(program.n + rounds) + "\n";
  for (const auto& [ij, value] : pair) {
    if (value == 0.0) continue;
    text += "factor ";
    append_number(text, -value);
    text += ' ';
    text += integer_text(ij.first);
    text += ' ';
    text += integer_text(ij.second);
    text += '\n';
  }
  for (const auto& [i, value] : bias) {
    if (value == 0.0) continue;
    text += "bias ";
    text += integer_text(i);
    text += ' ';
    append_number(text, -value);
    text += '\n';
  }
  ProgramResult reduced = Program::from_kvp(text);
  if (auto* error = std::get_if<ParseError>(&reduced))
    return ReduceError{.kind = ReduceError::Kind::Rejected, .rejected = std::move(*error)};

  return Reduction{.program = std::move(std::get<Program>(reduced)),
                   .ancillas = rounds,
                   .input_spins = program.n,
                   .strength = strength,
                   .energy_offset = offset};
}

}  // namespace kv::reduce
