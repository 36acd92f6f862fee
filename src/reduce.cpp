#include "reduce.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <optional>
#include <tuple>
#include <unordered_map>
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

// to_pairwise gives the program the ordered-map walk of the plain algorithm
// gives, without holding the polynomial in an ordered map. What makes that
// possible:
// - every coefficient is a sum whose terms arrive in program order, one per
//   factor; the order of the monomials within one factor's expansion is
//   irrelevant, and a sum that reached exactly 0.0 and was dropped behaves as
//   a sum kept at 0.0;
// - only two walks depend on the order of the whole polynomial (the penalty
//   strength and the final conversion to spins), and both can be made in
//   lexicographic order directly;
// - a substitution only renames: it replaces a and b by a new ancilla, which
//   exceeds every index in use, so the rewritten monomial is new and its
//   coefficient never merges; only the penalty on {a, b} can merge.
namespace {

constexpr uint64_t kNone = ~uint64_t{0};

// The coefficient of one factor's monomial of t spins: 2^t (-1)^(a-t) w,
// computed exactly as expand_spin_product does.
std::vector<double> subset_coefficients(size_t a, double w) {
  std::vector<double> out(a + 1);
  for (size_t t = 0; t <= a; ++t) out[t] = std::ldexp(1.0, static_cast<int>(t)) * ((a - t) % 2 == 0 ? 1.0 : -1.0) * w;
  return out;
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  x ^= x >> 33;
  return x;
}

// Coefficients of monomials of one or two variables, keyed (i, j) with
// j = kNone for a single variable, kept in order of creation. A coefficient
// that sums to 0.0 stays as an entry of 0.0, which the walks skip.
class QuadStore {
 public:
  struct Entry {
    uint64_t i = 0, j = 0;
    double c = 0.0;
  };

  void add(uint64_t i, uint64_t j, double c) {
    if (c == 0.0) return;
    if ((entries_.size() + 1) * 2 > slots_.size()) grow();
    size_t s = find(i, j);
    if (slots_[s] == kEmpty) {
      slots_[s] = static_cast<uint32_t>(entries_.size());
      entries_.push_back({i, j, 0.0});
    }
    entries_[slots_[s]].c += c;
  }

  std::vector<Entry>& entries() { return entries_; }

 private:
  static constexpr uint32_t kEmpty = ~uint32_t{0};

  size_t find(uint64_t i, uint64_t j) const {
    const size_t mask = slots_.size() - 1;
    for (size_t s = mix(i * 0x9E3779B97F4A7C15ULL ^ j) & mask;; s = (s + 1) & mask) {
      const uint32_t e = slots_[s];
      if (e == kEmpty || (entries_[e].i == i && entries_[e].j == j)) return s;
    }
  }

  void grow() {
    if (entries_.size() >= kEmpty - 1) invariant_failure("too many quadratic monomials");
    slots_.assign(std::max<size_t>(64, slots_.size() * 2), kEmpty);
    const size_t mask = slots_.size() - 1;
    for (uint32_t e = 0; e < entries_.size(); ++e) {
      size_t s = mix(entries_[e].i * 0x9E3779B97F4A7C15ULL ^ entries_[e].j) & mask;
      while (slots_[s] != kEmpty) s = (s + 1) & mask;
      slots_[s] = e;
    }
  }

  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;
};

// Counts keyed by a pair of variable ids, u < v.
class PairCounts {
 public:
  uint64_t& at(uint32_t u, uint32_t v) {
    if ((used_ + 1) * 2 > keys_.size()) grow();
    const uint64_t key = uint64_t{u} << 32 | v;
    size_t s = slot(key);
    if (keys_[s] != key) {
      keys_[s] = key;
      counts_[s] = 0;
      ++used_;
    }
    return counts_[s];
  }
  uint64_t get(uint32_t u, uint32_t v) const {
    if (keys_.empty()) return 0;
    const uint64_t key = uint64_t{u} << 32 | v;
    const size_t s = slot(key);
    return keys_[s] == key ? counts_[s] : 0;
  }

