/*
 * Checks the replica-exchange module in three ways: against a plain reimplementation, by
 * hand-traced counters, and statistically. The `make` helpers unwrap the variant from
 * `Replicas::make`. `ReferenceExchange` copies each round of the module: sweep every rung, try
 * swaps on alternating even or odd neighbour pairs, then record which replicas sit at the ladder's
 * ends and the best energy so far. The statistical tests compare batch-means estimates of energy,
 * magnetization and acceptance against exact sums from `ising::exact_boltzmann`, within five
 * standard errors. The cluster and paired tests check that swapping a connected cluster between
 * two copies keeps their summed energy exact and leaves each copy's distribution unchanged.
 */
#include "replica.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "ising.hpp"

namespace kv {
namespace {

using replica::LadderError;
using replica::Replicas;
using testing::make_graph;
using testing::random_graph;
using testing::reference_energy;
using testing::reference_metropolis_sweep;
using testing::reference_sweep;

// `Replicas::make` returns either `Replicas` or `LadderError`. The EXPECT only records a failure,
// so on a refused ladder `std::get` then throws `bad_variant_access` and the test ends there.
Replicas make(const Graph& g, std::vector<double> betas, uint64_t seed) {
  auto made = Replicas::make(g, betas, seed);
  EXPECT_TRUE(std::holds_alternative<Replicas>(made));
  return std::move(std::get<Replicas>(made));
}

// Doubles are compared by bit pattern, so results must match exactly, with no tolerance and with
// 0.0 and -0.0 counted as different.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// Replica exchange written plainly: each rung owns a configuration and the
// generator that came with it, and a swap exchanges both, together with the
// replica's label. Rungs are swept hottest last, the opposite of the module,
// since the order must not matter.
struct ReferenceExchange {
  // `label` is the rung index at construction. It travels with the chain through swaps, so it can
  // be compared with `replica_at`.
  struct Chain {
    std::vector<int8_t> spins;
    Pcg32 rng;
    uint32_t label;
  };
  // Held by reference, so the graph must outlive the reference object.
  const Graph& g;
  std::vector<double> betas;
  std::vector<Chain> rungs;
  // Draws only the exchange uniforms. It is seeded on a different stream from the one that seeds
  // the replicas.
  Pcg32 exchange;
  // Its parity picks which neighbour pairs are tried: even rounds try pairs 0, 2, …; odd rounds
  // try 1, 3, ….
  uint64_t rounds = 0;
  // Both are indexed by the lower rung of a pair and sized one per rung. The last slot is never
  // touched.
  std::vector<uint64_t> attempts, accepts;
  // Ends of the ladder each replica was seen at, repeats collapsed.
  std::vector<std::vector<char>> ends;
  // Lowest energy over every rung after construction and after every round.
  double best;
  std::vector<int8_t> best_spins;
  Rule rule = Rule::heat_bath;

  // The seeding order matters. The module must draw the same per-replica seeds and the same
  // initial spins in the same order, or the bit-for-bit test fails at the first round.
  ReferenceExchange(const Graph& graph, std::vector<double> b, uint64_t seed)
      : g(graph), betas(std::move(b)), exchange(seed, 0xA5E2), attempts(betas.size()), accepts(betas.size()),
        ends(betas.size()) {
    Pcg32 seeds(seed, 0xA5E1);
    for (uint32_t k = 0; k < betas.size(); ++k) {
      // Each chain's 64-bit seed is two 32-bit outputs, the first as the high half.
      const uint64_t high = seeds.next_u32(), low = seeds.next_u32();
      Chain c{std::vector<int8_t>(g.n), Pcg32((high << 32) | low, kStreamGibbs), k};
      // Initial spins come from the chain's own generator, so they use up its first n uniforms
      // before any sweep.
      for (auto& s : c.spins) s = c.rng.next_f64() < 0.5 ? 1 : -1;
      rungs.push_back(std::move(c));
    }
    // Starts from rung 0 so that `look()` has a value to beat. It then scans every rung, this one
    // included.
    best = reference_energy(g, rungs[0].spins);
    best_spins = rungs[0].spins;
    look();
  }

  // The replica at rung 0, the smallest beta, is marked 'H', and the one at the top rung 'C'. A
  // mark is skipped when it repeats the last one. With a single rung, top is 0 and nothing is
  // recorded, so there are never round trips.
  void look() {
    const size_t top = rungs.size() - 1;
    for (const auto& [rung, end] : {std::pair{size_t{0}, 'H'}, std::pair{top, 'C'}}) {
      auto& seen = ends[rungs[rung].label];
      if (top > 0 && (seen.empty() || seen.back() != end)) seen.push_back(end);
    }
    for (const auto& c : rungs) {
      const double e = reference_energy(g, c.spins);
      if (e < best) best = e, best_spins = c.spins;
    }
  }

