#include "gibbs.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "fixtures.hpp"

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

TEST(Sampler, SweepsMatchThePlainDefinitionBitForBit) {
  struct Case {
    const char* name;
    Graph graph;
  };
  Case cases[] = {
      {"lattice", testing::lattice(6, 1.0)},
      {"real weights", testing::random_graph(30, 0.3, 3)},
      {"integer weights", testing::random_graph(30, 0.3, 4, true)},
      {"dyadic weights", testing::make_graph(4, {{0, 1, 0.5}, {1, 2, -0.25}, {2, 3, 1.75}, {0, 3, 0.125}}, {0.375, 0, -0.5, 0})},
      {"integers beyond the table", testing::make_graph(4, {{0, 1, 3000}, {1, 2, -3000}, {2, 3, 3000}}, {1, 0, 0, 0})},
  };
  EXPECT_TRUE(cases[3].graph.integer_fields.has_value());
  EXPECT_EQ(cases[3].graph.integer_fields->scale, 3);
  EXPECT_TRUE(cases[4].graph.exact_sums);
  EXPECT_FALSE(cases[4].graph.integer_fields.has_value());
  for (auto& c : cases) {
    for (const double beta : {0.0, 0.3, 1.7, -0.5, double(INFINITY)}) {
      Sampler sampler(c.graph, 11, beta);
      std::vector<int8_t> s = sampler.spins;
      Pcg32 rng = sampler.rng;
      uint64_t ledger = 0;
      for (int t = 0; t < 5; ++t) {
        sampler.sweep(&ledger);
        reference_sweep(c.graph, s, rng, beta);
        ASSERT_EQ(sampler.spins, s) << c.name << " beta " << beta << " sweep " << t;
      }
      EXPECT_EQ(ledger, 5 * c.graph.n);
    }
  }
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
