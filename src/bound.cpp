#include "bound.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "exact.hpp"

namespace kv::bound {

namespace {

struct Edge {
  uint32_t a;
  uint32_t b;
  double J;
};

// Node ascending, then slot order, each edge from its smaller end.
std::vector<Edge> edges_of(const Graph& graph) {
  std::vector<Edge> edges;
  edges.reserve(graph.edges);
  for (uint64_t i = 0; i < graph.n; ++i)
    for (uint64_t k = graph.offsets[i]; k < graph.offsets[i + 1]; ++k)
      if (graph.neighbours[k] > i) edges.push_back({static_cast<uint32_t>(i), graph.neighbours[k], graph.weights[k]});
  return edges;
}

// The index, in the standard edge order, of the edge behind every adjacency
// slot: upper slots are numbered as met, lower slots look up their twin.
std::vector<size_t> slot_edges(const Graph& graph) {
  std::vector<size_t> index(graph.neighbours.size());
  size_t next = 0;
  for (uint64_t i = 0; i < graph.n; ++i)
    for (uint64_t k = graph.offsets[i]; k < graph.offsets[i + 1]; ++k) {
      const uint64_t j = graph.neighbours[k];
      if (j > i) {
        index[k] = next++;
      } else {
        // Slots of j are ascending, so the twin is found by bisection.
        const auto first = graph.neighbours.begin() + static_cast<ptrdiff_t>(graph.offsets[j]);
        const auto last = graph.neighbours.begin() + static_cast<ptrdiff_t>(graph.offsets[j + 1]);
        const auto twin = std::lower_bound(first, last, static_cast<uint32_t>(i));
        index[k] = index[static_cast<size_t>(twin - graph.neighbours.begin())];
      }
    }
  return index;
}

}  // namespace

LowerBound decoupled(const Graph& graph) {
  double value = 0.0;
  for (uint64_t i = 0; i < graph.n; ++i) {
    value = value - std::fabs(graph.h[i]);
    for (uint64_t k = graph.upper[i]; k < graph.offsets[i + 1]; ++k) value = value - std::fabs(graph.weights[k]);
  }
  return LowerBound{kMethodDecoupled, value, 1, 0, 0};
}

namespace {

// Spanning forests of what is left, in order: the first spans the whole graph.
std::vector<std::vector<Edge>> split_into_forests(uint64_t n, std::vector<Edge> remaining) {
  std::vector<std::vector<Edge>> forests;
  std::vector<uint32_t> parent(n);
  auto find = [&](uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  std::vector<Edge> later;
  while (!remaining.empty()) {
    for (uint64_t i = 0; i < n; ++i) parent[i] = static_cast<uint32_t>(i);
    std::vector<Edge> forest;
    later.clear();
    for (const Edge& e : remaining) {
      const uint32_t ra = find(e.a);
      const uint32_t rb = find(e.b);
      if (ra == rb) {
        later.push_back(e);
      } else {
        parent[ra] = rb;
        forest.push_back(e);
      }
    }
    forests.push_back(std::move(forest));
    std::swap(remaining, later);
  }
  return forests;
}

}  // namespace

LowerBound forest(const Graph& graph, size_t iterations) {
  const std::vector<Edge> edges = edges_of(graph);
  if (edges.empty()) {
    LowerBound exact = decoupled(graph);
    exact.method = kMethodFieldOnly;
    return exact;
  }
  const std::vector<std::vector<Edge>> forests = split_into_forests(graph.n, edges);
  const size_t m = forests.size();
  const uint64_t n = graph.n;
  const double parts = static_cast<double>(m);

  std::vector<std::vector<double>> split(m, std::vector<double>(n));
  for (auto& s : split)
    for (uint64_t i = 0; i < n; ++i) s[i] = graph.h[i] / parts;

  // Any split of the biases makes the forests' energies sum to E(s), so every
  // total is a lower bound; the ascent only looks for a better one.
  const exact::Elimination elimination{24};
  // A forest's graph and elimination order depend on its edges alone, which
  // the evaluations never change: both are made once, and each evaluation
  // only brings the forest's share of the biases.
  std::vector<Graph> pieces;
  std::vector<std::pair<std::vector<size_t>, size_t>> orders;
  pieces.reserve(m);
  orders.reserve(m);
  for (const auto& edges_of_forest : forests) {
    GraphBuilder b(n);
    for (const Edge& e : edges_of_forest) b.add_coupling(e.a, e.b, e.J);
    pieces.push_back(std::move(b).build());
    orders.push_back(exact::min_fill_order(n, exact::adjacency(pieces.back())));
  }
  std::vector<std::vector<int8_t>> states(m);
  double best = -std::numeric_limits<double>::infinity();
  size_t best_at = 0;
  size_t t = 0;
  for (;; ++t) {
    double total = 0.0;
    for (size_t f = 0; f < m; ++f) {
      // The builder would store 0.0 + split, which differs from split only
      // for -0.0, and a bias of either zero makes no table.
      const exact::ExactResult result =
          elimination.run(pieces[f], split[f], orders[f].first, orders[f].second, true, 1.0);
      const auto* outcome = std::get_if<exact::ExactOutcome>(&result);
      if (outcome == nullptr || !outcome->ground_energy || !outcome->ground_state) return decoupled(graph);
      total = total + *outcome->ground_energy;
      states[f] = *outcome->ground_state;
    }
    if (total > best) best_at = t;
    best = std::fmax(total, best);
    if (t == iterations) break;

    const double step = 1.0 / static_cast<double>(t + 1);
    for (uint64_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (size_t f = 0; f < m; ++f) sum = sum + states[f][i];
      const double average = sum / parts;
      for (size_t f = 0; f < m; ++f) split[f][i] = split[f][i] + step * (average - states[f][i]);
    }
    // Forests that agree everywhere share a ground state of the whole graph.
    bool agree = true;
    for (size_t f = 1; f < m && agree; ++f) agree = states[f] == states[0];
    if (agree) break;
  }
  return LowerBound{kMethodForest, best, m, t, best_at};
}

LowerBound odd_cycle(const Graph& graph, size_t max_length) {
  LowerBound result = decoupled(graph);
  if (max_length <= 2) return result;

  const std::vector<Edge> edges = edges_of(graph);
  const std::vector<size_t> slot_edge = slot_edges(graph);
  constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
  std::vector<char> used(edges.size(), 0);
  std::vector<char> on_cycle(edges.size(), 0);
  // Reset per search through the list of nodes it touched.
  std::vector<char> visited(graph.n, 0);
  std::vector<uint32_t> parent(graph.n, kNone);
  std::vector<size_t> parent_edge(graph.n, 0);
  std::vector<uint32_t> queue;
  std::vector<size_t> depth(graph.n, 0);
  std::vector<size_t> cycle;
  double bonus = 0.0;
  size_t count = 0;

  size_t start = 0;
  for (uint64_t u = 0; u < graph.n; ++u) {
    for (uint64_t k = graph.upper[u]; k < graph.offsets[u + 1]; ++k, ++start) {
      if (used[start]) continue;
      const uint32_t v = graph.neighbours[k];
      queue.clear();
      queue.push_back(v);
      visited[v] = 1;
      depth[v] = 0;
      parent[v] = kNone;
      uint32_t closing = kNone;
      size_t closing_edge = 0;
      for (size_t head = 0; head < queue.size() && closing == kNone; ++head) {
        const uint32_t x = queue[head];
        if (depth[x] + 1 >= max_length) continue;
        for (uint64_t s = graph.offsets[x]; s < graph.offsets[x + 1]; ++s) {
          const size_t e = slot_edge[s];
          if (e == start || used[e]) continue;
          const uint32_t y = graph.neighbours[s];
          if (y == u) {
            closing = x;
            closing_edge = e;
            break;
          }
          if (visited[y]) continue;
          visited[y] = 1;
          parent[y] = x;
          parent_edge[y] = e;
          depth[y] = depth[x] + 1;
          queue.push_back(y);
        }
      }
      for (const uint32_t x : queue) visited[x] = 0;
      if (closing == kNone) continue;

      cycle.clear();
      cycle.push_back(start);
      cycle.push_back(closing_edge);
      for (uint32_t x = closing; parent[x] != kNone; x = parent[x]) cycle.push_back(parent_edge[x]);
      if (cycle.size() < 3) continue;
      bool fresh = true;
      size_t negative = 0;
      double w = std::numeric_limits<double>::infinity();
      for (const size_t e : cycle) {
        if (used[e] || on_cycle[e]) fresh = false;
        on_cycle[e] = 1;
        const double J = edges[e].J;
        if (J < 0.0) ++negative;
        if (std::fabs(J) < w) w = std::fabs(J);
      }
      for (const size_t e : cycle) on_cycle[e] = 0;
      if (!fresh || negative % 2 == 0) continue;
      // A frustrated cycle leaves at least one edge 2|J| above its minimum.
      if (std::isfinite(w) && w > 0.0) {
        for (const size_t e : cycle) used[e] = 1;
        ++count;
        bonus = bonus + 2.0 * w;
      }
    }
  }
  return LowerBound{kMethodOddCycle, result.value + bonus, count, 0, 0};
}

}  // namespace kv::bound
