// Long runs stopped from a second thread: each returns soon after the stop,
// with what it had, and leaves its handle exactly as a run of the steps it
// completed would; a stop made before a call starts is not lost.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"
#include "schedule.hpp"
#include "tempering.hpp"

namespace kv {
namespace {

using Clock = std::chrono::steady_clock;
using testing::SimPtr;

// A ±1 glass on an L×L torus: long runs of it take many distinct steps.
SimPtr glass(uint32_t L, uint64_t seed) {
  kv_builder* b = kv_builder_new(L * L);
  for (uint32_t r = 0; r < L; ++r)
    for (uint32_t c = 0; c < L; ++c) {
      const uint32_t i = r * L + c;
      const double sign = ((i * 2654435761u) >> 9) % 2 ? 1.0 : -1.0;
      kv_builder_couple(b, i, r * L + (c + 1) % L, sign);
      kv_builder_couple(b, i, ((r + 1) % L) * L + c, -sign);
    }
  return SimPtr(kv_builder_build(b, seed, 0.8));
}

// Runs call while a second thread asks stop() after a moment; returns the
// seconds between the request and the call's return.
double stopped_after(const std::function<void()>& call, const std::function<void()>& stop) {
  Clock::time_point asked;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    asked = Clock::now();
    stop();
  });
  call();
  const Clock::time_point returned = Clock::now();
  stopper.join();
  return std::chrono::duration<double>(returned - asked).count();
}

// Far longer than a test may run: only a stop ends these calls.
constexpr uint32_t kForever = UINT32_MAX;
// What "soon" means for a step of well under a millisecond on a loaded machine.
constexpr double kPrompt = 2.0;

std::vector<int8_t> spins_of(const kv_sim* h) { return {kv_spins(h), kv_spins(h) + kv_len(h)}; }

TEST(Stop, SweepEndsBetweenSweepsAsTheSweepsItRan) {
  SimPtr h = glass(24, 5);
  kv_sweep(h.get(), 3);
  uint64_t total = 0;
  EXPECT_LT(stopped_after([&] { total = kv_sweep(h.get(), kForever); }, [&] { kv_stop(h.get()); }), kPrompt);
  EXPECT_EQ(kv_stopped(h.get()), 1);
  EXPECT_EQ(kv_sweeps(h.get()), total);
  ASSERT_GT(total, 3u);
  ASSERT_LT(total, 3 + uint64_t{kForever});
  // The same sweeps asked for outright.
  SimPtr plain = glass(24, 5);
  kv_sweep(plain.get(), 3);
  kv_sweep(plain.get(), static_cast<uint32_t>(total - 3));
  EXPECT_EQ(spins_of(h.get()), spins_of(plain.get()));
  EXPECT_EQ(kv_ledger_updates(h.get()), kv_ledger_updates(plain.get()));
  // And both go on alike once the request is withdrawn.
  kv_stop_clear(h.get());
  EXPECT_EQ(kv_stopped(h.get()), 0);
  EXPECT_EQ(kv_sweep(h.get(), 7), kv_sweep(plain.get(), 7));
  EXPECT_EQ(spins_of(h.get()), spins_of(plain.get()));
}

TEST(Stop, AnnealKeepsTheBestOfTheSweepsItRan) {
  const uint32_t rungs = 1000, sweeps = 1u << 20;
  const double lo = 0.1, hi = 3.0;
  SimPtr h = glass(24, 8);
  double energy = 0.0;
  EXPECT_LT(stopped_after([&] { energy = kv_anneal(h.get(), rungs, sweeps, lo, hi); }, [&] { kv_stop(h.get()); }),
            kPrompt);
  const uint64_t done = kv_sweeps(h.get());
  ASSERT_GT(done, 0u);
  ASSERT_LT(done, uint64_t{rungs} * sweeps);
  EXPECT_EQ(energy, kv_energy(h.get()));
  EXPECT_EQ(kv_ledger_updates(h.get()), done * kv_len(h.get()));
  // The walk of the same ladder cut after those sweeps.
  const std::vector<double> betas = geometric_betas(rungs, lo, hi);
  std::vector<tempering::Rung> cut;
  for (uint64_t k = 0; k < done / sweeps; ++k) cut.push_back({betas[k], sweeps});
  if (done % sweeps != 0) cut.push_back({betas[done / sweeps], done % sweeps});
  const tempering::Annealed want = tempering::anneal(h->graph, cut, 8, nullptr);
  EXPECT_EQ(want.energy, energy);
  EXPECT_EQ(want.spins, spins_of(h.get()));
  EXPECT_EQ(kv_energy(h.get()), energy);
  EXPECT_EQ(h->beta, betas[(done - 1) / sweeps]);
}

TEST(Stop, TabuEndsAsASearchOfTheIterationsItRan) {
  SimPtr h = glass(32, 3);
  double energy = 0.0;
  EXPECT_LT(stopped_after([&] { energy = kv_tabu(h.get(), kForever, 0, 50); }, [&] { kv_stop(h.get()); }), kPrompt);
  const uint64_t done = kv_tabu_iterations(h.get());
  ASSERT_GT(done, 0u);
  ASSERT_LT(done, kForever);
  SimPtr plain = glass(32, 3);
  EXPECT_EQ(kv_tabu(plain.get(), static_cast<uint32_t>(done), 0, 50), energy);
  EXPECT_EQ(spins_of(h.get()), spins_of(plain.get()));
  EXPECT_EQ(kv_ledger_updates(h.get()), kv_ledger_updates(plain.get()));
}

