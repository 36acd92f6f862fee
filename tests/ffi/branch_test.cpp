/*
 * Exercises the branch-and-bound export. With a null handle it returns the quiet NaN, and its node
 * and proof counters read 0, as they also do before any search. A node limit of 0 behaves like 1,
 * and a search that finishes writes its ground state into the handle, while a later call replaces
 * the cached counters.
 */
#include <gtest/gtest.h>

#include <bit>
#include <vector>

#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"

namespace kv {
namespace {

using testing::build_sim;

std::vector<int8_t> spins_of(const kv_sim* h) { return {kv_spins(h), kv_spins(h) + kv_len(h)}; }

TEST(BranchExport, NullHandleAndNoCachedResult) {
  EXPECT_EQ(std::bit_cast<uint64_t>(kv_branch(nullptr, 10)), 0x7FF8000000000000ULL);
  EXPECT_EQ(kv_branch_nodes(nullptr), 0u);
  EXPECT_EQ(kv_branch_proved(nullptr), 0);
  auto h = build_sim(3, {{0, 1, 1}});
  EXPECT_EQ(kv_branch_nodes(h.get()), 0u);
  EXPECT_EQ(kv_branch_proved(h.get()), 0);
}

TEST(BranchExport, NodeLimitZeroCountsAsOne) {
  auto h = build_sim(4, {{0, 1, -1}, {1, 2, 1}, {2, 3, -2}}, {0.5}, 7);
  const std::vector<int8_t> incumbent = spins_of(h.get());
  const double energy = kv_energy(h.get());
  // Allowed one node, it returns the energy of the starting spins, reports 2 nodes and no proof,
  // and leaves the spins as they were.
  EXPECT_EQ(kv_branch(h.get(), 0), energy);
  EXPECT_EQ(kv_branch_nodes(h.get()), 2u);
  EXPECT_EQ(kv_branch_proved(h.get()), 0);
  EXPECT_EQ(spins_of(h.get()), incumbent);
}

TEST(BranchExport, WritesTheProvedGroundStateAndReplacesTheCache) {
  auto h = build_sim(5, {{0, 1, -1}, {1, 2, 1}, {2, 3, -2}, {3, 4, 1}, {0, 4, 1}, {1, 3, 1}}, {0.5, 0, -1}, 3);
  const double energy = kv_branch(h.get(), 1'000'000);
  EXPECT_EQ(kv_branch_proved(h.get()), 1);
  EXPECT_GT(kv_branch_nodes(h.get()), 2u);
  EXPECT_EQ(kv_energy(h.get()), energy);
  const double ground = energy;
  // Starting from the optimum, a one-step budget keeps it and reports no proof.
  EXPECT_EQ(kv_branch(h.get(), 1), ground);
  EXPECT_EQ(kv_branch_nodes(h.get()), 2u);
  EXPECT_EQ(kv_branch_proved(h.get()), 0);
  EXPECT_EQ(kv_energy(h.get()), ground);
}

}  // namespace
}  // namespace kv
