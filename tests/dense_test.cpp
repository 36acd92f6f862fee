/*
 * Checks two flat copies of a Graph that give every spin a row of the same width.
 * dense::Padded::from_graph sets the width k to the largest degree, but never below 1. Each row
 * holds the spin's neighbours in slot order, then padding that points back at the spin itself with
 * weight 0 and mask 0. GpuModel::from_graph keeps the same row layout but rounds weights and
 * biases to float by round-to-nearest, overflowing to infinity, and copies the classes unchanged.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dense.hpp"
#include "fixtures.hpp"

namespace kv {
namespace {

using testing::make_graph;

// Without edges the width is still 1, so each row is a single padding slot. Even a graph of no
// spins reports k = 1 while its arrays stay empty.
TEST(Padded, EdgelessGraphHasRowsOfWidthOnePointingAtThemselves) {
  const Graph g = make_graph(3, {}, {0.5, 0.0, -1.0});
  const auto p = dense::Padded::from_graph(g);
  EXPECT_EQ(p.k, 1u);
  EXPECT_EQ(p.n, 3u);
  EXPECT_EQ(p.nbr, (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(p.w, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(p.mask, (std::vector<uint8_t>{0, 0, 0}));
  EXPECT_EQ(p.h, g.h);

  const auto empty = dense::Padded::from_graph(make_graph(0, {}));
  EXPECT_EQ(empty.k, 1u);
  EXPECT_TRUE(empty.nbr.empty());
}

TEST(Padded, RowsHoldNeighboursInSlotOrderThenPadding) {
  // Star with centre 0, plus a tail 3-4 so rows of three different widths meet.
  const Graph g = make_graph(5, {{0, 3, 1.5}, {0, 1, -2.0}, {0, 2, 0.25}, {3, 4, 7.0}});
  // Spin 0's couplings were added towards 3, 1, 2, yet its row reads 1, 2, 3, so slot order here
  // is ascending neighbour index.
  const auto p = dense::Padded::from_graph(g);
  // Spin 0 has three neighbours, the largest degree, so every row is three wide.
  ASSERT_EQ(p.k, 3u);
  const struct {
    std::vector<uint32_t> nbr;
    std::vector<double> w;
    std::vector<uint8_t> mask;
  } rows[] = {
      {{1, 2, 3}, {-2.0, 0.25, 1.5}, {1, 1, 1}},
      {{0, 1, 1}, {-2.0, 0.0, 0.0}, {1, 0, 0}},
      {{0, 2, 2}, {0.25, 0.0, 0.0}, {1, 0, 0}},
      {{0, 4, 3}, {1.5, 7.0, 0.0}, {1, 1, 0}},
      {{3, 4, 4}, {7.0, 0.0, 0.0}, {1, 0, 0}},
  };
  for (uint32_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // Row i occupies entries 3i to 3i + 2 of each flat array.
    EXPECT_EQ(std::vector<uint32_t>(p.nbr.begin() + 3 * i, p.nbr.begin() + 3 * i + 3), rows[i].nbr);
    EXPECT_EQ(std::vector<double>(p.w.begin() + 3 * i, p.w.begin() + 3 * i + 3), rows[i].w);
    EXPECT_EQ(std::vector<uint8_t>(p.mask.begin() + 3 * i, p.mask.begin() + 3 * i + 3), rows[i].mask);
  }
}

TEST(GpuModel, RoundsToSinglePrecisionAndCopiesClasses) {
  const Graph g = make_graph(3, {{0, 1, 0.1}, {1, 2, 1e300}}, {1.0 / 3.0, 0.0, 2.5});
  const GpuModel m = GpuModel::from_graph(g);
  EXPECT_EQ(m.n, 3u);
  EXPECT_EQ(m.k, 2u);
  // Spin 1 has two neighbours, so k = 2, and spins 0 and 2 fill their second slot with their own
  // index.
  EXPECT_EQ(m.nbr, (std::vector<uint32_t>{1, 0, 0, 2, 1, 2}));
  // Round to nearest: 0.1 becomes 0.100000001490116..., beyond the f32 range infinity.
  EXPECT_EQ(m.w[0], 0.1f);
  EXPECT_EQ(static_cast<double>(m.w[0]), 0.100000001490116119384765625);
  // Slots 3 and 4 both carry the 1e300 coupling between spins 1 and 2, once in each endpoint's
  // row.
  EXPECT_EQ(m.w[3], std::numeric_limits<float>::infinity());
  EXPECT_EQ(m.w[4], std::numeric_limits<float>::infinity());
  // Slot 1 is spin 0's padding, so its weight is zero.
  EXPECT_EQ(m.w[1], 0.0f);
  EXPECT_EQ(m.h[0], 0.333333343f);
  EXPECT_EQ(m.h[1], 0.0f);
  EXPECT_EQ(m.h[2], 2.5f);
  EXPECT_EQ(m.classes, g.classes);
}

TEST(GpuModel, RoundsToNearestAtTheEdgeOfTheSinglePrecisionRange) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    double bias;
    float expected;
  } cases[] = {
      {kLargest, std::numeric_limits<float>::max()},
      {0x1.fffffefffffffp127, std::numeric_limits<float>::max()},  // just below the midpoint to 2^128
      {0x1.ffffffp127, kInf},                                      // the midpoint: ties to even
      {-1e300, -kInf},
      {0x1p-150, 0.0f},                         // half the least subnormal: ties to even
      {0x1.0000000000001p-150, 0x1p-149f},      // just above it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bias);
    // Each case is the bias of a lone spin, read back from h[0].
    const GpuModel m = GpuModel::from_graph(make_graph(1, {}, {c.bias}));
    EXPECT_EQ(m.h[0], c.expected);
  }
}

}  // namespace
}  // namespace kv
