#include "graph.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <type_traits>

#include "invariant.hpp"

namespace kv {

GraphBuilder::GraphBuilder(uint64_t n) : h(n, 0.0), n(n) {}

void GraphBuilder::add_coupling(uint32_t i, uint32_t j, double J) {
  if (i == j || i >= n || j >= n) {
    invariant_failure("bad edge (" + std::to_string(i) + "," + std::to_string(j) + ") n=" + std::to_string(n));
  }
  couplings.push_back({i, j, J});
}

namespace {

// Largest power-of-two denominator needed to write v exactly, or -1 if more
// than 60 fractional bits would be needed. Read from the bits: v is m * 2^(e -
// 1075) for a normal number (m with its leading bit), m * 2^-1074 below.
int fractional_bits(double v) {
  const uint64_t bits = std::bit_cast<uint64_t>(v) & ~(uint64_t{1} << 63);
  if (bits == 0) return 0;
  const int biased = static_cast<int>(bits >> 52);
  const uint64_t mantissa = (bits & ((uint64_t{1} << 52) - 1)) | (biased > 0 ? uint64_t{1} << 52 : 0);
  const int fractional = (biased > 0 ? 1075 - biased : 1074) - std::countr_zero(mantissa);
  if (fractional > 60) return -1;
  return fractional > 0 ? fractional : 0;
}

// Common power-of-two scale of every bias and weight, or -1 when the sums of
// energy terms are not all exact (a non-finite value, too many fractional
// bits, or a total magnitude near 2^53 in those units).
int exact_scale(const Graph& g) {
  int scale = 0;
  double magnitude = 0.0;
  auto visit = [&](double v) {
    if (!std::isfinite(v)) return false;
    const int bits = fractional_bits(v);
    if (bits < 0) return false;
    scale = std::max(scale, bits);
    magnitude += std::fabs(v);
    return true;
  };
  for (double v : g.h)
    if (!visit(v)) return -1;
  for (uint64_t i = 0; i < g.n; ++i)
    for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k)
      if (!visit(g.weights[k])) return -1;
  // The accumulated magnitude is itself rounded; keep a wide margin.
  return std::ldexp(magnitude, scale) < 0x1p52 ? scale : -1;
}

Graph::IntegerFields integer_fields_of(const Graph& g, int scale) {
  // Exact: every reach is a sum of terms whose total magnitude is below 2^52
  // units.
  double bound = 0.0;
  for (uint64_t i = 0; i < g.n; ++i) {
    double reach = std::fabs(g.h[i]);
    for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k) reach += std::fabs(g.weights[k]);
    bound = std::max(bound, std::ldexp(reach, scale));
  }
  Graph::IntegerFields f;
  f.scale = scale;
  f.bound = static_cast<int64_t>(bound);
  const auto fill = [&](auto& h, auto& weights) {
    using Int = typename std::decay_t<decltype(h)>::value_type;
    h.resize(g.n);
    weights.resize(g.weights.size());
    for (uint64_t i = 0; i < g.n; ++i) h[i] = static_cast<Int>(std::ldexp(g.h[i], scale));
    for (size_t k = 0; k < g.weights.size(); ++k) weights[k] = static_cast<Int>(std::ldexp(g.weights[k], scale));
  };
  if (f.narrow()) {
    fill(f.h, f.weights);
  } else {
    fill(f.wide_h, f.wide_weights);
  }
  return f;
}

}  // namespace

