/*
 * Pins down the Pcg32 generator's exact behaviour: fixed outputs, the affine seeding form, and
 * `next_f64` built from two 32-bit outputs. The derived draws (`index_below`, `below4`, `spin`,
 * `normal`) are each checked against their formula over `next_f64`. Skipping ahead with `discard`,
 * batched `fill_uniforms` and each supported instruction-set path must match one-at-a-time drawing
 * and leave the same state.
 */
#include "rng.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace kv {
namespace {

// Fixed outputs for seed 42 on stream 54. Any change to the step or output function breaks this
// test.
TEST(Pcg32, PublishedReferenceOutputs) {
  Pcg32 rng(42, 54);
  const uint32_t expected[] = {0xa15c02b7, 0x7b47f409, 0xba1d3330, 0x83d2f293, 0xbfa4784b, 0xcbed606e};
  for (const uint32_t want : expected) EXPECT_EQ(rng.next_u32(), want);
}

TEST(Pcg32, SeedingClosedForm) {
  const Pcg32 gibbs(0, kStreamGibbs);
  // For stream 0 the increment is 1 and the state is (s + 1) × multiplier + 1. For the other
  // stream the state is s × multiplier plus a constant.
  EXPECT_EQ(gibbs.inc, 0xBDDBu);
  EXPECT_EQ(gibbs.state, 0x0F61544AE2C8C25AULL);
  for (const uint64_t s : {uint64_t{0}, uint64_t{1}, uint64_t{123456789}, UINT64_MAX}) {
    const Pcg32 plain(s, 0);
    EXPECT_EQ(plain.inc, 1u);
    EXPECT_EQ(plain.state, (s + 1) * Pcg32::kMultiplier + 1);
    const Pcg32 other(s, kStreamGibbs);
    EXPECT_EQ(other.state, s * Pcg32::kMultiplier + 0x0F61544AE2C8C25AULL);
  }
}

// Each uniform uses two outputs: 26 high bits of the first (>> 6) and 27 of the second (>> 5) form
// a 53-bit fraction.
TEST(Pcg32, UniformTakesTwoOutputs) {
  Pcg32 a(9, 3);
  Pcg32 b(9, 3);
  for (int t = 0; t < 100; ++t) {
    const uint32_t hi = b.next_u32();
    const uint32_t lo = b.next_u32();
    const double want = (double(hi >> 6) * 134217728.0 + double(lo >> 5)) * 1.1102230246251565e-16;
    EXPECT_EQ(a.next_f64(), want);
  }
  // Equal states after 100 uniforms show that exactly two outputs were used each time.
  EXPECT_EQ(a.state, b.state);
}

TEST(Pcg32, UniformLargestValueIsBelowOne) {
  // All-ones outputs give the largest uniform: 1 - 2^-53.
  const double largest = (double(0xFFFFFFFFu >> 6) * 134217728.0 + double(0xFFFFFFFFu >> 5)) * 1.1102230246251565e-16;
  EXPECT_EQ(largest, 1.0 - 0x1p-53);
}

TEST(Pcg32, StreamsAndSeedsSeparateSequences) {
  Pcg32 a(5, 1), b(5, 2), c(5, 1);
  bool differ = false;
  for (int t = 0; t < 8; ++t) {
    const uint32_t x = a.next_u32();
    differ |= x != b.next_u32();
    EXPECT_EQ(x, c.next_u32());
  }
  EXPECT_TRUE(differ);
}

TEST(Pcg32, DerivedDraws) {
  Pcg32 a(77, 0), b(77, 0);
  for (int t = 0; t < 50; ++t) {
    // k runs over 1, 8, 15, …, so `index_below(1)` must give 0. The modulo keeps the result below
    // k even if the product rounds up to k.
    const uint64_t k = 1 + t * 7;
    EXPECT_EQ(a.index_below(k), saturating_u64(b.next_f64() * double(k)) % k);
    EXPECT_EQ(a.below4(), static_cast<uint64_t>(b.next_f64() * 4.0));
    EXPECT_EQ(a.spin(), b.next_f64() < 0.5 ? 1 : -1);
  }
}

TEST(Pcg32, NormalFloorsTheFirstUniform) {
  // A floor at the largest uniform pins u1 to the floor whatever is drawn.
  const double floor = 1.0 - 0x1p-53;
  Pcg32 a(3, 0x5D9A), b(3, 0x5D9A);
  const double z = a.normal(floor);
  b.next_f64();
  const double u2 = b.next_f64();
  EXPECT_EQ(z, std::sqrt(-2.0 * std::log(floor)) * std::cos(6.283185307179586 * u2));
  // A floor of 1e-15 keeps log(u1) finite from any generator state.
  EXPECT_TRUE(std::isfinite(Pcg32(0, 0).normal(1e-15)));
}

TEST(SaturatingU64, Conversions) {
  EXPECT_EQ(saturating_u64(-3.5), 0u);
  EXPECT_EQ(saturating_u64(std::nan("")), 0u);
  EXPECT_EQ(saturating_u64(3.99), 3u);
  EXPECT_EQ(saturating_u64(1e30), UINT64_MAX);
  // Values at or above 2^64 saturate, while negative values and NaN give 0.
  EXPECT_EQ(saturating_u64(18446744073709551616.0), UINT64_MAX);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(Pcg32, DiscardEqualsDrawing) {
  // Covers zero steps and long skips. After `discard` the state and next output must equal drawing
  // step by step.
  for (const uint64_t steps : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{7}, uint64_t{1000}, uint64_t{123457}}) {
    Pcg32 drawn(31, kStreamGibbs), skipped(31, kStreamGibbs);
    for (uint64_t t = 0; t < steps; ++t) drawn.next_u32();
    skipped.discard(steps);
    EXPECT_EQ(skipped.state, drawn.state) << steps;
    EXPECT_EQ(skipped.next_u32(), drawn.next_u32()) << steps;
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

TEST(Pcg32, BatchedUniformsEqualOneAtATime) {
  // Covers 0 through 256 uniforms. The batch must equal sequential `next_f64` values and leave the
  // same state.
  for (const size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{255}, size_t{256}}) {
    Pcg32 batched(17, kStreamGibbs), single(17, kStreamGibbs);
    std::vector<double> out(count);
    batched.fill_uniforms(out.data(), count);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(out[i], single.next_f64()) << count << " " << i;
    EXPECT_EQ(batched.state, single.state) << count;
  }
}

}  // namespace
}  // namespace kv

#include "gibbs.hpp"

namespace kv {
namespace {

// Counts around the vector widths (4 and 8 uniforms a step) and the sweep's
// chunk, from several generator states.
TEST(Pcg32, EveryInstructionSetPathGivesTheSameUniforms) {
  for (const cpu::Path path : {cpu::Path::scalar, cpu::Path::avx2, cpu::Path::avx512}) {
    // Paths the running CPU lacks are skipped.
    if (!cpu::supports(path)) continue;
    for (const uint64_t seed : {uint64_t{0}, uint64_t{17}, UINT64_MAX}) {
      for (const size_t count : {0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 127, 128}) {
        Pcg32 batched(seed, kStreamGibbs), single(seed, kStreamGibbs);
        // Discarding seed % 7 steps starts the batch at differing points in the stream.
        batched.discard(seed % 7);
        single.discard(seed % 7);
        std::vector<double> out(count);
        fill_uniforms(path, batched, out.data(), count);
        for (size_t i = 0; i < count; ++i)
          ASSERT_EQ(out[i], single.next_f64()) << cpu::name(path) << " count " << count << " at " << i;
        EXPECT_EQ(batched.state, single.state) << cpu::name(path) << " count " << count;
      }
    }
  }
}

}  // namespace
}  // namespace kv
