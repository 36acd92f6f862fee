#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "gibbs.hpp"
#include "kelvarin.h"
#include "schedule.hpp"
#include "tempering.hpp"

namespace kv {
namespace {

using testing::lattice_sim;

std::vector<int8_t> spins_of(const kv_sim* h) { return {kv_spins(h), kv_spins(h) + kv_len(h)}; }

TEST(SweepExport, FollowsTheDerivedSeedChain) {
  auto h = lattice_sim(6, 1.0, 99, 0.4);
  std::vector<int8_t> spins = spins_of(h.get());
  uint64_t total = 0;
  for (const uint32_t count : {3u, 1u, 0u, 5u}) {
    // What the export must do: a fresh sampler from the derived seed, given the handle's spins.
    Sampler reference(h->graph, total * 0x9E3779B97F4A7C15ULL ^ 99, 0.4);
    reference.spins = spins;
    for (uint32_t t = 0; t < count; ++t) reference.sweep();
    spins = reference.spins;
    total += count;
    EXPECT_EQ(kv_sweep(h.get(), count), total);
    EXPECT_EQ(spins_of(h.get()), spins);
  }
  EXPECT_EQ(kv_ledger_updates(h.get()), 9u * 36u);
}

TEST(SweepExport, SplittingCallsChangesTheStreamButRepeatsReproduce) {
  auto one = lattice_sim(8, 0.3, 5, 0.5);
  auto two = lattice_sim(8, 0.3, 5, 0.5);
  auto again = lattice_sim(8, 0.3, 5, 0.5);
  kv_sweep(one.get(), 10);
  kv_sweep(two.get(), 5);
  kv_sweep(two.get(), 5);
  kv_sweep(again.get(), 5);
  kv_sweep(again.get(), 5);
  EXPECT_NE(spins_of(one.get()), spins_of(two.get()));
  EXPECT_EQ(spins_of(two.get()), spins_of(again.get()));
}

TEST(SweepExport, ZeroCountAndStablePointer) {
  auto h = lattice_sim(4, 1.0, 3, 1.0);
  const int8_t* p = kv_spins(h.get());
  const auto before = spins_of(h.get());
  EXPECT_EQ(kv_sweep(h.get(), 0), 0u);
  EXPECT_EQ(spins_of(h.get()), before);
  EXPECT_EQ(kv_sweep(h.get(), 3), 3u);
  EXPECT_EQ(kv_spins(h.get()), p);
  EXPECT_EQ(kv_ledger_updates(h.get()), 3u * 16u);
}

TEST(AnnealExport, RejectsBadArgumentsAndChangesNothing) {
  auto h = lattice_sim(4, 1.0, 3, 0.25);
  const auto before = spins_of(h.get());
  const struct {
    uint32_t rungs, sweeps;
    double lo, hi;
  } bad[] = {{1, 5, 0.1, 1.0}, {0, 5, 0.1, 1.0}, {4, 0, 0.1, 1.0}, {4, 5, 0.0, 1.0}, {4, 5, -1.0, 1.0},
             {4, 5, 1.0, 1.0}, {4, 5, 2.0, 1.0}, {4, 5, std::nan(""), 1.0}, {4, 5, 0.1, std::nan("")}};
  for (const auto& c : bad) EXPECT_TRUE(std::isnan(kv_anneal(h.get(), c.rungs, c.sweeps, c.lo, c.hi)));
  EXPECT_EQ(spins_of(h.get()), before);
  EXPECT_EQ(h->sweeps, 0u);
  EXPECT_EQ(h->beta, 0.25);
  EXPECT_EQ(kv_ledger_updates(h.get()), 0u);
}

TEST(AnnealExport, StoresTheBestAndAdvancesTheHandle) {
  auto h = lattice_sim(6, 1.0, 12, 0.25);
  kv_sweep(h.get(), 2);
  const uint64_t derived = h->derived_seed();
  std::vector<tempering::Rung> ladder;
  for (const double b : geometric_betas(5, 0.1, 2.0)) ladder.push_back({b, 4});
  const auto want = tempering::anneal(h->graph, ladder, derived, nullptr);

  const double e = kv_anneal(h.get(), 5, 4, 0.1, 2.0);
  EXPECT_EQ(e, want.energy);
  EXPECT_EQ(spins_of(h.get()), want.spins);
  EXPECT_EQ(kv_energy(h.get()), e);
  EXPECT_EQ(h->sweeps, 2u + 20u);
  EXPECT_EQ(h->beta, 2.0);
  EXPECT_EQ(kv_ledger_updates(h.get()), 22u * 36u);
}

TEST(AnnealExport, RepeatsOnAFreshHandle) {
  auto a = lattice_sim(7, -1.0, 4, 1.0);
  auto b = lattice_sim(7, -1.0, 4, 1.0);
  const double a1 = kv_anneal(a.get(), 6, 3, 0.2, 3.0);
  const double a2 = kv_anneal(a.get(), 6, 3, 0.2, 3.0);
  EXPECT_EQ(kv_anneal(b.get(), 6, 3, 0.2, 3.0), a1);
  EXPECT_EQ(kv_anneal(b.get(), 6, 3, 0.2, 3.0), a2);
  EXPECT_EQ(spins_of(a.get()), spins_of(b.get()));
}

}  // namespace
}  // namespace kv
