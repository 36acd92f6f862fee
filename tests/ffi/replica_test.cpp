/*
 * Checks the C interface over replica runs against the C++ replica::Replicas module, bit for bit.
 * Each test builds a sim handle through the fixtures and makes a run from a beta ladder and a
 * seed. It advances the run with kv_replicas_run and compares every reader with a module driven
 * the same way. The snapshot helper gathers all readable state, so refusals and split calls can be
 * shown to change nothing. Null handles, bad ladders and out-of-range rungs must give null, zero,
 * NaN or UINT32_MAX instead of acting. Paired runs add a second copy per rung and cluster moves
 * from a beta threshold up.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"
#include "replica.hpp"
#include "schedule.hpp"

namespace kv {
namespace {

using testing::build_sim;
using testing::lattice_sim;
using testing::SimPtr;

// Lets unique_ptr release a run through kv_replicas_free, so a run is freed even when an ASSERT
// leaves a test early.
struct ReplicasDeleter {
  void operator()(kv_replicas* r) const { kv_replicas_free(r); }
};
using ReplicasPtr = std::unique_ptr<kv_replicas, ReplicasDeleter>;

// Compares doubles by bit pattern, so results must match exactly: two NaNs with the same bits are
// equal, and 0.0 differs from -0.0.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }
// Copies the sim's kv_len spins so a later state can be compared with this one.
std::vector<int8_t> spins_of(const kv_sim* h) { return {kv_spins(h), kv_spins(h) + kv_len(h)}; }

std::vector<int8_t> rung_spins(const kv_replicas* r, uint32_t k) {
  std::vector<int8_t> out(kv_replicas_len(r));
  // The buffer is exactly kv_replicas_len long; any refusal (a result other than 1) is recorded as
  // a test failure.
  EXPECT_EQ(kv_replicas_spins(r, k, out.data(), static_cast<uint32_t>(out.size())), 1);
  return out;
}

// Everything a reader can see, for before/after comparisons.
std::vector<uint64_t> snapshot(const kv_replicas* r) {
  // Counters and best energy come first, then per rung its energy bits, label, pair counters and
  // spins. Negative spins widen to large uint64 values, which still compare exactly.
  std::vector<uint64_t> seen = {kv_replicas_rounds(r), kv_replicas_round_trips(r), bits(kv_replicas_best_energy(r))};
  for (uint32_t k = 0; k < kv_replicas_count(r); ++k) {
    seen.push_back(bits(kv_replicas_energy(r, k)));
    seen.push_back(kv_replicas_label(r, k));
    seen.push_back(kv_replicas_attempts(r, k));
    seen.push_back(kv_replicas_accepts(r, k));
    for (const int8_t s : rung_spins(r, k)) seen.push_back(static_cast<uint64_t>(s));
  }
  return seen;
}

// 8 x 8 open lattice with couplings +1 or -1 drawn from the seed.
SimPtr plus_minus_j_glass(uint32_t L, uint64_t seed) {
  // The fixed second argument makes the couplings depend on the seed alone, so each seed always
  // gives the same glass.
  Pcg32 rng(seed, 3);
  kv_builder* b = kv_builder_new(L * L);
  for (uint32_t r = 0; r < L; ++r)
    for (uint32_t c = 0; c < L; ++c) {
      // Bonds go right and down only, and only inside the grid, so the lattice has open edges and
      // no wrap.
      if (c + 1 < L) kv_builder_couple(b, r * L + c, r * L + c + 1, rng.spin());
      if (r + 1 < L) kv_builder_couple(b, r * L + c, (r + 1) * L + c, rng.spin());
    }
  return SimPtr(kv_builder_build(b, seed, 1.0));
}

// Every entry point must accept null without crashing: counts give 0, doubles give NaN, labels
// give UINT32_MAX, and copies report 0 for refused.
TEST(ReplicaExport, NullHandlesGiveNeutralResults) {
  const double betas[] = {0.5, 1.0};
  int8_t out[4] = {};
  EXPECT_EQ(kv_replicas_new(nullptr, betas, 2, 1), nullptr);
  EXPECT_EQ(kv_replicas_new_geometric(nullptr, 4, 0.1, 2.0, 1), nullptr);
  kv_replicas_free(nullptr);
  EXPECT_EQ(kv_replicas_run(nullptr, 5, nullptr, nullptr, 0), 0u);
  EXPECT_EQ(kv_replicas_count(nullptr), 0u);
  EXPECT_EQ(kv_replicas_len(nullptr), 0u);
  EXPECT_EQ(kv_replicas_rounds(nullptr), 0u);
  EXPECT_TRUE(std::isnan(kv_replicas_beta(nullptr, 0)));
  EXPECT_TRUE(std::isnan(kv_replicas_energy(nullptr, 0)));
  EXPECT_TRUE(std::isnan(kv_replicas_magnetization(nullptr, 0)));
  EXPECT_EQ(kv_replicas_label(nullptr, 0), UINT32_MAX);
  EXPECT_EQ(kv_replicas_spins(nullptr, 0, out, 4), 0);
  EXPECT_EQ(kv_replicas_attempts(nullptr, 0), 0u);
  EXPECT_EQ(kv_replicas_accepts(nullptr, 0), 0u);
  EXPECT_TRUE(std::isnan(kv_replicas_acceptance(nullptr, 0)));
  EXPECT_EQ(kv_replicas_round_trips(nullptr), 0u);
  EXPECT_TRUE(std::isnan(kv_replicas_best_energy(nullptr)));
  EXPECT_EQ(kv_replicas_best_spins(nullptr, out, 4), 0);
  // Comparing bits with ffi::kNaN fixes the exact NaN pattern returned, not just any NaN.
  EXPECT_EQ(bits(kv_replicas_overlap(nullptr, nullptr, 0)), bits(ffi::kNaN));
  auto sim = lattice_sim(2, 1.0, 3, 1.0);
  ReplicasPtr r(kv_replicas_new(sim.get(), betas, 2, 1));
  // One valid handle is not enough; overlap with a null on either side is NaN.
  EXPECT_TRUE(std::isnan(kv_replicas_overlap(r.get(), nullptr, 0)));
  EXPECT_TRUE(std::isnan(kv_replicas_overlap(nullptr, r.get(), 0)));
}

TEST(ReplicaExport, RefusesBadLaddersAndLeavesTheSimAlone) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  auto sim = lattice_sim(4, 1.0, 3, 0.7);
  kv_sweep(sim.get(), 2);
  const auto spins = spins_of(sim.get());
  const uint64_t updates = kv_ledger_updates(sim.get());
  // Equal neighbours, descending order, a negative value, NaN, infinity and a dip in the middle: a
  // ladder must be finite, non-negative and strictly ascending.
  const std::vector<std::vector<double>> bad = {
      {0.5, 0.5}, {1.0, 0.5}, {-0.1, 0.5}, {0.1, nan}, {inf}, {0.1, 0.2, 0.15},
  };
  for (const auto& betas : bad) {
    EXPECT_EQ(kv_replicas_new(sim.get(), betas.data(), static_cast<uint32_t>(betas.size()), 1), nullptr);
  }
  const double fine[] = {0.3};
  // A zero count is refused even though the pointer is valid, and a null pointer is refused for a
  // nonzero count.
  EXPECT_EQ(kv_replicas_new(sim.get(), fine, 0, 1), nullptr);
  EXPECT_EQ(kv_replicas_new(sim.get(), nullptr, 1, 1), nullptr);
  const struct {
    uint32_t count;
    double lo, hi;
  } bad_geometric[] = {
      {1, 0.1, 2.0}, {0, 0.1, 2.0}, {4, 0.0, 2.0}, {4, -1.0, 2.0}, {4, 2.0, 2.0}, {4, 2.0, 1.0},
      {4, nan, 2.0}, {4, 0.1, nan}, {4, 0.1, inf}, {1000, 1.0, 1.0 + 1e-15},  // rungs round to equal
  };
  for (const auto& c : bad_geometric) {
    EXPECT_EQ(kv_replicas_new_geometric(sim.get(), c.count, c.lo, c.hi, 1), nullptr) << c.count << " " << c.lo;
  }
  // Creating and running a good one does not touch the sim either.
  ReplicasPtr r(kv_replicas_new_geometric(sim.get(), 4, 0.1, 2.0, 1));
  ASSERT_NE(r, nullptr);
  // Ten rounds on a good run must leave the sim's spins, update ledger, sweep count and beta as
  // they were, so the run works on its own state.
  kv_replicas_run(r.get(), 10, nullptr, nullptr, 0);
  EXPECT_EQ(spins_of(sim.get()), spins);
  EXPECT_EQ(kv_ledger_updates(sim.get()), updates);
  // Sweeping zero times returns the running sweep count, which must still be the 2 from before.
  EXPECT_EQ(kv_sweep(sim.get(), 0), 2u);
  EXPECT_EQ(sim->beta, 0.7);
}

TEST(ReplicaExport, GeometricLadderIsTheAnnealersLadder) {
  auto sim = lattice_sim(3, 1.0, 3, 1.0);
  const struct {
    uint32_t count;
    double lo, hi;
  } cases[] = {{2, 1.0, 4.0}, {3, 1.0, 4.0}, {16, 0.1, 3.0}, {7, 0.05, 8.0}};
  for (const auto& c : cases) {
    ReplicasPtr r(kv_replicas_new_geometric(sim.get(), c.count, c.lo, c.hi, 9));
    ASSERT_NE(r, nullptr);
    // Each rung must equal geometric_betas exactly, and asking for rung count gives NaN.
    const std::vector<double> want = geometric_betas(c.count, c.lo, c.hi);
    ASSERT_EQ(kv_replicas_count(r.get()), c.count);
    for (uint32_t k = 0; k < c.count; ++k) EXPECT_EQ(bits(kv_replicas_beta(r.get(), k)), bits(want[k]));
    EXPECT_TRUE(std::isnan(kv_replicas_beta(r.get(), c.count)));
  }
}

TEST(ReplicaExport, RunsTheModuleAndRecordsEveryRound) {
  auto sim = build_sim(7, {{0, 1, 1.0}, {1, 2, -0.5}, {2, 3, 0.75}, {3, 4, 1.0}, {4, 5, -1.25}, {5, 6, 0.5}, {6, 0, 1.0}},
                       {0.1, -0.2, 0.0, 0.3}, 5, 1.0);
  const std::vector<double> betas = {0.2, 0.45, 0.8, 1.3};
  const uint32_t R = 4, n = 7;
  ReplicasPtr r(kv_replicas_new(sim.get(), betas.data(), R, 42));
  // Same graph, ladder and seed 42, so the module follows the same trajectory as the handle;
  // std::get assumes make succeeded.
  auto made = replica::Replicas::make(sim->graph, betas, 42);
  auto& want = std::get<replica::Replicas>(made);
  EXPECT_EQ(kv_replicas_len(r.get()), n);
  EXPECT_EQ(kv_replicas_rounds(r.get()), 0u);
  // Labels start as the identity: replica k sits on rung k.
  for (uint32_t k = 0; k < R; ++k) EXPECT_EQ(kv_replicas_label(r.get(), k), k);
  // Calls of 1, 6 and 0 (read as 1) rounds, recording energy, magnetisation, both or neither.
  const struct {
    uint32_t rounds;
    bool energies, magnetizations;
  } calls[] = {{1, true, true}, {6, true, false}, {0, false, true}, {5, false, false}, {3, true, true}};
  uint64_t total = 0;
  for (const auto& call : calls) {
    const uint32_t todo = call.rounds == 0 ? 1 : call.rounds;
    // A -7 sentinel shows which buffers were written; a buffer passed as null must keep it.
    std::vector<double> e(todo * R, -7.0), m(todo * R, -7.0);
    total += todo;
    // The result is the cumulative round count, and the capacity is exactly rounds times rungs.
    // Records are round-major: in the 6-round call, round 2 rung 3 lands at 2*4+3 = 11.
    EXPECT_EQ(kv_replicas_run(r.get(), call.rounds, call.energies ? e.data() : nullptr,
                              call.magnetizations ? m.data() : nullptr, todo * R),
              total);
    for (uint32_t round = 0; round < todo; ++round) {
      // The module is advanced one round at a time, and each recorded row must match its state
      // after that round.
      want.round();
      for (uint32_t k = 0; k < R; ++k) {
        EXPECT_EQ(bits(e[round * R + k]), bits(call.energies ? want.energy(k) : -7.0));
        EXPECT_EQ(bits(m[round * R + k]), bits(call.magnetizations ? want.magnetization(k) : -7.0));
      }
    }
  }
  EXPECT_EQ(kv_replicas_rounds(r.get()), want.rounds());
  for (uint32_t k = 0; k < R; ++k) {
    EXPECT_EQ(bits(kv_replicas_energy(r.get(), k)), bits(want.energy(k)));
    EXPECT_EQ(bits(kv_replicas_magnetization(r.get(), k)), bits(want.magnetization(k)));
    EXPECT_EQ(kv_replicas_label(r.get(), k), want.replica_at(k));
    const auto s = rung_spins(r.get(), k);
    EXPECT_TRUE(std::equal(s.begin(), s.end(), want.spins(k).begin()));
  }
  // Pair counters belong to neighbouring rungs k and k+1, so there are R-1 of them.
  for (uint32_t k = 0; k + 1 < R; ++k) {
    const auto& pair = want.pair(k);
    EXPECT_EQ(kv_replicas_attempts(r.get(), k), pair.attempts);
    EXPECT_EQ(kv_replicas_accepts(r.get(), k), pair.accepts);
    // Acceptance is exactly accepts divided by attempts, computed in double.
    EXPECT_EQ(kv_replicas_acceptance(r.get(), k), double(pair.accepts) / double(pair.attempts));
  }
  EXPECT_EQ(kv_replicas_round_trips(r.get()), want.round_trips());
  EXPECT_EQ(bits(kv_replicas_best_energy(r.get())), bits(want.best_energy()));
  std::vector<int8_t> best(n);
  EXPECT_EQ(kv_replicas_best_spins(r.get(), best.data(), n), 1);
  EXPECT_TRUE(std::equal(best.begin(), best.end(), want.best_spins().begin()));
}

// 1+2+10+17 = 30 rounds in pieces must give the same state as 30 rounds at once, while seed 4
// instead of 3 must give a different state.
TEST(ReplicaExport, SplittingRoundsIntoCallsChangesNothing) {
  auto sim = lattice_sim(5, -1.0, 8, 1.0);
  ReplicasPtr once(kv_replicas_new_geometric(sim.get(), 6, 0.1, 1.5, 3));
  ReplicasPtr split(kv_replicas_new_geometric(sim.get(), 6, 0.1, 1.5, 3));
  ReplicasPtr other(kv_replicas_new_geometric(sim.get(), 6, 0.1, 1.5, 4));
  kv_replicas_run(once.get(), 30, nullptr, nullptr, 0);
  for (const uint32_t part : {1u, 2u, 10u, 17u}) kv_replicas_run(split.get(), part, nullptr, nullptr, 0);
  kv_replicas_run(other.get(), 30, nullptr, nullptr, 0);
  EXPECT_EQ(snapshot(once.get()), snapshot(split.get()));
  EXPECT_NE(snapshot(once.get()), snapshot(other.get()));
}

TEST(ReplicaExport, RefusalsLeaveTheRunUnchanged) {
  auto sim = lattice_sim(4, 1.0, 2, 1.0);
  ReplicasPtr r(kv_replicas_new_geometric(sim.get(), 3, 0.2, 1.0, 6));
  kv_replicas_run(r.get(), 4, nullptr, nullptr, 0);
  const auto before = snapshot(r.get());
  std::vector<double> e(30, -7.0), m(30, -7.0);
  const struct {
    uint32_t rounds;
    double *energies, *magnetizations;
    uint64_t cap;
  } refused[] = {
      {10, e.data(), nullptr, 29}, {10, nullptr, m.data(), 0}, {10, e.data(), m.data(), 29}, {0, e.data(), nullptr, 2},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(kv_replicas_run(r.get(), c.rounds, c.energies, c.magnetizations, c.cap), 0u);
    // A refused call must change no readable state.
    EXPECT_EQ(snapshot(r.get()), before);
  }
  // A refused call writes nothing to either buffer, not even a partial record.
  EXPECT_EQ(e, std::vector<double>(30, -7.0));
  EXPECT_EQ(m, std::vector<double>(30, -7.0));
  int8_t out[17] = {};
  // The 4x4 lattice has 16 spins; the length must match exactly, so both 15 and 17 are refused, as
  // is rung 3 of a three-rung run.
  EXPECT_EQ(kv_replicas_spins(r.get(), 0, out, 15), 0);
  EXPECT_EQ(kv_replicas_spins(r.get(), 0, out, 17), 0);
  EXPECT_EQ(kv_replicas_spins(r.get(), 3, out, 16), 0);
  EXPECT_EQ(kv_replicas_spins(r.get(), 0, nullptr, 16), 0);
  EXPECT_EQ(kv_replicas_best_spins(r.get(), out, 15), 0);
  EXPECT_EQ(kv_replicas_best_spins(r.get(), nullptr, 16), 0);
  EXPECT_EQ(out[0], 0);
  EXPECT_TRUE(std::isnan(kv_replicas_energy(r.get(), 3)));
  EXPECT_TRUE(std::isnan(kv_replicas_magnetization(r.get(), 3)));
  EXPECT_EQ(kv_replicas_label(r.get(), 3), UINT32_MAX);
  // With three rungs only pairs 0 and 1 exist, so pair 2 reads zero and its acceptance NaN.
  EXPECT_EQ(kv_replicas_attempts(r.get(), 2), 0u);
  EXPECT_EQ(kv_replicas_accepts(r.get(), 2), 0u);
  EXPECT_TRUE(std::isnan(kv_replicas_acceptance(r.get(), 2)));
  EXPECT_TRUE(std::isnan(kv_replicas_acceptance(r.get(), UINT32_MAX)));
  // Ten rounds on three rungs fill exactly 30 slots, and the total goes from 4 to 14.
  EXPECT_EQ(kv_replicas_run(r.get(), 10, e.data(), m.data(), 30), 14u);  // exactly enough
}

TEST(ReplicaExport, OneRungAndNoSpins) {
  auto sim = lattice_sim(3, 1.0, 2, 1.0);
  const double one[] = {0.8};
  ReplicasPtr r(kv_replicas_new(sim.get(), one, 1, 6));
  // One rung has no pair, so acceptance is NaN, and 20 rounds yield no attempts and no round
  // trips.
  EXPECT_TRUE(std::isnan(kv_replicas_acceptance(r.get(), 0)));
  EXPECT_EQ(kv_replicas_run(r.get(), 20, nullptr, nullptr, 0), 20u);
  EXPECT_EQ(kv_replicas_round_trips(r.get()), 0u);
  EXPECT_EQ(kv_replicas_attempts(r.get(), 0), 0u);

  // A lattice with no spins still makes a run: energy 0, magnetization NaN.
  SimPtr empty(kv_ising2d_new(0, 1, 1.0, 1.0));
  ReplicasPtr none(kv_replicas_new_geometric(empty.get(), 3, 0.5, 1.0, 1));
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(kv_replicas_run(none.get(), 3, nullptr, nullptr, 0), 3u);
  EXPECT_EQ(kv_replicas_energy(none.get(), 0), 0.0);
  EXPECT_TRUE(std::isnan(kv_replicas_magnetization(none.get(), 0)));
  // With zero spins a null buffer is still refused while any non-null pointer succeeds, so the
  // pointer is checked apart from the length.
  EXPECT_EQ(kv_replicas_spins(none.get(), 0, nullptr, 0), 0);
  int8_t dummy = 0;
  EXPECT_EQ(kv_replicas_spins(none.get(), 0, &dummy, 0), 1);
  // Overlap over zero spins is NaN, even of a run with itself.
  EXPECT_TRUE(std::isnan(kv_replicas_overlap(none.get(), none.get(), 0)));
}

TEST(ReplicaExport, FreeSpinsCompleteARoundTripEverySecondSwap) {
  // No energy: every swap is accepted; with two rungs one swap per even round.
  auto sim = build_sim(4, {});
  ReplicasPtr r(kv_replicas_new_geometric(sim.get(), 2, 0.5, 2.0, 1));
  const struct {
    uint32_t rounds;
    uint64_t total_rounds, trips;
  } steps[] = {{1, 1, 0}, {1, 2, 0}, {1, 3, 1}, {2, 5, 2}, {15, 20, 9}};
  for (const auto& s : steps) {
    EXPECT_EQ(kv_replicas_run(r.get(), s.rounds, nullptr, nullptr, 0), s.total_rounds);
    EXPECT_EQ(kv_replicas_round_trips(r.get()), s.trips) << s.total_rounds;
  }
  EXPECT_EQ(kv_replicas_acceptance(r.get(), 0), 1.0);
  EXPECT_EQ(kv_replicas_attempts(r.get(), 0), 10u);
}

TEST(ReplicaExport, ReachesTheExactGroundOfAPlusMinusJGlass) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    auto sim = plus_minus_j_glass(8, seed);
    // The exact ground energy is the target; the test cannot go on if it comes back NaN.
    const double ground = kv_exact_ground(sim.get(), 20);
    ASSERT_FALSE(std::isnan(ground));
    ReplicasPtr r(kv_replicas_new_geometric(sim.get(), 16, 0.1, 3.0, seed));
    uint64_t reached = 0;  // rounds run when the ground was first held
    // Runs in 50-round calls up to 2000 rounds, and keeps the cumulative count at the first call
    // whose best energy equals the ground exactly.
    for (uint64_t rounds = 0; rounds < 2000;) {
      rounds = kv_replicas_run(r.get(), 50, nullptr, nullptr, 0);
      // Zero means still unset; it is safe as a marker because a set value is at least 50.
      if (reached == 0 && kv_replicas_best_energy(r.get()) == ground) reached = rounds;
    }
    EXPECT_EQ(kv_replicas_best_energy(r.get()), ground) << "seed " << seed;
    EXPECT_GT(reached, 0u);
    std::printf("seed %llu: ground %g held within %llu rounds\n", static_cast<unsigned long long>(seed), ground,
                static_cast<unsigned long long>(reached));
    // The best spins carry that energy.
    std::vector<int8_t> best(64);
    ASSERT_EQ(kv_replicas_best_spins(r.get(), best.data(), 64), 1);
    // Loading the best spins into the sim and recomputing its energy shows that best spins and
    // best energy belong together.
    ASSERT_EQ(kv_set_spins(sim.get(), best.data(), 64), 1);
    EXPECT_EQ(kv_energy(sim.get()), ground);
    EXPECT_GT(kv_replicas_round_trips(r.get()), 0u);
  }
}

TEST(ReplicaExport, OverlapOfTwoRunsAtOneRung) {
  auto sim = lattice_sim(4, 1.0, 2, 1.0);
  ReplicasPtr a(kv_replicas_new_geometric(sim.get(), 4, 0.2, 1.2, 10));
  ReplicasPtr b(kv_replicas_new_geometric(sim.get(), 4, 0.2, 1.2, 11));
  kv_replicas_run(a.get(), 25, nullptr, nullptr, 0);
  kv_replicas_run(b.get(), 25, nullptr, nullptr, 0);
  for (uint32_t k = 0; k < 4; ++k) {
    const auto sa = rung_spins(a.get(), k), sb = rung_spins(b.get(), k);
    int agree = 0;
    // The expected overlap is the sum of products of matching spins divided by the 16 spins of the
    // 4x4 lattice, and a run's overlap with itself is 1.
    for (size_t i = 0; i < sa.size(); ++i) agree += sa[i] * sb[i];
    EXPECT_EQ(kv_replicas_overlap(a.get(), b.get(), k), agree / 16.0);
    EXPECT_EQ(kv_replicas_overlap(a.get(), a.get(), k), 1.0);
  }
  EXPECT_TRUE(std::isnan(kv_replicas_overlap(a.get(), b.get(), 4)));
  // A different temperature at the rung, a shorter ladder, another size.
  ReplicasPtr hotter(kv_replicas_new_geometric(sim.get(), 4, 0.1, 1.2, 10));
  // Overlap needs the same beta at the rung in both runs. Rung 0 is 0.1 against 0.2 here, so NaN.
  EXPECT_TRUE(std::isnan(kv_replicas_overlap(a.get(), hotter.get(), 0)));
  const double two[] = {0.2, 0.5};
  ReplicasPtr shorter(kv_replicas_new(sim.get(), two, 2, 12));
  // A shorter ladder with the same beta at rung 0 still gives an overlap there. Rung 2, past its
  // end, and a lattice of another size give NaN.
  EXPECT_FALSE(std::isnan(kv_replicas_overlap(a.get(), shorter.get(), 0)));
  EXPECT_TRUE(std::isnan(kv_replicas_overlap(a.get(), shorter.get(), 2)));
  auto small = lattice_sim(3, 1.0, 2, 1.0);
  ReplicasPtr other(kv_replicas_new_geometric(small.get(), 4, 0.2, 1.2, 10));
  EXPECT_TRUE(std::isnan(kv_replicas_overlap(a.get(), other.get(), 0)));
}

TEST(ReplicaExport, PairedRunReadsBothCopiesAndTheirClusterMoves) {
  auto sim = plus_minus_j_glass(8, 4);
  const double betas[] = {0.2, 0.5, 1.0, 2.0};
  ReplicasPtr plain(kv_replicas_new(sim.get(), betas, 4, 7)), paired(kv_replicas_new_paired(sim.get(), betas, 4, 7, 1.0));
  ASSERT_NE(paired, nullptr);
  EXPECT_EQ(kv_replicas_copies(plain.get()), 1u);
  EXPECT_EQ(kv_replicas_copies(paired.get()), 2u);
  EXPECT_EQ(kv_replicas_cluster_beta_min(paired.get()), 1.0);
  // A plain run reports one copy and an infinite cluster threshold; the paired run reports two
  // copies and the 1.0 it was given.
  EXPECT_EQ(kv_replicas_cluster_beta_min(plain.get()), std::numeric_limits<double>::infinity());
  // At creation the first copy is the plain run.
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(rung_spins(paired.get(), k), rung_spins(plain.get(), k));
  std::vector<double> e(30 * 4);
  EXPECT_EQ(kv_replicas_run(paired.get(), 30, e.data(), nullptr, e.size()), 30u);
  // The reference is built with the same graph, ladder, seed and threshold and run the same 30
  // rounds.
  auto made = replica::Replicas::make_paired(sim->graph, betas, 7, 1.0);
  auto& run = std::get<replica::Replicas>(made);
  for (int r = 0; r < 30; ++r) run.round();
  for (uint32_t c = 0; c < 2; ++c)
    for (uint32_t k = 0; k < 4; ++k) {
      const replica::Replicas& side = run.copy(c);
      EXPECT_EQ(bits(kv_replicas_copy_energy(paired.get(), c, k)), bits(side.energy(k)));
      EXPECT_EQ(bits(kv_replicas_copy_magnetization(paired.get(), c, k)), bits(side.magnetization(k)));
      EXPECT_EQ(kv_replicas_copy_label(paired.get(), c, k), side.replica_at(k));
      std::vector<int8_t> out(64);
      ASSERT_EQ(kv_replicas_copy_spins(paired.get(), c, k, out.data(), 64), 1);
      EXPECT_TRUE(std::ranges::equal(out, side.spins(k)));
    }
  // The recording and the copy-free readers are copy 0's.
  for (uint32_t k = 0; k < 4; ++k) {
    // The recorded energies and the readers without a copy argument show copy 0. The last round's
    // rung k sits at 29*4+k.
    EXPECT_EQ(bits(e[29 * 4 + k]), bits(kv_replicas_copy_energy(paired.get(), 0, k)));
    EXPECT_EQ(rung_spins(paired.get(), k), std::vector<int8_t>(run.spins(k).begin(), run.spins(k).end()));
    EXPECT_EQ(kv_replicas_pair_overlap(paired.get(), k), replica::overlap(run.copy(0).spins(k), run.copy(1).spins(k)));
    const uint64_t moves = kv_replicas_cluster_moves(paired.get(), k);
    EXPECT_EQ(moves, run.clusters(k).moves);
    // Rungs with beta below the 1.0 threshold make no cluster moves.
    if (betas[k] < 1.0) {
      EXPECT_EQ(moves, 0u);
    }
    // Mean cluster size is sites divided by moves, and NaN when there were no moves.
    const double size = kv_replicas_cluster_size(paired.get(), k);
    if (moves == 0) {
      EXPECT_TRUE(std::isnan(size));
    } else {
      EXPECT_EQ(size, static_cast<double>(run.clusters(k).sites) / static_cast<double>(moves));
    }
  }
  // At least one of the rungs at beta 1.0 and 2.0 must have made a cluster move in 30 rounds.
  EXPECT_GT(kv_replicas_cluster_moves(paired.get(), 2) + kv_replicas_cluster_moves(paired.get(), 3), 0u);

  // Out of range, a plain run's second copy, NULL.
  int8_t out[64];
  const double nan = std::nan("");
  const struct {
    const kv_replicas* run;
    uint32_t c, k;
  } absent[] = {{paired.get(), 2, 0}, {paired.get(), 0, 4}, {plain.get(), 1, 0}, {nullptr, 0, 0}};
  for (const auto& a : absent) {
    EXPECT_TRUE(std::isnan(kv_replicas_copy_energy(a.run, a.c, a.k)));
    EXPECT_TRUE(std::isnan(kv_replicas_copy_magnetization(a.run, a.c, a.k)));
    EXPECT_EQ(kv_replicas_copy_label(a.run, a.c, a.k), UINT32_MAX);
    EXPECT_EQ(kv_replicas_copy_spins(a.run, a.c, a.k, out, 64), 0);
  }
  // Copy spins also need a buffer exactly as long as the lattice, and not null.
  EXPECT_EQ(kv_replicas_copy_spins(paired.get(), 0, 0, out, 63), 0);
  EXPECT_EQ(kv_replicas_copy_spins(paired.get(), 0, 0, nullptr, 64), 0);
  EXPECT_TRUE(std::isnan(kv_replicas_pair_overlap(plain.get(), 0)));
  EXPECT_TRUE(std::isnan(kv_replicas_pair_overlap(paired.get(), 4)));
  EXPECT_TRUE(std::isnan(kv_replicas_pair_overlap(nullptr, 0)));
  EXPECT_EQ(kv_replicas_cluster_moves(plain.get(), 3), 0u);
  EXPECT_EQ(kv_replicas_cluster_moves(nullptr, 0), 0u);
  EXPECT_TRUE(std::isnan(kv_replicas_cluster_size(paired.get(), 4)));
  EXPECT_TRUE(std::isnan(kv_replicas_cluster_beta_min(nullptr)));
  EXPECT_EQ(kv_replicas_copies(nullptr), 0u);

  // Refusals: those of kv_replicas_new, and a NaN threshold.
  const double bad[] = {0.5, 0.4};
  EXPECT_EQ(kv_replicas_new_paired(nullptr, betas, 4, 1, 0.0), nullptr);
  EXPECT_EQ(kv_replicas_new_paired(sim.get(), nullptr, 4, 1, 0.0), nullptr);
  EXPECT_EQ(kv_replicas_new_paired(sim.get(), betas, 0, 1, 0.0), nullptr);
  EXPECT_EQ(kv_replicas_new_paired(sim.get(), bad, 2, 1, 0.0), nullptr);
  EXPECT_NE(std::string(ffi::last_error()).find("ascend"), std::string::npos) << ffi::last_error();
  EXPECT_EQ(kv_replicas_new_paired(sim.get(), betas, 4, 1, nan), nullptr);
  EXPECT_NE(std::string(ffi::last_error()).find("NaN"), std::string::npos) << ffi::last_error();
}

}  // namespace
}  // namespace kv
