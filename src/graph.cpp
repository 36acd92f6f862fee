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
// than 60 fractional bits would be needed.
int fractional_bits(double v) {
  if (v == 0.0) return 0;
  int exponent = 0;
  const double mantissa = std::frexp(std::fabs(v), &exponent);  // in [0.5, 1)
  auto bits = static_cast<uint64_t>(std::ldexp(mantissa, 53));
  const int trailing = std::countr_zero(bits);
  const int fractional = 53 - exponent - trailing;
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

  // Merge: a stable sort by key keeps call order within each pair, so each
  // pair is summed in insertion order starting from 0.0.
  std::vector<Coupling> merged = std::move(couplings);
  for (auto& c : merged)
    if (c.i > c.j) std::swap(c.i, c.j);
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Coupling& a, const Coupling& b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });
  size_t pairs = 0;
  for (size_t k = 0; k < merged.size();) {
    Coupling sum{merged[k].i, merged[k].j, 0.0};
    for (; k < merged.size() && merged[k].i == sum.i && merged[k].j == sum.j; ++k) sum.J += merged[k].J;
    merged[pairs++] = sum;
  }
  merged.resize(pairs);
  merged.shrink_to_fit();
  g.edges = pairs;

  std::vector<uint64_t> degree(n, 0);
  for (const auto& c : merged) {
    ++degree[c.i];
    ++degree[c.j];
  }
  g.offsets.assign(n + 1, 0);
  for (uint64_t i = 0; i < n; ++i) g.offsets[i + 1] = g.offsets[i] + degree[i];

  // Keys are visited in lexicographic order, so each node's slots come out
  // ascending: smaller neighbours first, then larger ones.
  g.neighbours.resize(2 * pairs);
  g.weights.resize(2 * pairs);
  std::vector<uint64_t>& cursor = degree;
  std::copy(g.offsets.begin(), g.offsets.end() - 1, cursor.begin());
  for (const auto& c : merged) {
    g.neighbours[cursor[c.i]] = c.j;
    g.weights[cursor[c.i]++] = c.J;
    g.neighbours[cursor[c.j]] = c.i;
    g.weights[cursor[c.j]++] = c.J;
  }
  merged = {};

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
