/*
 * Tests the population-annealing exports on a simulation handle. kv_popanneal and
 * kv_popanneal_seeded run popanneal::run on the handle's graph with a linear ladder from beta zero
 * and return the best energy. They write that state's spins into the handle and cache ln Z and
 * rho, which kv_popanneal_ln_z and kv_popanneal_rho then report. Expected values come from calling
 * popanneal::run directly and are compared bit for bit. A refusal returns NaN and leaves spins,
 * energy and both cached estimates as they were.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"
#include "popanneal.hpp"

namespace kv {
namespace {

using testing::build_sim;
using testing::lattice_sim;

// Copies the handle's kv_len spins into a vector so whole states can be compared.
std::vector<int8_t> spins_of(const kv_sim* h) { return {kv_spins(h), kv_spins(h) + kv_len(h)}; }
// Compares doubles by representation. Plain EXPECT_EQ would treat 0.0 and -0.0 as equal and would
// never match NaN.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// A null handle gives NaN from every call. So does reading the cache of a handle that has not yet
// run.
TEST(PopannealExport, NullHandleAndNothingCached) {
  EXPECT_TRUE(std::isnan(kv_popanneal(nullptr, 10, 1, 5, 1.0)));
  EXPECT_TRUE(std::isnan(kv_popanneal_ln_z(nullptr)));
  EXPECT_TRUE(std::isnan(kv_popanneal_rho(nullptr)));
  auto h = lattice_sim(4, 1.0, 3, 0.5);
  EXPECT_TRUE(std::isnan(kv_popanneal_ln_z(h.get())));
  EXPECT_TRUE(std::isnan(kv_popanneal_rho(h.get())));
}

TEST(PopannealExport, RejectsBadBetaAndKeepsEverything) {
  const double inf = std::numeric_limits<double>::infinity();
  auto h = lattice_sim(4, 1.0, 3, 0.5);
  // A valid run first, so there are cached values for each refusal below to leave alone.
  const double energy = kv_popanneal(h.get(), 20, 1, 5, 0.8);
  const double ln_z = kv_popanneal_ln_z(h.get()), rho = kv_popanneal_rho(h.get());
  const auto spins = spins_of(h.get());
  // Negative values down to -1e-300, both infinities and NaN are refused; zero itself is accepted
  // by the next test.
  for (const double beta : {-1.0, -1e-300, -inf, inf, std::nan("")}) {
    EXPECT_TRUE(std::isnan(kv_popanneal(h.get(), 20, 1, 5, beta))) << beta;
    EXPECT_EQ(spins_of(h.get()), spins);
    EXPECT_EQ(kv_energy(h.get()), energy);
    // Bit comparison shows a refused call does not even recompute the cached numbers.
    EXPECT_EQ(bits(kv_popanneal_ln_z(h.get())), bits(ln_z));
    EXPECT_EQ(bits(kv_popanneal_rho(h.get())), bits(rho));
  }
}

TEST(PopannealExport, ZeroBetaGivesNLnTwo) {
  // -0.0 is accepted exactly like 0.0.
  for (const double zero : {0.0, -0.0}) {
    auto h = lattice_sim(5, 1.0, 8, 0.5);
    kv_popanneal(h.get(), 30, 2, 4, zero);
    // At beta zero every state has weight 1, so Z is 2^N and ln Z is N ln 2; the resampling then
    // keeps rho at 1.
    EXPECT_EQ(kv_popanneal_ln_z(h.get()), 17.328679513998633);  // 25 ln 2
    EXPECT_EQ(kv_popanneal_rho(h.get()), 1.0);
  }
}

TEST(PopannealExport, RunsTheLinearLadderFromThePlainSeed) {
  const struct {
    uint32_t population, sweeps, steps;
    double beta;
    // Zero population, sweeps or steps read as 1, so the case {0, 0, 0, 1.5} runs R = S = K = 1.
    uint64_t R, S, K;  // what the arguments read as
  } cases[] = {
      {30, 2, 10, 0.9, 30, 2, 10},
      {0, 0, 0, 1.5, 1, 1, 1},
      {12, 1, 3, 0.7, 12, 1, 3},
  };
  for (const auto& c : cases) {
    auto h = lattice_sim(5, 1.0, 77, 0.25);
    // The sweeps change the handle's spins, but the expected run takes only the graph and seed 77.
    // The run therefore starts from the handle's seed, not its current spins.
    kv_sweep(h.get(), 2);
    const uint64_t updates = kv_ledger_updates(h.get());
    auto params = popanneal::Params::linear_from_zero(c.beta, c.K);
    params.population = c.R;
    params.sweeps = c.S;
    const auto want = popanneal::run(h->graph, params, 77);
    const double energy = kv_popanneal(h.get(), c.population, c.sweeps, c.steps, c.beta);
    EXPECT_EQ(bits(energy), bits(want.energy));
    EXPECT_EQ(spins_of(h.get()), want.spins);
    EXPECT_EQ(kv_energy(h.get()), energy);
    EXPECT_EQ(bits(kv_popanneal_ln_z(h.get())), bits(want.ln_z));
    EXPECT_EQ(bits(kv_popanneal_rho(h.get())), bits(want.rho));
    // The handle's sweep count, beta and ledger stay as kv_sweep left them; the run only replaces
    // spins and the cache.
    EXPECT_EQ(h->sweeps, 2u);
    EXPECT_EQ(h->beta, 0.25);
    EXPECT_EQ(kv_ledger_updates(h.get()), updates);
    // The same call again repeats the result.
    EXPECT_EQ(bits(kv_popanneal(h.get(), c.population, c.sweeps, c.steps, c.beta)), bits(energy));
    EXPECT_EQ(bits(kv_popanneal_ln_z(h.get())), bits(want.ln_z));
  }
}

TEST(PopannealExport, FreeSpinsGiveLnFour) {
  // Two uncoupled spins with no bias: four states of energy zero, so ln Z is ln 4 at any beta.
  auto h = build_sim(2, {});
  for (const double beta : {0.3, 2.0}) {
    kv_popanneal(h.get(), 8, 1, 6, beta);
    EXPECT_EQ(kv_popanneal_ln_z(h.get()), 1.3862943611198906);
  }
}

// Same refusal rules for the seeded form; the null handle is refused before the seed matters.
TEST(PopannealSeededExport, NullHandleAndBadBetaChangeNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(kv_popanneal_seeded(nullptr, 10, 1, 5, 1.0, 4)));
  auto h = lattice_sim(4, 1.0, 3, 0.5);
  const double energy = kv_popanneal_seeded(h.get(), 20, 1, 5, 0.8, 11);
  const double ln_z = kv_popanneal_ln_z(h.get()), rho = kv_popanneal_rho(h.get());
  const auto spins = spins_of(h.get());
  for (const double beta : {-1.0, -inf, inf, std::nan("")}) {
    EXPECT_TRUE(std::isnan(kv_popanneal_seeded(h.get(), 20, 1, 5, beta, 12))) << beta;
    EXPECT_EQ(spins_of(h.get()), spins);
    EXPECT_EQ(kv_energy(h.get()), energy);
    EXPECT_EQ(bits(kv_popanneal_ln_z(h.get())), bits(ln_z));
    EXPECT_EQ(bits(kv_popanneal_rho(h.get())), bits(rho));
  }
}

// Passing the handle's own seed, 64, reproduces kv_popanneal bit for bit. This includes the
// all-zero counts and beta 0.0.
TEST(PopannealSeededExport, TheHandleSeedRepeatsKvPopanneal) {
  const struct {
    uint32_t population, sweeps, steps;
    double beta;
  } cases[] = {{40, 2, 8, 0.9}, {0, 0, 0, 1.5}, {15, 1, 3, 0.0}};
  for (const auto& c : cases) {
    auto plain = lattice_sim(5, 1.0, 64, 0.25);
    auto seeded = lattice_sim(5, 1.0, 64, 0.25);
    const double want = kv_popanneal(plain.get(), c.population, c.sweeps, c.steps, c.beta);
    const double got = kv_popanneal_seeded(seeded.get(), c.population, c.sweeps, c.steps, c.beta, 64);
    EXPECT_EQ(bits(got), bits(want));
    EXPECT_EQ(spins_of(seeded.get()), spins_of(plain.get()));
    EXPECT_EQ(bits(kv_popanneal_ln_z(seeded.get())), bits(kv_popanneal_ln_z(plain.get())));
    EXPECT_EQ(bits(kv_popanneal_rho(seeded.get())), bits(kv_popanneal_rho(plain.get())));
  }
}

TEST(PopannealSeededExport, RunsFromTheGivenSeedAndCachesTheRun) {
  auto h = lattice_sim(5, 1.0, 77, 0.25);
  kv_sweep(h.get(), 2);
  const uint64_t updates = kv_ledger_updates(h.get());
  auto params = popanneal::Params::linear_from_zero(0.6, 6);
  params.population = 25;
  params.sweeps = 2;
  std::vector<double> estimates;
  // Seeds include 0 and the largest 64-bit value. Each call replaces the cache with its own run's
  // estimates.
  for (const uint64_t seed : {0ull, 1ull, 2ull, 0xFFFFFFFFFFFFFFFFull}) {
    const auto want = popanneal::run(h->graph, params, seed);
    const double energy = kv_popanneal_seeded(h.get(), 25, 2, 6, 0.6, seed);
    EXPECT_EQ(bits(energy), bits(want.energy)) << seed;
    EXPECT_EQ(spins_of(h.get()), want.spins);
    EXPECT_EQ(bits(kv_popanneal_ln_z(h.get())), bits(want.ln_z));
    EXPECT_EQ(bits(kv_popanneal_rho(h.get())), bits(want.rho));
    estimates.push_back(want.ln_z);
  }
  // Different seeds are different runs: their estimates scatter.
  EXPECT_NE(estimates[0], estimates[1]);
  EXPECT_NE(estimates[1], estimates[2]);
  // Even after four seeded runs the handle's own sweep state is untouched.
  EXPECT_EQ(h->sweeps, 2u);
  EXPECT_EQ(h->beta, 0.25);
  EXPECT_EQ(kv_ledger_updates(h.get()), updates);
}

}  // namespace
}  // namespace kv
