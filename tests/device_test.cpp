/*
 * Checks device::z1_grid and device::joules_z1. z1_grid builds a Graph of spins on a grid with
 * index row * width + column, giving every coupling the same value J and every spin the same bias.
 * joules_z1 weighs three counters into an energy. The partners helper reads one spin's neighbour
 * range from the CSR offsets and turns each neighbour back into (row, column), taking the first
 * z1_grid argument as the row width.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "device.hpp"

namespace kv {
namespace {

using Cell = std::pair<int, int>;  // (row, column)

// The set drops slot order and duplicates, so tests compare only which cells are coupled.
std::set<Cell> partners(const Graph& g, uint64_t width, int row, int column) {
  std::set<Cell> out;
  const uint64_t i = static_cast<uint64_t>(row) * width + static_cast<uint64_t>(column);
  for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
    out.insert({static_cast<int>(g.neighbours[k] / width), static_cast<int>(g.neighbours[k] % width)});
  return out;
}

TEST(Z1Grid, OneSpinHasNoCouplingsAndItsBiasOnlyWhenNonZero) {
  const struct {
    double h;
    double bias;
  } cases[] = {{0.75, 0.75}, {0.0, 0.0}, {-2.0, -2.0}};
  for (const auto& c : cases) {
    const Graph g = device::z1_grid(1, 1, 1.0, c.h);
    EXPECT_EQ(g.n, 1u);
    EXPECT_EQ(g.edges, 0u);
    EXPECT_EQ(g.h[0], c.bias);
  }
  // A NaN bias is passed through unchanged, and a zero dimension gives no spins.
  EXPECT_TRUE(std::isnan(device::z1_grid(2, 1, 1.0, NAN).h[1]));
  EXPECT_EQ(device::z1_grid(0, 4, 1.0, 1.0).n, 0u);
}

TEST(Z1Grid, CentreOfFiveByFiveHasNearestAndOneChiralRing) {
  const Graph g = device::z1_grid(5, 5, -0.5, 0.0);
  // Nearest neighbours, then the quarter turns of (2, 1); the mirror images
  // such as (3, 0) and (1, 4) are absent.
  const std::set<Cell> expected = {{1, 2}, {3, 2}, {2, 1}, {2, 3}, {3, 4}, {4, 1}, {1, 0}, {0, 3}};
  EXPECT_EQ(partners(g, 5, 2, 2), expected);
  // Each weight equals J exactly, so no pair's coupling was built from two additions.
  for (const double w : g.weights) EXPECT_EQ(w, -0.5);  // every pair added once
}

TEST(Z1Grid, InteriorSpinOfNineByNineHasSixteenPartners) {
  const Graph g = device::z1_grid(9, 9, 1.0, 0.0);
  const std::set<Cell> expected = {
      {4, 5}, {5, 4}, {4, 3}, {3, 4},  // (1, 0)
      {5, 6}, {6, 3}, {3, 2}, {2, 5},  // (2, 1)
      {7, 6}, {6, 1}, {1, 2}, {2, 7},  // (2, 3)
      {5, 8}, {8, 3}, {3, 0}, {0, 5},  // (4, 1)
  };
  // At the centre of a 9 by 9 grid every offset fits, giving four offsets in four quarter turns
  // each.
  EXPECT_EQ(partners(g, 9, 4, 4), expected);
}

TEST(Z1Grid, ZeroCouplingStillShapesTheGraph) {
  // A zero J still creates every edge and the same colouring, so the graph's shape depends on the
  // grid alone.
  const Graph zero = device::z1_grid(6, 4, 0.0, 0.0);
  const Graph one = device::z1_grid(6, 4, 1.0, 0.0);
  EXPECT_EQ(zero.edges, one.edges);
  EXPECT_EQ(zero.neighbours, one.neighbours);
  EXPECT_EQ(zero.colour, one.colour);
  // Rectangular grids keep rows and columns apart: spin 7 is row 1, column 1.
  EXPECT_EQ(partners(one, 6, 1, 1), (std::set<Cell>{{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 3}, {3, 0}, {2, 5}}));
}

TEST(Z1Ledger, JoulesWeighEachCounter) {
  const struct {
    uint64_t u, b, c;
    double joules;
  } cases[] = {
      {0, 0, 0, 0.0},
      {1, 0, 0, 7.09e-15},
      {0, 1, 0, 1.692e-12},
      {0, 0, 1, 1.536e-10},
      {200, 0, 0, 200 * 7.09e-15},
      // 2^53 + 1 converts to the nearest double, 2^53.
      {(uint64_t{1} << 53) + 1, 0, 0, 9007199254740992.0 * 7.09e-15},
      // The updates are added to the b term before the c term.
      {1000, 3, 2, (3 * 1.692e-12 + 1000 * 7.09e-15) + 2 * 1.536e-10},
  };
  // Expected values use exact equality, so joules_z1 must form the same products and add them in
  // the same order.
  for (const auto& c : cases) EXPECT_EQ(device::joules_z1(c.u, c.b, c.c), c.joules) << c.u << " " << c.b << " " << c.c;
}

}  // namespace
}  // namespace kv
