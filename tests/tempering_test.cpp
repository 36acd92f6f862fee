#include "tempering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "fixtures.hpp"
#include "gibbs.hpp"
#include "graph_classes.hpp"
#include "schedule.hpp"

namespace kv {
namespace {

TEST(Schedule, GeometricLadders) {
  const struct {
    uint64_t rungs;
    double lo, hi;
    std::vector<double> betas;
  } cases[] = {
      {2, 1.0, 4.0, {1.0, 4.0}},
      {3, 1.0, 4.0, {1.0, 2.0, 4.0}},
      {5, 0.5, 8.0, {0.5, 1.0, 2.0, 4.0, 8.0}},
  };
  for (const auto& c : cases) {
    const Schedule s = Schedule::geometric(c.rungs, 7, c.lo, c.hi);
    ASSERT_EQ(s.stages.size(), c.betas.size());
    for (size_t k = 0; k < c.betas.size(); ++k) {
      EXPECT_EQ(s.stages[k].beta, c.betas[k]);
      EXPECT_EQ(s.stages[k].sweeps, 7u);
      EXPECT_EQ(s.stages[k].domain_wall_penalty, 1.0);
      EXPECT_EQ(s.stages[k].copy_penalty, 1.0);
    }
  }
}

TEST(Schedule, RungsUseBinaryExponentiation) {
  const double r = std::pow(8.0 / 0.05, 1.0 / 119.0);
  const Schedule s = Schedule::geometric(120, 40, 0.05, 8.0);
  EXPECT_EQ(s.stages[0].beta, 0.05);
  // k = 6 = 0b110: result = r^2 * r^4 with base squared in between.
  const double r2 = r * r, r4 = r2 * r2;
  EXPECT_EQ(s.stages[6].beta, (1.0 * r2 * r4) * 0.05);
  EXPECT_EQ(powi(r, 5), ((1.0 * r) * (r * r * (r * r))));
  EXPECT_EQ(powi(r, 0), 1.0);
}

TEST(ScheduleDeath, PreconditionsAreInvariants) {
  EXPECT_DEATH(Schedule::geometric(3, 1, 0.0, 1.0), "beta_min must be positive; a geometric ladder cannot start at 0");
  EXPECT_DEATH(Schedule::geometric(3, 1, 1.0, 1.0), "need beta_max > beta_min");
  EXPECT_DEATH(Schedule::geometric(1, 1, 1.0, 2.0), "a ladder needs at least 2 rungs");
  EXPECT_DEATH(Schedule::geometric(3, 1, std::nan(""), 2.0), "beta_min must be positive");
}

// Annealing written out from its definition, from the random start or a given one.
tempering::Annealed reference_anneal(const Graph& g, const std::vector<tempering::Rung>& ladder, uint64_t seed,
                                     const std::vector<int8_t>& start = {}) {
  const double beta = ladder.front().beta;
  Sampler sampler = start.empty() ? Sampler(g, seed, beta) : Sampler(g, seed, beta, start);
  tempering::Annealed best{sampler.spins, testing::reference_energy(g, sampler.spins)};
  for (const auto& rung : ladder) {
    sampler.beta = rung.beta;
    for (uint64_t t = 0; t < rung.sweeps; ++t) {
      sampler.sweep();
      const double e = testing::reference_energy(g, sampler.spins);
      if (e < best.energy) best = {sampler.spins, e};
    }
  }
  return best;
}

TEST(Anneal, KeepsTheBestConfigurationSeen) {
  for (uint64_t seed = 0; seed < 4; ++seed) {
    const Graph g = testing::random_graph(25, 0.25, seed);
    std::vector<tempering::Rung> ladder;
    for (const double b : geometric_betas(6, 0.1, 3.0)) ladder.push_back({b, 3});
    uint64_t ledger = 0;
    const auto got = tempering::anneal(g, ladder, seed * 7, &ledger);
    const auto want = reference_anneal(g, ladder, seed * 7);
    EXPECT_EQ(got.spins, want.spins);
    EXPECT_EQ(got.energy, want.energy);
    EXPECT_EQ(got.energy, g.energy(got.spins));
    EXPECT_EQ(ledger, 18 * g.n);
  }
}

TEST(Anneal, EveryClassAnnealsAsTheReplacedAnnealerDid) {
  // The annealer these walks replaced (commit 4fdfd0c) summed the energy
  // after every sweep: reference_anneal. Now the sum is skipped where a bound
  // says it cannot beat the best; the spins, energy and ledger must not move.
  for (const auto& c : testing::every_class()) {
    const auto range = coefficient_beta_range(c.graph);
    ASSERT_TRUE(range) << c.name;
    for (const uint64_t sweeps : {1u, 3u}) {
      std::vector<tempering::Rung> ladder;
      for (const double b : geometric_betas(40, range->beta_min, range->beta_max)) ladder.push_back({b, sweeps});
      uint64_t ledger = 0;
      const auto got = tempering::anneal(c.graph, ladder, 17 + sweeps, &ledger);
      const auto want = reference_anneal(c.graph, ladder, 17 + sweeps);
      EXPECT_EQ(got.spins, want.spins) << c.name;
      EXPECT_EQ(std::bit_cast<uint64_t>(got.energy), std::bit_cast<uint64_t>(want.energy)) << c.name;
      EXPECT_EQ(ledger, 40 * sweeps * c.graph.n) << c.name;
    }
  }
}

TEST(Anneal, ScheduledMatchesPlainLadder) {
  const Graph g = testing::lattice(5, -1.0);
  const Schedule s = Schedule::geometric(4, 5, 0.2, 2.0);
  std::vector<tempering::Rung> ladder;
  for (const auto& st : s.stages) ladder.push_back({st.beta, st.sweeps});
  const auto a = tempering::anneal_scheduled(g, s, 3, nullptr);
  const auto b = tempering::anneal(g, ladder, 3, nullptr);
  EXPECT_EQ(a.spins, b.spins);
  EXPECT_EQ(a.energy, b.energy);
}

TEST(Anneal, AGivenStartReplacesTheRandomOneAndKeepsTheDraws) {
  const Graph g = testing::random_graph(30, 0.2, 4);
  std::vector<tempering::Rung> ladder;
  for (const double b : geometric_betas(5, 0.2, 3.0)) ladder.push_back({b, 2});
  for (const uint64_t seed : {0u, 9u}) {
    // The random start given back is the walk without a start, bit for bit.
    const Sampler drawn(g, seed, ladder.front().beta);
    const auto plain = tempering::anneal(g, ladder, seed, nullptr);
    const auto given = tempering::anneal(g, ladder, seed, nullptr, nullptr, drawn.spins);
    EXPECT_EQ(given.spins, plain.spins);
    EXPECT_EQ(std::bit_cast<uint64_t>(given.energy), std::bit_cast<uint64_t>(plain.energy));
    // Another start is the reference walk from it, and never ends above it.
    std::vector<int8_t> start(g.n, 1);
    for (size_t k = 0; k < start.size(); k += 3) start[k] = -1;
    const auto want = reference_anneal(g, ladder, seed, start);
    const auto got = tempering::anneal(g, ladder, seed, nullptr, nullptr, start);
    EXPECT_EQ(got.spins, want.spins);
    EXPECT_EQ(std::bit_cast<uint64_t>(got.energy), std::bit_cast<uint64_t>(want.energy));
    EXPECT_LE(got.energy, g.energy(start));
  }
}

TEST(Anneal, EmptyScheduleReturnsTheRandomStart) {
  const Graph g = testing::random_graph(12, 0.5, 1);
  const auto got = tempering::anneal_scheduled(g, Schedule{}, 42, nullptr);
  const Sampler start(g, 42, 1.0);
  EXPECT_EQ(got.spins, start.spins);
  EXPECT_EQ(got.energy, g.energy(start.spins));
}

TEST(Anneal, NoImprovementKeepsTheStart) {
  // At beta 1e-9 on a single strongly biased spin, the start is the best when it is already +1.
  const Graph g = testing::make_graph(1, {}, {1.0});
  for (uint64_t seed = 0; seed < 16; ++seed) {
    const Sampler start(g, seed, 1.0);
    const std::vector<tempering::Rung> ladder{{1e-9, 2}};
    const auto got = tempering::anneal(g, ladder, seed, nullptr);
    if (start.spins[0] == 1) {
      EXPECT_EQ(got.spins, start.spins);
    }
    EXPECT_LE(got.energy, g.energy(start.spins));
  }
}

// The scheduled walk written out from its definition, cut off after `limit`
// sweeps, with where it stood at the end of every rung it began.
struct ReferenceWalk {
  tempering::Annealed best;
  std::vector<tempering::RungEnd> rungs;
};

ReferenceWalk reference_walk(const Graph& g, const Schedule& schedule, uint64_t seed, uint64_t limit) {
  Sampler sampler(g, seed, schedule.stages.front().beta);
  ReferenceWalk walk{{sampler.spins, testing::reference_energy(g, sampler.spins)}, {}};
  double current = walk.best.energy;
  uint64_t done = 0;
  for (size_t r = 0; r < schedule.stages.size() && done < limit; ++r) {
    sampler.beta = schedule.stages[r].beta;
    for (uint64_t t = 0; t < schedule.stages[r].sweeps && done < limit; ++t, ++done) {
      sampler.sweep();
      current = testing::reference_energy(g, sampler.spins);
      if (current < walk.best.energy) walk.best = {sampler.spins, current};
    }
    walk.rungs.push_back({r, sampler.beta, current, walk.best.energy});
  }
  return walk;
}

TEST(Anneal, ObservedWalkIsTheSameWalkAndSeesEveryRung) {
  const Graph g = testing::random_graph(20, 0.3, 5);
  Schedule schedule = Schedule::geometric(5, 3, 0.1, 4.0);
  schedule.stages[2].sweeps = 0;  // a rung without sweeps is still a rung
  const uint64_t total = 12;
  // Stops before anything, inside a rung, on a rung boundary, before the
  // empty rung, at the very end, and never.
  for (const uint64_t limit : std::vector<uint64_t>{0, 1, 3, 5, 6, total, 1000}) {
    SCOPED_TRACE(limit);
    uint64_t ledger = 0;
    std::vector<tempering::RungEnd> seen;
    tempering::Observer observer;
    observer.proceed = [&] { return ledger < limit * g.n; };
    observer.rung = [&](const tempering::RungEnd& end) { seen.push_back(end); };
    const auto got = tempering::anneal_scheduled(g, schedule, 11, &ledger, observer);
    const ReferenceWalk want = reference_walk(g, schedule, 11, limit);
    EXPECT_EQ(got.spins, want.best.spins);
    EXPECT_EQ(got.energy, want.best.energy);
    EXPECT_EQ(ledger, std::min(limit, total) * g.n);
    ASSERT_EQ(seen.size(), want.rungs.size());
    for (size_t k = 0; k < seen.size(); ++k) {
      EXPECT_EQ(seen[k].rung, want.rungs[k].rung);
      EXPECT_EQ(seen[k].beta, want.rungs[k].beta);
      EXPECT_EQ(seen[k].energy, want.rungs[k].energy);
      EXPECT_EQ(seen[k].best, want.rungs[k].best);
    }
  }
  // Unstopped, the observed walk is the unobserved one, and an observer with
  // no parts watches nothing.
  uint64_t plain_ledger = 0, empty_ledger = 0;
  const auto plain = tempering::anneal_scheduled(g, schedule, 11, &plain_ledger);
  const auto empty = tempering::anneal_scheduled(g, schedule, 11, &empty_ledger, tempering::Observer{});
  const ReferenceWalk want = reference_walk(g, schedule, 11, total);
  EXPECT_EQ(plain.spins, want.best.spins);
  EXPECT_EQ(plain.energy, want.best.energy);
  EXPECT_EQ(empty.spins, plain.spins);
  EXPECT_EQ(empty.energy, plain.energy);
  EXPECT_EQ(empty_ledger, plain_ledger);
  EXPECT_EQ(want.rungs.size(), schedule.stages.size());
}

TEST(AnnealDeath, EmptyPlainLadder) {
  const Graph g = testing::make_graph(2, {});
  EXPECT_DEATH(tempering::anneal(g, {}, 1, nullptr), "non-empty ladder");
}

}  // namespace
}  // namespace kv
