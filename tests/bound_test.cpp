/*
 * Tests the decoupled, forest and odd-cycle lower bounds on the ground energy. Fixed examples pin
 * the value, method string, parts, iterations and best_at exactly. reference_forest rebuilds and
 * solves every forest from scratch at each step, and bound::forest must match it bit for bit. A
 * randomised sweep checks every bound against brute_force_ground.
 */
#include "bound.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "brute_force.hpp"
#include "exact.hpp"
#include "fixtures.hpp"

namespace kv {
namespace {

using testing::brute_force_ground;
using testing::make_graph;
using testing::random_graph;

TEST(DecoupledBound, EveryTermAtItsOwnMinimum) {
  const Graph g = make_graph(4, {{0, 1, 1.5}, {1, 2, -2.0}, {0, 3, 0.0}}, {0.5, -0.25, 0.0, 1.0});
  const bound::LowerBound b = bound::decoupled(g);
  // Every coupling counts -|J| and every bias -|h|, so 1.5 + 2.0 + 0.0 from couplings and 0.5 +
  // 0.25 + 0.0 + 1.0 from biases give -5.25.
  EXPECT_EQ(b.value, -(0.5 + 1.5 + 0.25 + 2.0 + 1.0));
  EXPECT_EQ(b.method, "decoupled: every term at its own minimum");
  EXPECT_EQ(b.parts, 1u);
  EXPECT_EQ(b.iterations, 0u);
  EXPECT_EQ(b.best_at, 0u);
}

TEST(DecoupledBound, NoSpinsGivesPositiveZero) {
  // EXPECT_EQ treats -0.0 as equal to 0.0, so the sign bit is checked separately: an empty sum
  // must be +0.0.
  const bound::LowerBound b = bound::decoupled(Graph{});
  EXPECT_EQ(b.value, 0.0);
  EXPECT_FALSE(std::signbit(b.value));
}

// Rows with no couplings report kMethodFieldOnly with one part. In the T = 0 row the triangle is
// frustrated and has no biases, yet its two-edge forest gives -2 and its one-edge forest -1, which
// is the decoupled -3.
TEST(ForestBound, Examples) {
  const struct {
    const char* name;
    Graph graph;
    size_t iterations;
    std::string_view method;
    double value;
    size_t forests;
    size_t last;
    size_t best_at;
  } cases[] = {
      {"no spins", Graph{}, 5, bound::kMethodFieldOnly, 0.0, 1, 0, 0},
      {"biases only", make_graph(3, {}, {1.5, -2, 0}), 5, bound::kMethodFieldOnly, -3.5, 1, 0, 0},
      // One forest holds every coupling and all of h: exact at once.
      {"tree", make_graph(5, {{0, 1, 1}, {1, 2, -2}, {1, 3, 0.5}, {3, 4, -1}}, {0.25, 0, 0, -1, 0}), 7,
       bound::kMethodForest, -5.25, 1, 0, 0},
      // Both forests of this triangle take all +1 at t = 0: the common state is optimal.
      {"agreeing forests", make_graph(3, {{0, 1, 1}, {0, 2, 1}, {1, 2, 1}}, {1, 1, 1}), 10, bound::kMethodForest,
       -6.0, 2, 0, 0},
      {"T = 0 is the equal split alone", make_graph(3, {{0, 1, 1}, {0, 2, -1}, {1, 2, 1}}), 0,
       bound::kMethodForest, -3.0, 2, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // iterations is the last t evaluated. It is 0 in every row, either because T is 0 or because
    // all forests agree at the first evaluation (a single forest always agrees with itself).
    const bound::LowerBound b = bound::forest(c.graph, c.iterations);
    EXPECT_EQ(b.method, c.method);
    EXPECT_EQ(b.value, c.value);
    EXPECT_EQ(b.parts, c.forests);
    EXPECT_EQ(b.iterations, c.last);
    EXPECT_EQ(b.best_at, c.best_at);
  }
}

TEST(ForestBound, AscentTightensTheEqualSplit) {
  // Two forests of a 4-cycle with biases disagree at first; the ascent on the
  // split raises the total above the first evaluation without passing the
  // ground energy.
  const Graph g = make_graph(4, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {0, 3, -1}}, {2, -1, 0.5, 1});
  // With T = 0 only the equal split h / m is evaluated.
  const bound::LowerBound first = bound::forest(g, 0);
  const bound::LowerBound later = bound::forest(g, 60);
  EXPECT_EQ(later.parts, 2u);
  EXPECT_GE(later.value, first.value);
  EXPECT_LE(later.value, brute_force_ground(g));
  EXPECT_LE(later.best_at, later.iterations);
  EXPECT_LE(later.iterations, 60u);
}

// The forest bound as first written: every forest's graph built and solved
// from scratch, order included, at every evaluation.
bound::LowerBound reference_forest(const Graph& graph, size_t iterations) {
  struct E {
    uint32_t a;
    uint32_t b;
    double J;
  };
  // Each coupling is taken once, from its lower endpoint, in adjacency order; that order decides
  // which forest an edge lands in.
  std::vector<E> remaining;
  for (uint64_t i = 0; i < graph.n; ++i)
    for (uint64_t k = graph.offsets[i]; k < graph.offsets[i + 1]; ++k)
      if (graph.neighbours[k] > i)
        remaining.push_back({static_cast<uint32_t>(i), graph.neighbours[k], graph.weights[k]});
  // Without couplings the decoupled value is already exact; only the method label changes.
  if (remaining.empty()) {
    bound::LowerBound exact = bound::decoupled(graph);
    exact.method = bound::kMethodFieldOnly;
    return exact;
  }
  const uint64_t n = graph.n;
  std::vector<std::vector<E>> forests;
  std::vector<uint32_t> parent(n);
  // Union-find with path halving.
  auto find = [&](uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  // Each pass scans the remaining edges in order and keeps an edge that joins two components,
  // deferring the rest. Every pass keeps at least the first remaining edge, so the loop ends, and
  // m counts the passes. For the triangle 0-1, 0-2, 1-2, pass one keeps 0-1 and 0-2 and pass two
  // keeps 1-2.
  while (!remaining.empty()) {
    for (uint64_t i = 0; i < n; ++i) parent[i] = static_cast<uint32_t>(i);
    std::vector<E> forest;
    std::vector<E> later;
    for (const E& e : remaining) {
      const uint32_t ra = find(e.a);
      const uint32_t rb = find(e.b);
      if (ra == rb) {
        later.push_back(e);
      } else {
        parent[ra] = rb;
        forest.push_back(e);
      }
    }
    forests.push_back(forest);
    remaining = later;
  }
  const size_t m = forests.size();
  const double parts = static_cast<double>(m);
  // Every forest starts with an equal share h / m of each bias.
  std::vector<std::vector<double>> split(m, std::vector<double>(n));
  for (auto& s : split)
    for (uint64_t i = 0; i < n; ++i) s[i] = graph.h[i] / parts;
  const exact::Elimination elimination{24};
  std::vector<std::vector<int8_t>> states(m);
  double best = -std::numeric_limits<double>::infinity();
  size_t best_at = 0;
  size_t t = 0;
  for (;; ++t) {
    double total = 0.0;
    for (size_t f = 0; f < m; ++f) {
      GraphBuilder b(n);
      for (uint64_t i = 0; i < n; ++i) b.add_bias(static_cast<uint32_t>(i), split[f][i]);
      for (const E& e : forests[f]) b.add_coupling(e.a, e.b, e.J);
      const exact::ExactResult result = elimination.run(std::move(b).build(), true, 1.0);
      const auto* outcome = std::get_if<exact::ExactOutcome>(&result);
      // A forest that yields no ExactOutcome makes the whole bound fall back to the decoupled one.
      if (outcome == nullptr) return bound::decoupled(graph);
      total = total + *outcome->ground_energy;
      states[f] = *outcome->ground_state;
    }
    // best_at is tested before fmax, so it marks the first t with a strict improvement. A NaN
    // total never improves, and fmax keeps the other operand.
    if (total > best) best_at = t;
    best = std::fmax(total, best);
    if (t == iterations) break;
    // Each forest's share of spin i moves by step * (average - its state). These moves sum to zero
    // over the forests, so the shares still add up to h, apart from rounding.
    const double step = 1.0 / static_cast<double>(t + 1);
    for (uint64_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (size_t f = 0; f < m; ++f) sum = sum + states[f][i];
      const double average = sum / parts;
      for (size_t f = 0; f < m; ++f) split[f][i] = split[f][i] + step * (average - states[f][i]);
    }
    // If every forest's ground state is the same, the bound is met by a real configuration and
    // cannot rise further.
    bool agree = true;
    for (size_t f = 1; f < m && agree; ++f) agree = states[f] == states[0];
    if (agree) break;
  }
  // t is the index of the last evaluation, so at most iterations + 1 evaluations happen.
  return bound::LowerBound{bound::kMethodForest, best, m, t, best_at};
}

// Comparing bit patterns makes the sign of zero and the order of every summation count, not just
// the value.
TEST(ForestBound, MatchesTheReferenceBitForBit) {
  std::vector<std::pair<std::string, Graph>> cases;
  for (uint64_t seed = 0; seed < 80; ++seed) {
    // n runs from 2 to 41, and density cycles through five levels.
    const uint64_t n = 2 + (seed * 5) % 40;
    const double density = std::array{0.05, 0.15, 0.4, 0.7, 1.0}[seed % 5];
    Graph g = random_graph(n, density, seed + 900, seed % 3 == 0);
    // Zero fields leave every forest's ground state to the ties.
    if (seed % 4 == 1) std::fill(g.h.begin(), g.h.end(), 0.0);
    cases.emplace_back("random " + std::to_string(seed), std::move(g));
  }
  for (const uint32_t L : {3u, 5u, 8u}) cases.emplace_back("torus " + std::to_string(L), testing::lattice(L, -1.0));
  {
    GraphBuilder b(12);
    for (uint32_t i = 0; i < 12; ++i)
      for (uint32_t j = i + 1; j < 12; ++j) b.add_coupling(i, j, (i + j) % 3 == 0 ? -1.0 : 0.5);
    cases.emplace_back("complete 12", std::move(b).build());
  }
  for (const auto& [name, g] : cases) {
    for (const size_t T : {0u, 1u, 7u, 40u}) {
      SCOPED_TRACE(name + ", T = " + std::to_string(T));
      const bound::LowerBound want = reference_forest(g, T);
      const bound::LowerBound got = bound::forest(g, T);
      EXPECT_EQ(std::bit_cast<uint64_t>(got.value), std::bit_cast<uint64_t>(want.value))
          << got.value << " vs " << want.value;
      EXPECT_EQ(got.method, want.method);
      EXPECT_EQ(got.parts, want.parts);
      EXPECT_EQ(got.iterations, want.iterations);
      EXPECT_EQ(got.best_at, want.best_at);
    }
  }
}

// Expected values are the decoupled bound plus 2 * min |J| for each edge-disjoint frustrated cycle
// found. The frustrated triangle gives -3 + 2 = -1, and the smallest-|J| row gives -6.5 + 2 * 0.5.
// A cycle with a zero coupling or an even number of negative couplings adds nothing.
TEST(OddCycleBound, Examples) {
  const struct {
    const char* name;
    Graph graph;
    size_t max_length;
    double value;
    size_t cycles;
    std::string_view method;
  } cases[] = {
      {"frustrated triangle", make_graph(3, {{0, 1, 1}, {1, 2, 1}, {0, 2, -1}}), 3, -1.0, 1, bound::kMethodOddCycle},
      {"frustrated triangle, limit 2", make_graph(3, {{0, 1, 1}, {1, 2, 1}, {0, 2, -1}}), 2, -3.0, 1,
       bound::kMethodDecoupled},
      {"ferromagnetic triangle", make_graph(3, {{0, 1, 1}, {1, 2, 1}, {0, 2, 1}}), 3, -3.0, 0,
       bound::kMethodOddCycle},
      {"zero coupling on the cycle", make_graph(3, {{0, 1, 1}, {1, 2, 0}, {0, 2, -1}}), 3, -2.0, 0,
       bound::kMethodOddCycle},
      {"smallest |J| decides", make_graph(3, {{0, 1, 3}, {1, 2, 0.5}, {0, 2, -2}}, {1, 0, 0}), 8, -6.5 + 1.0, 1,
       bound::kMethodOddCycle},
      // A node at depth d closes a cycle of d + 2 edges, so a 5-cycle needs a limit of 5.
      {"5-cycle under limit 4", make_graph(5, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 4, 1}, {0, 4, -1}}), 4, -5.0,
       0, bound::kMethodOddCycle},
      {"5-cycle under limit 5", make_graph(5, {{0, 1, 1}, {1, 2, 1}, {2, 3, 1}, {3, 4, 1}, {0, 4, -1}}), 5, -3.0,
       1, bound::kMethodOddCycle},
      // Every triangle of an antiferromagnetic K4 is frustrated, but any two share an edge.
      {"K4 counts one edge-disjoint triangle",
       make_graph(4, {{0, 1, -1}, {0, 2, -1}, {0, 3, -1}, {1, 2, -1}, {1, 3, -1}, {2, 3, -1}}), 3, -4.0, 1,
       bound::kMethodOddCycle},
      {"two disjoint frustrated triangles",
       make_graph(6, {{0, 1, 1}, {1, 2, 1}, {0, 2, -1}, {3, 4, -2}, {4, 5, -2}, {3, 5, -2}}), 3, -9.0 + 2.0 + 4.0,
       2, bound::kMethodOddCycle},
      {"no spins", Graph{}, 3, 0.0, 0, bound::kMethodOddCycle},
      {"biases only", make_graph(2, {}, {1.5, -2}), 3, -3.5, 0, bound::kMethodOddCycle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bound::LowerBound b = bound::odd_cycle(c.graph, c.max_length);
    EXPECT_EQ(b.value, c.value);
    EXPECT_EQ(b.method, c.method);
    // parts is compared only for the odd-cycle method; under limit 2 the result is labelled
    // decoupled.
    if (c.method == bound::kMethodOddCycle) {
      EXPECT_EQ(b.parts, c.cycles);
    }
    EXPECT_EQ(b.iterations, 0u);
    EXPECT_EQ(b.best_at, 0u);
  }
}

TEST(OddCycleBound, NaNCouplingIsIgnoredForTheSmallestMagnitude) {
  // NaN is not negative, so the cycle stays frustrated through the -1 alone.
  const Graph g = make_graph(3, {{0, 1, 2}, {1, 2, std::nan("")}, {0, 2, -1}});
  const bound::LowerBound b = bound::odd_cycle(g, 3);
  EXPECT_EQ(b.parts, 1u);
  // The value stays NaN because |NaN| still enters the decoupled sum.
  EXPECT_TRUE(std::isnan(b.value));
}

TEST(Bounds, NeverExceedTheGroundEnergy) {
  for (uint64_t seed = 0; seed < 300; ++seed) {
    const uint64_t n = 2 + seed % 9;
    // Graphs have 2 to 10 spins, small enough for exhaustive search.
    const Graph g = random_graph(n, 0.2 + 0.1 * static_cast<double>(seed % 7), seed, seed % 2 == 0);
    const double ground = brute_force_ground(g);
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_LE(bound::decoupled(g).value, ground);
    for (const size_t L : {3u, 4u, 6u, 100u}) EXPECT_LE(bound::odd_cycle(g, L).value, ground);
    // The split h / m and the ascent steps are rounded, and at agreement the
    // total is E(s) summed in another order: it may pass the ground energy by
    // a few units in the last place, never more.
    const double rounding = 1e-12 * (1.0 + std::fabs(ground));
    for (const size_t T : {0u, 3u, 25u}) {
      const double forest = bound::forest(g, T).value;
      EXPECT_LE(forest, ground + rounding);
      // The equal split already matches the decoupled bound, up to the rounding of h / m.
      EXPECT_GE(forest, bound::decoupled(g).value - 1e-9);
    }
  }
}

}  // namespace
}  // namespace kv