TEST(Stop, PopulationAnnealingKeepsItsBestAndEstimateSoFar) {
  const uint32_t steps = 100000;
  SimPtr h = glass(16, 2);
  double energy = 0.0;
  EXPECT_LT(stopped_after([&] { energy = kv_popanneal(h.get(), 200, 4, steps, 2.0); }, [&] { kv_stop(h.get()); }),
            kPrompt);
  const uint32_t made = kv_popanneal_steps(h.get());
  ASSERT_LT(made, steps);
  EXPECT_EQ(energy, kv_energy(h.get()));
  EXPECT_TRUE(std::isfinite(kv_popanneal_ln_z(h.get())));
  EXPECT_GE(kv_popanneal_rho(h.get()), 1.0);
}

TEST(Stop, ManyReadThreadsAllStopAndKeepTheirCompletedReads) {
  SimPtr h = glass(12, 1);
  const uint32_t n = kv_len(h.get()), reads = 1u << 20;
  struct Part {
    std::vector<uint64_t> seeds;
    std::vector<int8_t> samples;
    std::vector<double> energies;
    uint32_t done = 0;
  };
  std::vector<Part> parts(2);
  for (uint32_t p = 0; p < parts.size(); ++p) {
    parts[p].seeds.resize(reads);
    kv_read_seeds(p, 0, reads, parts[p].seeds.data());
    parts[p].samples.assign(uint64_t{reads} * n, 0);
    parts[p].energies.assign(reads, 0.0);
  }
  const auto run = [&](Part& p, bool tabu) {
    p.done = tabu ? kv_tabu_reads(h.get(), reads, p.seeds.data(), 300, 0, 0, p.samples.data(), p.energies.data())
                  : kv_anneal_reads(h.get(), reads, p.seeds.data(), 8, 4, 0.1, 3.0, p.samples.data(),
                                    p.energies.data());
  };
  const double seconds = stopped_after(
      [&] {
        std::thread other([&] { run(parts[1], true); });
        run(parts[0], false);
        other.join();
      },
      [&] { kv_stop(h.get()); });
  EXPECT_LT(seconds, kPrompt);
  EXPECT_EQ(kv_last_error(nullptr, 0), 0u);  // a stop is not a failure
  kv_stop_clear(h.get());
  for (uint32_t p = 0; p < parts.size(); ++p) {
    const Part& part = parts[p];
    ASSERT_LT(part.done, reads);
    // The reads kept are those of the same seeds run unstopped; the rows after
    // them were never written.
    std::vector<int8_t> samples(uint64_t{part.done} * n + 1);
    std::vector<double> energies(part.done + 1);
    const uint32_t again = p == 1 ? kv_tabu_reads(h.get(), part.done, part.seeds.data(), 300, 0, 0, samples.data(),
                                                  energies.data())
                                  : kv_anneal_reads(h.get(), part.done, part.seeds.data(), 8, 4, 0.1, 3.0,
                                                    samples.data(), energies.data());
    EXPECT_EQ(again, part.done);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end() - 1, part.samples.begin()));
    EXPECT_TRUE(std::equal(energies.begin(), energies.end() - 1, part.energies.begin()));
    EXPECT_EQ(part.energies[part.done], 0.0);
    EXPECT_EQ(part.samples[uint64_t{part.done} * n], 0);
  }
}

TEST(Stop, ARequestMadeBeforeTheCallIsKeptUntilCleared) {
  SimPtr h = glass(8, 4);
  const std::vector<int8_t> start = spins_of(h.get());
  kv_stop(h.get());
  kv_stop(h.get());  // twice is once
  EXPECT_EQ(kv_sweep(h.get(), 10), 0u);
  EXPECT_EQ(spins_of(h.get()), start);
  uint64_t seed = 9;
  int8_t row[64];
  double energy = 1.0;
  EXPECT_EQ(kv_anneal_reads(h.get(), 1, &seed, 4, 4, 0.1, 2.0, row, &energy), 0u);
  EXPECT_EQ(kv_last_error(nullptr, 0), 0u);
  EXPECT_EQ(energy, 1.0);
  // No step run: the search's and the walk's random starts.
  const double tabu = kv_tabu(h.get(), 100, 0, 0);
  EXPECT_EQ(kv_tabu_iterations(h.get()), 0u);
  EXPECT_EQ(tabu, kv_energy(h.get()));
  const double annealed = kv_anneal(h.get(), 4, 4, 0.5, 2.0);
  EXPECT_EQ(kv_sweeps(h.get()), 0u);
  EXPECT_EQ(h->beta, 0.5);
  SimPtr fresh = glass(8, 4);  // its spins are the walk's random start from the same seed
  EXPECT_EQ(spins_of(h.get()), spins_of(fresh.get()));
  EXPECT_EQ(annealed, kv_energy(fresh.get()));
  EXPECT_EQ(kv_stopped(h.get()), 1);
  kv_stop_clear(h.get());
  EXPECT_EQ(kv_sweep(h.get(), 10), 10u);
  // Null handles are ignored.
  kv_stop(nullptr);
  kv_stop_clear(nullptr);
  EXPECT_EQ(kv_stopped(nullptr), 0);
  EXPECT_EQ(kv_sweeps(nullptr), 0u);
}

