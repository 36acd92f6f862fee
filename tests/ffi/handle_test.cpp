/*
 * Tests the handle exports and two internal helpers. For the handle exports, a null handle must
 * give neutral values, and the initial spins must follow the seed's random stream. kv_set_spins
 * must check everything before writing, and energy, field and magnetization must follow E = -sum h
 * s - sum J s s. The helpers are the per-thread scratch buffer, which grows zero-filled and keeps
 * its contents, and copy_out with its caller-buffer convention.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"
#include "rng.hpp"

namespace kv {
namespace {

using testing::build_sim;

bool is_canonical_nan(double x) { return std::bit_cast<uint64_t>(x) == 0x7FF8000000000000ULL; }

// Null gives counts of 0, energy and magnetization 0, and the canonical NaN for field, ground
// energy and anneal.
TEST(HandleExports, NullHandleGivesNeutralResults) {
  kv_free(nullptr);
  EXPECT_EQ(kv_len(nullptr), 0u);
  EXPECT_EQ(kv_nodes(nullptr), 0u);
  EXPECT_EQ(kv_spins(nullptr), nullptr);
  const int8_t one = 1;
  EXPECT_EQ(kv_set_spins(nullptr, &one, 1), 0);
  kv_set_beta(nullptr, 1.0);
  EXPECT_EQ(kv_energy(nullptr), 0.0);
  EXPECT_TRUE(is_canonical_nan(kv_field(nullptr, 0)));
  EXPECT_EQ(kv_magnetization(nullptr), 0.0);
  EXPECT_TRUE(is_canonical_nan(kv_ground_energy(nullptr)));
  EXPECT_EQ(kv_sweep(nullptr, 5), 0u);
  EXPECT_TRUE(is_canonical_nan(kv_anneal(nullptr, 4, 4, 0.1, 1.0)));
  EXPECT_EQ(kv_ledger_updates(nullptr), 0u);
}

TEST(HandleExports, InitialSpinsComeFromTheSeed) {
  auto a = build_sim(50, {{0, 1, 1.0}}, {}, 77);
  auto b = build_sim(50, {{0, 1, 1.0}}, {}, 77);
  auto c = build_sim(50, {{0, 1, 1.0}}, {}, 78);
  Pcg32 rng(77, 0x5EED);
  // Each spin is +1 when its draw from the generator, seeded with seed and the same second
  // constant, is below 0.5.
  for (uint32_t i = 0; i < 50; ++i) EXPECT_EQ(kv_spins(a.get())[i], rng.next_f64() < 0.5 ? 1 : -1);
  EXPECT_EQ(std::memcmp(kv_spins(a.get()), kv_spins(b.get()), 50), 0);
  EXPECT_NE(std::memcmp(kv_spins(a.get()), kv_spins(c.get()), 50), 0);
  EXPECT_EQ(kv_len(a.get()), 50u);
  EXPECT_EQ(kv_nodes(a.get()), 50u);
  // A built handle has no known ground energy.
  EXPECT_TRUE(std::isnan(kv_ground_energy(a.get())));
}

TEST(HandleExports, SetSpinsValidatesEveryByteFirst) {
  auto h = build_sim(3, {{0, 1, 1.0}});
  const std::vector<int8_t> before(kv_spins(h.get()), kv_spins(h.get()) + 3);
  const struct {
    std::vector<int8_t> spins;
    uint32_t len;
  } bad[] = {{{1, 1, 0}, 3}, {{-1, 2, 1}, 3}, {{1, 1}, 2}, {{1, 1, 1, 1}, 4}};
  for (const auto& c : bad) {
    EXPECT_EQ(kv_set_spins(h.get(), c.spins.data(), c.len), 0);
    EXPECT_EQ(std::vector<int8_t>(kv_spins(h.get()), kv_spins(h.get()) + 3), before);
  }
  EXPECT_EQ(kv_set_spins(h.get(), nullptr, 3), 0);
  const int8_t good[] = {-1, 1, -1};
  EXPECT_EQ(kv_set_spins(h.get(), good, 3), 1);
  EXPECT_EQ(std::vector<int8_t>(kv_spins(h.get()), kv_spins(h.get()) + 3), (std::vector<int8_t>{-1, 1, -1}));
}

TEST(HandleExports, EnergyFieldAndMagnetization) {
  auto h = build_sim(3, {{0, 1, 1.0}, {1, 2, -2.0}}, {0.5, 0.0, 0.25});
  const int8_t s[] = {1, 1, -1};
  ASSERT_EQ(kv_set_spins(h.get(), s, 3), 1);
  // E = -(0.5 - 0.25) - (1 * 1 * 1) - (-2 * 1 * -1)
  EXPECT_EQ(kv_energy(h.get()), -0.5 + 0.25 - 1.0 - 2.0);
  EXPECT_EQ(kv_field(h.get(), 0), 0.5 + 1.0);
  // field_i = h_i + sum J_ij s_j: for spin 1, 0 + 1 * 1 + (-2)(-1) = 3.
  EXPECT_EQ(kv_field(h.get(), 1), (0.0 + 1.0) + 2.0);
  EXPECT_EQ(kv_field(h.get(), 2), 0.25 + -2.0);
  // Index 3 is past the three spins, so the field is NaN.
  EXPECT_TRUE(is_canonical_nan(kv_field(h.get(), 3)));
  // (1 + 1 - 1) / 3.
  EXPECT_EQ(kv_magnetization(h.get()), 1.0 / 3.0);
}

TEST(HandleExports, MagnetizationOfNoSpinsIsNaN) {
  // Only internal constructors make empty handles.
  kv_sim empty(GraphBuilder(0).build(), 1, 1.0);
  // The mean of zero spins is 0/0, so NaN, while the energy is 0 and kv_sweep still returns the 3
  // sweeps asked for.
  EXPECT_TRUE(std::isnan(kv_magnetization(&empty)));
  EXPECT_EQ(kv_energy(&empty), 0.0);
  EXPECT_EQ(kv_sweep(&empty, 3), 3u);
}

TEST(HandleExports, SetBetaStoresAnyValue) {
  auto h = build_sim(2, {});
  // kv_set_beta does no range check, so negative and infinite values are stored as given.
  kv_set_beta(h.get(), -7.5);
  EXPECT_EQ(h->beta, -7.5);
  kv_set_beta(h.get(), INFINITY);
  EXPECT_EQ(h->beta, INFINITY);
}

TEST(Scratch, GrowsZeroFilledAndNeverShrinks) {
  // A fresh thread starts with an empty buffer.
  std::thread([] {
    // Even a size of 0 gives a non-null pointer.
    uint8_t* never = kv_scratch(0);
    EXPECT_NE(never, nullptr);
    uint8_t* p = kv_scratch(16);
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(p[i], 0);
      p[i] = static_cast<uint8_t>(i + 1);
    }
    // A smaller request returns the same buffer with its contents.
    uint8_t* q = kv_scratch(8);
    EXPECT_EQ(q, p);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(q[i], i + 1);
    // Growth keeps the old 16 bytes and zero-fills the new ones.
    uint8_t* r = kv_scratch(32);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(r[i], i + 1);
    for (int i = 16; i < 32; ++i) EXPECT_EQ(r[i], 0);
  }).join();
}

TEST(Scratch, IsPerThread) {
  uint8_t* mine = kv_scratch(4);
  mine[0] = 42;
  std::thread([] {
    uint8_t* other = kv_scratch(4);
    EXPECT_EQ(other[0], 0);
    other[0] = 7;
  }).join();
  // The other thread's write did not reach this thread's buffer.
  EXPECT_EQ(kv_scratch(4)[0], 42);
}

TEST(CopyOut, CallerBufferConvention) {
  char buffer[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  // With no buffer, the full length 5 is returned.
  EXPECT_EQ(ffi::copy_out<uint32_t>("hello", static_cast<char*>(nullptr), 0u), 5u);
  EXPECT_EQ(ffi::copy_out<uint32_t>("hello", buffer, 3u), 3u);
  // Only 3 bytes are copied, so buffer[3] keeps its 'x'.
  EXPECT_EQ(std::string(buffer, 4), "helx");
  EXPECT_EQ(ffi::copy_out<uint32_t>("hello", buffer, 8u), 5u);
  // No terminating zero is written, so buffer[5] is still 'x'.
  EXPECT_EQ(std::string(buffer, 6), "hellox");
  EXPECT_EQ(ffi::copy_out<uint64_t>("", buffer, uint64_t{8}), 0u);
}

}  // namespace
}  // namespace kv
