#include "exact.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <new>

#include "invariant.hpp"

namespace kv::exact {

namespace {

constexpr size_t kAbsent = SIZE_MAX;

// A table of 2^k doubles plus 2^k choice bytes beyond 2^47 bytes cannot exist
// in a 64-bit user address space; wider orders are refused before any
// allocation is attempted (and before 2^k overflows).
constexpr size_t kMaxTableBits = 43;

bool contains(const std::vector<size_t>& vars, size_t x) {
  return std::find(vars.begin(), vars.end(), x) != vars.end();
}

size_t position(const std::vector<size_t>& vars, size_t x) {
  return static_cast<size_t>(std::find(vars.begin(), vars.end(), x) - vars.begin());
}

// Reused across the steps of one run; the loop over assignments allocates nothing.
struct Scratch {
  std::vector<size_t> bucket;
  std::vector<size_t> rest;
  std::vector<const double*> values;
  std::vector<size_t> x_stride;
  std::vector<size_t> index;
  // delta[c * B + t]: what table t's index changes by when counting from an
  // assignment whose low c bits are all 1 to the next one (bit c turns on,
  // bits below it turn off). Unsigned wrap-around is intended.
  std::vector<size_t> delta;
};

// Fills out (and choice in ground mode) for every assignment of the scope.
template <bool Ground>
void eliminate_bucket(const std::vector<Table>& tables, const std::vector<size_t>& scope, size_t x, Scratch& s,
                      std::vector<double>& out, std::vector<uint8_t>& choice) {
  const size_t count = s.bucket.size();
  const size_t k = scope.size();
  s.values.clear();
  s.x_stride.clear();
  s.index.assign(count, 0);
  s.delta.assign(std::max<size_t>(k, 1) * count, 0);
  for (size_t t = 0; t < count; ++t) {
    const Table& table = tables[s.bucket[t]];
    s.values.push_back(table.values.data());
    s.x_stride.push_back(size_t{1} << position(table.vars, x));
    size_t below = 0;  // sum of the strides of scope bits below c
    for (size_t c = 0; c < k; ++c) {
      const size_t at = position(table.vars, scope[c]);
      const size_t stride = at < table.vars.size() ? size_t{1} << at : 0;
      s.delta[c * count + t] = stride - below;
      below += stride;
    }
  }

  const size_t size = size_t{1} << k;
  const double* const* values = s.values.data();
  const size_t* x_stride = s.x_stride.data();
  size_t* index = s.index.data();
  for (size_t j = 0;;) {
    double e_minus = -0.0;
    double e_plus = -0.0;
    for (size_t t = 0; t < count; ++t) {
      e_minus = e_minus + values[t][index[t]];
      e_plus = e_plus + values[t][index[t] + x_stride[t]];
    }
    if constexpr (Ground) {
      out[j] = e_plus < e_minus ? e_plus : e_minus;
      choice[j] = e_minus > e_plus ? 1 : 0;
    } else {
      // Tables hold -ln of weights: a stable two-term log-sum-exp.
      const double a = -e_minus;
      const double b = -e_plus;
      const double m = std::isnan(a) ? b : std::isnan(b) ? a : (a < b ? b : a);
      const double da = a - m;
      const double db = b - m;
      // exp(+-0) is exactly 1, and one side is the maximum itself: skipping
      // that call changes no bit.
      const double wa = da == 0.0 ? 1.0 : std::exp(da);
      const double wb = db == 0.0 ? 1.0 : std::exp(db);
      out[j] = -(m + std::log(wa + wb));
    }
    if (++j == size) break;
    const size_t* step = s.delta.data() + static_cast<size_t>(std::countr_zero(j)) * count;
    for (size_t t = 0; t < count; ++t) index[t] += step[t];
  }
}

ExactOutcome eliminate(const Graph& g, const std::vector<size_t>& order, size_t width, bool ground_mode,
                       double beta) {
  std::vector<Table> tables;
  std::vector<size_t> live;
  for (uint64_t i = 0; i < g.n; ++i) {
    const double h = g.h[i];
    if (!(h == 0.0)) {
      live.push_back(tables.size());
      tables.push_back({{i}, {beta * h, -(beta * h)}});
    }
    for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k) {
      const size_t j = g.neighbours[k];
      if (j <= i) continue;
      const double J = g.weights[k];
      live.push_back(tables.size());
      tables.push_back({{i, j}, {-(beta * J), beta * J, beta * J, -(beta * J)}});
    }
  }

  const double ln2 = std::log(2.0);
  double constant = 0.0;
  std::vector<EliminationStep> steps;
  steps.reserve(order.size());
  Scratch s;
  std::vector<size_t> scope;
  std::vector<double> spare;
  for (const size_t x : order) {
    s.bucket.clear();
    s.rest.clear();
    for (const size_t t : live) (contains(tables[t].vars, x) ? s.bucket : s.rest).push_back(t);
    if (s.bucket.empty()) {
      // x appears nowhere: in ground mode it keeps -1, in log mode both values weigh 1.
      if (!ground_mode) constant = constant + -ln2;
      continue;
    }
    scope.clear();
    for (const size_t t : s.bucket)
      for (const size_t v : tables[t].vars)
        if (v != x) scope.push_back(v);
    std::sort(scope.begin(), scope.end());
    scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
    if (scope.size() > width) invariant_failure("elimination scope wider than its order");

    const size_t size = size_t{1} << scope.size();
    // Every entry is overwritten; reusing a dead table's storage saves the
    // page faults of a fresh allocation.
    std::vector<double> out;
    if (spare.capacity() >= size) out = std::move(spare);
    out.resize(size);
    if (ground_mode) {
      std::vector<uint8_t> choice(size, 0);
      eliminate_bucket<true>(tables, scope, x, s, out, choice);
      steps.push_back({scope, x, std::move(choice)});
    } else {
      // ln Z needs no reconstruction, so log mode keeps no steps.
      std::vector<uint8_t> unused;
      eliminate_bucket<false>(tables, scope, x, s, out, unused);
    }

    // Keep the largest dead table for reuse; free the rest now.
    for (const size_t t : s.bucket) {
      if (tables[t].values.capacity() > spare.capacity()) spare = std::move(tables[t].values);
      tables[t] = Table{};
    }
    live.swap(s.rest);
    if (!scope.empty()) {
      live.push_back(tables.size());
      tables.push_back({scope, std::move(out)});
    } else {
      constant = constant + out[0];
    }
  }