TEST(Stop, ReplicaExchangeStopsBetweenRoundsAsTheRoundsItRan) {
  SimPtr sim = glass(16, 6);
  kv_replicas* run = kv_replicas_new_geometric(sim.get(), 6, 0.2, 2.0, 12);
  ASSERT_NE(run, nullptr);
  uint64_t rounds = 0;
  EXPECT_LT(stopped_after([&] { rounds = kv_replicas_run(run, kForever, nullptr, nullptr, 0); },
                          [&] { kv_replicas_stop(run); }),
            kPrompt);
  ASSERT_GT(rounds, 0u);
  ASSERT_LT(rounds, kForever);
  EXPECT_EQ(kv_replicas_stopped(run), 1);
  kv_replicas* plain = kv_replicas_new_geometric(sim.get(), 6, 0.2, 2.0, 12);
  EXPECT_EQ(kv_replicas_run(plain, static_cast<uint32_t>(rounds), nullptr, nullptr, 0), rounds);
  for (uint32_t k = 0; k < 6; ++k) {
    EXPECT_EQ(kv_replicas_energy(run, k), kv_replicas_energy(plain, k));
    EXPECT_EQ(kv_replicas_label(run, k), kv_replicas_label(plain, k));
  }
  for (uint32_t k = 0; k < 5; ++k) EXPECT_EQ(kv_replicas_accepts(run, k), kv_replicas_accepts(plain, k));
  EXPECT_EQ(kv_replicas_round_trips(run), kv_replicas_round_trips(plain));
  EXPECT_EQ(kv_replicas_best_energy(run), kv_replicas_best_energy(plain));
  kv_replicas_stop_clear(run);
  EXPECT_EQ(kv_replicas_run(run, 3, nullptr, nullptr, 0), kv_replicas_run(plain, 3, nullptr, nullptr, 0));
  EXPECT_EQ(kv_replicas_energy(run, 0), kv_replicas_energy(plain, 0));
  kv_replicas_free(run);
  kv_replicas_free(plain);
}

// Four colours of three values in a row, neighbours different.
kv_model* colouring() {
  kv_model* m = kv_model_new();
  std::vector<uint32_t> vars;
  for (int k = 0; k < 4; ++k) vars.push_back(kv_model_categorical(m, 3));
  for (int k = 0; k + 1 < 4; ++k) kv_model_not_equal(m, vars[k], vars[k + 1]);
  kv_model_objective_term(m, 0, vars[0], 2, -1.0);
  kv_model_compile(m);
  return m;
}

TEST(Stop, ASolveStoppedKeepsTheBestOfTheTryUnderWay) {
  kv_model* m = colouring();
  int32_t solved = 0;
  EXPECT_LT(stopped_after([&] { solved = kv_model_solve_with(m, 1000, 100, 1u << 24, 0.1, 5.0); },
                          [&] { kv_model_stop(m); }),
            kPrompt);
  EXPECT_EQ(solved, 1);
  EXPECT_EQ(kv_model_stopped(m), 1);
  EXPECT_EQ(kv_model_solve_tries(m), 1u);
  EXPECT_FALSE(std::isnan(kv_model_energy(m)));
  // With the request still there, a solve runs try 0 alone, to its random start.
  EXPECT_EQ(kv_model_solve(m, 5), 1);
  EXPECT_EQ(kv_model_solve_tries(m), 1u);
  kv_model_stop_clear(m);
  EXPECT_EQ(kv_model_stopped(m), 0);
  kv_model_free(m);
}

TEST(Stop, ASolveTargetEndsAtTheFirstFeasibleTryBelowIt) {
  kv_model* m = colouring();
  struct Case {
    double target;
    uint32_t tries;
  };
  // The colouring's feasible energy is far below +inf and never below -inf.
  for (const Case c : {Case{std::nan(""), 6}, Case{HUGE_VAL, 1}, Case{-HUGE_VAL, 6}}) {
    ASSERT_EQ(kv_model_solve_until(m, 6, 10, 5, 0.1, 4.0, c.target), 1);
    EXPECT_EQ(kv_model_solve_tries(m), c.tries) << c.target;
  }
  // Without a target, the answer of kv_model_solve_with bit for bit.
  kv_model_solve_until(m, 4, 10, 5, 0.1, 4.0, std::nan(""));
  const double until = kv_model_energy(m);
  kv_model_solve_with(m, 4, 10, 5, 0.1, 4.0);
  EXPECT_EQ(kv_model_energy(m), until);
  EXPECT_EQ(kv_model_solve_tries(nullptr), 0u);
  kv_model_free(m);
}

}  // namespace
}  // namespace kv