  void round() {
    // Both sweep functions share one signature, so the rule picks a function pointer once per
    // round.
    const auto sweep = rule == Rule::metropolis ? reference_metropolis_sweep : reference_sweep;
    // Sweeps from the top rung down to rung 0. It works because each rung uses only its own
    // generator.
    for (size_t k = rungs.size(); k-- > 0;) sweep(g, rungs[k].spins, rungs[k].rng, betas[k]);
    // Energies are recomputed after the sweeps. With five rungs, round 0 tries pairs (0,1) and
    // (2,3), and round 1 tries (1,2) and (3,4).
    for (size_t k = rounds % 2; k + 1 < rungs.size(); k += 2) {
      const double ek = reference_energy(g, rungs[k].spins), ek1 = reference_energy(g, rungs[k + 1].spins);
      // A uniform is drawn on every attempt, even a certain one, so the exchange stream advances
      // once per pair tried.
      const double u = exchange.next_f64();
      ++attempts[k];
      // Betas ascend, so the factor is negative. If the lower rung has the lower energy the
      // exponent is positive, exp exceeds 1, and the swap is always taken. No min(1, ·) is needed
      // because u < 1.
      if (u < std::exp((betas[k] - betas[k + 1]) * (ek - ek1))) {
        ++accepts[k];
        // Swapping whole chains moves the spins, the generator and the label together, while the
        // betas stay with the rungs.
        std::swap(rungs[k], rungs[k + 1]);
      }
    }
    ++rounds;
    look();
  }

  // Every cold end after the first in a replica's collapsed history closes a trip.
  uint64_t round_trips() const {
    uint64_t trips = 0;
    for (const auto& seen : ends) {
      // For example, the collapsed history H,C,H,C holds two colds and so counts one trip.
      const auto colds = static_cast<uint64_t>(std::count(seen.begin(), seen.end(), 'C'));
      trips += colds > 0 ? colds - 1 : 0;
    }
    return trips;
  }
};

// Covers five ladders, both update rules and 120 rounds each. After every round, every rung's
// label, spins and energy must equal the reference. The totals are checked at the end.
TEST(ReplicaExchange, MatchesAPlainReferenceBitForBit) {
  const struct {
    Graph graph;
    std::vector<double> betas;
    uint64_t seed;
  } cases[] = {
      {random_graph(12, 0.4, 3), {0.1, 0.3, 0.6, 1.0, 1.7}, 11},
      {random_graph(20, 0.3, 4, true), {0.2, 0.5, 0.9, 1.4}, 12},  // integer fields
      {testing::lattice(6, 1.0), {0.0, 0.2, 0.35, 0.44, 0.6, 0.8}, 13},
      {random_graph(9, 0.5, 5), {0.7}, 14},                        // one rung: no exchanges
      {random_graph(9, 0.5, 6), {0.05, 3.0}, 15},                  // two rungs far apart
  };
  for (const auto& c : cases) {
    for (const Rule rule : {Rule::heat_bath, Rule::metropolis}) {
      SCOPED_TRACE(rule == Rule::metropolis ? "metropolis" : "heat-bath");
      Replicas run = make(c.graph, c.betas, c.seed);
      run.set_rule(rule);
      ReferenceExchange ref(c.graph, c.betas, c.seed);
      ref.rule = rule;
      for (int r = 0; r < 120; ++r) {
        run.round();
        ref.round();
        for (size_t k = 0; k < c.betas.size(); ++k) {
          ASSERT_EQ(run.replica_at(k), ref.rungs[k].label) << "round " << r << " rung " << k;
          // `spins(k)` is copied into a vector so that it can be compared with the reference
          // configuration.
          ASSERT_EQ(std::vector<int8_t>(run.spins(k).begin(), run.spins(k).end()), ref.rungs[k].spins);
          // The stored energy must equal a fresh recomputation from the spins, bit for bit.
          ASSERT_EQ(bits(run.energy(k)), bits(reference_energy(c.graph, ref.rungs[k].spins)));
        }
      }
      for (size_t k = 0; k + 1 < c.betas.size(); ++k) {
        EXPECT_EQ(run.pair(k).attempts, ref.attempts[k]);
        EXPECT_EQ(run.pair(k).accepts, ref.accepts[k]);
      }
      EXPECT_EQ(run.rounds(), 120u);
      EXPECT_EQ(run.round_trips(), ref.round_trips());
      EXPECT_EQ(bits(run.best_energy()), bits(ref.best));
      EXPECT_EQ(std::vector<int8_t>(run.best_spins().begin(), run.best_spins().end()), ref.best_spins);
    }
  }
}

// With five rungs there are four pairs. Each row of want adds 1 to pairs 0 and 2 after an even
// round, or to pairs 1 and 3 after an odd one.
TEST(ReplicaExchange, AlternatesEvenAndOddPairs) {
  const Graph g = random_graph(8, 0.5, 21);
  Replicas run = make(g, {0.1, 0.2, 0.4, 0.8, 1.6}, 5);
  // want[r][k]: attempts of pair k after r + 1 rounds.
  const uint64_t want[4][4] = {{1, 0, 1, 0}, {1, 1, 1, 1}, {2, 1, 2, 1}, {2, 2, 2, 2}};
  for (const auto& row : want) {
    run.round();
    for (size_t k = 0; k < 4; ++k) EXPECT_EQ(run.pair(k).attempts, row[k]) << run.rounds() << " " << k;
  }
}

TEST(ReplicaExchange, FreeSpinsSwapEveryTimeAndCountRoundTrips) {
  // No energy at all: every swap is accepted, so the labels move by rule.
  // Two rungs: the pair swaps on even rounds, and every second swap brings a
  // replica back to the cold rung.
  const Graph g = make_graph(3, {});
  // Only pair 0 exists, so it swaps in rounds 1, 3, 5 and 7. Traced: replica 0 goes H,C,H,C,H and
  // replica 1 goes C,H,C,H,C, giving 1 + 2 = 3 trips after seven rounds.
  Replicas run = make(g, {0.5, 2.0}, 9);
  const uint64_t trips_after[] = {0, 0, 1, 1, 2, 2, 3};
  for (const uint64_t trips : trips_after) {
    run.round();
    EXPECT_EQ(run.round_trips(), trips) << run.rounds();
    // With zero energy the exponent is 0, exp gives 1, and every attempt is accepted.
    EXPECT_EQ(run.pair(0).accepts, run.pair(0).attempts);
  }
  EXPECT_EQ(run.replica_at(0), 0u);  // four swaps
}

TEST(ReplicaExchange, RepeatsBitForBitAndDependsOnTheSeed) {
  const Graph g = random_graph(16, 0.3, 8);
  const std::vector<double> betas = {0.2, 0.6, 1.2, 2.0};
  // Records every rung's energy bits each round, plus the final trip count and best energy. Equal
  // seeds must give identical traces, and neighbouring seeds different ones.
  auto trace = [&](uint64_t seed) {
    Replicas run = make(g, betas, seed);
    std::vector<uint64_t> seen;
    for (int r = 0; r < 40; ++r) {
      run.round();
      for (size_t k = 0; k < betas.size(); ++k) seen.push_back(bits(run.energy(k)));
    }
    seen.push_back(run.round_trips());
    seen.push_back(bits(run.best_energy()));
    return seen;
  };
  EXPECT_EQ(trace(4), trace(4));
  EXPECT_NE(trace(4), trace(5));
}

TEST(ReplicaExchange, SeedsReplicasApart) {
  // Sorting then `adjacent_find` checks that all 64 seeds are distinct.
  const auto seeds = replica::replica_seeds(77, 64);
  auto sorted = seeds;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // A longer ladder extends a shorter one's seeds.
  const auto first = replica::replica_seeds(77, 3);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), seeds.begin()));
}

