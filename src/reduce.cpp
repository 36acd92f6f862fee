#include "reduce.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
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

// The pair of variables shared by the most monomials of three or more
// variables; ties go to the lexicographically greatest pair. None when every
// monomial is already at most quadratic.
std::optional<Pair> most_shared_pair(const Polynomial& poly) {
  std::map<Pair, uint64_t> count;
  for (const auto& [set, c] : poly) {
    if (set.size() < 3) continue;
    for (size_t p = 0; p < set.size(); ++p)
      for (size_t q = p + 1; q < set.size(); ++q) ++count[{set[p], set[q]}];
  }
  std::optional<Pair> best;
  uint64_t best_count = 0;
  for (const auto& [pair, k] : count) {
    if (k >= best_count) {
      best = pair;
      best_count = k;
    }
  }
  return best;
}

// Replaces x_a x_b by the new variable y in every monomial of three or more
// variables holding both. y exceeds every index in use, so the rewritten sets
// stay ascending, are all distinct and collide with nothing: rewriting in
// place adds exactly what a rebuild in map order would.
void substitute(Polynomial& poly, uint64_t a, uint64_t b, uint64_t y) {
  std::vector<std::pair<std::vector<uint64_t>, double>> moved;
  for (auto it = poly.begin(); it != poly.end();) {
    const auto& set = it->first;
    if (set.size() >= 3 && std::binary_search(set.begin(), set.end(), a) &&
        std::binary_search(set.begin(), set.end(), b)) {
      auto node = poly.extract(it++);
      std::vector<uint64_t>& key = node.key();
      std::erase_if(key, [&](uint64_t v) { return v == a || v == b; });
      key.push_back(y);
      moved.emplace_back(std::move(key), node.mapped());
    } else {
      ++it;
    }
  }
  for (auto& [set, c] : moved) add(poly, set, c);
}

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
  while (const auto pair = most_shared_pair(poly)) {
    const auto [a, b] = *pair;
    substitute(poly, a, b, y);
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
