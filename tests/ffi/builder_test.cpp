#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"

namespace kv {
namespace {

TEST(BuilderExports, NewRefusesZeroSpins) {
  EXPECT_EQ(kv_builder_new(0), nullptr);
  kv_builder* b = kv_builder_new(1);
  EXPECT_NE(b, nullptr);
  kv_builder_free(b);
  kv_builder_free(nullptr);
}

TEST(BuilderExports, RejectedArgumentsChangeNothing) {
  kv_builder* b = kv_builder_new(4);
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    uint32_t i, j;
    double J;
  } bad_couplings[] = {{3, 3, 1.0}, {0, 1, std::nan("")}, {0, 1, inf}, {0, 1, -inf}, {4, 1, 1.0}, {1, 4, 1.0}};
  for (const auto& c : bad_couplings) EXPECT_EQ(kv_builder_couple(b, c.i, c.j, c.J), 0);
  EXPECT_EQ(kv_builder_couple(nullptr, 0, 1, 1.0), 0);
  EXPECT_EQ(kv_builder_bias(b, 4, 1.0), 0);
  EXPECT_EQ(kv_builder_bias(b, 0, std::nan("")), 0);
  EXPECT_EQ(kv_builder_bias(b, 0, inf), 0);
  EXPECT_EQ(kv_builder_bias(nullptr, 0, 1.0), 0);
  EXPECT_EQ(kv_builder_build(nullptr, 1, 1.0), nullptr);
  testing::SimPtr h(kv_builder_build(b, 1, 1.0));
  EXPECT_EQ(h->graph.edges, 0u);
  EXPECT_EQ(h->graph.h, (std::vector<double>{0, 0, 0, 0}));
}

TEST(BuilderExports, BiasesAccumulateAndCouplingsMerge) {
  kv_builder* b = kv_builder_new(6);
  EXPECT_EQ(kv_builder_bias(b, 1, 0.25), 1);
  EXPECT_EQ(kv_builder_bias(b, 1, 0.5), 1);
  EXPECT_EQ(kv_builder_couple(b, 2, 5, 1.0), 1);
  EXPECT_EQ(kv_builder_couple(b, 5, 2, 0.5), 1);
  testing::SimPtr h(kv_builder_build(b, 9, -3.0));
  EXPECT_EQ(h->graph.h[1], 0.75);
  EXPECT_EQ(h->graph.edges, 1u);
  EXPECT_EQ(h->graph.weights, (std::vector<double>{1.5, 1.5}));
  EXPECT_EQ(h->beta, -3.0);
  EXPECT_EQ(h->seed, 9u);
}

}  // namespace
}  // namespace kv
