/*
 * Tests the exported tabu searches on simulation handles: kv_tabu, kv_tabu_seeded and
 * kv_tabu_multistart are each checked against tabu::search_metered run directly on the handle's
 * graph with the matching parameters and seed. Each call must leave the result's spins in the
 * handle, cache its iteration count, restarts and best iteration, and add to the update ledger,
 * while leaving the handle's sweep count and beta as they were. A null handle gives NaN, and the
 * cached result is replaced by each later call.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"
#include "tabu.hpp"

namespace kv {
namespace {

using testing::build_sim;
using testing::lattice_sim;

// Copies the handle's spins so they can be compared after later calls change them.
std::vector<int8_t> spins_of(const kv_sim* h) { return {kv_spins(h), kv_spins(h) + kv_len(h)}; }

TEST(TabuExport, NullHandleAndNothingCached) {
  EXPECT_TRUE(std::isnan(kv_tabu(nullptr, 10, 0, 0)));
  EXPECT_EQ(kv_tabu_iterations(nullptr), 0u);
  auto h = lattice_sim(4, 1.0, 3, 0.5);
  // A fresh handle has no cached search, so its iteration count reads zero until a search runs.
  EXPECT_EQ(kv_tabu_iterations(h.get()), 0u);
}

TEST(TabuExport, RunsTheSearchFromThePlainSeed) {
  // Each case pairs the raw export arguments with the params they must turn into: restart_after 0
  // becomes no restart, and 0 iterations becomes 1.
  const struct {
    uint32_t iterations, tenure, restart_after;
    tabu::Params params;
  } cases[] = {
      {200, 0, 0, {200, 0, std::nullopt}},  // restart_after 0: never restart on stalling
      {200, 3, 25, {200, 3, 25}},
      {0, 0, 0, {1, 0, std::nullopt}},  // iterations 0 runs one
  };
  for (const auto& c : cases) {
    auto h = lattice_sim(5, -1.0, 42, 0.7);
    // The sweeps change the handle's state, but the search must still start from the seed the
    // handle was built with, 42.
    kv_sweep(h.get(), 3);  // moves the derived seed; tabu must not use it
    const uint64_t updates = kv_ledger_updates(h.get());
    const auto want = tabu::search_metered(h->graph, c.params, 42, nullptr);
    const double energy = kv_tabu(h.get(), c.iterations, c.tenure, c.restart_after);
    // Energies are compared as bits, so even a last-place rounding difference fails.
    EXPECT_EQ(std::bit_cast<uint64_t>(energy), std::bit_cast<uint64_t>(want.energy));
    EXPECT_EQ(spins_of(h.get()), want.spins);
    EXPECT_EQ(kv_energy(h.get()), energy);
    EXPECT_EQ(kv_tabu_iterations(h.get()), c.params.iterations);
    // The ledger grows by one update per spin per iteration: 25 spins times 200 iterations adds
    // 5000.
    EXPECT_EQ(kv_ledger_updates(h.get()) - updates, 25u * c.params.iterations);
    EXPECT_EQ(h->sweeps, 3u);
    EXPECT_EQ(h->beta, 0.7);
    ASSERT_TRUE(h->tabu.has_value());
    EXPECT_EQ(h->tabu->restarts, want.restarts);
    EXPECT_EQ(h->tabu->best_iteration, want.best_iteration);
  }
}

// Repeating a call with the same arguments gives the same result, because each search starts from
// the handle's seed and not from the previous spins.
TEST(TabuExport, RepeatsAndReplacesTheCachedResult) {
  auto h = build_sim(8, {{0, 1, 1.0}, {1, 2, -2.0}, {2, 3, 1.5}, {3, 4, 0.5}, {4, 5, -1.0}, {5, 6, 2.0}, {6, 7, 1.0}},
                     {0.3, -0.2}, 9);
  const int8_t* storage = kv_spins(h.get());
  const double first = kv_tabu(h.get(), 50, 2, 0);
  const auto spins = spins_of(h.get());
  EXPECT_EQ(kv_tabu(h.get(), 50, 2, 0), first);
  EXPECT_EQ(spins_of(h.get()), spins);
  kv_tabu(h.get(), 7, 2, 0);
  EXPECT_EQ(kv_tabu_iterations(h.get()), 7u);
  // The spins are written into the handle's existing storage, so a pointer taken earlier stays
  // valid.
  EXPECT_EQ(kv_spins(h.get()), storage);
  // Every call meters its iterations, repeats included: 8 spins times (50 + 50 + 7) gives 856.
  EXPECT_EQ(kv_ledger_updates(h.get()), 8u * (50 + 50 + 7));
}

TEST(TabuSeededExport, NullHandle) { EXPECT_TRUE(std::isnan(kv_tabu_seeded(nullptr, 10, 0, 0, 1))); }

// Passing the seed the handle was built with, 31, must reproduce kv_tabu on that handle exactly,
// down to the ledger and the restart count.
TEST(TabuSeededExport, TheHandleSeedRepeatsKvTabu) {
  const struct {
    uint32_t iterations, tenure, restart_after;
  } cases[] = {{300, 0, 0}, {300, 4, 20}, {0, 0, 0}, {57, 1, 3}};
  for (const auto& c : cases) {
    auto plain = lattice_sim(6, -1.0, 31, 0.7);
    auto seeded = lattice_sim(6, -1.0, 31, 0.7);
    const double want = kv_tabu(plain.get(), c.iterations, c.tenure, c.restart_after);
    const double got = kv_tabu_seeded(seeded.get(), c.iterations, c.tenure, c.restart_after, 31);
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want));
    EXPECT_EQ(spins_of(seeded.get()), spins_of(plain.get()));
    EXPECT_EQ(kv_tabu_iterations(seeded.get()), kv_tabu_iterations(plain.get()));
    EXPECT_EQ(kv_ledger_updates(seeded.get()), kv_ledger_updates(plain.get()));
    ASSERT_TRUE(seeded->tabu && plain->tabu);
    EXPECT_EQ(seeded->tabu->restarts, plain->tabu->restarts);
    EXPECT_EQ(seeded->tabu->best_iteration, plain->tabu->best_iteration);
  }
}

TEST(TabuSeededExport, RunsTheSearchFromTheGivenSeed) {
  auto h = build_sim(9, {{0, 1, 1.0}, {1, 2, -2.0}, {2, 3, 1.5}, {3, 4, 0.5}, {4, 5, -1.0}, {5, 6, 2.0}, {6, 7, 1.0},
                         {7, 8, -0.5}, {8, 0, 0.75}, {2, 6, 1.25}},
                     {0.3, -0.2, 0.0, 0.1}, 9, 0.5);
  kv_sweep(h.get(), 2);
  std::vector<std::vector<int8_t>> starts;
  // All seeds run on one handle, so the ledger is measured as the difference across each call.
  for (const uint64_t seed : {0ull, 1ull, 9ull, 0xFFFFFFFFFFFFFFFFull}) {
    const tabu::Params params{40, 2, 6};
    const auto want = tabu::search_metered(h->graph, params, seed, nullptr);
    const uint64_t updates = kv_ledger_updates(h.get());
    const double energy = kv_tabu_seeded(h.get(), 40, 2, 6, seed);
    EXPECT_EQ(std::bit_cast<uint64_t>(energy), std::bit_cast<uint64_t>(want.energy)) << seed;
    EXPECT_EQ(spins_of(h.get()), want.spins) << seed;
    EXPECT_EQ(kv_energy(h.get()), energy);
    EXPECT_EQ(kv_tabu_iterations(h.get()), 40u);
    EXPECT_EQ(h->tabu->restarts, want.restarts);
    EXPECT_EQ(kv_ledger_updates(h.get()) - updates, 9u * 40u);
    EXPECT_EQ(h->sweeps, 2u);
    EXPECT_EQ(h->beta, 0.5);
  }
}

// The multistart export runs the same search with tabu::kElites elites added to the params, and 0
// iterations again becomes 1.
TEST(TabuMultistartExport, RunsTheMultistartSearchFromTheGivenSeed) {
  EXPECT_TRUE(std::isnan(kv_tabu_multistart(nullptr, 10, 0, 0, 1)));
  auto h = lattice_sim(6, 0.8, 4, 0.5);
  kv_sweep(h.get(), 2);
  const struct {
    uint32_t iterations, tenure, restart_after;
    tabu::Params params;
  } cases[] = {
      {3000, 0, 0, {3000, 0, std::nullopt, tabu::kElites}},  // restart_after 0: the default stall
      {3000, 3, 40, {3000, 3, 40, tabu::kElites}},
      {0, 0, 0, {1, 0, std::nullopt, tabu::kElites}},
  };
  for (const auto& c : cases) {
    for (const uint64_t seed : {0ull, 7ull}) {
      const auto want = tabu::search_metered(h->graph, c.params, seed, nullptr);
      const uint64_t updates = kv_ledger_updates(h.get());
      const double energy = kv_tabu_multistart(h.get(), c.iterations, c.tenure, c.restart_after, seed);
      EXPECT_EQ(std::bit_cast<uint64_t>(energy), std::bit_cast<uint64_t>(want.energy));
      EXPECT_EQ(spins_of(h.get()), want.spins);
      EXPECT_EQ(kv_tabu_iterations(h.get()), c.params.iterations);
      EXPECT_EQ(h->tabu->restarts, want.restarts);
      EXPECT_EQ(kv_ledger_updates(h.get()) - updates, 36u * c.params.iterations);
      EXPECT_EQ(h->sweeps, 2u);
      EXPECT_EQ(h->beta, 0.5);
    }
  }
}

TEST(TabuExport, TwoSpinFerromagnet) {
  auto h = build_sim(2, {{0, 1, 2.5}});
  // With both spins aligned, a coupling of 2.5 gives an energy of −2.5, which is the minimum for
  // this pair.
  EXPECT_EQ(kv_tabu(h.get(), 4, 0, 0), -2.5);
  EXPECT_EQ(kv_spins(h.get())[0], kv_spins(h.get())[1]);
}

}  // namespace
}  // namespace kv
