#include "tabu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "rng.hpp"
#include "schedule.hpp"
#include "stop.hpp"
#include "tempering.hpp"

namespace kv {
namespace {

using testing::make_graph;

// The search written out plainly from its definition: signed last-flip
// iterations, a saturating tenure sum, a full rescan after every restart. A
// start overwrites the first random configuration once it is drawn.
tabu::Result reference_search(const Graph& g, const tabu::Params& params, uint64_t seed, uint64_t* ledger,
                              const std::vector<int8_t>& start = {}) {
  tabu::Result r;
  const uint64_t n = g.n;
  if (n == 0) return r;
  uint64_t tenure = params.tenure == 0 ? std::max<uint64_t>(n / 10, 10) : params.tenure;
  const uint64_t T = std::max<uint64_t>(std::min(tenure, n - 1), 1);
  Pcg32 rng(seed, 0x7AB0);
  std::vector<int8_t> s(n);
  std::vector<double> gain(n);
  std::vector<int64_t> last(n, -1);
  double cur = 0.0;
  bool first = true;
  auto fresh = [&] {
    for (auto& v : s) v = rng.next_f64() < 0.5 ? 1 : -1;
    if (first && !start.empty()) s = start;
    first = false;
    for (uint64_t i = 0; i < n; ++i) {
      double f = g.h[i];
      for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k) f = f + s[g.neighbours[k]] * g.weights[k];
      gain[i] = f * (s[i] * 2.0);
    }
    cur = testing::reference_energy(g, s);
    std::fill(last.begin(), last.end(), -1);
  };
  fresh();
  double best = cur;
  r.spins = s;
  uint64_t stall = 0, it = 0;
  if (params.iterations == 0) goto done;
  for (;;) {
    stall = stall + 1;
    {
      const double threshold = best + (-1e-12);
      int64_t p;
      for (;;) {
        if (ledger) *ledger += n;
        p = -1;
        for (uint64_t i = 0; i < n; ++i) {
          bool admissible = last[i] == -1;
          if (!admissible) {
            const uint64_t l = static_cast<uint64_t>(last[i]);
            const uint64_t sum = l > UINT64_MAX - T ? UINT64_MAX : l + T;
            admissible = it > sum;
          }
          if (threshold > cur + gain[i]) admissible = true;
          if (!admissible || std::isnan(gain[i])) continue;
          if (p == -1 || gain[i] < gain[p]) p = static_cast<int64_t>(i);
        }
        if (p != -1) break;
        fresh();
        r.restarts += 1;
        stall = 1;
        it = it + 1;
        if (it >= params.iterations) goto done;
      }
      const double chosen = gain[p];
      s[p] = static_cast<int8_t>(-s[p]);
      gain[p] = -gain[p];
      for (uint64_t k = g.offsets[p]; k < g.offsets[p + 1]; ++k) {
        const uint32_t t = g.neighbours[k];
        gain[t] = s[t] * ((g.weights[k] * 4.0) * s[p]) + gain[t];
      }
      cur = cur + chosen;
      last[p] = static_cast<int64_t>(it);
      if (threshold > cur) {
        best = cur;
        r.spins = s;
        stall = 0;
        r.best_iteration = it;
      }
      if (params.restart_after && stall >= *params.restart_after) {
        fresh();
        r.restarts += 1;
        stall = 0;
      }
    }
    it = it + 1;
    if (it >= params.iterations) break;
  }
done:
  r.energy = testing::reference_energy(g, r.spins);
  r.iterations = params.iterations;
  return r;
}

void expect_same(const tabu::Result& a, const tabu::Result& b) {
  EXPECT_EQ(a.spins, b.spins);
  EXPECT_EQ(std::bit_cast<uint64_t>(a.energy), std::bit_cast<uint64_t>(b.energy));
  EXPECT_EQ(a.best_iteration, b.best_iteration);
  EXPECT_EQ(a.restarts, b.restarts);
  EXPECT_EQ(a.iterations, b.iterations);
}

TEST(Tabu, MatchesTheDefinitionBitForBit) {
  const struct {
    uint64_t n;
    double density;
    bool integral;
    tabu::Params params;
  } cases[] = {
      {30, 0.2, false, {500, 0, std::nullopt}},
      {30, 0.2, false, {500, 3, 20}},
      {40, 0.1, true, {800, 0, 15}},  // integer weights: many tied gains
      {12, 0.5, true, {300, 50, std::nullopt}},
      {12, 0.5, false, {300, 1, 0}},  // restart after every iteration
      {5, 1.0, true, {200, 2, 7}},
      {2, 1.0, true, {50, 0, std::nullopt}},
      {25, 0.3, false, {0, 0, 5}},
  };
  uint64_t seed = 11;
  for (const auto& c : cases) {
    const Graph g = testing::random_graph(c.n, c.density, seed, c.integral);
    uint64_t ledger = 0, reference_ledger = 0;
    const tabu::Result got = tabu::search_metered(g, c.params, seed, &ledger);
    const tabu::Result want = reference_search(g, c.params, seed, &reference_ledger);
    SCOPED_TRACE(::testing::Message() << "n=" << c.n << " tenure=" << c.params.tenure);
    expect_same(got, want);
    EXPECT_EQ(ledger, reference_ledger);
    // Every iteration is exactly one selection scan, restarts included.
    EXPECT_EQ(ledger, c.n * c.params.iterations);
    expect_same(tabu::search_metered(g, c.params, seed, nullptr), got);
    ++seed;
  }
}

TEST(Tabu, FromAStartMatchesTheDefinitionBitForBit) {
  const struct {
    uint64_t n;
    tabu::Params params;
  } cases[] = {
      {30, {500, 3, 20}},
      {40, {800, 0, 2}},  // many restarts, each drawn after the start
      {12, {300, 1, 0}},
      {25, {0, 0, 5}},    // the start itself
  };
  uint64_t seed = 21;
  for (const auto& c : cases) {
    const Graph g = testing::random_graph(c.n, 0.2, seed, false);
    Pcg32 rng(seed, 3);
    std::vector<int8_t> start(c.n);
    for (auto& v : start) v = rng.spin();
    const tabu::Result got = tabu::search_metered(g, c.params, seed, nullptr, nullptr, start);
    SCOPED_TRACE(::testing::Message() << "n=" << c.n);
    expect_same(got, reference_search(g, c.params, seed, nullptr, start));
    EXPECT_LE(got.energy, g.energy(start));
    ++seed;
  }
}

TEST(Tabu, EmptyGraph) {
  const Graph g = make_graph(0, {});
  uint64_t ledger = 0;
  const tabu::Result r = tabu::search_metered(g, {10, 0, 2}, 1, &ledger);
  EXPECT_TRUE(r.spins.empty());
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(r.restarts, 0u);
  EXPECT_EQ(ledger, 0u);
}

TEST(Tabu, ZeroIterationsReturnsTheStart) {
  const Graph g = testing::random_graph(20, 0.3, 4);
  Pcg32 rng(9, kStreamTabu);
  std::vector<int8_t> start(20);
  for (auto& s : start) s = rng.spin();
  uint64_t ledger = 0;
  const tabu::Result r = tabu::search_metered(g, {0, 0, std::nullopt}, 9, &ledger);
  EXPECT_EQ(r.spins, start);
  EXPECT_EQ(r.energy, g.energy(start));
  EXPECT_EQ(r.iterations, 0u);
  EXPECT_EQ(ledger, 0u);
}

// All biases 1 and no couplings: every down spin has gain -2, so the first
// flip must take the lowest-indexed down spin.
TEST(Tabu, TiesGoToTheFirstIndex) {
  const Graph g = make_graph(16, {}, std::vector<double>(16, 1.0));
  for (const uint64_t seed : {1u, 2u, 3u, 40u}) {
    Pcg32 rng(seed, kStreamTabu);
    std::vector<int8_t> want(16);
    for (auto& s : want) s = rng.spin();
    const auto first_down = std::find(want.begin(), want.end(), int8_t{-1});
    ASSERT_NE(first_down, want.end());
    *first_down = 1;
    const tabu::Result r = tabu::search_metered(g, {1, 0, std::nullopt}, seed, nullptr);
    EXPECT_EQ(r.spins, want) << "seed " << seed;
    EXPECT_EQ(r.best_iteration, 0u);
  }
}

// Spin 0 has a NaN bias, so its gain is NaN and the energy is NaN (no
// aspiration, no new best). With tenure 1 spin 1 is tabu every second
// iteration; picking spin 0 then instead of restarting would be a fault.
TEST(Tabu, NanGainIsNeverPicked) {
  GraphBuilder b(2);
  b.add_bias(0, std::numeric_limits<double>::quiet_NaN());
  b.add_bias(1, 1.0);
  const Graph g = std::move(b).build();
  const struct {
    uint64_t iterations, restarts;
  } cases[] = {{1, 0}, {2, 1}, {4, 2}, {7, 3}};
  for (const auto& c : cases) {
    const tabu::Result r = tabu::search_metered(g, {c.iterations, 0, std::nullopt}, 5, nullptr);
    EXPECT_EQ(r.restarts, c.restarts) << c.iterations;
    EXPECT_EQ(r.iterations, c.iterations);
    for (const int8_t s : r.spins) EXPECT_TRUE(s == 1 || s == -1);
  }
}

// A huge coupling makes one gain +inf; it is still the only admissible
// choice and must be taken rather than counted as "nothing admissible".
TEST(Tabu, InfiniteGainIsStillAdmissible) {
  GraphBuilder b(3);
  b.add_coupling(0, 1, 1e308);
  b.add_coupling(0, 2, 1e308);
  const Graph g = std::move(b).build();
  const double inf = std::numeric_limits<double>::infinity();
  bool saw_infinite_only_choice = false;
  for (uint64_t seed = 0; seed < 40 && !saw_infinite_only_choice; ++seed) {
    Pcg32 rng(seed, kStreamTabu);
    std::vector<int8_t> s(3);
    for (auto& v : s) v = rng.spin();
    // Aligned start: field of 0 is +/-2e308 = +/-inf, gain +inf; spins 1 and 2 have gain 4e308 = +inf too.
    if (!(s[0] == s[1] && s[1] == s[2])) continue;
    saw_infinite_only_choice = true;
    EXPECT_EQ(g.field(0, s.data()) * (s[0] * 2.0), inf);
    const tabu::Result r = tabu::search_metered(g, {1, 0, std::nullopt}, seed, nullptr);
    EXPECT_EQ(r.restarts, 0u) << seed;
  }
  EXPECT_TRUE(saw_infinite_only_choice);
}

// One spin without bias: tenure is 1, so every second iteration has nothing
// admissible (the zero gain cannot beat the best) and restarts.
TEST(Tabu, SingleSpinRestartsEverySecondIteration) {
  const Graph g = make_graph(1, {});
  const struct {
    uint64_t iterations, restarts;
  } cases[] = {{1, 0}, {2, 1}, {3, 1}, {4, 2}, {9, 4}, {10, 5}};
  for (const auto& c : cases) {
    uint64_t ledger = 0;
    const tabu::Result r = tabu::search_metered(g, {c.iterations, 0, std::nullopt}, 3, &ledger);
    EXPECT_EQ(r.restarts, c.restarts) << c.iterations;
    EXPECT_EQ(ledger, c.iterations);
  }
}

// Three free spins with zero gains cycle 0, 1, 2, 0, ... when the tenure is
// clamped to n - 1 = 2; an unclamped tenure would stall and restart.
TEST(Tabu, TenureIsClampedBelowN) {
  const Graph g = make_graph(3, {});
  for (const uint64_t tenure : {0u, 2u, 3u, 100u}) {
    const tabu::Result r = tabu::search_metered(g, {30, tenure, std::nullopt}, 8, nullptr);
    EXPECT_EQ(r.restarts, 0u) << tenure;
  }
}

TEST(Tabu, StallingRestartsAreCounted) {
  // No biases, no couplings: nothing ever improves, so restart_after k
  // restarts once every k iterations.
  const Graph g = make_graph(6, {});
  const struct {
    uint64_t iterations, restart_after, restarts;
  } cases[] = {{10, 1, 10}, {10, 3, 3}, {12, 4, 3}, {5, 6, 0}};
  for (const auto& c : cases) {
    const tabu::Result r = tabu::search_metered(g, {c.iterations, 0, c.restart_after}, 2, nullptr);
    EXPECT_EQ(r.restarts, c.restarts) << c.iterations << " " << c.restart_after;
    EXPECT_EQ(r.best_iteration, 0u);
  }
}

TEST(Tabu, TwoSpinFerromagnetAligns) {
  for (const double J : {0.5, 1.0, 3.25}) {
    const Graph g = make_graph(2, {{0, 1, J}});
    const tabu::Result r = tabu::search_metered(g, {10, 0, std::nullopt}, 17, nullptr);
    EXPECT_EQ(r.spins[0], r.spins[1]);
    EXPECT_EQ(r.energy, -J);
  }
}

// Walks all 2^n configurations in Gray-code order, one flip at a time; the
// running energy drifts by far less than the tolerance used below.
double brute_force_ground(const Graph& g) {
  std::vector<int8_t> s(g.n, -1);
  double e = g.energy(s);
  double best = e;
  for (uint64_t k = 1; k < (uint64_t{1} << g.n); ++k) {
    const auto i = static_cast<uint64_t>(std::countr_zero(k));
    e = e + g.field(i, s.data()) * (s[i] * 2.0);
    s[i] = static_cast<int8_t>(-s[i]);
    best = std::min(best, e);
  }
  return best;
}

TEST(TabuQuality, ReachesBruteForcedGroundEnergies) {
  const struct {
    uint64_t n;
    double density;
    bool integral;
    uint64_t seed;
  } cases[] = {{14, 0.3, false, 1}, {16, 0.5, false, 2}, {16, 0.25, true, 3}, {18, 0.4, false, 4},
               {18, 1.0, false, 5}, {18, 0.15, true, 6}, {20, 0.3, false, 7}};
  for (const auto& c : cases) {
    const Graph g = testing::random_graph(c.n, c.density, c.seed, c.integral);
    const double ground = brute_force_ground(g);
    const tabu::Result r = tabu::search_metered(g, {2000, 0, 100}, c.seed, nullptr);
    EXPECT_NEAR(r.energy, ground, 1e-7) << "n=" << c.n << " seed=" << c.seed;
  }
}

TEST(TabuQuality, FindsTheFerromagneticLatticeGround) {
  const Graph g = testing::lattice(12, 1.0);
  const tabu::Result r = tabu::search_metered(g, {5000, 0, 400}, 7, nullptr);
  EXPECT_EQ(r.energy, -2.0 * 144);
}

tabu::Params multistart(uint64_t iterations, uint64_t tenure = 0, std::optional<uint64_t> stall = std::nullopt) {
  tabu::Params params;
  params.iterations = iterations;
  params.tenure = tenure;
  params.restart_after = stall;
  params.elites = tabu::kElites;
  return params;
}

// An antiferromagnetic rows x cols torus: with both sides even the two
// checkerboards are its only ground states, at -(number of bonds).
Graph antiferromagnetic_torus(uint32_t rows, uint32_t cols) {
  GraphBuilder b(uint64_t{rows} * cols);
  for (uint32_t r = 0; r < rows; ++r)
    for (uint32_t c = 0; c < cols; ++c) {
      b.add_coupling(r * cols + c, r * cols + (c + 1) % cols, -1.0);
      b.add_coupling(r * cols + c, ((r + 1) % rows) * cols + c, -1.0);
    }
  return std::move(b).build();
}

TEST(TabuMultistart, RepeatsBitForBitFromItsSeedAndStart) {
  const Graph g = testing::random_graph(60, 0.2, 3);
  std::vector<int8_t> start(g.n, 1);
  for (const auto& params : {multistart(20000), multistart(20000, 4, 150)}) {
    for (const std::vector<int8_t>& from : {std::vector<int8_t>{}, start}) {
      uint64_t ledger_a = 0, ledger_b = 0;
      const tabu::Result a = tabu::search_metered(g, params, 5, &ledger_a, nullptr, from);
      const tabu::Result b = tabu::search_metered(g, params, 5, &ledger_b, nullptr, from);
      EXPECT_EQ(a.spins, b.spins);
      EXPECT_EQ(std::bit_cast<uint64_t>(a.energy), std::bit_cast<uint64_t>(b.energy));
      EXPECT_EQ(a.best_iteration, b.best_iteration);
      EXPECT_EQ(a.restarts, b.restarts);
      EXPECT_EQ(ledger_a, ledger_b);
      // The whole budget is searched, restarting from the elites on the way.
      EXPECT_EQ(a.iterations, params.iterations);
      EXPECT_GT(a.restarts, 0u);
      EXPECT_EQ(ledger_a, params.iterations * g.n);
      EXPECT_EQ(a.energy, testing::reference_energy(g, a.spins));
    }
  }
  // Another seed draws other restarts.
  const tabu::Result a = tabu::search_metered(g, multistart(20000, 4, 150), 5, nullptr);
  const tabu::Result c = tabu::search_metered(g, multistart(20000, 4, 150), 6, nullptr);
  EXPECT_NE(a.best_iteration, c.best_iteration);
}

TEST(TabuMultistart, ItsStartIsTheSeedsRandomStart) {
  // Until its first stall it is the plain search without restarts.
  const Graph g = testing::random_graph(40, 0.3, 8);
  const tabu::Result plain = tabu::search_metered(g, {300, 0, std::nullopt}, 11, nullptr);
  const tabu::Result multi = tabu::search_metered(g, multistart(300, 0, 1000), 11, nullptr);
  EXPECT_EQ(multi.spins, plain.spins);
  EXPECT_EQ(multi.best_iteration, plain.best_iteration);
  EXPECT_EQ(multi.restarts, 0u);
}

TEST(TabuMultistart, AStopEndsItAsASearchOfTheIterationsRun) {
  const Graph g = testing::random_graph(200, 0.1, 4);
  StopFlag stop{true};
  const std::vector<int8_t> start(g.n, -1);
  const tabu::Result none = tabu::search_metered(g, multistart(1000), 2, nullptr, &stop, start);
  EXPECT_EQ(none.iterations, 0u);
  EXPECT_EQ(none.spins, start);

  stop = false;
  const uint64_t forever = uint64_t{1} << 40;
  tabu::Result cut;
  uint64_t ledger = 0;
  std::thread run([&] { cut = tabu::search_metered(g, multistart(forever, 0, 300), 2, &ledger, &stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  run.join();
  ASSERT_GT(cut.iterations, 0u);
  ASSERT_LT(cut.iterations, forever);
  EXPECT_GT(cut.restarts, 0u);
  uint64_t again_ledger = 0;
  const tabu::Result again = tabu::search_metered(g, multistart(cut.iterations, 0, 300), 2, &again_ledger);
  EXPECT_EQ(again.spins, cut.spins);
  EXPECT_EQ(again.energy, cut.energy);
  EXPECT_EQ(again.restarts, cut.restarts);
  EXPECT_EQ(again_ledger, ledger);
}

// A 500-variable QUBO with coefficients in [-100, 100] at density 10%: a
// multistart search of well under a second is no worse than the best of four
// anneals of 50000 sweeps each, where a plain search of the same iterations
// stalls above it for some seeds.
TEST(TabuMultistartQuality, MatchesLongAnnealsOnADenseQubo) {
  const Graph g = testing::qubo_graph(500, 0.1, 100, 1.0, 21);
  const BetaRange range = *coefficient_beta_range(g);
  std::vector<tempering::Rung> ladder;
  for (const double beta : geometric_betas(200, range.beta_min, range.beta_max)) ladder.push_back({beta, 250});
  double annealed = std::numeric_limits<double>::infinity();
  for (uint64_t seed = 1; seed <= 4; ++seed)
    annealed = std::min(annealed, tempering::anneal(g, ladder, seed, nullptr).energy);
  for (uint64_t seed = 1; seed <= 3; ++seed)
    EXPECT_LE(tabu::search_metered(g, multistart(300000), seed, nullptr).energy, annealed) << "seed " << seed;
}

TEST(TabuMultistartQuality, ReachesTheAntiferromagneticTorusGround) {
  const Graph g = antiferromagnetic_torus(60, 50);
  ASSERT_EQ(g.edges, 6000u);
  const tabu::Result r = tabu::search_metered(g, multistart(100000), 1, nullptr);
  EXPECT_EQ(r.energy, -6000.0);
}

}  // namespace
}  // namespace kv