// Each bad ladder must report its kind and the index of the first offending rung.
TEST(ReplicaExchange, RefusesBadLadders) {
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  using Kind = LadderError::Kind;
  const struct {
    std::vector<double> betas;
    Kind kind;
    uint64_t rung;
  } cases[] = {
      {{}, Kind::Empty, 0},
      {{0.1, nan}, Kind::NotFinite, 1},
      {{inf}, Kind::NotFinite, 0},
      {{0.1, 0.2, -inf}, Kind::NotFinite, 2},
      {{-0.5, 1.0}, Kind::Negative, 0},
      {{0.5, 0.5}, Kind::NotAscending, 1},
      {{0.1, 0.4, 0.3}, Kind::NotAscending, 2},
  };
  const Graph g = random_graph(5, 0.5, 1);
  for (const auto& c : cases) {
    auto made = Replicas::make(g, c.betas, 1);
    ASSERT_TRUE(std::holds_alternative<LadderError>(made));
    EXPECT_EQ(std::get<LadderError>(made).kind, c.kind);
    EXPECT_EQ(std::get<LadderError>(made).rung, c.rung);
    EXPECT_FALSE(std::get<LadderError>(made).text().empty());
  }
  // These are accepted: a zero beta, -0.0 (it is not below zero) followed by a tiny positive
  // value, and a single rung.
  for (const std::vector<double>& fine : {std::vector<double>{0.0}, {-0.0, 1e-300}, {3.0}}) {
    EXPECT_TRUE(std::holds_alternative<Replicas>(Replicas::make(g, fine, 1)));
  }
}

