#include "exact.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <variant>
#include <vector>

#include "fixtures.hpp"

namespace kv::exact {
namespace {

using testing::make_graph;

// Every configuration of a small graph: its energy and the index numbering
// where bit j set means spin j = +1.
struct Enumeration {
  std::vector<double> energies;
};

Enumeration enumerate(const Graph& g) {
  Enumeration e;
  std::vector<int8_t> s(g.n);
  for (uint64_t i = 0; i < (uint64_t{1} << g.n); ++i) {
    for (uint64_t j = 0; j < g.n; ++j) s[j] = (i >> j) & 1 ? 1 : -1;
    e.energies.push_back(testing::reference_energy(g, s));
  }
  return e;
}

double brute_ground(const Graph& g) {
  double best = std::numeric_limits<double>::infinity();
  for (const double e : enumerate(g).energies) best = std::min(best, e);
  return best;
}

double brute_log_z(const Graph& g, double beta) {
  const auto energies = enumerate(g).energies;
  double top = -std::numeric_limits<double>::infinity();
  for (const double e : energies) top = std::max(top, -beta * e);
  double sum = 0.0;
  for (const double e : energies) sum += std::exp(-beta * e - top);
  return top + std::log(sum);
}

ExactOutcome outcome(const ExactResult& r) {
  EXPECT_TRUE(std::holds_alternative<ExactOutcome>(r));
  return std::holds_alternative<ExactOutcome>(r) ? std::get<ExactOutcome>(r) : ExactOutcome{};
}

Graph cycle(uint32_t m) {
  GraphBuilder b(m);
  for (uint32_t i = 0; i < m; ++i) b.add_coupling(i, (i + 1) % m, 1.0);
  return std::move(b).build();
}

Graph complete(uint32_t m, double J = 1.0) {
  GraphBuilder b(m);
  for (uint32_t i = 0; i < m; ++i)
    for (uint32_t j = i + 1; j < m; ++j) b.add_coupling(i, j, J);
  return std::move(b).build();
}

TEST(MinFillOrder, WidthsOfKnownFamilies) {
  struct Case {
    const char* name;
    Graph graph;
    size_t width;
  };
  const Case cases[] = {
      {"empty graph", Graph{}, 0},
      {"isolated spins", make_graph(5, {}), 0},
      {"one edge", make_graph(2, {{0, 1, 1.0}}), 1},
      {"path", make_graph(4, {{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}}), 1},
      {"star tree", make_graph(5, {{0, 1, 1.0}, {0, 2, 1.0}, {0, 3, 1.0}, {3, 4, 1.0}}), 1},
      {"triangle", cycle(3), 2},
      {"cycle of 9", cycle(9), 2},
      {"complete on 5", complete(5), 4},
      {"complete on 8", complete(8), 7},
      {"zero coupling still an edge", make_graph(3, {{0, 1, 0.0}, {1, 2, 0.0}, {0, 2, 0.0}}), 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(min_fill_order(c.graph.n, adjacency(c.graph)).second, c.width) << c.name;
    EXPECT_EQ(Elimination{0}.width(c.graph), c.width) << c.name;
  }
}

TEST(MinFillOrder, TiesGoToSmallerDegreeThenLowerIndex) {
  struct Case {
    const char* name;
    size_t n;
    std::vector<std::vector<size_t>> adjacency;
    std::vector<size_t> order;
    size_t width;
  };
  const Case cases[] = {
      // Leaves have fill 0; the centre keeps losing on fill until it has one neighbour left,
      // then ties with leaf 3 on fill and degree and wins on index.
      {"star", 4, {{1, 2, 3}, {0}, {0}, {0}}, {1, 2, 0, 3}, 1},
      // All fills equal: the lower index wins; its elimination joins 1 and 3.
      {"square", 4, {{1, 3}, {0, 2}, {1, 3}, {0, 2}}, {0, 1, 2, 3}, 2},
      // Nodes 0, 1 and 3 all have fill 0; node 3 has the smallest degree.
      {"triangle with tail", 4, {{1, 2}, {0, 2}, {0, 1, 3}, {2}}, {3, 0, 1, 2}, 2},
      // Duplicates in a list count once; isolated nodes have fill 0 and degree 0.
      {"duplicates", 3, {{1, 1}, {0, 0}, {}}, {2, 0, 1}, 1},
      {"no nodes", 0, {}, {}, 0},
  };
  for (const auto& c : cases) {
    const auto [order, width] = min_fill_order(c.n, c.adjacency);
    EXPECT_EQ(order, c.order) << c.name;
    EXPECT_EQ(width, c.width) << c.name;
  }
}

TEST(MinFillOrder, AdjacencyListsEverySlotInSlotOrder) {
  const Graph g = make_graph(4, {{2, 0, 1.0}, {0, 1, 0.0}, {3, 0, -2.0}, {1, 3, 5.0}});
  const std::vector<std::vector<size_t>> want = {{1, 2, 3}, {0, 3}, {0}, {0, 1}};
  EXPECT_EQ(adjacency(g), want);
}

TEST(Elimination, SmallModelsFromTheirDefinition) {
  const double ln2 = std::log(2.0);
  struct Case {
    const char* name;
    Graph graph;
    double ground;
    std::vector<int8_t> state;
    double beta;
    double log_z;
  };
  const Case cases[] = {
      {"no edges, no biases", make_graph(3, {}), 0.0, {-1, -1, -1}, 0.7, 3 * ln2},
      {"one spin, h > 0", make_graph(1, {}, {1.5}), -1.5, {1}, 1.0, std::log(std::exp(1.5) + std::exp(-1.5))},
      {"one spin, h < 0", make_graph(1, {}, {-0.5}), -0.5, {-1}, 2.0, std::log(std::exp(1.0) + std::exp(-1.0))},
      {"one spin, h = 0", make_graph(1, {}, {0.0}), 0.0, {-1}, 3.0, ln2},
      {"two spins, J > 0", make_graph(2, {{0, 1, 2.0}}), -2.0, {-1, -1}, 0.5,
       std::log(2 * std::exp(1.0) + 2 * std::exp(-1.0))},
      {"two spins, J < 0", make_graph(2, {{0, 1, -1.0}}), -1.0, {1, -1}, 1.0,
       std::log(2 * std::exp(1.0) + 2 * std::exp(-1.0))},
      {"zero coupling", make_graph(2, {{0, 1, 0.0}}, {0.0, 0.25}), -0.25, {-1, 1}, 1.0,
       ln2 + std::log(std::exp(0.25) + std::exp(-0.25))},
  };
  for (const auto& c : cases) {
    const auto& ground = outcome(Elimination{24}.run(c.graph, true, 1.0));
    EXPECT_EQ(*ground.ground_energy, c.ground) << c.name;
    EXPECT_EQ(*ground.ground_state, c.state) << c.name;
    EXPECT_FALSE(ground.log_z.has_value()) << c.name;
    const auto& log = outcome(Elimination{24}.run(c.graph, false, c.beta));
    EXPECT_NEAR(*log.log_z, c.log_z, 1e-14) << c.name;
    EXPECT_FALSE(log.ground_energy.has_value()) << c.name;
    EXPECT_FALSE(log.ground_state.has_value()) << c.name;
  }
}

TEST(Elimination, MatchesBruteForceOnRandomGraphs) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    const bool integral = seed % 2 == 0;
    const Graph g = testing::random_graph(6 + seed % 7, 0.2 + 0.05 * double(seed % 6), seed, integral);
    const auto& ground = outcome(Elimination{24}.run(g, true, 1.0));
    const double want = brute_ground(g);
    // Integer weights make every partial sum exact, whatever the order.
    if (integral)
      EXPECT_EQ(*ground.ground_energy, want) << "seed " << seed;
    else
      EXPECT_NEAR(*ground.ground_energy, want, 1e-12) << "seed " << seed;
    EXPECT_NEAR(testing::reference_energy(g, *ground.ground_state), want, 1e-12) << "seed " << seed;
    EXPECT_EQ(ground.width, Elimination{0}.width(g));
    for (const double beta : {0.0, 0.3, 1.0, 4.0}) {
      const auto& log = outcome(Elimination{24}.run(g, false, beta));
      const double ref = brute_log_z(g, beta);
      EXPECT_NEAR(*log.log_z, ref, 1e-12 * std::fabs(ref) + 1e-13) << "seed " << seed << " beta " << beta;
    }
  }
}

TEST(Elimination, GroundStateReplaysTiesToMinusOne) {
  // Ferromagnetic ring without bias: the two aligned states tie; replay picks all -1.
  const auto& r = outcome(Elimination{24}.run(cycle(6), true, 1.0));
  EXPECT_EQ(*r.ground_energy, -6.0);
  EXPECT_EQ(*r.ground_state, std::vector<int8_t>(6, -1));
  // A frustrated triangle: the state must be one of the degenerate ground states.
  const Graph tri = make_graph(3, {{0, 1, -1.0}, {1, 2, -1.0}, {0, 2, -1.0}}, {0.0, 0.0, 0.5});
  const auto& t = outcome(Elimination{24}.run(tri, true, 1.0));
  EXPECT_EQ(*t.ground_energy, brute_ground(tri));
  EXPECT_EQ(testing::reference_energy(tri, *t.ground_state), *t.ground_energy);
}

TEST(Elimination, AtZeroBetaLogZIsNLn2) {
  for (const Graph& g : {testing::random_graph(9, 0.5, 3), testing::lattice(5, -2.0), complete(6, 3.0)})
    EXPECT_NEAR(*outcome(Elimination{24}.run(g, false, 0.0)).log_z, double(g.n) * std::log(2.0), 1e-12);
}

TEST(Elimination, WidthLimitIsInclusive) {
  const Graph g = cycle(5);
  const auto refused = Elimination{1}.run(g, true, 1.0);
  ASSERT_TRUE(std::holds_alternative<TooWide>(refused));
  EXPECT_EQ(std::get<TooWide>(refused).width, 2u);
  EXPECT_EQ(std::get<TooWide>(refused).max_width, 1u);
  EXPECT_FALSE(std::get<TooWide>(refused).unallocatable);
  EXPECT_EQ(std::get<TooWide>(refused).text(), "elimination width 2 exceeds the limit 1");
  EXPECT_EQ(outcome(Elimination{2}.run(g, false, 1.0)).width, 2u);
  EXPECT_TRUE(std::holds_alternative<TooWide>(Elimination{0}.run(make_graph(2, {{0, 1, 0.0}}), false, 1.0)));
  EXPECT_TRUE(std::holds_alternative<ExactOutcome>(Elimination{0}.run(make_graph(3, {}, {1, 2, 3}), true, 1.0)));
}

TEST(Elimination, TablesTooLargeToAllocateAreRefused) {
  const Graph g = complete(70);
  for (const bool ground : {true, false}) {
    const auto r = Elimination{100}.run(g, ground, 1.0);
    ASSERT_TRUE(std::holds_alternative<TooWide>(r));
    EXPECT_EQ(std::get<TooWide>(r).width, 69u);
    EXPECT_EQ(std::get<TooWide>(r).max_width, 100u);
    EXPECT_TRUE(std::get<TooWide>(r).unallocatable);
  }
}

// Kaufman's exact partition function of the M x N periodic square lattice
// with coupling K = beta J on every bond.
double kaufman_log_z(int M, int N, double K) {
  const double pi = std::numbers::pi;
  const double c = std::cosh(2 * K) * std::cosh(2 * K) / std::sinh(2 * K);
  auto gamma = [&](int l) { return l == 0 ? 2 * K + std::log(std::tanh(K)) : std::acosh(c - std::cos(pi * l / N)); };
  double p1 = 1, p2 = 1, p3 = 1, p4 = 1;
  for (int r = 0; r < N; ++r) {
    const double odd = gamma(2 * r + 1) * M / 2;
    const double even = gamma(2 * r) * M / 2;
    p1 *= 2 * std::cosh(odd);
    p2 *= 2 * std::sinh(odd);
    p3 *= 2 * std::cosh(even);
    p4 *= 2 * std::sinh(even);
  }
  return std::log(0.5) + M * N / 2.0 * std::log(2 * std::sinh(2 * K)) + std::log(p1 + p2 + p3 + p4);
}

TEST(Elimination, KaufmanFormulaAgreesWithEnumerationOn4x4) {
  // Checks the reference itself before it judges the elimination.
  const Graph g = testing::lattice(4, 1.0);
  for (const double beta : {0.1, 0.4406867935, 0.7, 1.5})
    EXPECT_NEAR(kaufman_log_z(4, 4, beta), brute_log_z(g, beta), 1e-11 * brute_log_z(g, beta)) << beta;
}

TEST(Elimination, PeriodicLatticeMatchesKaufman) {
  for (const uint32_t L : {4u, 6u})
    for (const double J : {1.0, 0.5})
      for (const double beta : {0.05, 0.3, 0.4406867935, 0.6, 1.0, 2.5}) {
        const double want = kaufman_log_z(int(L), int(L), beta * J);
        const auto& r = outcome(Elimination{24}.run(testing::lattice(L, J), false, beta));
        EXPECT_NEAR(*r.log_z, want, 1e-10 * want) << "L " << L << " J " << J << " beta " << beta;
      }
}

}  // namespace
}  // namespace kv::exact
