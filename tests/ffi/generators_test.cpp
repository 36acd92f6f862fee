/*
 * Tests the instance generators: planted frustrated loops and Wishart instances, whose ground
 * energy is stored on the handle, and the periodic 2D Ising lattice with its Onsager
 * magnetization. Degenerate or overflowing arguments must return null. The stored ground energy
 * must bound every sampler and match the exact solver, and equal arguments must give equal
 * instances, with beta stored only on the handle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"

namespace kv {
namespace {

using testing::SimPtr;

TEST(PlantedExports, RefuseDegenerateInstances) {
  // Refused: side 2, zero loops, and side 65536.
  EXPECT_EQ(kv_planted_frustrated(2, 5, 1, 1.0), nullptr);
  EXPECT_EQ(kv_planted_frustrated(4, 0, 1, 1.0), nullptr);
  EXPECT_EQ(kv_planted_frustrated(65536, 1, 1, 1.0), nullptr);
  // Alpha must be positive and finite; -0.0 and NaN are refused too.
  for (const double alpha : {0.0, -1.0, -0.0, double(INFINITY), -double(INFINITY), double(NAN)}) EXPECT_EQ(kv_planted_wishart(5, 1, alpha, 1.0), nullptr) << alpha;
  // n = 2 is refused, while n = 3 is the smallest accepted in this test.
  EXPECT_EQ(kv_planted_wishart(2, 1, 1.0, 1.0), nullptr);
  // The smallest subnormal alpha is still positive, so it is accepted.
  SimPtr subnormal(kv_planted_wishart(3, 1, 5e-324, 1.0));
  EXPECT_NE(subnormal, nullptr);
  // Sizes whose element counts overflow are refused before anything is allocated.
  EXPECT_EQ(kv_planted_wishart(3, 1, 1e300, 1.0), nullptr);
  EXPECT_EQ(kv_planted_wishart(UINT32_MAX, 1, 1e-300, 1.0), nullptr);
}

TEST(PlantedExports, GroundEnergyBoundsEverySampler) {
  SimPtr loops(kv_planted_frustrated(6, 15, 8, 2.0));
  SimPtr wishart(kv_planted_wishart(16, 8, 0.75, 2.0));
  ASSERT_NE(loops, nullptr);
  ASSERT_NE(wishart, nullptr);
  // For these arguments the planted ground energy is exactly -30.
  EXPECT_EQ(kv_ground_energy(loops.get()), -30.0);
  EXPECT_LT(kv_ground_energy(wishart.get()), 0.0);
  for (kv_sim* h : {loops.get(), wishart.get()}) {
    const double ground = kv_ground_energy(h);
    // A relative tolerance absorbs rounding in the sampler energies.
    const double tolerance = 1e-9 * std::fabs(ground);
    for (int run = 0; run < 4; ++run) {
      EXPECT_GE(kv_anneal(h, 12, 20, 0.1, 4.0), ground - tolerance);
      kv_sweep(h, 10);
      EXPECT_GE(kv_energy(h), ground - tolerance);
    }
    // Each sampler, run at any setting, must never report an energy below the planted ground.
    EXPECT_GE(kv_tabu(h, 2000, 0, 200), ground - tolerance);
    EXPECT_GE(kv_popanneal(h, 64, 4, 30, 4.0), ground - tolerance);
  }
}

TEST(PlantedExports, ExactSolverFindsThePlantedGroundEnergy) {
  const struct {
    uint32_t L, loops;
    uint64_t seed;
  } loops[] = {{3, 2, 1}, {4, 9, 2}, {5, 12, 3}, {6, 30, 4}};
  for (const auto& c : loops) {
    SimPtr h(kv_planted_frustrated(c.L, c.loops, c.seed, 1.0));
    // A width limit of 24 suffices for these sizes, and the loop energies agree exactly.
    EXPECT_EQ(kv_exact_ground(h.get(), 24), kv_ground_energy(h.get())) << c.L << " " << c.loops;
  }
  const struct {
    uint32_t n;
    uint64_t seed;
    double alpha;
  } wisharts[] = {{3, 1, 1.0}, {9, 2, 0.5}, {14, 3, 1.25}};
  for (const auto& c : wisharts) {
    SimPtr h(kv_planted_wishart(c.n, c.seed, c.alpha, 1.0));
    const double ground = kv_ground_energy(h.get());
    // Equal in exact arithmetic; the two computations round differently.
    EXPECT_NEAR(kv_exact_ground(h.get(), 24), ground, 1e-12 * (1.0 + std::fabs(ground))) << c.n;
  }
}

TEST(PlantedExports, SameArgumentsSameInstanceAndBetaOnlyOnTheHandle) {
  SimPtr a(kv_planted_frustrated(5, 9, 21, 0.5));
  // Only beta differs from a, so every structure matches and only b->beta changes.
  SimPtr b(kv_planted_frustrated(5, 9, 21, 3.0));
  SimPtr c(kv_planted_frustrated(5, 9, 22, 0.5));
  EXPECT_EQ(a->graph.weights, b->graph.weights);
  EXPECT_EQ(a->graph.neighbours, b->graph.neighbours);
  EXPECT_EQ(a->spins, b->spins);
  EXPECT_EQ(b->beta, 3.0);
  EXPECT_NE(a->graph.weights, c->graph.weights);

  SimPtr w1(kv_planted_wishart(7, 3, 1.5, 1.0));
  SimPtr w2(kv_planted_wishart(7, 3, 1.5, 0.1));
  EXPECT_EQ(w1->graph.weights, w2->graph.weights);
  EXPECT_EQ(kv_ground_energy(w1.get()), kv_ground_energy(w2.get()));
  // 21 = 7 * 6 / 2, so every pair of the 7 spins is coupled.
  EXPECT_EQ(w1->graph.edges, 21u);
}

TEST(LatticeExports, HandlesAndOnsager) {
  SimPtr three(kv_ising2d_new(3, 1, 1.0, 0.5));
  EXPECT_EQ(kv_len(three.get()), 9u);
  // A periodic 3 by 3 lattice has 2 edges per spin, which gives 18.
  EXPECT_EQ(three->graph.edges, 18u);
  // A lattice handle has no planted ground, so this is NaN.
  EXPECT_TRUE(std::isnan(kv_ground_energy(three.get())));
  SimPtr two(kv_ising2d_new(2, 1, 1.0, 0.5));
  // At side 2 a spin's left and right neighbours coincide, so the 8 couplings merge into 4 edges
  // of weight 2.
  EXPECT_EQ(two->graph.edges, 4u);
  for (const double w : two->graph.weights) EXPECT_EQ(w, 2.0);
  SimPtr none(kv_ising2d_new(0, 1, 1.0, 0.5));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(kv_len(none.get()), 0u);
  SimPtr one(kv_ising2d_new(1, 1, 1.0, 0.5));
  EXPECT_EQ(kv_len(one.get()), 1u);
  // Side 65536 is refused; its square, 2^32, exceeds uint32_t.
  EXPECT_EQ(kv_ising2d_new(65536, 1, 1.0, 0.5), nullptr);

  // At beta 0.4, below the critical value, the Onsager magnetization is 0.
  EXPECT_EQ(kv_onsager(0.4), 0.0);
  EXPECT_NEAR(kv_onsager(0.5), 0.911319, 1e-6);
  EXPECT_NEAR(kv_onsager(1.0), 0.999276, 1e-6);
}

TEST(LatticeExports, AnnealedLatticeApproachesOnsager) {
  SimPtr h(kv_ising2d_new(24, 2024, 1.0, 0.1));
  kv_anneal(h.get(), 16, 40, 0.1, 0.6);
  kv_sweep(h.get(), 200);
  // The absolute value is used because annealing may settle into either sign.
  EXPECT_NEAR(std::fabs(kv_magnetization(h.get())), kv_onsager(0.6), 0.03);
}

}  // namespace
}  // namespace kv
