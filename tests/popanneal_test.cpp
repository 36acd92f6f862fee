/*
 * Checks kv::popanneal against reference_run, a direct implementation of population annealing.
 * Spins, energy, ln Z, rho values and population sizes must agree bit for bit. Further tests cover
 * linear_from_zero's ladder, degenerate ladders and populations, numerical breakdown, and resuming
 * a popanneal::Run from state() after advancing in pieces or stopping on a StopFlag. A last group
 * compares ln Z estimates over many seeds with exact values from enumeration and from a row
 * transfer matrix.
 */
#include "popanneal.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "gibbs.hpp"
#include "rng.hpp"

namespace kv {
namespace {

using testing::make_graph;

// family is the index of the starting replica this one descends from. Resampling copies it
// unchanged, so family counts show how few ancestors survive.
struct Replica {
  std::vector<int8_t> spins;
  uint32_t family;
  double energy;
};

// Population annealing written out plainly from its definition, one vector
// per replica. Reports whether a resampling ever came out empty.
popanneal::Result reference_run(const Graph& g, const popanneal::Params& params, uint64_t seed,
                                bool* emptied = nullptr) {
  popanneal::Result out;
  const uint64_t n = g.n;
  // A population of 0 is treated as 1.
  const uint64_t R = std::max<uint64_t>(params.population, 1);
  Pcg32 rng(seed, 0x9A11E4);
  // One sampler serves every replica in turn, so its random stream is used replica after replica,
  // and the loop order is part of the result.
  Sampler sampler(g, seed ^ 0x9E3779B9, params.betas[0]);
  std::vector<Replica> pop;
  for (uint64_t r = 0; r < R; ++r) {
    Replica rep{std::vector<int8_t>(n), static_cast<uint32_t>(r), 0.0};
    for (auto& s : rep.spins) s = rng.next_f64() < 0.5 ? 1 : -1;
    rep.energy = testing::reference_energy(g, rep.spins);
    pop.push_back(rep);
  }
  // best holds the lowest energy seen at any point; a strict comparison keeps the first on ties,
  // and it survives resampling.
  Replica best = pop[0];
  for (const auto& rep : pop)
    if (rep.energy < best.energy) best = rep;
  // Loads each replica into the shared sampler, sweeps it, then stores back the spins and a
  // freshly computed energy.
  auto equilibrate = [&] {
    for (auto& rep : pop) {
      sampler.spins = rep.spins;
      for (uint64_t t = 0; t < params.sweeps; ++t) sampler.sweep();
      rep.spins = sampler.spins;
      rep.energy = testing::reference_energy(g, rep.spins);
      if (rep.energy < best.energy) best = rep;
    }
  };
  equilibrate();
  // At beta 0 each of the 2^n states has weight 1, so ln Z starts at n ln 2. A ladder starting
  // elsewhere accumulates only ratios from 0.
  double ln_z = params.betas[0] == 0.0 ? n * 0.6931471805599453 : 0.0;
  for (size_t k = 1; k < params.betas.size(); ++k) {
    const double d = params.betas[k] - params.betas[k - 1];
    std::vector<double> a;
    double m = -std::numeric_limits<double>::infinity();
    for (const auto& rep : pop) {
      // Log-weights -d E are shifted by their largest non-NaN value m, so the biggest weight is
      // exactly 1 and exp cannot overflow.
      a.push_back(rep.energy * (-d));
      if (!std::isnan(a.back()) && a.back() > m) m = a.back();
    }
    // m is -inf when every log-weight is NaN, and +inf when a step times an energy is infinite.
    // Either ends the ladder here, before resampling, recording or any further sweep.
    if (std::isinf(m) || std::isnan(m)) break;
    std::vector<double> w;
    double S = 0.0;
    for (const double x : a) {
      w.push_back(std::exp(x - m));
      S = S + w.back();
    }
    // A NaN weight or a sum that overflows also ends the ladder at this rung.
    if (!(S > 0.0) || std::isinf(S) || std::isnan(S)) break;
    // m + ln(S / size) is the log of the mean of exp(-d E) over the population, which estimates
    // this rung's Z over the previous one.
    ln_z = ln_z + (m + std::log(S / pop.size()));
    std::vector<Replica> next;
    // Replica r expects x = R w_r / S copies: floor(x) for certain, plus one more with probability
    // x - floor(x). With three equally weighted replicas and R = 2, each x is 2/3, so all three
    // round down with probability 1/27.
    const double f = double(R) / S;
    for (size_t r = 0; r < pop.size(); ++r) {
      const double x = w[r] * f;
      double c = std::floor(x);
      // One draw is taken for every replica, even when x is whole, which keeps the stream position
      // fixed.
      if (rng.next_f64() < x - c) c = c + 1;
      uint64_t copies = saturating_u64(c);
      // One replica's copies are capped at 4R.
      if (copies > 4 * R) copies = 4 * R;
      for (uint64_t t = 0; t < copies; ++t) next.push_back(pop[r]);
    }
    // When every replica rounds down to zero, the first lowest-energy replica carries on alone.
    if (next.empty()) {
      if (emptied) *emptied = true;
      size_t low = 0;
      for (size_t r = 1; r < pop.size(); ++r)
        if (pop[r].energy < pop[low].energy) low = r;
      next.push_back(pop[low]);
    }
    pop = next;
    // rho is the sum of squared family counts over the population size: 1 when every family has
    // one member, and the size when one family holds all.
    std::vector<uint64_t> count(R, 0);
    for (const auto& rep : pop) count[rep.family]++;
    double squares = 0.0;
    for (const uint64_t c : count) squares = squares + double(c) * double(c);
    out.rho_history.push_back(squares / pop.size());
    out.sizes.push_back(pop.size());
    // The sampler moves to the new beta only after resampling, then the population is equilibrated
    // there.
    sampler.beta = params.betas[k];
    equilibrate();
  }
  out.spins = best.spins;
  out.energy = testing::reference_energy(g, best.spins);
  out.ln_z = ln_z;
  out.rho = 1.0;
  for (const double rho : out.rho_history) out.rho = std::fmax(out.rho, rho);
  // -0.0 compares equal to 0.0, so a ladder starting at -0.0 also yields an absolute ln Z.
  out.ln_z_valid = params.betas[0] == 0.0;
  return out;
}

// Comparing bit patterns tells -0.0 from 0.0, so results must match exactly, not just compare
// equal.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

void expect_same(const popanneal::Result& got, const popanneal::Result& want) {
  EXPECT_EQ(got.spins, want.spins);
  EXPECT_EQ(bits(got.energy), bits(want.energy));
  EXPECT_EQ(bits(got.ln_z), bits(want.ln_z));
  EXPECT_EQ(bits(got.rho), bits(want.rho));
  EXPECT_EQ(got.ln_z_valid, want.ln_z_valid);
  EXPECT_EQ(got.sizes, want.sizes);
  ASSERT_EQ(got.rho_history.size(), want.rho_history.size());
  for (size_t k = 0; k < got.rho_history.size(); ++k) EXPECT_EQ(bits(got.rho_history[k]), bits(want.rho_history[k]));
}

popanneal::Params params_of(std::vector<double> betas, uint64_t population, uint64_t sweeps) {
  popanneal::Params p;
  p.betas = std::move(betas);
  p.population = population;
  p.sweeps = sweeps;
  return p;
}

TEST(Popanneal, LinearLadderKeepsItsOrderOfOperations) {
  const struct {
    double beta;
    uint64_t steps;
    std::vector<double> betas;
  } cases[] = {
      {1.0, 4, {0.0, 0.25, 0.5, 0.75, 1.0}},
      {0.7, 3, {0.0, 0.2333333333333333, 0.4666666666666666, 0.6999999999999998}},
      {0.9, 5, {0.0, 0.18, 0.36, 0.54, 0.72, 0.9}},
      {2.0, 1, {0.0, 2.0}},
  };
  for (const auto& c : cases) {
    // The last rung need not equal beta: 0.7 in 3 steps ends at 0.6999999999999998, so the exact
    // expected values fix how each rung is rounded.
    const auto p = popanneal::Params::linear_from_zero(c.beta, c.steps);
    ASSERT_EQ(p.betas.size(), c.betas.size());
    for (size_t k = 0; k < c.betas.size(); ++k) EXPECT_EQ(p.betas[k], c.betas[k]) << c.beta << " k=" << k;
  }
}

TEST(Popanneal, MatchesTheDefinitionBitForBit) {
  const Graph random = testing::random_graph(10, 0.4, 3);
  const Graph integral = testing::random_graph(9, 0.5, 4, true);
  const Graph lattice = testing::lattice(4, 1.0);
  // The strong pair's misaligned replicas get weights that underflow to 0.
  const Graph mixed = make_graph(6, {{0, 1, 1000.0}, {1, 2, 1.0}, {2, 3, -1.0}, {3, 4, 1.0}, {4, 5, 1.0}, {5, 0, -1.0}},
                                 {0.5, 0.0, -0.5, 0.0, 0.25, 0.0});
  const struct {
    const Graph* graph;
    popanneal::Params params;
  } cases[] = {
      {&random, params_of(popanneal::Params::linear_from_zero(1.5, 12).betas, 20, 2)},
      {&random, params_of({0.2, 0.5, 1.0, 2.0}, 30, 1)},  // ladder not from 0
      {&integral, params_of({0.0, 0.5, 0.4, 1.2, 3.0}, 25, 3)},  // a step back down
      {&lattice, params_of({0.0, 0.1, 0.3, 0.6, 1.0}, 40, 2)},
      {&lattice, params_of({0.0, 1.0, 2.0}, 0, 1)},  // population 0 reads as 1
      {&integral, params_of({0.0, 0.7, 1.4}, 12, 0)},  // no sweeps at all
      {&random, params_of({0.5}, 8, 2)},  // a single rung
      {&mixed, params_of({0.0, 1.0, 2.0, 3.0}, 20, 1)},
  };
  // Each case gets its own seed, which is shown on failure.
  uint64_t seed = 21;
  for (const auto& c : cases) {
    const popanneal::Params& p = c.params;
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    const auto got = popanneal::run(*c.graph, p, seed);
    expect_same(got, reference_run(*c.graph, p, seed));
    // A second run from the same seed must repeat the first exactly.
    expect_same(popanneal::run(*c.graph, p, seed), got);
    ++seed;
  }
}

// With two replicas wanted but three carried, all three can round down to
// zero copies; the population then restarts from the lowest-energy replica.
TEST(Popanneal, EmptyResamplingKeepsTheLowestReplica) {
  const Graph g = testing::random_graph(6, 0.6, 8);
  const auto p = params_of(popanneal::Params::linear_from_zero(2.0, 30).betas, 2, 1);
  bool found = false;
  // Searches up to 200 seeds for one where the reference actually empties, since any other seed
  // checks nothing; the final expectation fails if none does.
  for (uint64_t seed = 0; seed < 200 && !found; ++seed) {
    bool emptied = false;
    const auto want = reference_run(g, p, seed, &emptied);
    if (!emptied) continue;
    found = true;
    expect_same(popanneal::run(g, p, seed), want);
  }
  EXPECT_TRUE(found) << "no seed exercised an empty resampling";
}

TEST(Popanneal, FlatLadderCopiesEveryReplicaOnce) {
  const Graph g = testing::random_graph(10, 0.4, 5);
  for (const double zero : {0.0, -0.0}) {
    // With every step zero, each weight is 1, S = 16 and x = 1 exactly, so the coin never adds a
    // copy and each replica is kept once. ln Z stays at 10 ln 2 because each rung adds ln(16/16) =
    // 0.
    const auto r = popanneal::run(g, params_of({zero, zero, zero, zero}, 16, 1), 3);
    EXPECT_EQ(r.sizes, (std::vector<uint64_t>{16, 16, 16}));
    EXPECT_EQ(r.rho_history, (std::vector<double>{1.0, 1.0, 1.0}));
    EXPECT_EQ(r.rho, 1.0);
    EXPECT_TRUE(r.ln_z_valid);
    EXPECT_EQ(r.ln_z, 6.931471805599453);
  }
}

TEST(Popanneal, SingleReplicaPopulation) {
  const Graph g = testing::lattice(4, 1.0);
  // As the sizes show, this ladder runs with a single replica; each rung then has S = 1 and x = 1,
  // so that replica is copied once and rho stays 1.
  const auto r = popanneal::run(g, popanneal::Params::linear_from_zero(2.0, 6), 4);
  EXPECT_EQ(r.sizes, std::vector<uint64_t>(6, 1));
  EXPECT_EQ(r.rho_history, std::vector<double>(6, 1.0));
  EXPECT_EQ(r.rho, 1.0);
}

TEST(Popanneal, FreeSpinsGiveLnFourAtAnyBeta) {
  const Graph g = make_graph(2, {});
  for (const double beta : {0.5, 1.0, 7.0}) {
    auto p = popanneal::Params::linear_from_zero(beta, 5);
    p.population = 10;
    // With no couplings, every energy is 0 and every weight is 1, so each rung adds ln 1 and ln Z
    // stays at 2 ln 2 = ln 4.
    EXPECT_EQ(popanneal::run(g, p, 1).ln_z, 1.3862943611198906) << beta;
  }
}

TEST(Popanneal, LadderNotFromZeroHasNoAbsoluteLnZ) {
  const Graph g = testing::lattice(3, 1.0);
  const auto r = popanneal::run(g, params_of({0.1, 0.5}, 10, 1), 2);
  EXPECT_FALSE(r.ln_z_valid);
}

// Numerical breakdown stops at the failing rung: the result is exactly that
// of the ladder cut just before it.
TEST(Popanneal, BreakdownStopsEarly) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Graph random = testing::random_graph(8, 0.5, 6);
  GraphBuilder b(4);
  // Each bias is 1e300, so an energy times the step of 1e10 leaves the double range.
  for (uint32_t i = 0; i < 4; ++i) b.add_bias(i, 1e300);
  const Graph huge = std::move(b).build();
  const struct {
    const Graph* graph;
    std::vector<double> ladder, completed;
  } cases[] = {
      {&random, {0.0, 1.0, inf, 2.0}, {0.0, 1.0}},  // infinite log-weights
      {&random, {0.0, 0.5, nan, 1.0}, {0.0, 0.5}},  // NaN log-weights
      {&huge, {0.0, 1e10, 2e10}, {0.0}},           // energies so large the weights overflow
  };
  for (const auto& c : cases) {
    // The same run on the ladder cut before the failing rung, with the same seed, is the expected
    // result bit for bit.
    const auto cut = popanneal::run(*c.graph, params_of(c.completed, 12, 1), 9);
    const auto r = popanneal::run(*c.graph, params_of(c.ladder, 12, 1), 9);
    expect_same(r, cut);
    // One rho entry per completed step and none for the failed one.
    EXPECT_EQ(r.rho_history.size(), c.completed.size() - 1);
    for (const int8_t s : r.spins) EXPECT_TRUE(s == 1 || s == -1);
  }
}

TEST(Popanneal, EmptyLadderGivesValidSpins) {
  const Graph g = testing::random_graph(7, 0.5, 2);
  // With no rungs there is no sweep or resampling, yet the spins must be ±1 and the reported
  // energy must match them.
  const auto r = popanneal::run(g, params_of({}, 5, 1), 4);
  ASSERT_EQ(r.spins.size(), 7u);
  for (const int8_t s : r.spins) EXPECT_TRUE(s == 1 || s == -1);
  EXPECT_EQ(r.energy, g.energy(r.spins));
  EXPECT_TRUE(r.rho_history.empty());
  EXPECT_EQ(r.rho, 1.0);
  EXPECT_FALSE(r.ln_z_valid);
}

TEST(Popanneal, UncountablePopulationIsAnAllocationFailure) {
  const Graph g = testing::lattice(3, 1.0);
  // A population this large cannot be held, and the run reports it as std::bad_alloc.
  EXPECT_THROW(popanneal::run(g, params_of({0.0, 1.0}, UINT64_MAX / 2, 1), 1), std::bad_alloc);
}

// A run advanced in pieces, or stopped between replicas and continued in a
// run made again from its state, ends exactly where one whole run ends.
TEST(Popanneal, RunInPiecesOrStoppedAndResumedEqualsOneRun) {
  const Graph random = testing::random_graph(10, 0.4, 3);
  const Graph huge = make_graph(3, {{0, 1, 1e300}, {1, 2, -1e300}});
  const struct {
    const Graph* graph;
    popanneal::Params params;
  } cases[] = {
      {&random, params_of(popanneal::Params::linear_from_zero(1.5, 12).betas, 20, 2)},
      {&random, params_of({0.5}, 8, 2)},                 // a single rung
      {&huge, params_of({0.0, 1.0, 2.0, 3.0}, 6, 1)},    // breaks down at the second rung
  };
  for (const auto& c : cases) {
    const auto whole = popanneal::run(*c.graph, c.params, 5);
    for (const uint64_t piece : {uint64_t{1}, uint64_t{3}}) {
      // advance(k) runs at most k rungs and returns how many it finished. The loop checks that
      // rungs_done agrees with the running total, and caps calls at 100 so a run that never
      // finishes fails instead of hanging.
      popanneal::Run run(*c.graph, c.params, 5);
      uint64_t done = 0, calls = 0;
      while (!run.finished()) {
        done += run.advance(piece);
        EXPECT_EQ(done, run.rungs_done());
        ASSERT_LT(++calls, 100u);
      }
      expect_same(run.result(), whole);
    }
    // A flag that is set stops the run before any replica's sweeps; the state
    // then taken up in a new run (with the same graph) goes on alike.
    StopFlag stop{false};
    popanneal::Run first(*c.graph, c.params, 5);
    first.advance(1);
    stop.store(true);
    const uint64_t before = first.rungs_done();
    // A flag already set makes advance return 0 at once, with no rung done.
    EXPECT_EQ(first.advance(UINT64_MAX, &stop), 0u);
    EXPECT_EQ(first.rungs_done(), before);
    // A new Run built on the same graph from the stopped run's state must finish exactly like one
    // whole run.
    popanneal::Run second(*c.graph, first.state());
    second.advance(UINT64_MAX);
    expect_same(second.result(), whole);
  }
}

// Stopped from another thread wherever it happens to be, most likely between
// two replicas of a rung, the run's state still goes on exactly.
TEST(Popanneal, StoppedFromAnotherThreadResumesExactly) {
  // A 12 by 12 lattice, 300 replicas and three sweeps per rung make a run long enough that the 3
  // ms stop most likely lands mid-rung.
  const Graph g = testing::lattice(12, 1.0);
  auto params = popanneal::Params::linear_from_zero(1.0, 6);
  params.population = 300;
  params.sweeps = 3;
  const auto whole = popanneal::run(g, params, 8);
  StopFlag stop{false};
  popanneal::Run first(g, params, 8);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    stop.store(true);
  });
  // advance returns once it sees the flag, and state() taken at that point, wherever it is, must
  // continue exactly.
  first.advance(UINT64_MAX, &stop);
  stopper.join();
  popanneal::Run second(g, first.state());
  second.advance(UINT64_MAX);
  expect_same(second.result(), whole);
}