// Mean and standard error of a series by batch means.
struct Estimate {
  double mean, se;
};
// Splits the series into `batches` blocks of size()/batches values each and drops any remainder.
// The standard error is the spread of the block means divided by sqrt(batches). It needs batches ≥
// 2 and size ≥ batches, or it divides by zero. For example, 200000 values in 100 batches gives
// 2000 values a block.
Estimate batch_means(const std::vector<double>& series, size_t batches) {
  const size_t per = series.size() / batches;
  std::vector<double> means(batches, 0.0);
  for (size_t b = 0; b < batches; ++b) {
    for (size_t i = 0; i < per; ++i) means[b] += series[b * per + i];
    means[b] /= static_cast<double>(per);
  }
  double mean = 0.0;
  for (const double m : means) mean += m;
  mean /= static_cast<double>(batches);
  double var = 0.0;
  for (const double m : means) var += (m - mean) * (m - mean);
  var /= static_cast<double>(batches - 1);
  return {mean, std::sqrt(var / static_cast<double>(batches))};
}

TEST(ReplicaExchange, SamplesTheBoltzmannMeansAtEveryRung) {
  const struct {
    Graph graph;
    std::vector<double> betas;
  } cases[] = {
      // Frustrated triangle chain with biases, so <M> is not zero by symmetry.
      {make_graph(6, {{0, 1, 1.0}, {1, 2, -0.75}, {2, 0, 0.5}, {2, 3, 1.25}, {3, 4, -1.0}, {4, 5, 0.5}, {5, 0, -0.25}},
                  {0.25, 0.0, 0.0, -0.5, 0.0, 0.125}),
       {0.2, 0.5, 0.9, 1.4, 2.2}},
      // A ferromagnetic 3 x 3 torus in a weak field: two deep wells at the cold end.
      {[] {
         // The loop gives each site a coupling to its right and lower neighbour, wrapping around:
         // 9 × 2 = 18 couplings in all.
         GraphBuilder b(9);
         for (uint32_t i = 0; i < 9; ++i) b.add_bias(i, 0.05);
         for (uint32_t r = 0; r < 3; ++r)
           for (uint32_t c = 0; c < 3; ++c) {
             b.add_coupling(r * 3 + c, r * 3 + (c + 1) % 3, 1.0);
             b.add_coupling(r * 3 + c, ((r + 1) % 3) * 3 + c, 1.0);
           }
         return std::move(b).build();
       }(),
       {0.1, 0.25, 0.4, 0.6, 0.9}},
  };
  constexpr int kBurn = 2000, kRounds = 200000;
  for (const auto& c : cases) {
    for (const Rule rule : {Rule::heat_bath, Rule::metropolis}) {
      SCOPED_TRACE(rule == Rule::metropolis ? "metropolis" : "heat-bath");
      const Graph& g = c.graph;
      const size_t R = c.betas.size();
      Replicas run = make(g, c.betas, 2024);
      run.set_rule(rule);
      // Burn-in rounds let the chains forget their random starting spins before anything is
      // recorded.
      for (int r = 0; r < kBurn; ++r) run.round();
      std::vector<std::vector<double>> E(R), M(R);
      for (int r = 0; r < kRounds; ++r) {
        run.round();
        for (size_t k = 0; k < R; ++k) {
          // Samples are taken by rung, not by replica, since each rung's beta fixes its target
          // distribution.
          E[k].push_back(run.energy(k));
          M[k].push_back(run.magnetization(k));
        }
      }
      for (size_t k = 0; k < R; ++k) {
        const std::vector<double> p = ising::exact_boltzmann(g, c.betas[k]);
        double exact_e = 0.0, exact_m = 0.0;
        std::vector<int8_t> s(g.n);
        for (uint64_t i = 0; i < p.size(); ++i) {
          int sum = 0;
          // Bit j of the state index sets spin j, matching the order of p that the test assumes.
          // `sum` is the total spin, and the magnetization divides it by n.
          for (uint64_t j = 0; j < g.n; ++j) sum += s[j] = (i >> j) & 1 ? 1 : -1;
          exact_e += p[i] * g.energy(s);
          exact_m += p[i] * sum / static_cast<double>(g.n);
        }
        const Estimate e = batch_means(E[k], 100), m = batch_means(M[k], 100);
        EXPECT_LT(std::abs(e.mean - exact_e), 5 * e.se) << "rung " << k << ": " << e.mean << " vs " << exact_e;
        EXPECT_LT(std::abs(m.mean - exact_m), 5 * m.se) << "rung " << k << ": " << m.mean << " vs " << exact_m;
        // A zero standard error would make both bounds fail trivially or mean a frozen chain, so
        // it must be positive.
        EXPECT_GT(e.se, 0.0);
      }
    }
  }
}

