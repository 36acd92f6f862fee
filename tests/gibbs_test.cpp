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
  };
  EXPECT_TRUE(cases[1].graph.integer_fields.has_value());
  EXPECT_TRUE(cases[4].graph.integer_fields.has_value());
  EXPECT_EQ(cases[4].graph.integer_fields->scale, 3);
  EXPECT_TRUE(cases[5].graph.exact_sums);
  EXPECT_FALSE(cases[5].graph.integer_fields.has_value());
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
