/*
 * Exercises the chain certifier end to end: record and record_fresh must reproduce, draw for draw,
 * a Gibbs chain built here by hand with Sampler, and certify, judge and their helpers are checked
 * on chains whose faults are known in advance. Chains are flat spin vectors, n entries per draw,
 * with one energy per draw, and the helpers build them sampled, frozen, drifting, or sampled on
 * one model and scored against another. Findings are compared by variant index through tags; the
 * tests expect index 0 for BetaMismatch, 1 for Correlated, 3 for Drift and 4 for TooFewDraws.
 * Every statistical test pins its seeds, so each run repeats exactly.
 */
#include "certify.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <limits>
#include <vector>

#include "fixtures.hpp"
#include "gibbs.hpp"
#include "rng.hpp"

namespace kv::certify {
namespace {

using testing::make_graph;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Draw k occupies spins[k*n, (k+1)*n) and energies[k], the layout certify and judge take.
struct Chain {
  std::vector<int8_t> spins;
  std::vector<double> energies;
};

// Draws from the Gibbs sampler at beta, thin sweeps apart, after a burn-in.
Chain gibbs_chain(const Graph& g, double beta, uint64_t seed, uint32_t draws, uint32_t thin, uint32_t burn_in) {
  // Seeded with the same seed and beta that record_fresh gets, so the two runs must agree bit for
  // bit; burn-in sweeps run before any draw is stored.
  Sampler sampler(g, seed, beta);
  for (uint32_t t = 0; t < burn_in; ++t) sampler.sweep();
  Chain c;
  for (uint32_t k = 0; k < draws; ++k) {
    // With thin 0 no sweep runs between draws, so every draw repeats the burned-in state.
    for (uint32_t t = 0; t < thin; ++t) sampler.sweep();
    c.spins.insert(c.spins.end(), sampler.spins.begin(), sampler.spins.end());
    c.energies.push_back(g.energy(sampler.spins));
  }
  return c;
}

// The same configuration repeated: a chain that never moves.
Chain frozen_chain(const Graph& g, const std::vector<int8_t>& state, uint32_t draws) {
  Chain c;
  for (uint32_t k = 0; k < draws; ++k) {
    c.spins.insert(c.spins.end(), state.begin(), state.end());
    c.energies.push_back(g.energy(state));
  }
  return c;
}

// Variant indices in finding order, so a whole certificate's kinds compare against one vector.
std::vector<size_t> tags(const Certificate& cert) {
  std::vector<size_t> out;
  for (const auto& f : cert.findings) out.push_back(f.index());
  return out;
}

TEST(Record, DrawsTheChainAndTellsEveryDraw) {
  const Graph g = testing::random_graph(9, 0.4, 3);
  const struct {
    uint64_t seed;
    uint32_t draws, thin, burn_in;
  } cases[] = {{0, 16, 1, 0}, {7, 40, 3, 25}, {12, 1, 5, 2}, {3, 0, 2, 4}};
  // Each case is seed, draws, thin, burn_in; the last two cover a single draw and zero draws,
  // where nothing is recorded and the callback is never called.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    const Chain want = gibbs_chain(g, 0.7, c.seed, c.draws, c.thin, c.burn_in);
    uint64_t updates = 0;
    std::vector<std::pair<uint64_t, double>> told;
    // The argument order differs from gibbs_chain: seed, beta, burn_in, draws, thin, then the
    // update counter and a per-draw callback.
    const Recorded got = record_fresh(g, c.seed, 0.7, c.burn_in, c.draws, c.thin, &updates,
                                      [&](uint64_t k, double e) { told.emplace_back(k, e); });
    EXPECT_EQ(got.spins, want.spins);
    EXPECT_EQ(got.energies, want.energies);
    // Counts single-spin updates of the recorded sweeps only: for seed 7 that is 40 draws x 3
    // sweeps x 9 spins = 1080, with the 25 burn-in sweeps left out.
    EXPECT_EQ(updates, uint64_t{c.draws} * c.thin * g.n);  // the burn-in is not counted
    ASSERT_EQ(told.size(), c.draws);
    // The callback receives each draw's index and energy, in draw order.
    for (uint64_t k = 0; k < c.draws; ++k) EXPECT_EQ(told[k], std::make_pair(k, want.energies[k]));

    // On a chain already under way, unwatched, it goes on from where the chain stands.
    Sampler sampler(g, c.seed, 0.7);
    // This sampler is burned in by hand, so record must only add draws after it and must not burn
    // in again.
    for (uint32_t t = 0; t < c.burn_in; ++t) sampler.sweep();
    const Recorded on = record(sampler, g, c.draws, c.thin, nullptr);
    EXPECT_EQ(on.spins, want.spins);
    // Guarded because with zero draws want.spins is empty and end() - 9 would point before its
    // start.
    if (c.draws > 0) {
      // After recording, the sampler holds the final draw: the last 9 entries, since the graph has
      // 9 spins.
      EXPECT_TRUE(std::equal(sampler.spins.begin(), sampler.spins.end(), want.spins.end() - 9));
    }
  }
}

TEST(FindingText, EveryKindByteExact) {
  struct Case {
    Finding finding;
    const char* text;
  };
  // The texts fix every format: beta and total variation to four decimals, tau_int to one, the
  // sample count rounded to a whole number (40.6 prints 41), NaN and infinities as NaN, inf and
  // -inf, and the standard-error gap in fixed notation, so 1e20 prints every digit.
  const Case cases[] = {
      {BetaMismatch{1.0, 0.49871, 0.43125, 0.56617},
       "sampled at beta 0.4987 (95% CI 0.4313..0.5662), not the requested 1.0000"},
      {BetaMismatch{2.0, kNaN, -kInf, kInf}, "sampled at beta NaN (95% CI -inf..inf), not the requested 2.0000"},
      {Correlated{kInf, 1.0, 500},
       "draws are correlated: tau_int inf, so 500 draws are worth about 1 independent samples; thin the chain or "
       "run longer"},
      {Correlated{12.34, 40.6, 1000},
       "draws are correlated: tau_int 12.3, so 1000 draws are worth about 41 independent samples; thin the chain "
       "or run longer"},
      {TotalVariation{0.31415926, 0.25},
       "total variation 0.3142 exceeds the 0.2500 sampling-noise floor, so the difference is real rather than "
       "finite-sample scatter"},
      {Drift{0.75, -0.125, 1e20},
       "the chain was still moving: early draws average 0.7500 and late ones -0.1250, a gap of "
       "100000000000000000000.0 standard errors; burn in for longer"},
      {TooFewDraws{16},
       "16 draws is too few to certify anything: the sampling-noise floor for a state space this large reaches or "
       "exceeds 1, which is the most a total variation can be, so a distributional comparison here cannot "
       "distinguish a good sampler from pure noise. Draw more, or certify a smaller model"},
  };
  // text renders any Finding alternative to one sentence.
  for (const auto& c : cases) EXPECT_EQ(text(c.finding), c.text);
}

TEST(TauInt, KnownSeries) {
  std::vector<double> alternating(16);
  for (size_t i = 0; i < 16; ++i) alternating[i] = i % 2 ? -1.0 : 1.0;
  struct Case {
    const char* name;
    std::vector<double> series;
    double want;
  };
  // The 15-value series gives NaN while 16 zeros give a number, so 16 values is the shortest
  // series these cases see measured.
  const Case cases[] = {
      {"15 values", std::vector<double>(15, 1.0), kNaN},
      {"empty", {}, kNaN},
      // Means of these constants are not exact, so a variance test alone would see noise.
      {"constant -15.3", std::vector<double>(100, -15.3), kInf},
      {"constant 1/3", std::vector<double>(100, 1.0 / 3.0), kInf},
      {"constant 0", std::vector<double>(16, 0.0), kInf},
      // rho alternates -1, +1, -1: tau 0.5 is accepted at lag 3.
      {"alternating", alternating, 0.5},
  };
  for (const auto& c : cases) {
    const double got = tau_int(c.series);
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(got)) << c.name;
    else
      EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(TauInt, AutoregressiveSeriesGivesItsTheoreticalTime) {
  // x_t = phi x_{t-1} + noise has tau = (1 + phi) / (2 (1 - phi)).
  for (const double phi : {0.0, 0.5, 0.8}) {
    // The same seed for every phi, so the three series share their noise and differ only in phi.
    Pcg32 rng(5, 1);
    std::vector<double> x(40000);
    double value = 0.0;
    // Each value feeds the next through value, starting from 0.
    for (double& v : x) v = value = phi * value + rng.normal(1e-300);
    const double want = (1 + phi) / (2 * (1 - phi));
    EXPECT_NEAR(tau_int(x), want, 0.12 * want + 0.05) << phi;
  }
}

// 15 draws is short of what certify needs, so it stops at once: only TooFewDraws, the requested
// beta echoed, every fitted statistic NaN and neither tv nor floor set.
TEST(Certify, TooFewDrawsReturnsAtOnce) {
  const Graph g = testing::random_graph(4, 0.5, 1);
  const Chain c = gibbs_chain(g, 0.5, 1, 15, 1, 0);
  const Certificate cert = certify(g, c.spins, c.energies, 0.5);
  EXPECT_EQ(tags(cert), std::vector<size_t>{4});
  EXPECT_EQ(std::get<TooFewDraws>(cert.findings[0]).draws, 15u);
  EXPECT_EQ(cert.draws, 15u);
  EXPECT_EQ(cert.beta, 0.5);
  for (const double v : {cert.beta_eff, cert.beta_lo, cert.beta_hi, cert.tau, cert.ess}) EXPECT_TRUE(std::isnan(v));
  EXPECT_FALSE(cert.tv.has_value());
  EXPECT_FALSE(cert.floor.has_value());
}

TEST(Certify, WrongBetaIsCaught) {
  const Graph g = testing::random_graph(10, 0.4, 8);
  // 3000 draws, 5 sweeps apart, after 50 sweeps of burn-in, at beta 0.5.
  const Chain c = gibbs_chain(g, 0.5, 3, 3000, 5, 50);
  const Certificate right = certify(g, c.spins, c.energies, 0.5);
  // Streams the first finding's text when the check fails.
  EXPECT_TRUE(right.passed()) << (right.findings.empty() ? "" : text(right.findings[0]));
  EXPECT_LE(right.beta_lo, 0.5);
  EXPECT_GE(right.beta_hi, 0.5);

  // The same draws judged at beta 1.0: the test expects BetaMismatch first, the total-variation
  // finding last and a fitted interval that ends below 1.0.
  const Certificate wrong = certify(g, c.spins, c.energies, 1.0);
  ASSERT_FALSE(wrong.findings.empty());
  EXPECT_EQ(wrong.findings.front().index(), 0u);
  EXPECT_EQ(wrong.findings.back().index(), 2u);
  const auto& mismatch = std::get<BetaMismatch>(wrong.findings.front());
  EXPECT_EQ(mismatch.beta, 1.0);
  EXPECT_NEAR(mismatch.beta_eff, 0.5, 0.05);
  EXPECT_LT(mismatch.beta_hi, 1.0);
  // The fit does not depend on the requested beta; the exact distribution does.
  EXPECT_EQ(wrong.beta_eff, right.beta_eff);
  // Both optionals are dereferenced, since with enough draws certify sets tv and floor.
  EXPECT_GT(*wrong.tv, *wrong.floor);
  EXPECT_LT(*right.tv, *right.floor);
}

TEST(Certify, FrozenChainIsInfinitelyCorrelated) {
  // Energy -15.3 and magnetization 1/3: neither mean is exact.
  const Graph g = make_graph(3, {}, {5.1, 5.1, -5.1});
  // 100 copies of one state in which each spin matches the sign of its field.
  const Chain c = frozen_chain(g, {1, 1, -1}, 100);
  const Certificate cert = certify(g, c.spins, c.energies, 1.0);
  EXPECT_EQ(cert.tau, kInf);
  // An infinite tau_int leaves an effective sample size of 1.
  EXPECT_EQ(cert.ess, 1.0);
  // Every spin agrees with its field, so the score never crosses zero: the fit sits at the upper end.
  EXPECT_EQ(cert.beta_eff, 60.0);
  // With one effective sample the interval is unbounded both ways.
  EXPECT_EQ(cert.beta_lo, -kInf);
  EXPECT_EQ(cert.beta_hi, kInf);
  // TooFewDraws appears despite 100 draws because the floor follows the effective sample size: 0.5
  // sqrt(8) is about 1.41.
  EXPECT_EQ(tags(cert), (std::vector<size_t>{1, 4}));
  EXPECT_EQ(text(cert.findings[0]),
            "draws are correlated: tau_int inf, so 100 draws are worth about 1 independent samples; thin the chain or "
            "run longer");
  // Floor 0.5 sqrt(8 / 1) >= 1.
  EXPECT_EQ(*cert.floor, 0.5 * std::sqrt(8.0));
}

TEST(Certify, ModelWithoutFieldsHasNoFit) {
  // Four spins with no couplings and no fields: every energy is 0, so the energy series is
  // constant.
  const Graph g = make_graph(4, {});
  const Chain c = gibbs_chain(g, 1.0, 9, 200, 1, 0);
  const Certificate cert = certify(g, c.spins, c.energies, 1.0);
  // With nothing to fit, beta_eff and its interval are NaN, and no BetaMismatch follows from them.
  EXPECT_TRUE(std::isnan(cert.beta_eff));
  EXPECT_TRUE(std::isnan(cert.beta_lo));
  EXPECT_TRUE(std::isnan(cert.beta_hi));
  EXPECT_EQ(cert.tau, kInf);
  EXPECT_EQ(cert.ess, 1.0);
  // Correlated from the constant energy, and TooFewDraws from ess 1.
  EXPECT_EQ(tags(cert), (std::vector<size_t>{1, 4}));
}

TEST(Certify, DriftBetweenTheFirstAndLastThirds) {
  // One free spin whose chance of +1 falls from 0.9 to 0.1 along the run.
  const Graph g = make_graph(1, {});
  Pcg32 rng(2, 3);
  Chain c;
  const uint32_t N = 300;
  for (uint32_t k = 0; k < N; ++k) {
    // Falls linearly from 0.9 at k = 0 to 0.1 at k = 299.
    const double p_up = 0.9 - 0.8 * k / (N - 1);
    c.spins.push_back(rng.next_f64() < p_up ? 1 : -1);
    // All energies are 0, so this chain also reads as infinitely correlated, tag 1.
    c.energies.push_back(0.0);
  }
  double early = 0.0, late = 0.0;
  // early sums draws 0..99 and late sums draws 200..299, the first and last thirds.
  for (uint32_t k = 0; k < N / 3; ++k) early += c.spins[k], late += c.spins[N - N / 3 + k];
  const Certificate cert = certify(g, c.spins, c.energies, 1.0);
  ASSERT_EQ(tags(cert), (std::vector<size_t>{1, 3}));
  const auto& drift = std::get<Drift>(cert.findings[1]);
  // Drift reports the plain means of the thirds, so exact equality holds.
  EXPECT_EQ(drift.early, early / (N / 3));
  EXPECT_EQ(drift.late, late / (N / 3));
  EXPECT_GT(drift.z, 4.0);

  // Below 60 draws there is no drift test.
  const Chain short_run{{c.spins.begin(), c.spins.begin() + 59}, {c.energies.begin(), c.energies.begin() + 59}};
  for (const auto& f : certify(g, short_run.spins, short_run.energies, 1.0).findings)
    EXPECT_NE(f.index(), 3u);
}

TEST(TotalVariation, HalfTheL1Distance) {
  const std::vector<double> p = {0.5, 0.25, 0.25, 0.0};
  const std::vector<double> q = {0.25, 0.25, 0.0, 0.5};
  // |0.25| + 0 + |0.25| + |0.5| = 1, halved to 0.5.
  EXPECT_EQ(total_variation(p, q), 0.5);
  EXPECT_EQ(total_variation(p, p), 0.0);
}

TEST(TotalVariationDeathTest, RefusesDifferentStateSpaces) {
  const std::vector<double> p = {0.5, 0.5};
  const std::vector<double> q = {1.0};
  // Distributions of different lengths abort with this message instead of returning a number.
  EXPECT_DEATH(total_variation(p, q), "total variation needs two distributions over the SAME state space");
}

// The verdict's test models: the README's three spins, and ten spins with
// mixed real couplings and fields. flip negates the strongest coupling.
Graph three_spins(bool flip = false) { return make_graph(3, {{0, 1, flip ? -1.0 : 1.0}, {1, 2, -1.0}}, {0.5}); }

// Rebuilt from the adjacency arrays of the same random graph WrongBetaIsCaught samples: row i
// lists neighbours[offsets[i]..offsets[i+1]) with parallel weights, and each coupling is stored
// once in each endpoint's row.
Graph ten_spins(bool flip = false) {
  const Graph base = testing::random_graph(10, 0.4, 8);
  uint64_t strongest = 0;
  // strongest is a position in the adjacency arrays; on ties the first position found is kept.
  for (uint64_t k = 0; k < base.weights.size(); ++k)
    if (std::fabs(base.weights[k]) > std::fabs(base.weights[strongest])) strongest = k;
  GraphBuilder b(10);
  for (uint32_t i = 0; i < 10; ++i) {
    b.add_bias(i, base.h[i]);
    for (uint64_t k = base.offsets[i]; k < base.offsets[i + 1]; ++k) {
      const uint32_t j = base.neighbours[k];
      // Each coupling is added once, from its lower endpoint.
      if (j < i) continue;
      // The entry at strongest may be either copy of the pair, so the flip matches that position
      // itself or, seen from row i, the mirror entry stored in row j that points back to i.
      const bool flipped = flip && (k == strongest || (base.neighbours[strongest] == i &&
                                                       base.offsets[j] <= strongest && strongest < base.offsets[j + 1]));
      b.add_coupling(i, j, flipped ? -base.weights[k] : base.weights[k]);
    }
  }
  return std::move(b).build();
}

// A run as the tool makes one at its defaults for a small model: 20000
// draws after 100 sweeps of burn-in, sampled on one graph at one beta and
// judged against another graph at another.
Verdict judged(const Graph& sampled, double sampled_beta, const Graph& claimed, double claimed_beta, uint64_t seed) {
  // 100 sweeps of burn-in, 20000 draws one sweep apart, no callback.
  Recorded drawn = record_fresh(sampled, seed, sampled_beta, 100, 20000, 1, nullptr);
  // Energies are recomputed on the claimed graph, so the draws are judged as if they came from it;
  // the subspan needs both graphs to have the same spin count.
  for (uint64_t k = 0; k < drawn.energies.size(); ++k)
    drawn.energies[k] = claimed.energy(std::span<const int8_t>(drawn.spins).subspan(k * claimed.n, claimed.n));
  return judge(claimed, drawn.spins, drawn.energies, claimed_beta);
}

// 200 seeds per model; up to 2 failures is the one run in a hundred allowed.
TEST(Verdict, ACorrectSamplerFailsInAtMostOneRunInAHundred) {
  const struct {
    const char* model;
    Graph graph;
    double beta;
  } cases[] = {{"three spins", three_spins(), 0.5}, {"ten spins", ten_spins(), 1.0}};
  for (const auto& c : cases) {
    int failed = 0, passed = 0;
    for (uint64_t seed = 0; seed < 200; ++seed) {
      const Verdict v = judged(c.graph, c.beta, c.graph, c.beta, seed);
      failed += v.outcome == Outcome::failed;
      passed += v.outcome == Outcome::passed;
      // A passing verdict carries no reasons.
      if (v.outcome == Outcome::passed) {
        EXPECT_TRUE(v.reasons.empty()) << c.model;
      }
    }
    EXPECT_LE(failed, 2) << c.model;
    EXPECT_EQ(passed + failed, 200) << c.model;  // these chains mix: never inconclusive
  }
}

// Each of the six faults must fail on all ten seeds, and its first reason must start with the
// listed prefix.
TEST(Verdict, FailsASamplerAtTheWrongBetaOrWithAWrongSignCoupling) {
  const struct {
    const char* fault;
    Graph sampled;
    double sampled_beta;
    Graph claimed;
    double claimed_beta;
    const char* reason;  // how the first reason begins
  } cases[] = {
      {"three spins 10% cold", three_spins(), 0.55, three_spins(), 0.5, "the draws lean colder than beta 0.5000"},
      {"three spins 10% hot", three_spins(), 0.45, three_spins(), 0.5, "the draws lean hotter than beta 0.5000"},
      {"three spins flipped", three_spins(true), 0.5, three_spins(), 0.5, "the draws lean"},
      {"ten spins 10% cold", ten_spins(), 1.1, ten_spins(), 1.0, "the draws lean colder than beta 1.0000"},
      {"ten spins 10% hot", ten_spins(), 0.9, ten_spins(), 1.0, "the draws lean hotter than beta 1.0000"},
      {"ten spins flipped", ten_spins(true), 1.0, ten_spins(), 1.0, "the draws"},
  };
  for (const auto& c : cases) {
    for (uint64_t seed = 0; seed < 10; ++seed) {
      const Verdict v = judged(c.sampled, c.sampled_beta, c.claimed, c.claimed_beta, seed);
      EXPECT_EQ(v.outcome, Outcome::failed) << c.fault << " seed " << seed;
      ASSERT_FALSE(v.reasons.empty()) << c.fault;
      // rfind from position 0 returns 0 only when the reason starts with the prefix.
      EXPECT_EQ(v.reasons[0].rfind(c.reason, 0), 0u) << v.reasons[0];
    }
  }
}

TEST(Verdict, ReportsItsStatisticsAndCannotTellFromTooFewDraws) {
  const Graph g = three_spins();
  const Verdict v = judged(g, 0.5, g, 0.5, 1);
  // For a correct sampler at this seed the score statistic stays within kScoreLimit.
  EXPECT_LT(std::fabs(v.score_z), kScoreLimit);
  ASSERT_TRUE(v.chi2 && v.p_value);
  EXPECT_EQ(v.df, 7u);  // eight states, each expecting far more than 5 draws
  // The p-value is the chi-square upper tail of the statistic at the reported degrees of freedom.
  EXPECT_EQ(*v.p_value, chi2_upper_tail(*v.chi2, 7.0));

  // 15 draws after 10 burn-in sweeps, fewer than judge needs.
  const Chain few = gibbs_chain(g, 0.5, 1, 15, 1, 10);
  const Verdict short_run = judge(g, few.spins, few.energies, 0.5);
  EXPECT_EQ(short_run.outcome, Outcome::inconclusive);
  // The only reason is the same text certify's TooFewDraws finding renders.
  EXPECT_EQ(short_run.reasons, std::vector<std::string>{text(TooFewDraws{15})});

  // Without couplings or fields nothing can be fitted or told apart.
  const Graph flat = make_graph(2, {});
  // Two spins with nothing coupled and no fields.
  const Chain c = gibbs_chain(flat, 1.0, 1, 200, 1, 0);
  const Verdict blank = judge(flat, c.spins, c.energies, 1.0);
  EXPECT_TRUE(std::isnan(blank.score_z));
  EXPECT_EQ(blank.outcome, Outcome::inconclusive);  // the energy never moves: infinitely correlated
}

// Each row is x, degrees of freedom and expected upper tail, checked to a relative error of 1e-6;
// at x = 0 the whole mass lies above.
TEST(ChiSquare, UpperTailAtKnownQuantiles) {
  const struct {
    double x, df, tail;
  } cases[] = {
      {3.841458820694124, 1, 0.05}, {5.991464547107979, 2, 0.05}, {18.307038053275146, 10, 0.05},
      {10.827566170662733, 1, 0.001}, {0.0, 3, 1.0},
      // Two and four degrees of freedom have closed forms: e^(-x/2) and e^(-x/2) (1 + x/2).
      {2.0, 2, 0.36787944117144233}, {10.0, 2, 0.006737946999085467}, {6.0, 4, 0.19914827347145578},
      {1.0, 4, 0.9097959895689501},
  };
  for (const auto& c : cases) EXPECT_NEAR(chi2_upper_tail(c.x, c.df), c.tail, c.tail * 1e-6) << c.x << " " << c.df;
  // Far in the tail the value must still fall below 1e-20.
  EXPECT_LT(chi2_upper_tail(100.0, 3.0), 1e-20);
}

}  // namespace
}  // namespace kv::certify