TEST(ReplicaExchange, TwoSpinAcceptanceMatchesItsExactExpectation) {
  // In equilibrium the two rungs hold independent Boltzmann draws, so the
  // expected acceptance is min(1, exp(dbeta * dE)) averaged over both.
  const Graph g = make_graph(2, {{0, 1, 1.0}}, {0.3, -0.2});
  const struct {
    double cold, hot;
  } ladders[] = {{0.3, 1.2}, {0.5, 2.5}, {1.0, 1.5}};
  for (const auto& ladder : ladders) {
    // Exact state probabilities at each of the two betas. `energy_of` uses the same bit order: bit
    // 0 is spin 0, bit 1 is spin 1.
    const std::vector<double> p0 = ising::exact_boltzmann(g, ladder.cold), p1 = ising::exact_boltzmann(g, ladder.hot);
    auto energy_of = [&](uint64_t i) {
      const std::vector<int8_t> s = {int8_t(i & 1 ? 1 : -1), int8_t(i & 2 ? 1 : -1)};
      return g.energy(s);
    };
    double expected = 0.0;
    for (uint64_t a = 0; a < 4; ++a)
      for (uint64_t b = 0; b < 4; ++b)
        expected += p0[a] * p1[b] * std::min(1.0, std::exp((ladder.cold - ladder.hot) * (energy_of(a) - energy_of(b))));
    // Keeps the expected rate away from 0 and 1, where a per-attempt 0/1 series would tell little.
    ASSERT_GT(expected, 0.1);
    ASSERT_LT(expected, 0.95);

    Replicas run = make(g, {ladder.cold, ladder.hot}, 31);
    for (int r = 0; r < 1000; ++r) run.round();
    std::vector<double> accepted;
    for (int r = 0; r < 200000; ++r) {
      // Records each attempt as 0 or 1. Only rounds where the attempt count rose are used.
      const uint64_t before = run.pair(0).accepts, tried = run.pair(0).attempts;
      run.round();
      if (run.pair(0).attempts > tried) accepted.push_back(static_cast<double>(run.pair(0).accepts - before));
    }
    // The measured rounds begin at round 1000, which is even, so exactly half of the 200000
    // attempt pair 0.
    ASSERT_EQ(accepted.size(), 100000u);  // even rounds only
    const Estimate a = batch_means(accepted, 100);
    EXPECT_LT(std::abs(a.mean - expected), 5 * a.se) << a.mean << " vs " << expected;
  }
}

// 3 x 4 open grid, sites r * 4 + c, couplings +-1 and half-integer biases
// (exact sums); the bond 1-2 is merged to zero, so no cluster crosses it.
Graph cluster_grid() {
  // Twelve sites. Each row gives 3 horizontal bonds, minus the merged 1-2 bond, plus 8 vertical
  // bonds: 16 entries of J in all.
  GraphBuilder b(12);
  const double J[] = {1, -1, 1, -1, 1, 1, -1, 1, 1, -1, -1, 1, -1, 1, 1, -1};
  int next = 0;
  for (uint32_t r = 0; r < 3; ++r)
    for (uint32_t c = 0; c < 4; ++c) {
      // `r + c % 2 - 1` runs from -1 to 2, so the biases are -0.5, 0, 0.5 or 1.0.
      b.add_bias(r * 4 + c, 0.5 * (static_cast<double>(r + c % 2) - 1.0));
      if (r == 0 && c == 1) {
        // The same bond is added with opposite weights in both orders, and they merge to zero.
        b.add_coupling(1, 2, 1.0);
        b.add_coupling(2, 1, -1.0);
      } else if (c + 1 < 4) {
        b.add_coupling(r * 4 + c, r * 4 + c + 1, J[next++]);
      }
      if (r + 1 < 3) b.add_coupling(r * 4 + c, (r + 1) * 4 + c, J[next++]);
    }
  return std::move(b).build();
}

