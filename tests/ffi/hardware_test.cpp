/*
 * Tests check the C exports that lay a simulation handle's graph out as fixed-width neighbour and
 * weight rows, bias values and spin classes, and check the grid handle made by kv_z1_new. The
 * layout does not exist until the first export asks for it, and every later call returns the same
 * arrays, sweeps included. A null handle gives null pointers and zero counts, and a class index at
 * or past the class count gives an empty class.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"

namespace kv {
namespace {

using testing::build_sim;
using testing::SimPtr;

TEST(GpuExports, NullHandleAndEmptyClassRange) {
  EXPECT_EQ(kv_gpu_nbr(nullptr), nullptr);
  EXPECT_EQ(kv_gpu_w(nullptr), nullptr);
  EXPECT_EQ(kv_gpu_h(nullptr), nullptr);
  EXPECT_EQ(kv_gpu_k(nullptr), 0u);
  EXPECT_EQ(kv_gpu_classes(nullptr), 0u);
  EXPECT_EQ(kv_gpu_class_len(nullptr, 0), 0u);
  EXPECT_EQ(kv_gpu_class_ptr(nullptr, 0), nullptr);

  // The path 0-1-2-3 with unit couplings splits into two classes, so index 2 is the first past the
  // end; UINT32_MAX checks that a huge index is refused too.
  auto h = build_sim(4, {{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}});
  const uint32_t classes = kv_gpu_classes(h.get());
  ASSERT_EQ(classes, 2u);
  EXPECT_EQ(kv_gpu_class_len(h.get(), classes), 0u);
  EXPECT_EQ(kv_gpu_class_ptr(h.get(), classes), nullptr);
  EXPECT_EQ(kv_gpu_class_len(h.get(), UINT32_MAX), 0u);
  EXPECT_EQ(kv_gpu_class_ptr(h.get(), UINT32_MAX), nullptr);

  SimPtr empty(kv_ising2d_new(0, 1, 1.0, 1.0));
  EXPECT_EQ(kv_gpu_k(empty.get()), 1u);
  // A graph without spins still has one (empty) class.
  EXPECT_EQ(kv_gpu_classes(empty.get()), 1u);
  EXPECT_EQ(kv_gpu_class_len(empty.get(), 0), 0u);
  EXPECT_EQ(kv_gpu_class_ptr(empty.get(), 1), nullptr);
}

TEST(GpuExports, ExposeTheLayoutBuiltOnceForTheHandle) {
  // Star with centre 0 and three leaves, bias 0.1 on the centre.
  auto h = build_sim(4, {{0, 1, 1.0}, {0, 2, -0.5}, {0, 3, 0.1}}, {0.1});
  // No layout exists until an export asks for one; kv_gpu_k builds it here.
  EXPECT_FALSE(h->gpu.has_value());
  EXPECT_EQ(kv_gpu_k(h.get()), 3u);
  ASSERT_TRUE(h->gpu.has_value());
  const uint32_t* nbr = kv_gpu_nbr(h.get());
  const float* w = kv_gpu_w(h.get());
  const float* bias = kv_gpu_h(h.get());
  // Each spin gets a row of k = 3 entries, the largest degree, so 4 spins need 12 slots. Spin 0
  // lists its three leaves, and each leaf lists 0 and then fills its row with its own index. The
  // weights below are 0 in those filler slots.
  EXPECT_EQ(std::vector<uint32_t>(nbr, nbr + 12), (std::vector<uint32_t>{1, 2, 3, 0, 1, 1, 0, 2, 2, 0, 3, 3}));
  EXPECT_EQ(std::vector<float>(w, w + 12),
            (std::vector<float>{1.0f, -0.5f, 0.1f, 1.0f, 0, 0, -0.5f, 0, 0, 0.1f, 0, 0}));
  EXPECT_EQ(std::vector<float>(bias, bias + 4), (std::vector<float>{0.1f, 0, 0, 0}));
  ASSERT_EQ(kv_gpu_classes(h.get()), 2u);
  // The centre sits alone in class 0 and the three leaves share class 1; no coupling here joins
  // two spins of the same class.
  ASSERT_EQ(kv_gpu_class_len(h.get(), 0), 1u);
  EXPECT_EQ(kv_gpu_class_ptr(h.get(), 0)[0], 0u);
  ASSERT_EQ(kv_gpu_class_len(h.get(), 1), 3u);
  EXPECT_EQ(std::vector<uint32_t>(kv_gpu_class_ptr(h.get(), 1), kv_gpu_class_ptr(h.get(), 1) + 3),
            (std::vector<uint32_t>{1, 2, 3}));

  // Later calls, sweeps in between, reuse the same layout.
  const uint32_t* cls1 = kv_gpu_class_ptr(h.get(), 1);
  // Sweeps change the spins but not the graph, so the pointers taken before must come back
  // unchanged.
  kv_sweep(h.get(), 3);
  EXPECT_EQ(kv_gpu_nbr(h.get()), nbr);
  EXPECT_EQ(kv_gpu_w(h.get()), w);
  EXPECT_EQ(kv_gpu_h(h.get()), bias);
  EXPECT_EQ(kv_gpu_class_ptr(h.get(), 1), cls1);
  EXPECT_EQ(kv_gpu_k(h.get()), 3u);
}

TEST(Z1Exports, HandleFromTheGridAndLedgerInJoules) {
  // A 7 by 6 grid gives 42 spins, with seed 11 and beta 0.3 stored on the handle.
  SimPtr h(kv_z1_new(7, 6, 11, 1.0, 0.25, 0.3));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(kv_len(h.get()), 42u);
  EXPECT_EQ(h->seed, 11u);
  EXPECT_EQ(h->beta, 0.3);
  // The exported field of spin 0 must match the graph's own field at the current spins exactly.
  EXPECT_EQ(kv_field(h.get(), 0) - h->graph.field(0, kv_spins(h.get())), 0.0);
  EXPECT_EQ(kv_ledger_updates(h.get()), 0u);
  EXPECT_EQ(kv_ledger_joules_z1(h.get()), 0.0);
  kv_sweep(h.get(), 2);
  // Two sweeps over 42 spins count 2 * 42 = 84 updates.
  EXPECT_EQ(kv_ledger_updates(h.get()), 84u);
  // The energy ledger is the update count times a fixed per-update cost.
  EXPECT_EQ(kv_ledger_joules_z1(h.get()), 84 * 7.09e-15);
  EXPECT_EQ(kv_ledger_joules_z1(nullptr), 0.0);

  // A grid of width 0 still gives a handle, with no spins.
  SimPtr empty(kv_z1_new(0, 4, 1, 1.0, 0.0, 1.0));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(kv_len(empty.get()), 0u);
  SimPtr odd(kv_z1_new(3, 3, 1, INFINITY, NAN, 1.0));  // accepted unchanged
  ASSERT_NE(odd, nullptr);
  // Index 4 is the middle spin of the 3 by 3 grid; the NaN argument reaches its bias unchanged.
  EXPECT_TRUE(std::isnan(odd->graph.h[4]));
  // More spins than 32-bit node indices can name.
  EXPECT_EQ(kv_z1_new(65536, 65536, 1, 1.0, 0.0, 1.0), nullptr);
}

}  // namespace
}  // namespace kv
