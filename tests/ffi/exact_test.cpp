/*
 * Tests the exact-solver exports: ground energy, ground state, log partition function and the
 * width they report. Each test builds a small handle with the fixture and checks answers against
 * brute force or closed forms. Refusals are also checked: a null handle, a width above the
 * caller's limit, a wrong buffer length and tables too large to allocate. Each must return NaN or
 * 0, and must leave the output buffer, the spins, the sweep count and the recorded ground
 * untouched.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"

namespace kv {
namespace {

using testing::build_sim;

// Compares all 64 bits, so a NaN with another sign or payload fails where std::isnan would pass.
bool is_canonical_nan(double x) { return std::bit_cast<uint64_t>(x) == 0x7FF8000000000000ULL; }

// Couples every pair i < j with weight 1, which is m(m-1)/2 couplings; for m = 70 the test expects
// width 69.
testing::SimPtr complete_sim(uint32_t m) {
  kv_builder* b = kv_builder_new(m);
  for (uint32_t i = 0; i < m; ++i)
    for (uint32_t j = i + 1; j < m; ++j) kv_builder_couple(b, i, j, 1.0);
  return testing::SimPtr(kv_builder_build(b, 1, 1.0));
}

// A null handle must not write to out, which keeps its sentinel 7.
TEST(ExactExports, NullHandle) {
  int8_t out[1] = {7};
  EXPECT_TRUE(is_canonical_nan(kv_exact_ground(nullptr, 10)));
  EXPECT_EQ(kv_exact_ground_state(nullptr, 10, out, 1), 0);
  EXPECT_TRUE(is_canonical_nan(kv_exact_log_z(nullptr, 10, 1.0)));
  EXPECT_EQ(kv_exact_width(nullptr), 0u);
  EXPECT_EQ(out[0], 7);
}

TEST(ExactExports, AnswersAndLeavesTheHandleAlone) {
  // Frustrated triangle with a bias and a pendant spin.
  auto h = build_sim(4, {{0, 1, -1.0}, {1, 2, -1.0}, {0, 2, -1.0}, {2, 3, 2.0}}, {0.0, 0.0, 0.5, 0.0});
  // Copies the initial spins so they can be put back after the ground state is loaded.
  const std::vector<int8_t> spins(kv_spins(h.get()), kv_spins(h.get()) + 4);
  EXPECT_EQ(kv_exact_width(h.get()), 2u);
  // Every state of the four spins, energy written out from its definition.
  double best = INFINITY;
  // Bits 0 to 3 of c pick spins 0 to 3; for example c = 5 gives {+1, -1, +1, -1}.
  for (int c = 0; c < 16; ++c) {
    const int8_t s[4] = {int8_t(c & 1 ? 1 : -1), int8_t(c & 2 ? 1 : -1), int8_t(c & 4 ? 1 : -1),
                         int8_t(c & 8 ? 1 : -1)};
    // E = -sum J s_i s_j - sum h s_i, so the three -1 couplings appear as +s_i s_j and the
    // coupling 2 as -2 s2 s3.
    best = std::min(best, double(s[0] * s[1] + s[1] * s[2] + s[0] * s[2] - 0.5 * s[2] - 2.0 * s[2] * s[3]));
  }
  // A limit of 2 equals the reported width, so this call is allowed; the comparison is exact.
  EXPECT_EQ(kv_exact_ground(h.get(), 2), best);
  int8_t out[4] = {0, 0, 0, 0};
  EXPECT_EQ(kv_exact_ground_state(h.get(), 2, out, 4), 1);
  // The buffer pointer must stay the same across kv_set_spins, so the copy goes into the existing
  // spins.
  const int8_t* before = kv_spins(h.get());
  ASSERT_EQ(kv_set_spins(h.get(), out, 4), 1);
  EXPECT_EQ(kv_energy(h.get()), best);
  ASSERT_EQ(kv_set_spins(h.get(), spins.data(), 4), 1);
  EXPECT_EQ(kv_spins(h.get()), before);
  // At beta 0 each of the 16 states weighs 1, so log Z = log 16 = 4 log 2.
  EXPECT_NEAR(kv_exact_log_z(h.get(), 2, 0.0), 4 * std::log(2.0), 1e-15);
  // The exact calls neither count as sweeps nor record a ground energy on the handle.
  EXPECT_EQ(h->sweeps, 0u);
  EXPECT_FALSE(h->ground.has_value());
}

TEST(ExactExports, RefusalsWriteNothing) {
  // A ferromagnetic 5-cycle: width 2, ground energy -5 with all spins aligned.
  auto h = build_sim(5, {{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}, {3, 4, 1.0}, {4, 0, 1.0}});
  int8_t out[5] = {9, 9, 9, 9, 9};
  const std::vector<int8_t> untouched(out, out + 5);
  struct Case {
    const char* name;
    uint32_t max_width;
    int8_t* out;
    uint32_t len;
  };
  const Case cases[] = {
      {"width above limit", 1, out, 5},
      {"limit 0", 0, out, 5},
      {"len one short", 2, out, 4},
      {"len one long", 2, out, 6},
      {"null out", 2, nullptr, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv_exact_ground_state(h.get(), c.max_width, c.out, c.len), 0) << c.name;
    // After each refusal, out must still hold its five 9s.
    EXPECT_EQ(std::vector<int8_t>(out, out + 5), untouched) << c.name;
  }
  EXPECT_TRUE(is_canonical_nan(kv_exact_ground(h.get(), 1)));
  EXPECT_TRUE(is_canonical_nan(kv_exact_log_z(h.get(), 1, 0.5)));
  EXPECT_EQ(kv_exact_ground(h.get(), 2), -5.0);
  EXPECT_EQ(kv_exact_ground_state(h.get(), 2, out, 5), 1);
  // Of the two aligned ground states, the all -1 one is returned.
  EXPECT_EQ(std::vector<int8_t>(out, out + 5), std::vector<int8_t>(5, -1));
}

// The width 69 is under the limit 100, but the tables cannot be allocated, so every export refuses
// exactly as for a width over the limit.
TEST(ExactExports, UnallocatableTablesAreRefusedLikeAWideOrder) {
  auto h = complete_sim(70);
  int8_t out[70] = {};
  EXPECT_EQ(kv_exact_width(h.get()), 69u);
  EXPECT_TRUE(is_canonical_nan(kv_exact_ground(h.get(), 100)));
  EXPECT_TRUE(is_canonical_nan(kv_exact_log_z(h.get(), 100, 1.0)));
  EXPECT_EQ(kv_exact_ground_state(h.get(), 100, out, 70), 0);
  EXPECT_EQ(std::vector<int8_t>(out, out + 70), std::vector<int8_t>(70, 0));
}

// A negative beta is used as given, and a NaN beta gives a NaN, not necessarily the canonical one.
TEST(ExactExports, BetaIsUsedWithoutARangeTest) {
  auto h = build_sim(2, {{0, 1, 1.0}}, {0.5, 0.0});
  // Z(-beta) of this model equals Z(beta) with the bias reversed.
  auto flipped = build_sim(2, {{0, 1, 1.0}}, {-0.5, 0.0});
  // Flipping spin 1 alone turns Z(-beta) back into a sum with the coupling restored and only the
  // bias sign reversed.
  EXPECT_NEAR(kv_exact_log_z(h.get(), 5, -1.5), kv_exact_log_z(flipped.get(), 5, 1.5), 1e-14);
  EXPECT_TRUE(std::isnan(kv_exact_log_z(h.get(), 5, NAN)));
}

}  // namespace
}  // namespace kv