  template <class F>
  void for_each(F&& f) const {
    for (size_t s = 0; s < keys_.size(); ++s)
      if (keys_[s] != kEmpty && counts_[s] > 0) f(static_cast<uint32_t>(keys_[s] >> 32), static_cast<uint32_t>(keys_[s]), counts_[s]);
  }

 private:
  static constexpr uint64_t kEmpty = ~uint64_t{0};

  size_t slot(uint64_t key) const {
    const size_t mask = keys_.size() - 1;
    size_t s = mix(key) & mask;
    while (keys_[s] != key && keys_[s] != kEmpty) s = (s + 1) & mask;
    return s;
  }

  void grow() {
    std::vector<uint64_t> keys = std::move(keys_);
    std::vector<uint64_t> counts = std::move(counts_);
    keys_.assign(std::max<size_t>(64, keys.size() * 2), kEmpty);
    counts_.assign(keys_.size(), 0);
    for (size_t s = 0; s < keys.size(); ++s) {
      if (keys[s] == kEmpty) continue;
      const size_t t = slot(keys[s]);
      keys_[t] = keys[s];
      counts_[t] = counts[s];
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<uint64_t> counts_;
  size_t used_ = 0;
};

struct VectorHash {
  size_t operator()(const std::vector<uint64_t>& v) const {
    uint64_t h = v.size();
    for (const uint64_t x : v) h = mix(h ^ x) + 0x9E3779B97F4A7C15ULL;
    return h;
  }
};

// The expanded polynomial before substitution. Monomials of three or more
// variables come only from factors of three or more spins and stay within a
// connected group of such factors (a component); a small component keeps the
// coefficients of every monomial inside it in an array indexed by the
// subset's bit mask, so that expanding it costs one addition per term.
struct Expansion {
  struct Component {
    std::vector<uint64_t> spins;  // ascending; bit k of a mask is spins[k]
    std::vector<double> dense;    // by mask when dense, else empty
  };

  double constant = 0.0;
  std::vector<uint64_t> higher_spins;  // ascending: every spin of a factor of three or more
  std::vector<uint32_t> component_of;  // by position in higher_spins
  std::vector<uint32_t> bit_of;        // by position in higher_spins
  std::vector<Component> components;
  QuadStore quad;  // one and two variables outside a dense component
  std::unordered_map<std::vector<uint64_t>, double, VectorHash> wide;  // three or more, outside

  // Position of a spin in higher_spins, or kNone.
  uint64_t position(uint64_t spin) const {
    const auto it = std::lower_bound(higher_spins.begin(), higher_spins.end(), spin);
    return it != higher_spins.end() && *it == spin ? static_cast<uint64_t>(it - higher_spins.begin()) : kNone;
  }

  bool dense(uint64_t position) const {
    return position != kNone && !components[component_of[position]].dense.empty();
  }

  // Adds c to one monomial given ascending.
  void add(std::span<const uint64_t> set, double c) {
    if (c == 0.0) return;
    if (set.empty()) {
      constant += c;
      return;
    }
    const uint64_t p0 = position(set[0]);
    if (dense(p0)) {
      uint64_t mask = uint64_t{1} << bit_of[p0];
      bool inside = true;
      for (size_t k = 1; k < set.size() && inside; ++k) {
        const uint64_t p = position(set[k]);
        inside = p != kNone && component_of[p] == component_of[p0];
        if (inside) mask |= uint64_t{1} << bit_of[p];
      }
      if (inside) {
        components[component_of[p0]].dense[mask] += c;
        return;
      }
    }
    if (set.size() <= 2) {
      quad.add(set[0], set.size() == 2 ? set[1] : kNone, c);
    } else {
      wide[std::vector<uint64_t>(set.begin(), set.end())] += c;
    }
  }
};

constexpr size_t kDenseSpins = 22;

uint32_t find_root(std::vector<uint32_t>& parent, uint32_t x) {
  while (parent[x] != x) x = parent[x] = parent[parent[x]];
  return x;
}

Expansion expand(const Program& program) {
  Expansion e;
  for (const Factor& f : program.factors)
    if (f.spins.size() >= 3) e.higher_spins.insert(e.higher_spins.end(), f.spins.begin(), f.spins.end());
  std::sort(e.higher_spins.begin(), e.higher_spins.end());
  e.higher_spins.erase(std::unique(e.higher_spins.begin(), e.higher_spins.end()), e.higher_spins.end());

  // Components of the factors of three or more spins, and the terms their
  // expansions hold.
  const size_t h = e.higher_spins.size();
  std::vector<uint32_t> parent(h);
  std::iota(parent.begin(), parent.end(), uint32_t{0});
  for (const Factor& f : program.factors) {
    if (f.spins.size() < 3) continue;
    const uint32_t r0 = find_root(parent, static_cast<uint32_t>(e.position(f.spins[0])));
    for (size_t k = 1; k < f.spins.size(); ++k) {
      const uint32_t r = find_root(parent, static_cast<uint32_t>(e.position(f.spins[k])));
      if (r != r0) parent[r] = r0;
    }
  }
  std::vector<uint32_t> index_of_root(h, ~uint32_t{0});
  e.component_of.resize(h);
  e.bit_of.resize(h);
  for (size_t p = 0; p < h; ++p) {
    const uint32_t r = find_root(parent, static_cast<uint32_t>(p));
    if (index_of_root[r] == ~uint32_t{0}) {
      index_of_root[r] = static_cast<uint32_t>(e.components.size());
      e.components.emplace_back();
    }
    Expansion::Component& c = e.components[index_of_root[r]];
    e.component_of[p] = index_of_root[r];
    e.bit_of[p] = static_cast<uint32_t>(c.spins.size());
    c.spins.push_back(e.higher_spins[p]);
  }
  std::vector<double> terms(e.components.size(), 0.0);
  for (const Factor& f : program.factors)
    if (f.spins.size() >= 3) terms[e.component_of[e.position(f.spins[0])]] += std::ldexp(1.0, static_cast<int>(f.spins.size()));
  // A component is held densely when its array costs no more than a few
  // times the terms written into it.
  for (size_t c = 0; c < e.components.size(); ++c) {
    const size_t d = e.components[c].spins.size();
    if (d <= kDenseSpins && std::ldexp(1.0, static_cast<int>(d)) <= 4.0 * terms[c])
      e.components[c].dense.assign(size_t{1} << d, 0.0);
  }

  std::vector<uint64_t> sorted, subset;
  for (const Factor& f : program.factors) {
    const size_t a = f.spins.size();
    const double w = -f.weight;
    const std::vector<double> coefficient = subset_coefficients(a, w);
    const uint64_t p0 = a >= 3 ? e.position(f.spins[0]) : kNone;
    if (a >= 3 && e.dense(p0)) {
      std::vector<double>& dense = e.components[e.component_of[p0]].dense;
      uint64_t bits[kMaxArity];
      for (size_t k = 0; k < a; ++k) bits[k] = uint64_t{1} << e.bit_of[e.position(f.spins[k])];
      e.add({}, coefficient[0]);
      // Every other subset once, in Gray-code order: one bit changes per step.
      uint64_t mask = 0;
      size_t t = 0;
      for (uint64_t step = 1; step < (uint64_t{1} << a); ++step) {
        const uint64_t bit = bits[std::countr_zero(step)];
        mask ^= bit;
        t = (mask & bit) ? t + 1 : t - 1;
        const double c = coefficient[t];
        if (c != 0.0) dense[mask] += c;
      }
      continue;
    }
    sorted.assign(f.spins.begin(), f.spins.end());
    std::sort(sorted.begin(), sorted.end());
    for (uint64_t mask = 0; mask < (uint64_t{1} << a); ++mask) {
      subset.clear();
      for (size_t k = 0; k < a; ++k)
        if (mask >> k & 1) subset.push_back(sorted[k]);
      e.add(subset, coefficient[subset.size()]);
    }
  }
  for (const Bias& b : program.biases) {
    const std::vector<double> coefficient = subset_coefficients(1, -b.value);
    e.add({}, coefficient[0]);
    const uint64_t one[1] = {b.spin};
    e.add(one, coefficient[1]);
  }
  return e;
}

// Visits every monomial of the expansion with a coefficient other than 0.0
// in lexicographic order of its variables (the constant first), as
// visit(variables, coefficient).
template <class Visit>
void walk_in_order(Expansion& e, Visit&& visit) {
  std::vector<uint64_t> key;
  if (e.constant != 0.0) visit(key, e.constant);

  // Outside the dense components: monomials by first variable.
  struct Outside {
    uint64_t first, second;  // second = kNone for a single variable
    const std::vector<uint64_t>* wide;
    double c;
  };
  std::vector<Outside> outside;
  for (const QuadStore::Entry& q : e.quad.entries())
    if (q.c != 0.0) outside.push_back({q.i, q.j, nullptr, q.c});
  for (const auto& [set, c] : e.wide)
    if (c != 0.0) outside.push_back({set[0], set[1], &set, c});
  std::sort(outside.begin(), outside.end(), [](const Outside& x, const Outside& y) {
    if (x.first != y.first) return x.first < y.first;
    // A single variable precedes every longer monomial with that start.
    if ((x.second == kNone) != (y.second == kNone)) return x.second == kNone;
    if (x.second != y.second) return x.second < y.second;
    // With the same two first variables, the pair precedes the longer ones.
    if (!x.wide || !y.wide) return !x.wide && y.wide;
    return *x.wide < *y.wide;
  });

  // Every variable that starts a monomial, ascending.
  std::vector<uint64_t> starts;
  for (const Outside& o : outside) starts.push_back(o.first);
  for (const Expansion::Component& c : e.components)
    if (!c.dense.empty()) starts.insert(starts.end(), c.spins.begin(), c.spins.end());
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

  // Supersets of mask in a dense component whose further members lie above
  // bit `from`, in lexicographic order.
  const auto descend = [&](const Expansion::Component& c, uint64_t mask, size_t from, auto& self) -> void {
    for (size_t k = from; k < c.spins.size(); ++k) {
      const uint64_t m = mask | uint64_t{1} << k;
      key.push_back(c.spins[k]);
      if (c.dense[m] != 0.0) visit(key, c.dense[m]);
      self(c, m, k + 1, self);
      key.pop_back();
    }
  };

  size_t o = 0;
  for (const uint64_t i : starts) {
    const uint64_t p = e.position(i);
    if (!e.dense(p)) {
      for (; o < outside.size() && outside[o].first == i; ++o) {
        if (outside[o].wide) {
          visit(*outside[o].wide, outside[o].c);
        } else {
          key.assign({outside[o].first});
          if (outside[o].second != kNone) key.push_back(outside[o].second);
          visit(key, outside[o].c);
        }
      }
      continue;
    }
    // The single variable, then by second variable: the component's own
    // monomials (the pair, then its supersets) merged with pairs leaving it.
    const Expansion::Component& c = e.components[e.component_of[p]];
    const size_t bit = e.bit_of[p];
    const uint64_t single = uint64_t{1} << bit;
    key.assign({i});
    if (c.dense[single] != 0.0) visit(key, c.dense[single]);
    size_t k = bit + 1;
    while (true) {
      const bool more_outside = o < outside.size() && outside[o].first == i;
      const bool more_inside = k < c.spins.size();
      if (!more_outside && !more_inside) break;
      if (more_outside && (!more_inside || outside[o].second < c.spins[k])) {
        key.assign({i, outside[o].second});
        visit(key, outside[o].c);
        ++o;
        continue;
      }
      const uint64_t m = single | uint64_t{1} << k;
      key.assign({i, c.spins[k]});
      if (c.dense[m] != 0.0) visit(key, c.dense[m]);
      descend(c, m, k + 1, descend);
      ++k;
    }
  }
}

// The substitution loop on monomials of three or more variables, by id:
// input spins of such monomials in ascending order, then ancillas in order
// of creation, so that ids compare as the indices do.
class Substitution {
 public:
  Substitution(std::vector<uint64_t> spins, uint64_t n) : spins_(std::move(spins)), n_(n) {}

  void reserve(size_t monomials, size_t members) {
    offset_.reserve(monomials);
    length_.reserve(monomials);
    coefficient_.reserve(monomials);
    members_.reserve(members);
  }

  // Members ascending, by id.
  void add_monomial(std::span<const uint32_t> members, double c) {
    offset_.push_back(members_.size());
    length_.push_back(static_cast<uint32_t>(members.size()));
    coefficient_.push_back(c);
    members_.insert(members_.end(), members.begin(), members.end());
  }

  // Runs every round; each substituted pair (a, b) and its ancilla y call
  // on_round(a, b, y) with indices, and each monomial that falls to two
  // variables calls on_pair(i, y, coefficient).
  template <class Round, class Pair>
  uint64_t run(Round&& on_round, Pair&& on_pair) {
    const uint32_t base = static_cast<uint32_t>(spins_.size());
    holders_.assign(base, {});
    count_initial(base);
    uint64_t rounds = 0;
    while (true) {
      const std::optional<std::pair<uint32_t, uint32_t>> best = next_pair();
      if (!best) break;
      const auto [a, b] = *best;
      if (uint64_t{base} + rounds >= ~uint32_t{0}) invariant_failure("too many ancillas");
      const uint32_t y = static_cast<uint32_t>(base + rounds);
      holders_.emplace_back();
      grow_deltas(y + 1);
      replace(a, b, y, on_pair);
      on_round(index(a), index(b), index(y));
      ++rounds;
    }
    return rounds;
  }

 private:
  struct Ranked {
    uint64_t count;
    uint32_t u, v;
    bool operator<(const Ranked& o) const {
      if (count != o.count) return count < o.count;
      if (u != o.u) return u < o.u;
      return v < o.v;
    }
  };

  uint64_t index(uint32_t id) const { return id < spins_.size() ? spins_[id] : n_ + (id - spins_.size()); }

  std::span<uint32_t> members(size_t m) { return {members_.data() + offset_[m], length_[m]}; }

  void count_initial(uint32_t base) {
    std::vector<size_t> held(base, 0);
    for (const uint32_t v : members_) ++held[v];
    for (uint32_t v = 0; v < base; ++v) holders_[v].reserve(held[v]);
    for (size_t m = 0; m < offset_.size(); ++m)
      for (const uint32_t v : members(m)) holders_[v].push_back(static_cast<uint32_t>(m));
    // Few variables: count in a square table first.
    if (base <= 1024) {
      std::vector<uint64_t> table(size_t{base} * base, 0);
      for (size_t m = 0; m < offset_.size(); ++m) {
        const auto s = members(m);
        for (size_t p = 0; p < s.size(); ++p)
          for (size_t q = p + 1; q < s.size(); ++q) ++table[size_t{s[p]} * base + s[q]];
      }
      for (uint32_t u = 0; u < base; ++u)
        for (uint32_t v = u + 1; v < base; ++v)
          if (const uint64_t k = table[size_t{u} * base + v]) {
            counts_.at(u, v) = k;
            heap_.push_back({k, u, v});
          }
    } else {
      for (size_t m = 0; m < offset_.size(); ++m) {
        const auto s = members(m);
        for (size_t p = 0; p < s.size(); ++p)
          for (size_t q = p + 1; q < s.size(); ++q) ++counts_.at(s[p], s[q]);
      }
      counts_.for_each([&](uint32_t u, uint32_t v, uint64_t k) { heap_.push_back({k, u, v}); });
    }
    std::make_heap(heap_.begin(), heap_.end());
    live_estimate_ = heap_.size();
  }

  // The largest (count, u, v) among counts above zero; stale heap entries
  // (whose count has changed since) are dropped on the way.
  std::optional<std::pair<uint32_t, uint32_t>> next_pair() {
    while (!heap_.empty()) {
      const Ranked top = heap_.front();
      if (counts_.get(top.u, top.v) == top.count) return std::pair{top.u, top.v};
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.pop_back();
    }
    return std::nullopt;
  }

  void grow_deltas(size_t size) {
    if (delta_a_.size() >= size) return;
    const size_t grown = std::max(size, delta_a_.size() * 2);
    delta_a_.resize(grown, 0);
    delta_b_.resize(grown, 0);
    delta_y_.resize(grown, 0);
    touched_flag_.resize(grown, 0);
  }

  void touch(uint32_t c) {
    if (!touched_flag_[c]) {
      touched_flag_[c] = 1;
      touched_.push_back(c);
    }
  }

  bool holds(size_t m, uint32_t v) {
    const auto s = members(m);
    return std::binary_search(s.begin(), s.end(), v);
  }

  // Drops the entries of holders[v] whose monomial no longer holds v.
  void compact(uint32_t v) {
    std::vector<uint32_t>& list = holders_[v];
    std::erase_if(list, [&](uint32_t m) { return length_[m] < 3 || !holds(m, v); });
    stale_[v] = 0;
  }

  template <class Pair>
  void replace(uint32_t a, uint32_t b, uint32_t y, Pair&& on_pair) {
    // The monomials holding both are the common entries of two id-sorted
    // lists: walk the shorter one and gallop through the longer. Entries may
    // be stale (their monomial lost the variable since), so every common
    // entry is checked against the monomial itself.
    const bool by_a = holders_[a].size() <= holders_[b].size();
    const uint32_t near = by_a ? a : b, far = by_a ? b : a;
    std::vector<uint32_t>& list = holders_[near];
    const std::vector<uint32_t>& other = holders_[far];
    uint64_t hits = 0;
    size_t kept = 0, at = 0;
    stale_.resize(holders_.size(), 0);
    for (size_t k = 0; k < list.size(); ++k) {
      const uint32_t m = list[k];
      size_t step = 1;
      while (at + step < other.size() && other[at + step] < m) at += step, step *= 2;
      at = static_cast<size_t>(std::lower_bound(other.begin() + static_cast<std::ptrdiff_t>(at),
                                                other.begin() + static_cast<std::ptrdiff_t>(std::min(other.size(), at + step + 1)), m) -
                               other.begin());
      if (at == other.size() || other[at] != m) {
        list[kept++] = m;
        continue;
      }
      if (length_[m] < 3 || !holds(m, near)) {
        if (stale_[near] > 0) --stale_[near];
        continue;
      }
      if (!holds(m, far)) {
        list[kept++] = m;
        continue;
      }
      ++hits;
      const auto s = members(m);
      size_t w = 0;
      for (const uint32_t c : s) {
        if (c == a || c == b) continue;
        touch(c);
        --delta_a_[c];
        --delta_b_[c];
        s[w++] = c;
      }
      s[w++] = y;
      length_[m] = static_cast<uint32_t>(w);
      if (w >= 3) {
        for (size_t p = 0; p + 1 < w; ++p) ++delta_y_[s[p]];
        holders_[y].push_back(m);
      } else {
        ++stale_[s[0]];
        on_pair(index(s[0]), index(y), coefficient_[m]);
      }
    }
    list.resize(kept);
    stale_[far] += hits;
    if (stale_[far] * 2 > holders_[far].size()) compact(far);
    if (stale_[near] * 2 > holders_[near].size()) compact(near);
    for (const uint32_t c : touched_)
      if (stale_[c] * 2 > holders_[c].size() && holders_[c].size() > 64) compact(c);

    uint64_t& ab = counts_.at(a, b);
    if (ab != hits) invariant_failure("pair count out of step with its monomials");
    ab = 0;
    const auto apply = [&](uint32_t u, uint32_t v, int64_t change) {
      if (change == 0) return;
      uint64_t& k = counts_.at(u, v);
      k = static_cast<uint64_t>(static_cast<int64_t>(k) + change);
      if (k > 0) heap_.push_back({k, u, v}), std::push_heap(heap_.begin(), heap_.end());
    };
    for (const uint32_t c : touched_) {
      apply(std::min(a, c), std::max(a, c), delta_a_[c]);
      apply(std::min(b, c), std::max(b, c), delta_b_[c]);
      apply(c, y, delta_y_[c]);
      delta_a_[c] = delta_b_[c] = delta_y_[c] = 0;
      touched_flag_[c] = 0;
    }
    touched_.clear();
    // Stale entries outnumbering the live ones: rebuild from the counts.
    if (heap_.size() > 4 * (live_estimate_ + 1024)) rebuild_heap();
  }

  void rebuild_heap() {
    std::vector<Ranked> live;
    for (const Ranked& r : heap_)
      if (r.count > 0 && counts_.get(r.u, r.v) == r.count) live.push_back(r);
    std::sort(live.begin(), live.end(), [](const Ranked& x, const Ranked& y) {
      return std::tie(x.u, x.v, x.count) < std::tie(y.u, y.v, y.count);
    });
    live.erase(std::unique(live.begin(), live.end(),
                           [](const Ranked& x, const Ranked& y) { return x.u == y.u && x.v == y.v; }),
               live.end());
    heap_ = std::move(live);
    std::make_heap(heap_.begin(), heap_.end());
    live_estimate_ = heap_.size();
  }

  std::vector<uint64_t> spins_;
  uint64_t n_;
  std::vector<uint64_t> offset_;
  std::vector<uint32_t> length_;
  std::vector<double> coefficient_;
  std::vector<uint32_t> members_;
  std::vector<std::vector<uint32_t>> holders_;
  std::vector<uint64_t> stale_;  // by variable: entries of holders_ known stale, at most
  PairCounts counts_;
  std::vector<Ranked> heap_;
  size_t live_estimate_ = 0;
  std::vector<int64_t> delta_a_, delta_b_, delta_y_;
  std::vector<uint8_t> touched_flag_;
  std::vector<uint32_t> touched_;
};

}  // namespace

ReduceResult to_pairwise(const Program& program) {
  for (const Factor& f : program.factors)
    if (f.spins.size() > kMaxArity)
      return ReduceError{.kind = ReduceError::Kind::TooManySpins, .arity = f.spins.size(), .limit = kMaxArity, .rejected = {}};

  Expansion e = expand(program);

  double total = 0.0;
  walk_in_order(e, [&](const std::vector<uint64_t>&, double c) { total += std::fabs(c); });
  const double strength = total > 0.0 ? 2.0 * total : 1.0;

  // Monomials of three or more variables go to the substitution loop; the
  // rest, with the dense components' small ones, to the quadratic store.
  Substitution substitution(e.higher_spins, program.n);
  QuadStore& quad = e.quad;
  std::vector<uint32_t> ids;
  {
    size_t monomials = 0, members = 0;
    for (const auto& [set, c] : e.wide)
      if (c != 0.0) ++monomials, members += set.size();
    for (const Expansion::Component& component : e.components)
      for (uint64_t mask = 0; mask < component.dense.size(); ++mask)
        if (component.dense[mask] != 0.0 && std::popcount(mask) >= 3) ++monomials, members += static_cast<size_t>(std::popcount(mask));
    substitution.reserve(monomials, members);
  }
  for (const auto& [set, c] : e.wide) {
    if (c == 0.0) continue;
    ids.clear();
    for (const uint64_t s : set) ids.push_back(static_cast<uint32_t>(e.position(s)));
    substitution.add_monomial(ids, c);
  }
  e.wide.clear();
  for (Expansion::Component& component : e.components) {
    if (component.dense.empty()) continue;
    std::vector<uint32_t> id_of_bit;
    for (const uint64_t s : component.spins) id_of_bit.push_back(static_cast<uint32_t>(e.position(s)));
    for (uint64_t mask = 1; mask < component.dense.size(); ++mask) {
      const double c = component.dense[mask];
      if (c == 0.0) continue;
      ids.clear();
      // Bits ascend with the spins, hence with the ids.
      for (uint64_t rest = mask; rest != 0; rest &= rest - 1) ids.push_back(id_of_bit[std::countr_zero(rest)]);
      if (ids.size() >= 3) {
        substitution.add_monomial(ids, c);
      } else {
        quad.add(e.higher_spins[ids[0]], ids.size() == 2 ? e.higher_spins[ids[1]] : kNone, c);
      }
    }
    component.dense = {};
  }

  const uint64_t rounds = substitution.run(
      [&](uint64_t a, uint64_t b, uint64_t y) {
        // M (x_a x_b - 2 x_a y - 2 x_b y + 3 y): 0 when y = x_a x_b, at least M otherwise.
        quad.add(y, kNone, 3.0 * strength);
        quad.add(a, b, strength);
        quad.add(a, y, -2.0 * strength);
        quad.add(b, y, -2.0 * strength);
      },
      [&](uint64_t i, uint64_t y, double c) { quad.add(i, y, c); });

  // Back to spins with x_i = (1 + s_i) / 2, walking the quadratic polynomial
  // in lexicographic order: bias and pair hold the energy coefficients of
  // s_i and s_i s_j.
  std::vector<QuadStore::Entry>& entries = quad.entries();
  std::erase_if(entries, [](const QuadStore::Entry& q) { return q.c == 0.0; });
  std::sort(entries.begin(), entries.end(), [](const QuadStore::Entry& x, const QuadStore::Entry& y) {
    if (x.i != y.i) return x.i < y.i;
    return x.j + 1 < y.j + 1;  // kNone + 1 = 0: the single variable first
  });
  std::vector<uint64_t> spins;
  for (const QuadStore::Entry& q : entries) {
    spins.push_back(q.i);
    if (q.j != kNone) spins.push_back(q.j);
  }
  std::sort(spins.begin(), spins.end());
  spins.erase(std::unique(spins.begin(), spins.end()), spins.end());
  const auto slot = [&](uint64_t s) { return static_cast<size_t>(std::lower_bound(spins.begin(), spins.end(), s) - spins.begin()); };
  std::vector<double> bias(spins.size(), 0.0);
  std::vector<std::pair<std::pair<uint64_t, uint64_t>, double>> pair;
  double offset = 0.0;
  if (e.constant != 0.0) offset += e.constant;
  for (const QuadStore::Entry& q : entries) {
    const double c = q.c;
    if (q.j == kNone) {
      const double half = c / 2.0;
      bias[slot(q.i)] += half;
      offset += half;
    } else {
      const double quarter = c / 4.0;
      pair.push_back({{q.i, q.j}, 0.0 + quarter});
      bias[slot(q.i)] += quarter;
      bias[slot(q.j)] += quarter;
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
  for (size_t k = 0; k < spins.size(); ++k) {
    const double value = bias[k];
    if (value == 0.0) continue;
    text += "bias ";
    text += integer_text(spins[k]);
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
