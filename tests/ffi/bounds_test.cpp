/*
 * Checks the lower-bound exports of the C API on cases small enough to work out by hand. A null
 * handle gives the canonical quiet NaN from every bound, and a frustrated triangle gives exact or
 * tightly bracketed values without changing its spins. A model with no spins gives zero, and an
 * SDP whose matrix cannot be allocated reports NaN instead of failing.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC signals AddressSanitizer with __SANITIZE_ADDRESS__ and Clang through __has_feature; the
// Clang test sits in its own #if because a preprocessor without __has_feature could not parse the
// call.
#define KV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_TEST_ASAN 1
#endif
#endif
#ifndef KV_TEST_ASAN
#define KV_TEST_ASAN 0
#endif

namespace kv {
namespace {

using testing::build_sim;

// Compares doubles by bit pattern, since NaN never equals itself under == and +0.0 equals -0.0.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }
constexpr uint64_t kQuietNaN = 0x7FF8000000000000ULL;

TEST(BoundExports, NullHandleGivesTheQuietNaN) {
  EXPECT_EQ(bits(kv_bound_decoupled(nullptr)), kQuietNaN);
  EXPECT_EQ(bits(kv_bound_odd_cycle(nullptr, 3)), kQuietNaN);
  EXPECT_EQ(bits(kv_bound_forest(nullptr, 3)), kQuietNaN);
  EXPECT_EQ(bits(kv_bound_sdp(nullptr, 10, 1)), kQuietNaN);
}

TEST(BoundExports, FrustratedTriangle) {
  auto h = build_sim(3, {{0, 1, 1}, {1, 2, 1}, {0, 2, -1}});
  const std::vector<int8_t> spins(kv_spins(h.get()), kv_spins(h.get()) + 3);
  EXPECT_EQ(kv_bound_decoupled(h.get()), -3.0);
  // Each coupling satisfied on its own gives -(1+1+1) = -3; the odd-cycle bound lifts that to -1
  // with 3 as its limit, but not with 2.
  EXPECT_EQ(kv_bound_odd_cycle(h.get(), 3), -1.0);
  EXPECT_EQ(kv_bound_odd_cycle(h.get(), 2), -3.0);
  EXPECT_EQ(kv_bound_forest(h.get(), 0), -3.0);
  EXPECT_LE(kv_bound_forest(h.get(), 20), -1.0);
  // The SDP bound for this triangle is -1.5, reached from below to within 1e-6.
  const double sdp = kv_bound_sdp(h.get(), 50, 9);
  EXPECT_LE(sdp, -1.5);
  EXPECT_GT(sdp, -1.5 - 1e-6);
  // Bounds read the graph and change nothing.
  EXPECT_EQ(std::vector<int8_t>(kv_spins(h.get()), kv_spins(h.get()) + 3), spins);
}

TEST(BoundExports, SdpIterationsZeroCountsAsOne) {
  auto h = build_sim(5, {{0, 1, 1}, {1, 2, -2}, {2, 3, 1}, {3, 4, 0.5}, {0, 4, -1}, {1, 3, 1}}, {0.5});
  // An iteration count of 0 must give the same bits as 1, and two equal calls must agree bit for
  // bit.
  EXPECT_EQ(bits(kv_bound_sdp(h.get(), 0, 3)), bits(kv_bound_sdp(h.get(), 1, 3)));
  EXPECT_EQ(bits(kv_bound_sdp(h.get(), 40, 3)), bits(kv_bound_sdp(h.get(), 40, 3)));
}

TEST(BoundExports, NoSpins) {
  kv_sim empty(Graph{}, 1, 1.0);
  EXPECT_EQ(bits(kv_bound_decoupled(&empty)), bits(0.0));
  EXPECT_EQ(kv_bound_odd_cycle(&empty, 5), 0.0);
  EXPECT_EQ(kv_bound_forest(&empty, 5), 0.0);
  // The empty sum of the verified dual starts at -0.0.
  EXPECT_EQ(bits(kv_bound_sdp(&empty, 10, 1)), bits(-0.0));
}

TEST(BoundExports, SdpWithoutRoomForTheMatrixIsNaN) {
#if KV_TEST_ASAN
  GTEST_SKIP() << "AddressSanitizer aborts on an impossible allocation instead of reporting it";
#endif
  // 5,000,001 x 5,000,001 doubles (about 200 TB) exceed any address space.
  const uint32_t n = 5'000'000;
  kv_builder* b = kv_builder_new(n);
  kv_builder_bias(b, 0, 1.0);
  kv_builder_couple(b, 0, n - 1, 1.0);
  // Building succeeds because the graph itself has one edge; only the SDP's dense matrix is out of
  // reach.
  testing::SimPtr h(kv_builder_build(b, 1, 1.0));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(bits(kv_bound_sdp(h.get(), 1, 1)), kQuietNaN);
}

}  // namespace
}  // namespace kv
