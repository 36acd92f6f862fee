#include "bound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "brute_force.hpp"
#include "fixtures.hpp"

namespace kv {
namespace {

using testing::brute_force_ground;
using testing::make_graph;
using testing::random_graph;

TEST(DecoupledBound, EveryTermAtItsOwnMinimum) {
  const Graph g = make_graph(4, {{0, 1, 1.5}, {1, 2, -2.0}, {0, 3, 0.0}}, {0.5, -0.25, 0.0, 1.0});
  const bound::LowerBound b = bound::decoupled(g);
  EXPECT_EQ(b.value, -(0.5 + 1.5 + 0.25 + 2.0 + 1.0));
  EXPECT_EQ(b.method, "decoupled: every term at its own minimum");
  EXPECT_EQ(b.parts, 1u);
  EXPECT_EQ(b.iterations, 0u);
  EXPECT_EQ(b.best_at, 0u);
}

TEST(DecoupledBound, NoSpinsGivesPositiveZero) {
  const bound::LowerBound b = bound::decoupled(Graph{});
  EXPECT_EQ(b.value, 0.0);
  EXPECT_FALSE(std::signbit(b.value));
}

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
  EXPECT_TRUE(std::isnan(b.value));
}

TEST(Bounds, NeverExceedTheGroundEnergy) {
  for (uint64_t seed = 0; seed < 300; ++seed) {
    const uint64_t n = 2 + seed % 9;
    const Graph g = random_graph(n, 0.2 + 0.1 * static_cast<double>(seed % 7), seed, seed % 2 == 0);
    const double ground = brute_force_ground(g);
    SCOPED_TRACE("seed " + std::to_string(seed));
    EXPECT_LE(bound::decoupled(g).value, ground);
    for (const size_t L : {3u, 4u, 6u, 100u}) EXPECT_LE(bound::odd_cycle(g, L).value, ground);
  }
}

}  // namespace
}  // namespace kv
