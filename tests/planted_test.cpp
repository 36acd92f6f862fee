/*
 * Tests the planted-solution generators in kv::planted. Each generator is rebuilt here from its
 * described sequence of Pcg32 draws and GraphBuilder calls, and must give the same planted spins,
 * count and graph, compared exactly. Separately, on small instances the planted spins must reach
 * the reported ground energy, and exhaustive search must find nothing below it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "fixtures.hpp"
#include "planted.hpp"
#include "rng.hpp"

namespace kv {
namespace {

// Lowest energy over every configuration of a small graph.
double brute_force_minimum(const Graph& g) {
  // Tries all 2^n assignments, with bit i of the counter setting spin i, so it suits only small n.
  double best = INFINITY;
  std::vector<int8_t> s(g.n);
  for (uint64_t bits = 0; bits < (uint64_t{1} << g.n); ++bits) {
    for (uint64_t i = 0; i < g.n; ++i) s[i] = (bits >> i) & 1 ? 1 : -1;
    best = std::min(best, g.energy(s));
  }
  return best;
}

// Compares every adjacency array and the biases exactly, so even a rounding difference fails.
void expect_same_graph(const Graph& a, const Graph& b) {
  EXPECT_EQ(a.n, b.n);
  EXPECT_EQ(a.offsets, b.offsets);
  EXPECT_EQ(a.neighbours, b.neighbours);
  EXPECT_EQ(a.weights, b.weights);
  EXPECT_EQ(a.h, b.h);
}

TEST(FrustratedLoops, DrawsPlantedSpinsThenCornerSideAndBrokenEdge) {
  const uint64_t L = 5, loops = 7, seed = 42;
  // The instance as described: planted spins, then for each plaquette x0,
  // y0 and the broken edge, with spin x + L * y and the lattice wrapping.
  Pcg32 rng(seed, 0);
  std::vector<int8_t> t(L * L);
  // The planted spins take the first n draws in spin order; each loop then takes three more.
  for (auto& s : t) s = rng.next_f64() < 0.5 ? 1 : -1;
  GraphBuilder b(L * L);
  for (uint64_t loop = 0; loop < loops; ++loop) {
    const uint64_t x0 = saturating_u64(rng.next_f64() * double(L)) % L;
    const uint64_t y0 = saturating_u64(rng.next_f64() * double(L)) % L;
    const uint64_t broken = saturating_u64(rng.next_f64() * 4.0);
    const uint64_t x1 = (x0 + 1) % L, y1 = (y0 + 1) % L;
    // The plaquette's four corners in cyclic order, with coordinates wrapped modulo L.
    const uint32_t p[] = {uint32_t(x0 + L * y0), uint32_t(x1 + L * y0), uint32_t(x1 + L * y1), uint32_t(x0 + L * y1)};
    for (uint64_t e = 0; e < 4; ++e) {
      // J = t_i t_j makes each edge satisfied by the planted spins; negating the broken edge
      // leaves exactly one edge of the loop unsatisfied.
      const double J = t[p[e]] * t[p[(e + 1) % 4]];
      b.add_coupling(p[e], p[(e + 1) % 4], e == broken ? -J : J);
    }
  }
  const Graph expected = std::move(b).build();

  const planted::Instance got = planted::frustrated_loops(L, loops, seed);
  EXPECT_EQ(got.planted, t);
  expect_same_graph(got.graph, expected);
  EXPECT_EQ(got.count, loops);
  // Seven loops at -2 each: three satisfied edges and one broken edge contribute -3 + 1.
  EXPECT_EQ(got.ground, -14.0);
}

TEST(FrustratedLoops, PlantedStateIsAGroundState) {
  const struct {
    uint64_t L, loops, seed;
  } cases[] = {{3, 1, 1}, {3, 4, 9}, {4, 6, 2}, {4, 20, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    const planted::Instance inst = planted::frustrated_loops(c.L, c.loops, c.seed);
    EXPECT_EQ(inst.ground, -2.0 * double(c.loops));
    EXPECT_EQ(inst.graph.energy(inst.planted), inst.ground);
    EXPECT_EQ(brute_force_minimum(inst.graph), inst.ground);
  }
}

TEST(Wishart, ColumnsFollowTheDescribedDraws) {
  const uint64_t n = 4, seed = 5;
  const double alpha = 0.5;  // M = 2
  Pcg32 rng(seed, 0);
  std::vector<int8_t> t(n);
  for (auto& s : t) s = rng.next_f64() < 0.5 ? 1 : -1;
  std::vector<std::vector<double>> columns;
  for (int c = 0; c < 2; ++c) {
    std::vector<double> z(n);
    for (auto& v : z) {
      const double u1 = rng.next_f64();
      const double u2 = rng.next_f64();
      // Box-Muller normal draw with the constant 2 pi; the floor of 1e-15 on u1 keeps the
      // logarithm finite when u1 is 0.
      v = std::sqrt(-2.0 * std::log(std::fmax(u1, 1e-15))) * std::cos(6.283185307179586 * u2);
    }
    // t·z is accumulated from -0.0 in index order; doubles are compared exactly below, so the
    // order of additions matters.
    double m = -0.0;
    for (uint64_t j = 0; j < n; ++j) m = t[j] * z[j] + m;
    // Subtracting t (t·z)/n makes the column orthogonal to t, since t·t = n for ±1 spins.
    for (uint64_t j = 0; j < n; ++j) z[j] = z[j] - (t[j] * m) / double(n);
    columns.push_back(z);
  }
  GraphBuilder b(n);
  double D = 0.0;
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i; j < n; ++j) {
      double s = 0.0;
      for (const auto& col : columns) s = s + col[i] * col[j];
      // Diagonal sums go only into D, which sets the ground energy; each off-diagonal sum becomes
      // the coupling -s/n, so every pair is coupled.
      if (i == j)
        D = D + s;
      else
        b.add_coupling(i, j, -s / double(n));
    }
  const Graph expected = std::move(b).build();

  const planted::Instance got = planted::wishart(n, seed, alpha);
  EXPECT_EQ(got.planted, t);
  EXPECT_EQ(got.count, 2u);
  expect_same_graph(got.graph, expected);
  EXPECT_EQ(got.ground, (-D) / (double(n) * 2.0));
}

TEST(Wishart, ColumnCountRoundsHalvesAwayFromZeroAndIsAtLeastOne) {
  const struct {
    uint64_t n;
    double alpha;
    uint64_t M;
  } cases[] = {
      {5, 0.5, 3},     // 2.5
      {5, 0.3, 2},     // 1.5
      {3, 0.1, 1},     // 0.3 rounds to 0
      {4, 5e-324, 1},  // subnormal
      {6, 1.0, 6},
  };
  for (const auto& c : cases) {
    const planted::Instance inst = planted::wishart(c.n, 3, c.alpha);
    EXPECT_EQ(inst.count, c.M) << c.n << " " << c.alpha;
    // Every pair is coupled, so the edge count is n(n-1)/2 whatever M is.
    EXPECT_EQ(inst.graph.edges, c.n * (c.n - 1) / 2);
  }
}

TEST(Wishart, PlantedStateIsAGroundState) {
  const struct {
    uint64_t n, seed;
    double alpha;
  } cases[] = {{3, 1, 1.0}, {8, 2, 0.5}, {10, 3, 0.25}, {12, 4, 2.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    const planted::Instance inst = planted::wishart(c.n, c.seed, c.alpha);
    // Equal in exact arithmetic; the two sums round differently.
    const double tolerance = 1e-12 * (1.0 + std::fabs(inst.ground));
    EXPECT_NEAR(inst.graph.energy(inst.planted), inst.ground, tolerance);
    // The brute-force minimum may fall below the ground only by the rounding allowed in the
    // tolerance.
    EXPECT_GE(brute_force_minimum(inst.graph), inst.ground - tolerance);
  }
}

}  // namespace
}  // namespace kv
