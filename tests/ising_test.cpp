/*
 * Checks exact_boltzmann, which returns one probability per spin state of a small graph at inverse
 * temperature beta, with bit j of the state index giving spin j. Hand-worked cases follow the
 * Boltzmann definition. A random ten-spin graph checks normalisation, probability ratios and that
 * the most likely state has the lowest energy. A huge beta must split the mass evenly between
 * ground states, and more than 24 spins must abort.
 */
#include "ising.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fixtures.hpp"

namespace kv::ising {
namespace {

using testing::make_graph;

TEST(ExactBoltzmann, SmallCasesFromTheDefinition) {
  const double e = std::exp(1.0);
  struct Case {
    const char* name;
    Graph graph;
    double beta;
    std::vector<double> want;
  };
  // With one spin and h = 1 at beta 1, state 0 (spin down) has energy +1 and state 1 has energy
  // -1. Their weights are e^-1 and e, so p0 = 1/(e²+1).
  const Case cases[] = {
      {"no spins", Graph{}, 1.0, {1.0}},
      {"one spin, h = 1", make_graph(1, {}, {1.0}), 1.0, {1 / (e * e + 1), e * e / (e * e + 1)}},
      {"beta 0", testing::random_graph(4, 0.8, 2), 0.0, std::vector<double>(16, 1.0 / 16)},
      // Numbering: bit j of the index is spin j; (0,1) anti-aligned states are 1 and 2.
      {"antiferromagnetic pair", make_graph(2, {{0, 1, -0.5}}), 2.0,
       {1 / (2 + 2 * e * e), e * e / (2 + 2 * e * e), e * e / (2 + 2 * e * e), 1 / (2 + 2 * e * e)}},
      {"bias on spin 1 only", make_graph(2, {}, {0.0, -1.0}), 0.5,
       {e / (2 * e + 2), e / (2 * e + 2), 1 / (2 * e + 2), 1 / (2 * e + 2)}},
  };
  for (const auto& c : cases) {
    const auto p = exact_boltzmann(c.graph, c.beta);
    ASSERT_EQ(p.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < p.size(); ++i) EXPECT_NEAR(p[i], c.want[i], 1e-15) << c.name << " state " << i;
  }
}

TEST(ExactBoltzmann, NormalisedAndPeakedAtTheGroundState) {
  const Graph g = testing::random_graph(10, 0.4, 17);
  const auto p = exact_boltzmann(g, 1.3);
  double sum = 0.0, best_energy = INFINITY, peak_energy = 0.0, peak = -1.0;
  std::vector<int8_t> s(g.n);
  for (size_t i = 0; i < p.size(); ++i) {
    sum += p[i];
    // A clear bit means spin -1, so state 0 is all spins down, the same as the zero vector used
    // below.
    for (uint64_t j = 0; j < g.n; ++j) s[j] = (i >> j) & 1 ? 1 : -1;
    const double energy = testing::reference_energy(g, s);
    best_energy = std::min(best_energy, energy);
    if (p[i] > peak) peak = p[i], peak_energy = energy;
    // Ratios follow the Boltzmann factor.
    if (i > 0) {
      std::vector<int8_t> zero(g.n, -1);
      // log(p_i/p_0) = -beta(E_i - E_0), so the partition function cancels out.
      EXPECT_NEAR(std::log(p[i] / p[0]), -1.3 * (energy - testing::reference_energy(g, zero)), 1e-11);
    }
  }
  EXPECT_NEAR(sum, 1.0, 1e-14);
  EXPECT_EQ(peak_energy, best_energy);
}

TEST(ExactBoltzmann, HugeBetaSharesTheMassAmongGroundStates) {
  // A ferromagnetic ring: the two aligned states are the ground states.
  const Graph g = make_graph(4, {{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}, {3, 0, 1.0}});
  // At beta 1e6 every excited state's weight underflows to 0, leaving exactly 0.5 on states 0 and
  // 15, all down and all up.
  const auto p = exact_boltzmann(g, 1e6);
  for (size_t i = 0; i < p.size(); ++i) EXPECT_EQ(p[i], i == 0 || i == 15 ? 0.5 : 0.0) << i;
}

TEST(ExactBoltzmannDeathTest, RefusesMoreThan24Spins) {
  const Graph g = make_graph(25, {});
  // 25 spins would mean 2^25 states, one past the limit, and must abort with this message.
  EXPECT_DEATH(exact_boltzmann(g, 1.0), "exact enumeration limited to 24 spins");
}

}  // namespace
}  // namespace kv::ising
