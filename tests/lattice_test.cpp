/*
 * Tests the periodic square lattice builder and the Onsager magnetisation. lattice2d(L, J) is
 * checked for its site and edge counts, degrees, uniform couplings and zero fields, and for
 * row-major wrap-around neighbour lists read through neighbours_of. onsager is checked against
 * tabulated values, sign symmetry and NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lattice.hpp"

namespace kv {
namespace {

std::vector<uint32_t> neighbours_of(const Graph& g, uint64_t i) {
  // The neighbours of site i are the slice of the flat neighbour array between offsets[i] and
  // offsets[i + 1].
  return {g.neighbours.begin() + static_cast<ptrdiff_t>(g.offsets[i]),
          g.neighbours.begin() + static_cast<ptrdiff_t>(g.offsets[i + 1])};
}

TEST(Lattice2d, SizesDegreesAndWeights) {
  // L = 2 is where wrapping meets the direct neighbour: each site expects 2 neighbours and a
  // weight of 3.0, twice the coupling 1.5. L = 1 expects no edges, and L >= 3 expects 2 * L^2
  // edges.
  const struct {
    uint64_t L;
    uint64_t n, edges, degree;
    double weight;
  } cases[] = {
      {0, 0, 0, 0, 0.0}, {1, 1, 0, 0, 0.0}, {2, 4, 4, 2, 3.0}, {3, 9, 18, 4, 1.5}, {5, 25, 50, 4, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.L);
    const Graph g = ising::lattice2d(c.L, 1.5);
    EXPECT_EQ(g.n, c.n);
    EXPECT_EQ(g.edges, c.edges);
    for (uint64_t i = 0; i < g.n; ++i) EXPECT_EQ(g.degree(i), c.degree);
    for (const double w : g.weights) EXPECT_EQ(w, c.weight);
    for (const double h : g.h) EXPECT_EQ(h, 0.0);
  }
}

TEST(Lattice2d, RowMajorTorus) {
  const Graph g = ising::lattice2d(4, -1.0);
  // Site 0 of a 4 by 4 torus: right 1, left wraps to 3, down 4, up wraps to 12, listed in
  // ascending order.
  EXPECT_EQ(neighbours_of(g, 0), (std::vector<uint32_t>{1, 3, 4, 12}));
  EXPECT_EQ(neighbours_of(g, 6), (std::vector<uint32_t>{2, 5, 7, 10}));
  EXPECT_EQ(neighbours_of(g, 15), (std::vector<uint32_t>{3, 11, 12, 14}));
  EXPECT_EQ(neighbours_of(ising::lattice2d(2, 1.0), 0), (std::vector<uint32_t>{1, 2}));
}

TEST(Onsager, KnownValuesAndSymmetry) {
  const double critical = std::log(1.0 + std::sqrt(2.0)) / 2.0;
  // Cases with zero tolerance demand exact results: 0 at and below the critical coupling, and
  // exactly 1 at beta 40.
  const struct {
    double beta;
    double expected;
    double tolerance;
  } cases[] = {
      {0.0, 0.0, 0.0},      {0.4, 0.0, 0.0},       {critical - 1e-9, 0.0, 0.0}, {0.5, 0.911319, 1e-6},
      {-0.5, 0.911319, 1e-6}, {1.0, 0.999276, 1e-6}, {0.6, 0.973609, 1e-6},       {40.0, 1.0, 0.0},
  };
  for (const auto& c : cases) EXPECT_NEAR(ising::onsager(c.beta), c.expected, c.tolerance) << c.beta;
  // Just above the critical point the magnetisation rises steeply from 0.
  EXPECT_GT(ising::onsager(critical + 1e-6), 0.1);
  EXPECT_EQ(ising::onsager(0.7), ising::onsager(-0.7));
  EXPECT_TRUE(std::isnan(ising::onsager(NAN)));
}

}  // namespace
}  // namespace kv