Graph GraphBuilder::build() && {
  Graph g;
  g.n = n;

  // Every coupling goes to both of its ends in call order, so each node's
  // list holds the values of each of its pairs in the order they were added.
  // Sorting a node's list by neighbour (call order kept among equals) and
  // summing equal neighbours from 0.0 is the merge of the pair's values in
  // insertion order, the same at both ends; node by node the slots come out
  // as the lexicographic walk over merged pairs lays them.
  std::vector<uint64_t> start(n + 1, 0);
  for (const auto& c : couplings) {
    ++start[uint64_t{c.i} + 1];
    ++start[uint64_t{c.j} + 1];
  }
  for (uint64_t i = 0; i < n; ++i) start[i + 1] += start[i];
  const uint64_t listed = start[n];
  std::vector<uint32_t> neighbours(listed);
  std::vector<double> weights(listed);
  {
    std::vector<uint64_t> cursor(start.begin(), start.end() - 1);
    for (size_t k = 0; k < couplings.size(); ++k) {
      const Coupling c = couplings[k];
      const uint64_t a = cursor[c.i]++, b = cursor[c.j]++;
      neighbours[a] = c.j;
      weights[a] = c.J;
      neighbours[b] = c.i;
      weights[b] = c.J;
    }
  }
  std::vector<Coupling>().swap(couplings);

  // Merge node by node, compacting in place: a node's merged slots never
  // reach past where its own list began.
  struct Slot {
    uint32_t neighbour;
    uint64_t order;
    double weight;
  };
  std::vector<Slot> list;
  g.offsets.assign(n + 1, 0);
  uint64_t out = 0;
  for (uint64_t v = 0; v < n; ++v) {
    const uint64_t first = start[v], last = start[v + 1];
    list.clear();
    for (uint64_t k = first; k < last; ++k)
      list.push_back({neighbours[k], k - first, weights[k]});
    const auto by_neighbour = [](const Slot& a, const Slot& b) {
      return a.neighbour != b.neighbour ? a.neighbour < b.neighbour : a.order < b.order;
    };
    if (!std::is_sorted(list.begin(), list.end(), by_neighbour)) std::sort(list.begin(), list.end(), by_neighbour);
    for (size_t k = 0; k < list.size();) {
      const uint32_t u = list[k].neighbour;
      double sum = 0.0;
      for (; k < list.size() && list[k].neighbour == u; ++k) sum += list[k].weight;
      neighbours[out] = u;
      weights[out++] = sum;
    }
    g.offsets[v + 1] = out;
  }
  std::vector<uint64_t>().swap(start);
  neighbours.resize(out);
  weights.resize(out);
  // Repeated pairs leave capacity behind; give it back when it is much.
  if (out < listed - listed / 4) {
    neighbours.shrink_to_fit();
    weights.shrink_to_fit();
  }
  g.neighbours = std::move(neighbours);
  g.weights = std::move(weights);
  g.edges = out / 2;

  // Greedy first-fit colouring in index order.
  constexpr uint16_t kUncoloured = 0xFFFF;
  g.colour.assign(n, kUncoloured);
  std::vector<char> used(64, 0);
  uint16_t largest = 0;
  for (uint64_t v = 0; v < n; ++v) {
    for (uint64_t k = g.offsets[v]; k < g.offsets[v + 1]; ++k) {
      const uint16_t c = g.colour[g.neighbours[k]];
      if (c == kUncoloured) continue;
      if (c >= used.size()) used.resize(size_t{c} + 1, 0);
      used[c] = 1;
    }
    const size_t first_free = static_cast<size_t>(std::find(used.begin(), used.end(), 0) - used.begin());
    if (first_free >= kUncoloured) invariant_failure("more than 65535 colours needed at node " + std::to_string(v));
    g.colour[v] = static_cast<uint16_t>(first_free);
    largest = std::max(largest, g.colour[v]);
    for (uint64_t k = g.offsets[v]; k < g.offsets[v + 1]; ++k) {
      const uint16_t c = g.colour[g.neighbours[k]];
      if (c != kUncoloured) used[c] = 0;
    }
  }
  g.classes.assign(size_t{largest} + 1, {});
  for (uint64_t v = 0; v < n; ++v) g.classes[g.colour[v]].push_back(static_cast<uint32_t>(v));

  g.h = std::move(h);

  g.upper.resize(n);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t k = g.offsets[i];
    while (k < g.offsets[i + 1] && g.neighbours[k] < i) ++k;
    g.upper[i] = k;
  }
  g.settle_sums();
  return g;
}

void Graph::settle_sums() {
  const int scale = exact_scale(*this);
  exact_sums = scale >= 0;
  integer_fields.reset();
  if (exact_sums) integer_fields = integer_fields_of(*this, scale);
}

double Graph::energy(std::span<const int8_t> spins) const {
  const int8_t* s = spins.data();
  if (exact_sums) {
    // Every partial sum is exact, so independent accumulators give the same
    // bits as the sequential order while breaking its dependency chain.
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    for (uint64_t i = 0; i < n; ++i) {
      const double si = s[i];
      acc[0] = acc[0] - h[i] * si;
      uint64_t k = upper[i];
      const uint64_t end = offsets[i + 1];
      for (; k + 3 <= end; k += 3) {
        acc[1] = acc[1] - s[neighbours[k]] * (weights[k] * si);
        acc[2] = acc[2] - s[neighbours[k + 1]] * (weights[k + 1] * si);
        acc[3] = acc[3] - s[neighbours[k + 2]] * (weights[k + 2] * si);
      }
      for (; k < end; ++k) acc[1] = acc[1] - s[neighbours[k]] * (weights[k] * si);
    }
    return ((acc[0] + acc[1]) + acc[2]) + acc[3];
  }
  double e = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    const double si = s[i];
    e = e - h[i] * si;
    for (uint64_t k = upper[i]; k < offsets[i + 1]; ++k) e = e - s[neighbours[k]] * (weights[k] * si);
  }
  return e;
}

}  // namespace kv