// Flips the listed sites of a fixed configuration to make the second one. Over 2000 seeds, each
// move must swap exactly one listed cluster and keep the pair's summed energy bit-exact. Clusters
// must be chosen in proportion to their size.
TEST(ClusterMove, SwapsOneWholeClusterOfDifferingSitesAndKeepsThePairEnergy) {
  const Graph g = cluster_grid();
  ASSERT_TRUE(g.exact_sums);
  const std::vector<int8_t> a = {1, -1, 1, 1, -1, -1, 1, -1, 1, 1, -1, 1};
  const struct {
    const char* name;
    std::vector<uint32_t> differ;
    std::vector<std::vector<uint32_t>> clusters;  // the connected parts of differ
  } cases[] = {
      {"split by the zero bond", {0, 1, 2, 3, 10}, {{0, 1}, {2, 3}, {10}}},
      {"one L-shaped cluster", {4, 8, 9}, {{4, 8, 9}}},
      {"diagonal neighbours stay apart", {0, 5, 10, 7}, {{0}, {5}, {10}, {7}}},
      {"exactly half the sites", {0, 4, 8, 3, 7, 11}, {{0, 4, 8}, {3, 7, 11}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int8_t> b = a;
    for (const uint32_t i : c.differ) b[i] = static_cast<int8_t>(-b[i]);
    const double pair = g.energy(a) + g.energy(b);
    std::vector<uint64_t> seen(c.clusters.size(), 0);
    replica::ClusterScratch scratch;
    constexpr uint64_t kDraws = 2000;
    for (uint64_t seed = 0; seed < kDraws; ++seed) {
      std::vector<int8_t> a2 = a, b2 = b;
      Pcg32 rng(seed, replica::kStreamCluster);
      const uint64_t flipped = replica::cluster_move(g, a2, b2, rng, scratch);
      std::vector<uint32_t> moved;
      for (uint32_t i = 0; i < g.n; ++i) {
        // A site differs from a exactly when a cluster moved through it.
        if (a2[i] != a[i]) moved.push_back(i);
        // Swapped between the two: each holds what the other held.
        ASSERT_EQ(a2[i], a2[i] != a[i] ? b[i] : a[i]);
        ASSERT_EQ(b2[i], a2[i] != a[i] ? a[i] : b[i]);
      }
      // The return value counts exactly the sites that moved.
      ASSERT_EQ(flipped, moved.size());
      bool found = false;
      for (size_t k = 0; k < c.clusters.size(); ++k) {
        std::vector<uint32_t> want = c.clusters[k];
        std::sort(want.begin(), want.end());
        if (moved == want) ++seen[k], found = true;
      }
      ASSERT_TRUE(found) << "seed " << seed << " moved " << moved.size() << " sites";
      // Bit-exact sums rely on `exact_sums`, which holds here because every weight is ±1 or a
      // half-integer.
      ASSERT_EQ(bits(g.energy(a2) + g.energy(b2)), bits(pair)) << "seed " << seed;
    }
    // A site drawn uniformly among the differing ones picks each cluster in
    // proportion to its size.
    for (size_t k = 0; k < c.clusters.size(); ++k) {
      const double want = static_cast<double>(c.clusters[k].size()) / static_cast<double>(c.differ.size());
      const double got = static_cast<double>(seen[k]) / kDraws;
      // The tolerance is five binomial standard deviations. For example, cluster {0,1} of 5 sites
      // wants 0.4, with a tolerance of about 5 × 0.011 = 0.055.
      EXPECT_NEAR(got, want, 5 * std::sqrt(want * (1 - want) / kDraws)) << "cluster " << k;
    }
  }
}

TEST(ClusterMove, LeavesEqualOrMostlyOppositeConfigurationsAlone) {
  const Graph g = cluster_grid();
  const std::vector<int8_t> a = {1, -1, 1, 1, -1, -1, 1, -1, 1, 1, -1, 1};
  std::vector<int8_t> seven = a, all = a;
  for (uint32_t i = 0; i < 7; ++i) seven[i] = static_cast<int8_t>(-seven[i]);
  for (auto& s : all) s = static_cast<int8_t>(-s);
  // Equal copies, 7 of 12 sites differing, and all 12 differing each give no move. By contrast, 6
  // of 12 moved in the test above.
  for (const auto& b : {a, seven, all}) {
    std::vector<int8_t> a2 = a, b2 = b;
    Pcg32 rng(3, replica::kStreamCluster);
    const Pcg32 before = rng;
    replica::ClusterScratch scratch;
    EXPECT_EQ(replica::cluster_move(g, a2, b2, rng, scratch), 0u);
    EXPECT_EQ(a2, a);
    EXPECT_EQ(b2, b);
    // Comparing the generator state shows that a refused move draws nothing.
    EXPECT_EQ(rng.state, before.state);  // nothing drawn
  }
}

// Like `make`, but builds two copies, with cluster moves on rungs whose beta is at least
// `cluster_beta_min`.
Replicas make_paired(const Graph& g, std::vector<double> betas, uint64_t seed, double cluster_beta_min) {
  auto made = Replicas::make_paired(g, betas, seed, cluster_beta_min);
  EXPECT_TRUE(std::holds_alternative<Replicas>(made));
  return std::move(std::get<Replicas>(made));
}

TEST(PairedReplicas, FirstCopyIsThePlainRunUntilAClusterMove) {
  const Graph g = random_graph(20, 0.3, 4, true);
  const std::vector<double> betas = {0.2, 0.5, 0.9, 1.4};
  Replicas plain = make(g, betas, 12);
  // An infinite threshold leaves no rung eligible, so no cluster moves happen and copy 0 must
  // follow the single-copy run exactly.
  Replicas paired = make_paired(g, betas, 12, INFINITY);
  ASSERT_EQ(paired.copies(), 2u);
  for (int r = 0; r < 60; ++r) {
    plain.round();
    paired.round();
    for (size_t k = 0; k < betas.size(); ++k) {
      ASSERT_EQ(paired.replica_at(k), plain.replica_at(k));
      ASSERT_EQ(bits(paired.energy(k)), bits(plain.energy(k)));
      ASSERT_TRUE(std::ranges::equal(paired.spins(k), plain.spins(k)));
      ASSERT_EQ(paired.clusters(k).moves, 0u);
    }
  }
  // The second copy is a run of its own, and both count in the run's totals.
  const Replicas& twin = paired.copy(1);
  // The second copy has its own start and so differs from the first.
  EXPECT_FALSE(std::ranges::equal(twin.spins(0), paired.spins(0)));
  // Totals combine both copies. Copy 0 equals the plain run, so trips can only rise and the best
  // energy can only fall.
  EXPECT_GE(paired.round_trips(), plain.round_trips());
  EXPECT_LE(paired.best_energy(), plain.best_energy());
  for (size_t k = 0; k < betas.size(); ++k) EXPECT_LE(paired.best_energy(), twin.energy(k));
}

TEST(PairedReplicas, ClusterMovesKeepEnergiesExactAndRepeatFromTheSeed) {
  const struct {
    Graph graph;
    std::vector<double> betas;
    double from;
  } cases[] = {
      {testing::lattice(8, 1.0), {0.1, 0.3, 0.44, 0.6}, 0.3},
      {random_graph(24, 0.15, 7), {0.2, 0.6, 1.2, 2.0}, 0.0},  // real weights: summed energies
      {random_graph(24, 0.15, 8, true), {0.2, 0.6, 1.2, 2.0}, 0.6},
  };
  for (const auto& c : cases) {
    auto trace = [&](uint64_t seed) {
      Replicas run = make_paired(c.graph, c.betas, seed, c.from);
      std::vector<uint64_t> seen;
      for (int r = 0; r < 80; ++r) {
        run.round();
        for (uint32_t copy = 0; copy < 2; ++copy)
          for (size_t k = 0; k < c.betas.size(); ++k) {
            const Replicas& side = run.copy(copy);
            const std::vector<int8_t> spins(side.spins(k).begin(), side.spins(k).end());
            EXPECT_EQ(bits(side.energy(k)), bits(reference_energy(c.graph, spins)));
            seen.push_back(bits(side.energy(k)));
          }
      }
      uint64_t moves = 0;
      for (size_t k = 0; k < c.betas.size(); ++k) {
        // Rungs colder than `from` may move, and those below it never do.
        if (c.betas[k] < c.from) {
          EXPECT_EQ(run.clusters(k).moves, 0u) << k;
        }
        moves += run.clusters(k).moves;
        // Cluster sizes go into the trace, so they must also repeat from the seed.
        seen.push_back(run.clusters(k).sites);
      }
      // At least one rung must actually make cluster moves, or the test would check nothing new.
      EXPECT_GT(moves, 0u);
      seen.push_back(run.round_trips());
      seen.push_back(bits(run.best_energy()));
      return seen;
    };
    EXPECT_EQ(trace(4), trace(4));
    EXPECT_NE(trace(4), trace(5));
  }
}

TEST(PairedReplicas, BothCopiesSampleTheBoltzmannDistributionAtEveryRung) {
  // The cluster moves may change neither copy's distribution.
  const struct {
    Graph graph;
    std::vector<double> betas;
  } cases[] = {
      // The frustrated triangle chain with biases of the single-copy test.
      {make_graph(6, {{0, 1, 1.0}, {1, 2, -0.75}, {2, 0, 0.5}, {2, 3, 1.25}, {3, 4, -1.0}, {4, 5, 0.5}, {5, 0, -0.25}},
                  {0.25, 0.0, 0.0, -0.5, 0.0, 0.125}),
       {0.2, 0.5, 0.9, 1.4, 2.2}},
      // A +-J ring of 8 with a chord and biases, cold enough that a sweep
      // does not mix it at once.
      {make_graph(8, {{0, 1, 1.0}, {1, 2, -1.0}, {2, 3, 1.0}, {3, 4, 1.0}, {4, 5, -1.0}, {5, 6, 1.0}, {6, 7, 1.0},
                      {7, 0, -1.0}, {1, 5, 1.0}},
                  {0.5, 0.0, -0.5, 0.0, 0.0, 0.5, 0.0, -0.5}),
       {0.3, 0.8, 1.5, 2.5}},
  };
  constexpr int kBurn = 2000, kRounds = 200000, kThin = 10;
  for (const auto& t : cases) {
    const Graph& g = t.graph;
    const std::vector<double>& betas = t.betas;
    const size_t R = betas.size();
    Replicas run = make_paired(g, betas, 2024, 0.0);
    for (int r = 0; r < kBurn; ++r) run.round();
    std::vector<std::vector<double>> E(2 * R), M(2 * R);
    // One count per state for each copy and rung, indexed c × R + k, with 2^n cells: 64 for n = 6
    // and 256 for n = 8.
    std::vector<std::vector<uint64_t>> counts(2 * R, std::vector<uint64_t>(uint64_t{1} << g.n, 0));
    for (int r = 0; r < kRounds; ++r) {
      run.round();
      for (uint32_t c = 0; c < 2; ++c)
        for (size_t k = 0; k < R; ++k) {
          const Replicas& side = run.copy(c);
          E[c * R + k].push_back(side.energy(k));
          M[c * R + k].push_back(side.magnetization(k));
          // Only every tenth round is counted, giving 20000 near-independent draws. Energy and
          // magnetization still use every round.
          if (r % kThin) continue;
          uint64_t state = 0;
          // The state is encoded in the same bit order as `exact_boltzmann`: bit j set means spin
          // j is +1.
          for (uint64_t j = 0; j < g.n; ++j) state |= uint64_t{side.spins(k)[j] > 0} << j;
          ++counts[c * R + k][state];
        }
    }
    // Each rung must make a cluster move in more than a tenth of the rounds, so the moves are
    // frequent enough to matter.
    for (size_t k = 0; k < R; ++k) EXPECT_GT(run.clusters(k).moves, uint64_t{kRounds} / 10) << k;
    for (size_t k = 0; k < R; ++k) {
      const std::vector<double> p = ising::exact_boltzmann(g, betas[k]);
      double exact_e = 0.0, exact_m = 0.0;
      std::vector<int8_t> s(g.n);
      for (uint64_t i = 0; i < p.size(); ++i) {
        int sum = 0;
        for (uint64_t j = 0; j < g.n; ++j) sum += s[j] = (i >> j) & 1 ? 1 : -1;
        exact_e += p[i] * g.energy(s);
        exact_m += p[i] * sum / static_cast<double>(g.n);
      }
      for (uint32_t c = 0; c < 2; ++c) {
        SCOPED_TRACE("n " + std::to_string(g.n) + " copy " + std::to_string(c) + " rung " + std::to_string(k));
        const Estimate e = batch_means(E[c * R + k], 100), m = batch_means(M[c * R + k], 100);
        EXPECT_LT(std::abs(e.mean - exact_e), 5 * e.se) << e.mean << " vs " << exact_e;
        EXPECT_LT(std::abs(m.mean - exact_m), 5 * m.se) << m.mean << " vs " << exact_m;
        // Pearson's chi-square over the states, thinned to near-independent
        // draws, states expected fewer than 5 times pooled into one cell.
        const double draws = kRounds / kThin;
        double chi2 = 0.0, pooled_expected = 0.0, pooled_seen = 0.0;
        int cells = 0;
        for (uint64_t i = 0; i < p.size(); ++i) {
          const double want = p[i] * draws, got = static_cast<double>(counts[c * R + k][i]);
          if (want < 5.0) {
            pooled_expected += want, pooled_seen += got;
            continue;
          }
          chi2 += (got - want) * (got - want) / want;
          ++cells;
        }
        if (pooled_expected > 0.0) {
          chi2 += (pooled_seen - pooled_expected) * (pooled_seen - pooled_expected) / pooled_expected;
          ++cells;
        }
        // The bound is the chi-square mean plus six standard deviations, sqrt(2 df) each. For
        // example, 30 cells give df 29 and a bound near 29 + 45.7 = 74.7.
        const double df = cells - 1;
        EXPECT_LT(chi2, df + 6.0 * std::sqrt(2.0 * df)) << "over " << cells << " cells";
      }
    }
  }
}

TEST(ReplicaOverlap, CountsAgreeingSpins) {
  const std::vector<int8_t> a = {1, -1, 1, 1}, flipped = {-1, 1, -1, -1}, half = {1, 1, -1, 1};
  // The overlap is the mean product of matching spins: 1 when equal, -1 when opposite, 0 when half
  // agree.
  EXPECT_EQ(replica::overlap(a, a), 1.0);
  EXPECT_EQ(replica::overlap(a, flipped), -1.0);
  EXPECT_EQ(replica::overlap(a, half), 0.0);
  // Two agreeing spins and one disagreeing give (1 + 1 - 1) / 3.
  EXPECT_EQ(replica::overlap(std::vector<int8_t>{1, 1, 1}, std::vector<int8_t>{1, 1, -1}), 1.0 / 3.0);
  // Empty inputs give 0/0, that is NaN.
  EXPECT_TRUE(std::isnan(replica::overlap({}, {})));
}

}  // namespace
}  // namespace kv