  ExactOutcome outcome;
  outcome.width = width;
  if (!ground_mode) {
    outcome.log_z = -constant;
    return outcome;
  }
  outcome.ground_energy = constant;
  std::vector<int8_t> spins(g.n, -1);
  // Every scope variable is eliminated after the step's own variable, so its
  // spin is final when the step is replayed.
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    size_t index = 0;
    for (size_t c = 0; c < step->scope.size(); ++c)
      if (spins[step->scope[c]] > 0) index |= size_t{1} << c;
    spins[step->var] = step->choice[index] ? 1 : -1;
  }
  outcome.ground_state = std::move(spins);
  return outcome;
}

}  // namespace

std::vector<std::vector<size_t>> adjacency(const Graph& graph) {
  std::vector<std::vector<size_t>> lists(graph.n);
  for (uint64_t i = 0; i < graph.n; ++i)
    lists[i].assign(graph.neighbours.begin() + static_cast<std::ptrdiff_t>(graph.offsets[i]),
                    graph.neighbours.begin() + static_cast<std::ptrdiff_t>(graph.offsets[i + 1]));
  return lists;
}

std::pair<std::vector<size_t>, size_t> min_fill_order(size_t n, const std::vector<std::vector<size_t>>& adjacency) {
  if (adjacency.size() != n) invariant_failure("min-fill order: adjacency lists do not match the node count");
  // Sorted, duplicate-free vectors serve as the ordered neighbour sets.
  std::vector<std::vector<size_t>> sets(n);
  for (size_t i = 0; i < n; ++i) {
    sets[i] = adjacency[i];
    for (const size_t j : sets[i])
      if (j >= n) invariant_failure("min-fill order: neighbour index out of range");
    std::sort(sets[i].begin(), sets[i].end());
    sets[i].erase(std::unique(sets[i].begin(), sets[i].end()), sets[i].end());
  }
  std::vector<uint8_t> alive(n, 1);
  // slot[u]: position of u in the neighbourhood being examined, else kAbsent.
  std::vector<size_t> slot(n, kAbsent);
  std::vector<size_t> nb;
  std::vector<size_t> order;
  order.reserve(n);
  size_t width = 0;

  auto gather = [&](size_t v) {
    nb.clear();
    for (const size_t u : sets[v])
      if (alive[u]) nb.push_back(u);
  };

  for (size_t step = 0; step < n; ++step) {
    size_t best = kAbsent;
    size_t best_fill = 0;
    size_t best_degree = 0;
    for (size_t v = 0; v < n; ++v) {
      if (!alive[v]) continue;
      gather(v);
      const size_t d = nb.size();
      for (size_t p = 0; p < d; ++p) slot[nb[p]] = p;
      // Pairs (nb[p], nb[q]), p < q, already joined: nb[q] in the set of nb[p].
      size_t joined = 0;
      for (size_t p = 0; p < d; ++p)
        for (const size_t u : sets[nb[p]])
          if (slot[u] != kAbsent && slot[u] > p) ++joined;
      for (const size_t u : nb) slot[u] = kAbsent;
      const size_t fill = d * (d - (d > 0 ? 1 : 0)) / 2 - joined;
      if (best == kAbsent || fill < best_fill || (fill == best_fill && d < best_degree)) {
        best = v;
        best_fill = fill;
        best_degree = d;
      }
    }
    gather(best);
    width = std::max(width, nb.size());
    for (size_t p = 0; p < nb.size(); ++p)
      for (size_t q = p + 1; q < nb.size(); ++q) {
        auto& a = sets[nb[p]];
        auto& b = sets[nb[q]];
        const auto at_a = std::lower_bound(a.begin(), a.end(), nb[q]);
        if (at_a == a.end() || *at_a != nb[q]) a.insert(at_a, nb[q]);
        const auto at_b = std::lower_bound(b.begin(), b.end(), nb[p]);
        if (at_b == b.end() || *at_b != nb[p]) b.insert(at_b, nb[p]);
      }
    alive[best] = 0;
    order.push_back(best);
  }
  return {std::move(order), width};
}

std::string TooWide::text() const {
  if (unallocatable)
    return "elimination width " + std::to_string(width) + " needs tables too large to allocate";
  return "elimination width " + std::to_string(width) + " exceeds the limit " + std::to_string(max_width);
}

size_t Elimination::width(const Graph& graph) const { return min_fill_order(graph.n, adjacency(graph)).second; }

ExactResult Elimination::run(const Graph& graph, bool ground_mode, double beta) const {
  const auto [order, width] = min_fill_order(graph.n, adjacency(graph));
  if (width > max_width) return TooWide{width, max_width, false};
  if (width > kMaxTableBits) return TooWide{width, max_width, true};
  try {
    return eliminate(graph, order, width, ground_mode, beta);
  } catch (const std::bad_alloc&) {
    return TooWide{width, max_width, true};
  }
}

}  // namespace kv::exact