TEST(Popanneal, EmptyGraph) {
  // With no spins, ln Z is 0 and is reported as not valid even though the ladder starts at 0.
  const auto r = popanneal::run(make_graph(0, {}), popanneal::Params::linear_from_zero(1.0, 3), 1);
  EXPECT_TRUE(r.spins.empty());
  EXPECT_TRUE(r.rho_history.empty());
  EXPECT_TRUE(r.sizes.empty());
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_EQ(r.ln_z, 0.0);
  EXPECT_EQ(r.rho, 1.0);
  EXPECT_FALSE(r.ln_z_valid);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Enumerates all 2^n states and sums exp(t - top), with top the largest exponent, so no term
// overflows.
double brute_force_ln_z(const Graph& g, double beta) {
  std::vector<double> terms;
  std::vector<int8_t> s(g.n);
  for (uint64_t mask = 0; mask < (uint64_t{1} << g.n); ++mask) {
    for (uint64_t i = 0; i < g.n; ++i) s[i] = (mask >> i) & 1 ? 1 : -1;
    terms.push_back(-beta * g.energy(s));
  }
  double top = -std::numeric_limits<double>::infinity();
  for (const double t : terms) top = std::max(top, t);
  double sum = 0.0;
  for (const double t : terms) sum += std::exp(t - top);
  return top + std::log(sum);
}

// ln Z of the periodic L x L lattice with coupling J by the row transfer
// matrix: T[a][b] = exp(beta J (bonds within row a + bonds between a and b)),
// Z = trace(T^L).
double transfer_matrix_ln_z(uint32_t L, double J, double beta) {
  // Each row state is an L-bit integer with bit c giving spin c, so there are S = 2^L row states.
  const uint32_t S = 1u << L;
  auto spin = [](uint32_t row, uint32_t c) { return (row >> c) & 1 ? 1 : -1; };
  std::vector<double> T(size_t{S} * S), M(size_t{S} * S, 0.0), tmp(size_t{S} * S);
  for (uint32_t a = 0; a < S; ++a)
    for (uint32_t b = 0; b < S; ++b) {
      int bonds = 0;
      // Counts row a's L horizontal bonds, including the wrap from column L-1 to 0, plus its L
      // vertical bonds to row b.
      for (uint32_t c = 0; c < L; ++c) bonds += spin(a, c) * spin(a, (c + 1) % L) + spin(a, c) * spin(b, c);
      T[size_t{a} * S + b] = std::exp(beta * J * bonds);
    }
  // M starts as the identity and is multiplied by T L times, one factor per row.
  for (uint32_t a = 0; a < S; ++a) M[size_t{a} * S + a] = 1.0;
  for (uint32_t step = 0; step < L; ++step) {
    for (uint32_t a = 0; a < S; ++a)
      for (uint32_t b = 0; b < S; ++b) {
        double sum = 0.0;
        for (uint32_t c = 0; c < S; ++c) sum += M[size_t{a} * S + c] * T[size_t{c} * S + b];
        tmp[size_t{a} * S + b] = sum;
      }
    std::swap(M, tmp);
  }
  double trace = 0.0;
  // The trace closes the vertical wrap from the last row back to the first.
  for (uint32_t a = 0; a < S; ++a) trace += M[size_t{a} * S + a];
  return std::log(trace);
}

// The mean of the estimates, the standard error of that mean, and the root-mean-square distance of
// single estimates from the exact value.
struct Spread {
  double mean, standard_error, rms_error;
};

// ln Z estimates from independent seeds against the exact value.
Spread ln_z_spread(const Graph& g, double beta, uint64_t steps, uint64_t population, uint64_t sweeps,
                   uint64_t seeds, double exact) {
  auto params = popanneal::Params::linear_from_zero(beta, steps);
  params.population = population;
  params.sweeps = sweeps;
  std::vector<double> estimates;
  for (uint64_t seed = 1; seed <= seeds; ++seed) {
    const auto r = popanneal::run(g, params, seed * 7919);
    EXPECT_TRUE(r.ln_z_valid);
    estimates.push_back(r.ln_z);
  }
  double mean = 0.0, squares = 0.0, errors = 0.0;
  for (const double e : estimates) mean += e / estimates.size();
  for (const double e : estimates) {
    squares += (e - mean) * (e - mean);
    errors += (e - exact) * (e - exact);
  }
  const double k = static_cast<double>(estimates.size());
  // The standard error uses the k - 1 sample variance divided by k, so at least two seeds are
  // needed.
  return {mean, std::sqrt(squares / (k - 1) / k), std::sqrt(errors / k)};
}

TEST(PopannealQuality, TransferMatrixAgreesWithBruteForce) {
  const Graph g = testing::lattice(4, 1.0);
  for (const double beta : {0.3, 0.9}) EXPECT_NEAR(transfer_matrix_ln_z(4, 1.0, beta), brute_force_ln_z(g, beta), 1e-9);
}

// The estimate from independent seeds lies within a few standard errors of
// the exact value, and its error shrinks as the population grows.
void expect_ln_z_converges(const Graph& g, double beta, double exact) {
  // The same 30-step, one-sweep, 8-seed ladder at 50 and at 800 replicas.
  const Spread small = ln_z_spread(g, beta, 30, 50, 1, 8, exact);
  const Spread large = ln_z_spread(g, beta, 30, 800, 1, 8, exact);
  SCOPED_TRACE(::testing::Message() << "exact " << exact << "; R=50: mean " << small.mean << " se "
                                    << small.standard_error << "; R=800: mean " << large.mean << " se "
                                    << large.standard_error);
  EXPECT_NEAR(small.mean, exact, 4.0 * small.standard_error);
  EXPECT_NEAR(large.mean, exact, 4.0 * large.standard_error);
  // Sixteen times the replicas would cut the error about fourfold if it fell as the inverse square
  // root; the check asks only for a factor of two.
  EXPECT_LT(large.rms_error, 0.5 * small.rms_error);
}

TEST(PopannealQuality, LnZOfTwelveSpins) {
  const Graph g = testing::random_graph(12, 0.4, 17);
  expect_ln_z_converges(g, 1.0, brute_force_ln_z(g, 1.0));
}

TEST(PopannealQuality, LnZOfSixBySixLattice) {
  // The 6 by 6 lattice is checked against the transfer matrix, since its 2^36 states are too many
  // to enumerate.
  expect_ln_z_converges(testing::lattice(6, 1.0), 0.44, transfer_matrix_ln_z(6, 1.0, 0.44));
}

}  // namespace
}  // namespace kv
