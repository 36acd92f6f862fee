/*
 * Checks the compressed adjacency layout that GraphBuilder produces, in which node i's neighbours
 * and weights sit between offsets[i] and offsets[i+1]. Couplings are merged per unordered pair in
 * call order, each node's run is ascending, and nodes get greedy colours grouped into classes.
 * Most cases build through make_graph. Others add couplings to a GraphBuilder and then move it
 * into build(). Randomised cases compare the build slot by slot and bit by bit against
 * reference_layout and reference_fractional_bits, which are written here, and energy is compared
 * against testing::reference_energy.
 */
#include "graph.hpp"
#include "rng.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "fixtures.hpp"

namespace kv {
namespace {

using testing::make_graph;

// Copies node i's slice of the adjacency arrays; needs i < n, since offsets holds n+1 entries.
std::vector<uint32_t> neighbours_of(const Graph& g, uint32_t i) {
  return {g.neighbours.begin() + g.offsets[i], g.neighbours.begin() + g.offsets[i + 1]};
}
std::vector<double> weights_of(const Graph& g, uint32_t i) {
  return {g.weights.begin() + g.offsets[i], g.weights.begin() + g.offsets[i + 1]};
}

// (2,5) and (5,2) are one pair, so 1.0 + 0.5 = 1.5 is stored in both directions. The single edge
// takes two slots, which makes offsets.back() equal 2.
TEST(GraphBuild, MergesRepeatedAndReversedPairs) {
  const Graph g = make_graph(6, {{2, 5, 1.0}, {5, 2, 0.5}});
  EXPECT_EQ(g.edges, 1u);
  EXPECT_EQ(neighbours_of(g, 2), (std::vector<uint32_t>{5}));
  EXPECT_EQ(weights_of(g, 2), (std::vector<double>{1.5}));
  EXPECT_EQ(weights_of(g, 5), (std::vector<double>{1.5}));
  EXPECT_EQ(g.offsets.back(), 2u);
}

// A pair whose weights cancel still counts as an edge, so its endpoints stay adjacent for
// colouring and get different colours.
TEST(GraphBuild, ZeroSumStaysAnEdge) {
  const Graph g = make_graph(2, {{0, 1, 1.0}, {1, 0, -1.0}});
  EXPECT_EQ(g.edges, 1u);
  EXPECT_EQ(weights_of(g, 0), (std::vector<double>{0.0}));
  EXPECT_NE(g.colour[0], g.colour[1]);
}

TEST(GraphBuild, MergedSumStartsFromPositiveZero) {
  // 0.0 + -0.0 is +0.0: a lone negative-zero coupling is stored as +0.0.
  const Graph g = make_graph(2, {{0, 1, -0.0}});
  EXPECT_FALSE(std::signbit(g.weights[0]));
}

TEST(GraphBuild, MergesInCallOrder) {
  // (1e16 + 1) + 1 rounds differently from 1e16 + (1 + 1).
  const Graph g = make_graph(3, {{0, 1, 1e16}, {1, 0, 1.0}, {0, 1, 1.0}});
  // Summed left to right, each +1 lands halfway between 1e16 and 1e16+2 and rounds back to 1e16,
  // while adding 2 at once would be exact; the build must give the left-to-right result.
  EXPECT_EQ(g.weights[0], (0.0 + 1e16 + 1.0) + 1.0);
}

// Node 3's couplings arrive as 5, 0, 4, 1, 2, but its run comes out ascending, with each weight
// carried along with its neighbour.
TEST(GraphBuild, NeighboursAscendWhateverTheInsertionOrder) {
  const Graph g = make_graph(6, {{3, 5, 1}, {3, 0, 2}, {4, 3, 3}, {1, 3, 4}, {3, 2, 5}});
  EXPECT_EQ(neighbours_of(g, 3), (std::vector<uint32_t>{0, 1, 2, 4, 5}));
  EXPECT_EQ(weights_of(g, 3), (std::vector<double>{2, 4, 5, 3, 1}));
  EXPECT_EQ(g.edges, 5u);
}

// Expected colours follow a greedy pass in node order that takes the smallest colour no
// already-coloured neighbour holds. In "gap", node 3 sees colours 0 and 1 and takes 2.
TEST(GraphBuild, GreedyColours) {
  const struct {
    const char* name;
    Graph graph;
    std::vector<uint16_t> colours;
  } cases[] = {
      {"no couplings", make_graph(4, {}), {0, 0, 0, 0}},
      {"path", make_graph(3, {{0, 1, 1}, {1, 2, 1}}), {0, 1, 0}},
      {"triangle", make_graph(3, {{0, 1, 1}, {1, 2, 1}, {0, 2, 1}}), {0, 1, 2}},
      {"star", make_graph(5, {{0, 1, 1}, {0, 2, 1}, {0, 3, 1}, {0, 4, 1}}), {0, 1, 1, 1, 1}},
      // Node 1 is coloured before its only neighbour, so it reuses colour 0.
      {"gap", make_graph(4, {{0, 3, 1}, {2, 3, 1}, {1, 2, 1}}), {0, 0, 1, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.graph.colour, c.colours) << c.name;
    // Classes list every node once, ascending, by colour.
    size_t members = 0;
    // Each listed node must carry colour k and each class must be strictly ascending, so no node
    // repeats; the sizes summing to n then shows that no node is missing.
    for (size_t k = 0; k < c.graph.classes.size(); ++k) {
      for (size_t m = 0; m < c.graph.classes[k].size(); ++m) {
        EXPECT_EQ(c.graph.colour[c.graph.classes[k][m]], k) << c.name;
        if (m > 0) {
          EXPECT_LT(c.graph.classes[k][m - 1], c.graph.classes[k][m]) << c.name;
        }
      }
      members += c.graph.classes[k].size();
    }
    EXPECT_EQ(members, c.graph.n) << c.name;
  }
}

TEST(GraphBuild, WideColouringExtendsTheFlagTable) {
  // A clique of 70 nodes needs 70 colours, beyond the initial 64 flags.
  GraphBuilder b(70);
  for (uint32_t i = 0; i < 70; ++i)
    for (uint32_t j = i + 1; j < 70; ++j) b.add_coupling(i, j, 1.0);
  const Graph g = std::move(b).build();
  ASSERT_EQ(g.classes.size(), 70u);
  // In the clique, node i neighbours every earlier node, which already hold colours 0 to i-1, so
  // it takes colour i.
  for (uint32_t i = 0; i < 70; ++i) EXPECT_EQ(g.colour[i], i);
}

TEST(GraphBuild, EmptyGraphHasOneEmptyClass) {
  const Graph g = GraphBuilder(0).build();
  EXPECT_EQ(g.n, 0u);
  // Even with no nodes the build keeps one class and a single offset of 0.
  ASSERT_EQ(g.classes.size(), 1u);
  EXPECT_TRUE(g.classes[0].empty());
  EXPECT_EQ(g.offsets, (std::vector<uint64_t>{0}));
  EXPECT_EQ(g.energy({}), 0.0);
}

// The merge and fill as they were up to eca4652, before the build merged
// each node's list in place of a stable sort of every coupling.
Graph reference_layout(GraphBuilder builder) {
  Graph g;
  const uint64_t n = builder.n;
  std::vector<Coupling> merged = std::move(builder.couplings);
  // Ordering each pair so that i < j lets reversed couplings sort next to their forward copies.
  for (auto& c : merged)
    if (c.i > c.j) std::swap(c.i, c.j);
  // stable_sort keeps equal pairs in call order, so each run below sums its values in the order
  // add_coupling received them.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const Coupling& a, const Coupling& b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });
  size_t pairs = 0;
  for (size_t k = 0; k < merged.size();) {
    // Each run starts from +0.0 and k walks past all entries with the same (i, j), adding J in
    // order.
    Coupling sum{merged[k].i, merged[k].j, 0.0};
    for (; k < merged.size() && merged[k].i == sum.i && merged[k].j == sum.j; ++k) sum.J += merged[k].J;
    merged[pairs++] = sum;
  }
  merged.resize(pairs);
  g.edges = pairs;
  std::vector<uint64_t> degree(n, 0);
  for (const auto& c : merged) ++degree[c.i], ++degree[c.j];
  g.offsets.assign(n + 1, 0);
  // Prefix sums of the degrees give the offsets: degrees {1, 2, 1} give offsets {0, 1, 3, 4}.
  for (uint64_t i = 0; i < n; ++i) g.offsets[i + 1] = g.offsets[i] + degree[i];
  g.neighbours.resize(2 * pairs);
  g.weights.resize(2 * pairs);
  // degree is reused as each node's next free slot. Pairs are sorted by (i, j), so lower
  // neighbours fill in first, then higher ones, and every run comes out ascending.
  std::copy(g.offsets.begin(), g.offsets.end() - 1, degree.begin());
  for (const auto& c : merged) {
    g.neighbours[degree[c.i]] = c.j;
    g.weights[degree[c.i]++] = c.J;
    g.neighbours[degree[c.j]] = c.i;
    g.weights[degree[c.j]++] = c.J;
  }
  return g;
}

// Each seed picks n between 1 and 40 and up to 6n couplings. Seeds divisible by 5 widen the value
// table to include 1e300, -1e300 and NaN, so sums can overflow or turn NaN.
TEST(GraphBuild, LaysOutEveryPairAsTheMergeOfItsValuesInCallOrder) {
  // Repeated and reversed pairs with values whose sums round, zero sums,
  // signed zeros and a NaN, on graphs from sparse to dense.
  for (uint64_t seed = 0; seed < 40; ++seed) {
    Pcg32 rng(seed, 17);
    const uint32_t n = 1 + static_cast<uint32_t>(rng.index_below(40));
    GraphBuilder b(n);
    const uint64_t count = rng.index_below(6 * n + 1);
    // With one node no pair exists, so no couplings are added.
    for (uint64_t k = 0; n > 1 && k < count; ++k) {
      const auto i = static_cast<uint32_t>(rng.index_below(n));
      auto j = static_cast<uint32_t>(rng.index_below(n - 1));
      // j is drawn from n-1 values and bumped when it is at or above i, so it can be any node
      // except i.
      if (j >= i) ++j;
      const double values[] = {rng.next_f64() - 0.5, 0.1, -0.1, 0.0, -0.0, 1e300, -1e300, std::nan("")};
      b.add_coupling(i, j, values[rng.index_below(seed % 5 == 0 ? 8 : 5)]);
    }
    // reference_layout takes its parameter by value, so b is copied and can still be moved into
    // build() afterwards.
    const Graph expected = reference_layout(b);
    const Graph g = std::move(b).build();
    ASSERT_EQ(g.edges, expected.edges) << seed;
    ASSERT_EQ(g.offsets, expected.offsets) << seed;
    ASSERT_EQ(g.neighbours, expected.neighbours) << seed;
    // Comparing bit patterns makes signed zeros and NaN payloads count, which == would ignore.
    for (size_t k = 0; k < g.weights.size(); ++k)
      ASSERT_EQ(std::bit_cast<uint64_t>(g.weights[k]), std::bit_cast<uint64_t>(expected.weights[k]))
          << seed << " slot " << k;
  }
}

// The scale of exact sums as it was read up to eca4652, with frexp and ldexp.
int reference_fractional_bits(double v) {
  // Counts the fractional bits a value needs for an exact binary representation. For example,
  // 12.25 gives exponent 4 and a mantissa whose 53-bit integer is 49·2^47, so 53 - 4 - 47 = 2.
  // More than 60 bits returns -1.
  if (v == 0.0) return 0;
  int exponent = 0;
  const double mantissa = std::frexp(std::fabs(v), &exponent);
  auto bits = static_cast<uint64_t>(std::ldexp(mantissa, 53));
  const int fractional = 53 - exponent - std::countr_zero(bits);
  if (fractional > 60) return -1;
  return fractional > 0 ? fractional : 0;
}

TEST(GraphBuild, IntegerFieldsScaleAsFrexpAndLdexpDid) {
  const double values[] = {1.0, 0.5, -0.75, 3.0, 1.0 / 1024, 0x1p-60, 0x1p-61, 0.1, 4096.0, 0x1p-1060,
                           std::numeric_limits<double>::denorm_min(), 12.25, -0.0};
  for (const double a : values)
    for (const double b : values) {
      // The five values are the biases b, 0 and a, then a and b again, because each coupling fills
      // two adjacency slots.
      const Graph g = make_graph(3, {{0, 1, a}, {1, 2, b}}, {b, 0.0, a});
      int scale = 0;
      bool exact = true;
      double magnitude = 0.0;
      for (const double v : {b, 0.0, a, a, b}) {
        const int bits = reference_fractional_bits(v);
        exact = exact && bits >= 0;
        scale = std::max(scale, bits);
        magnitude += std::fabs(v);
      }
      // The sums are exact only if every value fits the scale and the scaled total stays below
      // 2^52. With a = 1.0 and b = 0x1p-60 the scale is 60 and the total is about 2^61, so they
      // are not exact.
      exact = exact && std::ldexp(magnitude, scale) < 0x1p52;
      ASSERT_EQ(g.exact_sums, exact) << a << " " << b;
      ASSERT_EQ(g.integer_fields.has_value(), exact) << a << " " << b;
      if (!exact) continue;
      const Graph::IntegerFields& f = *g.integer_fields;
      EXPECT_EQ(f.scale, scale) << a << " " << b;
      // For exact fields ldexp(v, scale) is already an integer, so the cast loses nothing.
      const auto units = [&](double v) { return static_cast<int64_t>(std::ldexp(v, scale)); };
      for (uint64_t i = 0; i < 3; ++i)
        EXPECT_EQ(f.narrow() ? int64_t{f.h[i]} : f.wide_h[i], units(g.h[i])) << a << " " << b;
      for (size_t k = 0; k < g.weights.size(); ++k)
        EXPECT_EQ(f.narrow() ? int64_t{f.weights[k]} : f.wide_weights[k], units(g.weights[k])) << a << " " << b;
    }
}

TEST(GraphBuildDeath, BadEdgeIsAnInvariantViolation) {
  // An index at or past n aborts with a message naming the pair and n; the parentheses are escaped
  // for the death-test regex.
  EXPECT_DEATH(GraphBuilder(2).add_coupling(3, 3, 1.0), "bad edge \\(3,3\\) n=2");
  EXPECT_DEATH(GraphBuilder(4).add_coupling(1, 4, 1.0), "bad edge \\(1,4\\) n=4");
}

TEST(GraphEnergy, SmallCases) {
  const std::vector<int8_t> up{1, 1};
  // Energy is minus the coupling terms minus the bias terms. With both spins up that is -1, then
  // -1 - 0.5 = -1.5; flipping spin 1 gives +1 - 0.5.
  EXPECT_EQ(make_graph(2, {{0, 1, 1.0}}).energy(up), -1.0);
  EXPECT_EQ(make_graph(2, {{0, 1, 1.0}}, {0.5, 0.0}).energy(up), -1.5);
  EXPECT_EQ(make_graph(2, {{0, 1, 1.0}}, {0.5, 0.0}).energy(std::vector<int8_t>{1, -1}), 1.0 - 0.5);
}

TEST(GraphEnergy, MatchesTheSequentialOrderBitForBit) {
  // Real weights take the sequential path; small integers the exact one; both
  // must agree with the definition's order to the last bit.
  for (const bool integral : {false, true}) {
    for (uint64_t seed = 0; seed < 20; ++seed) {
      const Graph g = testing::random_graph(40, 0.2, seed, integral);
      // Integral random graphs must report exact_sums, so both energy paths get checked.
      EXPECT_EQ(g.exact_sums, integral);
      Pcg32 rng(seed, 5);
      std::vector<int8_t> s(g.n);
      for (auto& x : s) x = rng.spin();
      EXPECT_EQ(std::bit_cast<uint64_t>(g.energy(s)), std::bit_cast<uint64_t>(testing::reference_energy(g, s)));
    }
  }
}

TEST(GraphEnergy, ExactSumsNeedBoundedMagnitude) {
  EXPECT_TRUE(make_graph(2, {{0, 1, 0.75}}, {0.125, -3}).exact_sums);
  EXPECT_TRUE(make_graph(2, {{0, 1, 0.1}}).exact_sums);  // one term: nothing to round
  // 0.1 alone needs 55 fractional bits, so the scaled total of 0.1, 0.2 and 0.3 is far above 2^52.
  EXPECT_FALSE(make_graph(3, {{0, 1, 0.1}, {1, 2, 0.2}}, {0.3}).exact_sums);
  EXPECT_FALSE(make_graph(2, {{0, 1, 1e17}}).exact_sums);
  // The scale is 20 because of the bias, and 2^40 scaled by 2^20 is already past 2^52.
  EXPECT_FALSE(make_graph(2, {{0, 1, 0x1p40}}, {0x1p-20, 0}).exact_sums);
  EXPECT_FALSE(make_graph(2, {{0, 1, std::nan("")}}).exact_sums);
}

}  // namespace
}  // namespace kv
