#include "gibbs.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "forced_path.hpp"

namespace kv {
namespace {

using testing::reference_sweep;

TEST(Sampler, InitialSpinsComeFromTheGibbsStream) {
  const Graph g = testing::lattice(5, 1.0);
  const Sampler sampler(g, 1234, 0.7);
  Pcg32 rng(1234, 0x5EED);
  for (uint64_t i = 0; i < g.n; ++i) EXPECT_EQ(sampler.spins[i], rng.next_f64() < 0.5 ? 1 : -1);
  EXPECT_EQ(sampler.rng.state, rng.state);
}

using kv::testing::ForcedPath;

Graph pm_lattice(uint32_t L, uint64_t seed) {
  Pcg32 rng(seed, 1);
  GraphBuilder b(uint64_t{L} * L);
  for (uint32_t r = 0; r < L; ++r)
    for (uint32_t c = 0; c < L; ++c) {
      b.add_coupling(r * L + c, r * L + (c + 1) % L, rng.spin());
      b.add_coupling(r * L + c, ((r + 1) % L) * L + c, rng.spin());
    }
  return std::move(b).build();
}

// Real weights with degrees far apart in one colour class: node 0 is coupled
// to nodes 1 .. 35, nodes 36 and 37 to each other only, nodes 38 .. 44 to
// nothing, so the class of node 0 mixes degrees 35, 1 and 0.
Graph hub_graph() {
  Pcg32 rng(17, 2);
  GraphBuilder b(45);
  for (uint32_t i = 0; i < 45; ++i) b.add_bias(i, rng.next_f64() * 2.0 - 1.0);
  for (uint32_t j = 1; j <= 35; ++j) b.add_coupling(0, j, rng.next_f64() * 2.0 - 1.0);
  b.add_coupling(36, 37, 0.7);
  return std::move(b).build();
}

// Classes that span several chunks and end in partial groups of four.
Graph sparse_real(uint32_t n, uint64_t seed) { return testing::sparse_real(n, seed, 5); }

// The builder never produces -0.0, so it is written in afterwards: on every
// isolated node's bias, and on a bias and all weights of the hub.
Graph with_negative_zeros() {
  Graph g = hub_graph();
  for (uint32_t v = 38; v < 45; ++v) g.h[v] = -0.0;
  g.h[0] = -0.0;
  for (uint64_t k = g.offsets[0]; k < g.offsets[1]; ++k) g.weights[k] = -0.0;
  g.h[36] = -0.0;
  return g;
}

// Fields beyond the largest double: huge biases and weights overflow to
// +-inf, and node 37 sums -inf and +-inf, NaN for spin +1.
Graph with_infinite_fields() {
  Graph g = hub_graph();
  for (uint64_t k = g.offsets[0]; k < g.offsets[1]; ++k) g.weights[k] = (k % 3 == 0 ? -1.0 : 1.0) * 1.5e308;
  g.h[0] = 1e308;
  g.h[38] = INFINITY;
  g.h[39] = -INFINITY;
  g.weights[g.offsets[36]] = INFINITY;
  g.weights[g.offsets[37]] = INFINITY;
  g.h[37] = -INFINITY;
  return g;
}

TEST(Sampler, SweepsMatchThePlainDefinitionBitForBitOnEveryPath) {
  struct Case {
    const char* name;
    Graph graph;
  };
  Case cases[] = {
      {"lattice", testing::lattice(6, 1.0)},
      // Classes of 200 nodes: a full chunk and a remainder not a multiple of 8.
      {"+-1 torus", pm_lattice(20, 3)},
      {"real weights", testing::random_graph(30, 0.3, 3)},
      {"integer weights", testing::random_graph(30, 0.3, 4, true)},
      {"dyadic weights", testing::make_graph(4, {{0, 1, 0.5}, {1, 2, -0.25}, {2, 3, 1.75}, {0, 3, 0.125}}, {0.375, 0, -0.5, 0})},
      {"integers beyond the table", testing::make_graph(4, {{0, 1, 3000}, {1, 2, -3000}, {2, 3, 3000}}, {1, 0, 0, 0})},
      // Real fields with hubs, signed zeros and infinities:
      {"degrees 35, 1 and 0 in one class", hub_graph()},
      {"sparse real, classes over chunks", sparse_real(700, 8)},
      {"negative zeros", with_negative_zeros()},
      {"infinite and NaN fields", with_infinite_fields()},
      {"three nodes", testing::make_graph(3, {{0, 1, 0.3}, {1, 2, -1.1}}, {0.2, 0, -0.4})},
      // Few distinct real fields: the memoised probabilities stay in use.
      {"real lattice", testing::lattice(12, 0.3)},
      // Enough slots that the fields are summed several nodes at a time.
      {"large sparse real", sparse_real(24000, 5)},
  };
  EXPECT_GE(cases[std::size(cases) - 1].graph.neighbours.size(), kBatchedSlots);
  EXPECT_TRUE(cases[1].graph.integer_fields.has_value());
  EXPECT_TRUE(cases[4].graph.integer_fields.has_value());
  EXPECT_EQ(cases[4].graph.integer_fields->scale, 3);
  EXPECT_TRUE(cases[5].graph.exact_sums);
  ASSERT_TRUE(cases[5].graph.integer_fields.has_value());
  EXPECT_GT(cases[5].graph.integer_fields->bound, 4096);
  for (size_t i = 6; i < std::size(cases); ++i) EXPECT_FALSE(cases[i].graph.integer_fields.has_value()) << cases[i].name;
  EXPECT_EQ(cases[6].graph.degree(0), 35u);
  for (const cpu::Path path : {cpu::Path::scalar, cpu::Path::avx2, cpu::Path::avx512}) {
    if (!cpu::supports(path)) continue;
    const ForcedPath forced(path);
    for (auto& c : cases) {
      for (const double beta : {0.0, 0.3, 0.44, 1.7, -0.5, double(INFINITY)}) {
        Sampler sampler(c.graph, 11, beta);
        ASSERT_EQ(sampler.path, path);
        std::vector<int8_t> s = sampler.spins;
        Pcg32 rng = sampler.rng;
        uint64_t ledger = 0;
        for (int t = 0; t < 5; ++t) {
          sampler.sweep(&ledger);
          reference_sweep(c.graph, s, rng, beta);
          ASSERT_EQ(sampler.spins, s) << cpu::name(path) << " " << c.name << " beta " << beta << " sweep " << t;
        }
        EXPECT_EQ(sampler.rng.state, rng.state) << cpu::name(path) << " " << c.name;
        EXPECT_EQ(ledger, 5 * c.graph.n);
      }
    }
  }
}

// Graph::field as it was always summed, one node at a time: the bits every
// path must give.
double plain_field(const Graph& g, const std::vector<int8_t>& s, uint32_t v) {
  double f = g.h[v];
  for (uint64_t k = g.offsets[v]; k < g.offsets[v + 1]; ++k) f = f + s[g.neighbours[k]] * g.weights[k];
  return f;
}

TEST(RealFields, SumEachNodeInItsOwnOrder) {
  struct Case {
    const char* name;
    Graph graph;
  };
  Case cases[] = {
      {"degrees 35, 1 and 0", hub_graph()},
      {"sparse real", sparse_real(300, 2)},
      {"negative zeros", with_negative_zeros()},
      {"infinite and NaN fields", with_infinite_fields()},
      {"triangle", testing::make_graph(3, {{0, 1, 0.3}, {1, 2, -1.1}, {0, 2, 2.5}}, {0.75, 0.5, 0})},
      {"star of three", testing::make_graph(4, {{0, 3, 0.3}, {1, 3, -1.1}, {2, 3, 2.5}}, {0.25, 0.5, 0, 1})},
      {"no couplings", testing::make_graph(6, {}, {0.5, -0.25, 0, 1.5, -3, 0.125})},
  };
  constexpr uint64_t kUntouched = 0x7FF4DEADBEEF0001;  // a NaN no sum produces
  for (const auto& c : cases) {
    const Graph& g = c.graph;
    Pcg32 rng(31, 7);
    for (int draw = 0; draw < 3; ++draw) {
      std::vector<int8_t> s(g.n);
      for (auto& x : s) x = rng.spin();
      // All nodes in order and backwards (the last spins of the array are
      // read), each colour class, and runs of every length up to 19 from a
      // shuffled order: groups of four left partly empty.
      std::vector<std::vector<uint32_t>> lists;
      std::vector<uint32_t> all(g.n);
      for (uint32_t v = 0; v < g.n; ++v) all[v] = v;
      lists.push_back(all);
      lists.emplace_back(all.rbegin(), all.rend());
      for (const auto& cls : g.classes) lists.push_back(cls);
      for (size_t i = all.size(); i > 1; --i) std::swap(all[i - 1], all[rng.index_below(i)]);
      for (size_t count = 1; count <= 19 && count <= all.size(); ++count) lists.emplace_back(all.begin(), all.begin() + count);
      for (const auto& nodes : lists) {
        std::vector<double> out(nodes.size() + 9, std::bit_cast<double>(kUntouched));
        real_fields(g, s.data(), nodes.data(), nodes.size(), out.data());
        for (size_t m = 0; m < nodes.size(); ++m)
          ASSERT_EQ(std::bit_cast<uint64_t>(out[m]), std::bit_cast<uint64_t>(plain_field(g, s, nodes[m])))
              << c.name << ": node " << nodes[m] << " of " << nodes.size() << ", "
              << out[m];
        for (size_t m = nodes.size(); m < out.size(); ++m)
          ASSERT_EQ(std::bit_cast<uint64_t>(out[m]), kUntouched) << c.name << " wrote past the end";
      }
    }
  }
}

// Fields and energy kept up to date flip by flip must equal recomputing them:
// long runs, low temperatures (few flips) and spins overwritten between
// sweeps, as population annealing does.
TEST(Sampler, IncrementalFieldsStayExactOverLongRuns) {
  struct Case {
    const char* name;
    Graph graph;
  };
  Case cases[] = {
      {"+-1 torus", pm_lattice(12, 5)},
      {"integer weights", testing::random_graph(40, 0.2, 6, true)},
      {"half-integer weights", testing::make_graph(5, {{0, 1, 0.5}, {1, 2, -1.5}, {2, 3, 2.5}, {3, 4, -0.5}, {0, 4, 1.0}, {1, 3, 0.5}},
                                                   {0.5, -1.0, 0.0, 1.5, -0.5})},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.graph.integer_fields.has_value()) << c.name;
    for (const double beta : {0.3, 0.44, 1.7, 4.0, double(INFINITY)}) {
      Sampler sampler(c.graph, 23, beta);
      std::vector<int8_t> s = sampler.spins;
      Pcg32 rng = sampler.rng;
      for (int t = 0; t < 80; ++t) {
        if (t % 20 == 19) {
          // An outside write: every third spin reversed.
          for (size_t i = 0; i < s.size(); i += 3) s[i] = static_cast<int8_t>(-s[i]);
          sampler.spins = s;
        }
        sampler.sweep();
        reference_sweep(c.graph, s, rng, beta);
        ASSERT_EQ(sampler.spins, s) << c.name << " beta " << beta << " sweep " << t;
        const double e = sampler.energy();
        ASSERT_EQ(std::bit_cast<uint64_t>(e), std::bit_cast<uint64_t>(testing::reference_energy(c.graph, s)))
            << c.name << " beta " << beta << " sweep " << t << ": " << e;
      }
    }
  }
}

TEST(Sampler, EnergyBeforeAnySweepAndOnRealWeights) {
  for (const Graph& g : {testing::random_graph(30, 0.3, 3), testing::random_graph(30, 0.3, 4, true)}) {
    Sampler sampler(g, 9, 0.5);
    EXPECT_EQ(std::bit_cast<uint64_t>(sampler.energy()), std::bit_cast<uint64_t>(testing::reference_energy(g, sampler.spins)));
    sampler.sweep();
    EXPECT_EQ(std::bit_cast<uint64_t>(sampler.energy()), std::bit_cast<uint64_t>(testing::reference_energy(g, sampler.spins)));
  }
}

TEST(Cpu, UnknownOrUnsupportedNamesAreIgnored) {
  const ForcedPath scalar(cpu::Path::scalar);
  EXPECT_EQ(cpu::sweep_path(), cpu::Path::scalar);
  setenv("KELVARIN_CPU", "sse9", 1);
  const cpu::Path widest = cpu::supports(cpu::Path::avx512) ? cpu::Path::avx512
                           : cpu::supports(cpu::Path::avx2) ? cpu::Path::avx2
                                                            : cpu::Path::scalar;
  EXPECT_EQ(cpu::sweep_path(), widest);
}

TEST(Sampler, BetaChangesBetweenSweepsAreHonoured) {
  const Graph g = testing::lattice(8, 1.0);
  Sampler sampler(g, 5, 0.1);
  std::vector<int8_t> s = sampler.spins;
  Pcg32 rng = sampler.rng;
  for (const double beta : {0.1, 0.4, 0.1, 2.0, 0.4}) {
    sampler.beta = beta;
    sampler.sweep();
    reference_sweep(g, s, rng, beta);
    ASSERT_EQ(sampler.spins, s) << beta;
  }
}

TEST(Sampler, NaNBetaGivesMinusOne) {
  const Graph g = testing::make_graph(3, {{0, 1, 1.0}}, {1.0, 0.0, -1.0});
  Sampler sampler(g, 2, std::nan(""));
  sampler.sweep();
  EXPECT_EQ(sampler.spins, (std::vector<int8_t>{-1, -1, -1}));
}

TEST(Sampler, FreeSpinsAtBetaZeroAreFairCoins) {
  // p is exactly 0.5, so each spin is +1 exactly when its uniform is below 0.5.
  const Graph g = testing::make_graph(64, {}, std::vector<double>(64, 3.0));
  Sampler sampler(g, 8, 0.0);
  Pcg32 rng = sampler.rng;
  sampler.sweep();
  for (uint64_t i = 0; i < g.n; ++i) EXPECT_EQ(sampler.spins[i], rng.next_f64() < 0.5 ? 1 : -1);
}

TEST(Sampler, StrongFerromagnetOrders) {
  const Graph g = testing::lattice(6, 1.0);
  Sampler sampler(g, 21, 0.6);
  for (int t = 0; t < 300; ++t) sampler.sweep();
  sampler.beta = 5.0;
  for (int t = 0; t < 300; ++t) sampler.sweep();
  int sum = 0;
  for (const int8_t s : sampler.spins) sum += s;
  // Ordered up to a few thermally flipped spins (or trapped in a stripe state,
  // which has |sum| small): the energy tells which.
  EXPECT_TRUE(std::abs(sum) >= 32 || g.energy(sampler.spins) <= -60.0) << sum;
}

}  // namespace
}  // namespace kv
