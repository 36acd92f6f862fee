#include "gibbs.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures.hpp"
#include "forced_path.hpp"
#include "graph_classes.hpp"
#include "ising.hpp"
#include "schedule.hpp"

namespace kv {
namespace {

using testing::reference_metropolis_sweep;
using testing::reference_sweep;

TEST(Sampler, InitialSpinsComeFromTheGibbsStream) {
  const Graph g = testing::lattice(5, 1.0);
  const Sampler sampler(g, 1234, 0.7);
  Pcg32 rng(1234, 0x5EED);
  for (uint64_t i = 0; i < g.n; ++i) EXPECT_EQ(sampler.spins[i], rng.next_f64() < 0.5 ? 1 : -1);
  EXPECT_EQ(sampler.rng.state, rng.state);
}

using kv::testing::ForcedPath;

Graph pm_lattice(uint32_t L, uint64_t seed) {
  Pcg32 rng(seed, 1);
  GraphBuilder b(uint64_t{L} * L);
  for (uint32_t r = 0; r < L; ++r)
    for (uint32_t c = 0; c < L; ++c) {
      b.add_coupling(r * L + c, r * L + (c + 1) % L, rng.spin());
      b.add_coupling(r * L + c, ((r + 1) % L) * L + c, rng.spin());
    }
  return std::move(b).build();
}

// Real weights with degrees far apart in one colour class: node 0 is coupled
// to nodes 1 .. 35, nodes 36 and 37 to each other only, nodes 38 .. 44 to
// nothing, so the class of node 0 mixes degrees 35, 1 and 0.
Graph hub_graph() {
  Pcg32 rng(17, 2);
  GraphBuilder b(45);
  for (uint32_t i = 0; i < 45; ++i) b.add_bias(i, rng.next_f64() * 2.0 - 1.0);
  for (uint32_t j = 1; j <= 35; ++j) b.add_coupling(0, j, rng.next_f64() * 2.0 - 1.0);
  b.add_coupling(36, 37, 0.7);
  return std::move(b).build();
}

// Classes that span several chunks and end in partial groups of four.
Graph sparse_real(uint32_t n, uint64_t seed) { return testing::sparse_real(n, seed, 5); }

// The builder never produces -0.0, so it is written in afterwards: on every
// isolated node's bias, and on a bias and all weights of the hub.
Graph with_negative_zeros() {
  Graph g = hub_graph();
  for (uint32_t v = 38; v < 45; ++v) g.h[v] = -0.0;
  g.h[0] = -0.0;
  for (uint64_t k = g.offsets[0]; k < g.offsets[1]; ++k) g.weights[k] = -0.0;
  g.h[36] = -0.0;
  return g;
}

// Fields beyond the largest double: huge biases and weights overflow to
// +-inf, and node 37 sums -inf and +-inf, NaN for spin +1.
Graph with_infinite_fields() {
  Graph g = hub_graph();
  for (uint64_t k = g.offsets[0]; k < g.offsets[1]; ++k) g.weights[k] = (k % 3 == 0 ? -1.0 : 1.0) * 1.5e308;
  g.h[0] = 1e308;
  g.h[38] = INFINITY;
  g.h[39] = -INFINITY;
  g.weights[g.offsets[36]] = INFINITY;
  g.weights[g.offsets[37]] = INFINITY;
  g.h[37] = -INFINITY;
  return g;
}

TEST(Sampler, SweepsMatchThePlainDefinitionBitForBitOnEveryPath) {
  struct Case {
    const char* name;
    Graph graph;
  };
  Case cases[] = {
      {"lattice", testing::lattice(6, 1.0)},
      // Classes of 200 nodes: a full chunk and a remainder not a multiple of 8.
      {"+-1 torus", pm_lattice(20, 3)},
      {"real weights", testing::random_graph(30, 0.3, 3)},
      {"integer weights", testing::random_graph(30, 0.3, 4, true)},
      {"dyadic weights", testing::make_graph(4, {{0, 1, 0.5}, {1, 2, -0.25}, {2, 3, 1.75}, {0, 3, 0.125}}, {0.375, 0, -0.5, 0})},
      {"integers beyond the table", testing::make_graph(4, {{0, 1, 3000}, {1, 2, -3000}, {2, 3, 3000}}, {1, 0, 0, 0})},
      // Real fields with hubs, signed zeros and infinities:
      {"degrees 35, 1 and 0 in one class", hub_graph()},
      {"sparse real, classes over chunks", sparse_real(700, 8)},
      {"negative zeros", with_negative_zeros()},
      {"infinite and NaN fields", with_infinite_fields()},
      {"three nodes", testing::make_graph(3, {{0, 1, 0.3}, {1, 2, -1.1}}, {0.2, 0, -0.4})},
      // Few distinct real fields: the memoised probabilities stay in use.
      {"real lattice", testing::lattice(12, 0.3)},
      // Enough slots that the fields are summed several nodes at a time.
      {"large sparse real", sparse_real(24000, 5)},
  };
  EXPECT_GE(cases[std::size(cases) - 1].graph.neighbours.size(), kBatchedSlots);
  EXPECT_TRUE(cases[1].graph.integer_fields.has_value());
  EXPECT_TRUE(cases[4].graph.integer_fields.has_value());
  EXPECT_EQ(cases[4].graph.integer_fields->scale, 3);
  EXPECT_TRUE(cases[5].graph.exact_sums);
  ASSERT_TRUE(cases[5].graph.integer_fields.has_value());
  EXPECT_GT(cases[5].graph.integer_fields->bound, 4096);
  for (size_t i = 6; i < std::size(cases); ++i) EXPECT_FALSE(cases[i].graph.integer_fields.has_value()) << cases[i].name;
  EXPECT_EQ(cases[6].graph.degree(0), 35u);
  for (const cpu::Path path : {cpu::Path::scalar, cpu::Path::avx2, cpu::Path::avx512}) {
    if (!cpu::supports(path)) continue;
    const ForcedPath forced(path);
    for (auto& c : cases) {
      for (const double beta : {0.0, 0.3, 0.44, 1.7, -0.5, double(INFINITY)}) {
        Sampler sampler(c.graph, 11, beta);
        ASSERT_EQ(sampler.path, path);
        std::vector<int8_t> s = sampler.spins;
        Pcg32 rng = sampler.rng;
        uint64_t ledger = 0;
        for (int t = 0; t < 5; ++t) {
          sampler.sweep(&ledger);
          reference_sweep(c.graph, s, rng, beta);
          ASSERT_EQ(sampler.spins, s) << cpu::name(path) << " " << c.name << " beta " << beta << " sweep " << t;
        }
        EXPECT_EQ(sampler.rng.state, rng.state) << cpu::name(path) << " " << c.name;
        EXPECT_EQ(ledger, 5 * c.graph.n);
      }
    }
  }
}

// Graph::field as it was always summed, one node at a time: the bits every
// path must give.
double plain_field(const Graph& g, const std::vector<int8_t>& s, uint32_t v) {
  double f = g.h[v];
  for (uint64_t k = g.offsets[v]; k < g.offsets[v + 1]; ++k) f = f + s[g.neighbours[k]] * g.weights[k];
  return f;
}

TEST(RealFields, SumEachNodeInItsOwnOrder) {
  struct Case {
    const char* name;
    Graph graph;
  };
  Case cases[] = {
      {"degrees 35, 1 and 0", hub_graph()},
      {"sparse real", sparse_real(300, 2)},
      {"negative zeros", with_negative_zeros()},
      {"infinite and NaN fields", with_infinite_fields()},
      {"triangle", testing::make_graph(3, {{0, 1, 0.3}, {1, 2, -1.1}, {0, 2, 2.5}}, {0.75, 0.5, 0})},
      {"star of three", testing::make_graph(4, {{0, 3, 0.3}, {1, 3, -1.1}, {2, 3, 2.5}}, {0.25, 0.5, 0, 1})},
      {"no couplings", testing::make_graph(6, {}, {0.5, -0.25, 0, 1.5, -3, 0.125})},
  };
  constexpr uint64_t kUntouched = 0x7FF4DEADBEEF0001;  // a NaN no sum produces
  for (const auto& c : cases) {
    const Graph& g = c.graph;
    Pcg32 rng(31, 7);
    for (int draw = 0; draw < 3; ++draw) {
      std::vector<int8_t> s(g.n);
      for (auto& x : s) x = rng.spin();
      // All nodes in order and backwards (the last spins of the array are
      // read), each colour class, and runs of every length up to 19 from a
      // shuffled order: groups of four left partly empty.
      std::vector<std::vector<uint32_t>> lists;
      std::vector<uint32_t> all(g.n);
      for (uint32_t v = 0; v < g.n; ++v) all[v] = v;
      lists.push_back(all);
      lists.emplace_back(all.rbegin(), all.rend());
      for (const auto& cls : g.classes) lists.push_back(cls);
      for (size_t i = all.size(); i > 1; --i) std::swap(all[i - 1], all[rng.index_below(i)]);
      for (size_t count = 1; count <= 19 && count <= all.size(); ++count) lists.emplace_back(all.begin(), all.begin() + count);
      for (const auto& nodes : lists) {
        std::vector<double> out(nodes.size() + 9, std::bit_cast<double>(kUntouched));
        real_fields(g, s.data(), nodes.data(), nodes.size(), out.data());
        for (size_t m = 0; m < nodes.size(); ++m)
          ASSERT_EQ(std::bit_cast<uint64_t>(out[m]), std::bit_cast<uint64_t>(plain_field(g, s, nodes[m])))
              << c.name << ": node " << nodes[m] << " of " << nodes.size() << ", "
              << out[m];
        for (size_t m = nodes.size(); m < out.size(); ++m)
          ASSERT_EQ(std::bit_cast<uint64_t>(out[m]), kUntouched) << c.name << " wrote past the end";
      }
    }
  }
}

// Fields and energy kept up to date flip by flip must equal recomputing them:
// long runs, low temperatures (few flips) and spins overwritten between
// sweeps, as population annealing does.
TEST(Sampler, IncrementalFieldsStayExactOverLongRuns) {
  struct Case {
    const char* name;
    Graph graph;
  };
  Case cases[] = {
      {"+-1 torus", pm_lattice(12, 5)},
      {"integer weights", testing::random_graph(40, 0.2, 6, true)},
      {"half-integer weights", testing::make_graph(5, {{0, 1, 0.5}, {1, 2, -1.5}, {2, 3, 2.5}, {3, 4, -0.5}, {0, 4, 1.0}, {1, 3, 0.5}},
                                                   {0.5, -1.0, 0.0, 1.5, -0.5})},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.graph.integer_fields.has_value()) << c.name;
    for (const double beta : {0.3, 0.44, 1.7, 4.0, double(INFINITY)}) {
      Sampler sampler(c.graph, 23, beta);
      std::vector<int8_t> s = sampler.spins;
      Pcg32 rng = sampler.rng;
      for (int t = 0; t < 80; ++t) {
        if (t % 20 == 19) {
          // An outside write: every third spin reversed.
          for (size_t i = 0; i < s.size(); i += 3) s[i] = static_cast<int8_t>(-s[i]);
          sampler.spins = s;
        }
        sampler.sweep();
        reference_sweep(c.graph, s, rng, beta);
        ASSERT_EQ(sampler.spins, s) << c.name << " beta " << beta << " sweep " << t;
        const double e = sampler.energy();
        ASSERT_EQ(std::bit_cast<uint64_t>(e), std::bit_cast<uint64_t>(testing::reference_energy(c.graph, s)))
            << c.name << " beta " << beta << " sweep " << t << ": " << e;
      }
    }
  }
}

TEST(Sampler, EnergyBeforeAnySweepAndOnRealWeights) {
  for (const Graph& g : {testing::random_graph(30, 0.3, 3), testing::random_graph(30, 0.3, 4, true)}) {
    Sampler sampler(g, 9, 0.5);
    EXPECT_EQ(std::bit_cast<uint64_t>(sampler.energy()), std::bit_cast<uint64_t>(testing::reference_energy(g, sampler.spins)));
    sampler.sweep();
    EXPECT_EQ(std::bit_cast<uint64_t>(sampler.energy()), std::bit_cast<uint64_t>(testing::reference_energy(g, sampler.spins)));
  }
}

double saturating_formula(double x) { return 1.0 / (std::exp(x) + 1.0); }

TEST(HeatBath, SaturationPointsAreWhereTheFormulaSaturates) {
  const HeatBath bath;
  const HeatBath::Saturation& at = bath.saturation();
  const double below = 0x1p-53;
  EXPECT_EQ(saturating_formula(at.one), 1.0);
  EXPECT_LT(saturating_formula(std::nextafter(at.one, INFINITY)), 1.0);
  EXPECT_LE(saturating_formula(at.tiny), below);
  EXPECT_GT(saturating_formula(at.tiny), 0.0);
  EXPECT_GT(saturating_formula(std::nextafter(at.tiny, -INFINITY)), below);
  EXPECT_TRUE(std::isinf(std::exp(at.infinite)));
  EXPECT_FALSE(std::isinf(std::exp(std::nextafter(at.infinite, -INFINITY))));
  EXPECT_GT(saturating_formula(std::nextafter(at.infinite, -INFINITY)), 0.0);
}

// Uniforms that sit on every side of p: the extremes, p itself and its
// neighbours, and the edges of the guard band.
std::vector<double> uniforms_around(double p) {
  std::vector<double> u{0.0, 0x1p-53, 0.5, 1.0 - 0x1p-53};
  for (const double c : {p, p - HeatBath::kGuard, p + HeatBath::kGuard, p - HeatBath::kGuard * 1.001,
                         p + HeatBath::kGuard * 1.001})
    for (const double d : {std::nextafter(c, -1.0), c, std::nextafter(c, 2.0)})
      if (d >= 0.0 && d < 1.0) u.push_back(std::floor(d * 0x1p53) * 0x1p-53);  // uniforms are multiples of 2^-53
  return u;
}

// Checks HeatBath::decide against u < formula(f) for every pair, on every
// path; returns how many decisions needed the formula.
uint64_t check_decisions(const HeatBath& bath, const std::vector<double>& fields, const char* what) {
  std::vector<double> f, u;
  for (const double field : fields)
    for (const double uniform : uniforms_around(bath.formula(field))) {
      f.push_back(field);
      u.push_back(uniform);
    }
  uint64_t formulas = 0;
  for (const cpu::Path path : {cpu::Path::scalar, cpu::Path::avx2, cpu::Path::avx512}) {
    if (!cpu::supports(path)) continue;
    // Every offset into the arrays, so each case lands in every lane and in the tails.
    for (size_t offset = 0; offset < 5 && offset < f.size(); ++offset) {
      std::vector<uint8_t> up(f.size() - offset, 7);
      formulas += bath.decide(path, f.data() + offset, u.data() + offset, up.data(), up.size());
      for (size_t m = 0; m < up.size(); ++m) {
        const double field = f[m + offset], uniform = u[m + offset];
        EXPECT_EQ(up[m], uniform < bath.formula(field) ? 1 : 0)
            << what << " " << cpu::name(path) << ": beta " << bath.beta() << " field " << field << " u " << uniform;
      }
    }
  }
  return formulas;
}

TEST(HeatBath, DecidesOnBothSidesOfEverySaturationPoint) {
  HeatBath bath;
  const HeatBath::Saturation at = bath.saturation();
  // At beta -1/2, x is the field itself.
  bath.set_beta(-0.5);
  std::vector<double> fields;
  for (const double x : {at.one, at.tiny, at.infinite})
    for (const double d : {std::nextafter(std::nextafter(x, -INFINITY), -INFINITY), std::nextafter(x, -INFINITY), x,
                           std::nextafter(x, INFINITY)})
      fields.push_back(d);
  check_decisions(bath, fields, "x at a saturation point");
  // Integer fields in units of 2^-2 at the betas of a ladder: the fields
  // next to the points where each beta's decisions saturate.
  for (const double beta : geometric_betas(7, 0.0137, 9.21)) {
    bath.set_beta(beta);
    std::vector<double> around;
    for (const double x : {at.one, at.tiny, at.infinite}) {
      const double f = std::round(x / (beta * -2.0) * 4.0);
      for (double d = -2; d <= 2; ++d) around.push_back((f + d) / 4.0);
    }
    check_decisions(bath, around, "integer fields at a saturation point");
  }
}

TEST(HeatBath, DecidesAsTheFormulaOnEveryInput) {
  Pcg32 rng(77, 3);
  std::vector<double> fields{0.0, -0.0, 0.25, -3.5, 1e-300, -1e-300, 1e300, -1e300, INFINITY, -INFINITY, std::nan("")};
  for (int i = 0; i < 200; ++i) fields.push_back((rng.next_f64() * 2.0 - 1.0) * std::ldexp(1.0, int(rng.index_below(40)) - 20));
  uint64_t formulas = 0;
  for (const double beta : {0.0, -0.0, 0.3, 0.44, 1.7, 25.0, -0.5, double(INFINITY), -double(INFINITY), std::nan("")}) {
    HeatBath bath;
    bath.set_beta(beta);
    formulas += check_decisions(bath, fields, "mixed fields");
  }
  // The uniforms next to p fall inside the guard band: the formula decided them.
  EXPECT_GT(formulas, 0u);
}

TEST(HeatBath, ApproximationStaysFarInsideTheGuardBand) {
  // The decisions hold while the approximate and the library's p differ by
  // less than kGuard; they differ by far less on this library.
  double worst = 0.0;
  for (double x = -40.0; x <= 40.0; x += 0x1p-9) {
    const double near = 1.0 / (exp_near(x) + 1.0);
    worst = std::max(worst, std::fabs(near - saturating_formula(x)));
  }
  EXPECT_LT(worst, HeatBath::kGuard / 64) << worst;
}

TEST(Sampler, EveryClassIsSweptAsTheReplacedSamplerDid) {
  // The sampler these sweeps replaced (commit 4fdfd0c) decided every update
  // by the formula, through caches that returned its values, and summed the
  // fields in slot order: reference_sweep, reference_energy.
  const std::vector<testing::ClassCase> cases = testing::every_class();
  EXPECT_TRUE(cases[4].graph.integer_fields && cases[4].graph.integer_fields->bound > 4096);
  EXPECT_TRUE(cases[7].graph.integer_fields && !cases[7].graph.integer_fields->narrow());
  EXPECT_FALSE(cases[9].graph.exact_sums);
  for (const cpu::Path path : {cpu::Path::scalar, cpu::Path::avx2, cpu::Path::avx512}) {
    if (!cpu::supports(path)) continue;
    const ForcedPath forced(path);
    for (const auto& c : cases) {
      const auto range = coefficient_beta_range(c.graph);
      ASSERT_TRUE(range) << c.name;
      for (const double beta : {0.0, range->beta_min, std::sqrt(range->beta_min * range->beta_max), range->beta_max}) {
        Sampler sampler(c.graph, 13, beta);
        std::vector<int8_t> s = sampler.spins;
        Pcg32 rng = sampler.rng;
        uint64_t ledger = 0;
        for (int t = 0; t < 6; ++t) {
          sampler.sweep(&ledger);
          reference_sweep(c.graph, s, rng, beta);
          ASSERT_EQ(sampler.spins, s) << cpu::name(path) << " " << c.name << " beta " << beta << " sweep " << t;
          const Sampler::EnergyBounds bounds = sampler.energy_bounds();
          const double e = sampler.energy();
          ASSERT_EQ(std::bit_cast<uint64_t>(e), std::bit_cast<uint64_t>(testing::reference_energy(c.graph, s)))
              << c.name << " beta " << beta << " sweep " << t;
          ASSERT_LE(bounds.lo, e) << c.name;
          ASSERT_GE(bounds.hi, e) << c.name;
        }
        EXPECT_EQ(sampler.rng.state, rng.state) << c.name;
        EXPECT_EQ(ledger, 6 * c.graph.n);
      }
    }
  }
}

TEST(Sampler, EnergyBoundsHoldTheEnergyThroughFlipsAndOutsideWrites) {
  struct Case {
    const char* name;
    Graph graph;
    bool bounded;  // whether flips can leave finite bounds apart
  };
  Case cases[] = {
      {"sparse real", sparse_real(3000, 4), true},
      {"real weights near the largest double", testing::scaled(testing::random_graph(40, 0.2, 8), 1e306), false},
      {"infinite fields", with_infinite_fields(), false},
  };
  const auto unbounded = [](Sampler::EnergyBounds b) { return b.lo == -INFINITY && b.hi == INFINITY; };
  for (auto& c : cases) {
    Sampler sampler(c.graph, 3, 0.6);
    EXPECT_TRUE(unbounded(sampler.energy_bounds())) << c.name << ": nothing summed yet";
    (void)sampler.energy();
    bool apart = false;
    for (int t = 0; t < 40; ++t) {
      if (t % 10 == 9) {
        for (size_t i = 0; i < sampler.spins.size(); i += 5) sampler.spins[i] = static_cast<int8_t>(-sampler.spins[i]);
        EXPECT_TRUE(unbounded(sampler.energy_bounds())) << c.name << ": written from outside";
      }
      sampler.beta = 0.2 + 0.05 * t;
      sampler.sweep();
      const Sampler::EnergyBounds bounds = sampler.energy_bounds();
      const double e = testing::reference_energy(c.graph, sampler.spins);
      apart = apart || (std::isfinite(bounds.lo) && bounds.lo != bounds.hi);
      ASSERT_TRUE(!(bounds.lo > e) && !(bounds.hi < e))
          << c.name << " sweep " << t << ": " << e << " outside " << bounds.lo << " .. " << bounds.hi;
      if (t % 3 == 0) {
        ASSERT_EQ(std::bit_cast<uint64_t>(sampler.energy()), std::bit_cast<uint64_t>(e)) << c.name;
      }
    }
    EXPECT_EQ(apart, c.bounded) << c.name;
  }
}

TEST(Cpu, UnknownOrUnsupportedNamesAreIgnored) {
  const ForcedPath scalar(cpu::Path::scalar);
  EXPECT_EQ(cpu::sweep_path(), cpu::Path::scalar);
  setenv("KELVARIN_CPU", "sse9", 1);
  const cpu::Path widest = cpu::supports(cpu::Path::avx512) ? cpu::Path::avx512
                           : cpu::supports(cpu::Path::avx2) ? cpu::Path::avx2
                                                            : cpu::Path::scalar;
  EXPECT_EQ(cpu::sweep_path(), widest);
}

TEST(Sampler, BetaChangesBetweenSweepsAreHonoured) {
  const Graph g = testing::lattice(8, 1.0);
  Sampler sampler(g, 5, 0.1);
  std::vector<int8_t> s = sampler.spins;
  Pcg32 rng = sampler.rng;
  for (const double beta : {0.1, 0.4, 0.1, 2.0, 0.4}) {
    sampler.beta = beta;
    sampler.sweep();
    reference_sweep(g, s, rng, beta);
    ASSERT_EQ(sampler.spins, s) << beta;
  }
}

TEST(Sampler, NaNBetaGivesMinusOne) {
  const Graph g = testing::make_graph(3, {{0, 1, 1.0}}, {1.0, 0.0, -1.0});
  Sampler sampler(g, 2, std::nan(""));
  sampler.sweep();
  EXPECT_EQ(sampler.spins, (std::vector<int8_t>{-1, -1, -1}));
}

TEST(Sampler, FreeSpinsAtBetaZeroAreFairCoins) {
  // p is exactly 0.5, so each spin is +1 exactly when its uniform is below 0.5.
  const Graph g = testing::make_graph(64, {}, std::vector<double>(64, 3.0));
  Sampler sampler(g, 8, 0.0);
  Pcg32 rng = sampler.rng;
  sampler.sweep();
  for (uint64_t i = 0; i < g.n; ++i) EXPECT_EQ(sampler.spins[i], rng.next_f64() < 0.5 ? 1 : -1);
}

TEST(Sampler, StrongFerromagnetOrders) {
  const Graph g = testing::lattice(6, 1.0);
  Sampler sampler(g, 21, 0.6);
  for (int t = 0; t < 300; ++t) sampler.sweep();
  sampler.beta = 5.0;
  for (int t = 0; t < 300; ++t) sampler.sweep();
  int sum = 0;
  for (const int8_t s : sampler.spins) sum += s;
  // Ordered up to a few thermally flipped spins (or trapped in a stripe state,
  // which has |sum| small): the energy tells which.
  EXPECT_TRUE(std::abs(sum) >= 32 || g.energy(sampler.spins) <= -60.0) << sum;
}

TEST(Metropolis, SweepsMatchThePlainDefinitionBitForBitOnEveryPath) {
  struct Case {
    const char* name;
    Graph graph;
  };
  Case cases[] = {
      {"lattice", testing::lattice(6, 1.0)},
      // Large enough that heat-bath would table its probabilities.
      {"+-1 torus", pm_lattice(20, 3)},
      {"real weights", testing::random_graph(30, 0.3, 3)},
      {"integer weights", testing::random_graph(30, 0.3, 4, true)},
      {"dyadic weights", testing::make_graph(4, {{0, 1, 0.5}, {1, 2, -0.25}, {2, 3, 1.75}, {0, 3, 0.125}}, {0.375, 0, -0.5, 0})},
      {"wide integers", testing::make_graph(4, {{0, 1, 3e9}, {1, 2, -3e9}, {2, 3, 1}}, {1, 0, 0, 0})},
      {"degrees 35, 1 and 0 in one class", hub_graph()},
      {"negative zeros", with_negative_zeros()},
      {"infinite and NaN fields", with_infinite_fields()},
      {"real lattice", testing::lattice(12, 0.3)},
      {"large sparse real", sparse_real(24000, 5)},
  };
  ASSERT_TRUE(cases[1].graph.integer_fields && cases[1].graph.integer_fields->narrow());
  ASSERT_TRUE(cases[5].graph.integer_fields && !cases[5].graph.integer_fields->narrow());
  EXPECT_GE(cases[std::size(cases) - 1].graph.neighbours.size(), kBatchedSlots);
  for (const cpu::Path path : {cpu::Path::scalar, cpu::Path::avx2, cpu::Path::avx512}) {
    if (!cpu::supports(path)) continue;
    const ForcedPath forced(path);
    for (auto& c : cases) {
      for (const double beta : {0.0, 0.3, 0.44, 1.7, -0.5, double(INFINITY)}) {
        Sampler sampler(c.graph, 11, beta);
        sampler.rule = Rule::metropolis;
        std::vector<int8_t> s = sampler.spins;
        Pcg32 rng = sampler.rng;
        // Enough sweeps on the large graph that both field kernels take turns.
        const int sweeps = c.graph.n > 10000 ? 40 : 5;
        for (int t = 0; t < sweeps; ++t) {
          sampler.sweep();
          reference_metropolis_sweep(c.graph, s, rng, beta);
          ASSERT_EQ(sampler.spins, s) << cpu::name(path) << " " << c.name << " beta " << beta << " sweep " << t;
          // The tracked energy stays the summed one.
          if (t == 2) {
            ASSERT_EQ(std::bit_cast<uint64_t>(sampler.energy()), std::bit_cast<uint64_t>(c.graph.energy(s)));
          }
        }
        EXPECT_EQ(sampler.rng.state, rng.state) << cpu::name(path) << " " << c.name;
      }
    }
  }
}

TEST(Metropolis, RulesCanAlternateBetweenSweeps) {
  // A rule change between sweeps keeps the cached fields and energy right.
  const Graph g = pm_lattice(20, 9);
  Sampler sampler(g, 4, 0.45);
  std::vector<int8_t> s = sampler.spins;
  Pcg32 rng = sampler.rng;
  for (int t = 0; t < 12; ++t) {
    sampler.rule = t % 3 == 0 ? Rule::metropolis : Rule::heat_bath;
    sampler.sweep();
    if (t % 3 == 0) {
      reference_metropolis_sweep(g, s, rng, 0.45);
    } else {
      reference_sweep(g, s, rng, 0.45);
    }
    ASSERT_EQ(sampler.spins, s) << t;
    ASSERT_EQ(sampler.energy(), g.energy(s)) << t;
  }
}

// Long single chains against the Boltzmann distribution enumerated exactly:
// the mean energy and magnetisation within five standard errors of batch
// means, and the visits of every state by a chi-square test on thinned draws.
TEST(Metropolis, SamplesTheBoltzmannDistribution) {
  const struct {
    const char* name;
    Graph graph;
    double beta;
  } cases[] = {
      {"frustrated real couplings with fields",
       testing::make_graph(5, {{0, 1, 0.9}, {1, 2, -0.7}, {2, 0, 0.55}, {2, 3, 1.15}, {3, 4, -0.8}, {4, 0, 0.35}, {1, 3, -0.45}},
                           {0.3, -0.2, 0.0, 0.45, -0.1}),
       0.8},
      {"+-1 couplings and fields",
       testing::make_graph(6, {{0, 1, 1}, {1, 2, -1}, {2, 3, 1}, {3, 4, 1}, {4, 5, -1}, {5, 0, 1}, {0, 3, -1}},
                           {1, 0, -1, 0, 0, 1}),
       0.35},
  };
  constexpr int kBurn = 1000, kDraws = 400000, kThin = 4, kBatches = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph& g = c.graph;
    const std::vector<double> p = ising::exact_boltzmann(g, c.beta);
    double exact_e = 0.0, exact_m = 0.0;
    std::vector<int8_t> s(g.n);
    for (uint64_t i = 0; i < p.size(); ++i) {
      int sum = 0;
      for (uint64_t j = 0; j < g.n; ++j) sum += s[j] = (i >> j) & 1 ? 1 : -1;
      exact_e += p[i] * g.energy(s);
      exact_m += p[i] * sum / static_cast<double>(g.n);
    }
    Sampler sampler(g, 99, c.beta);
    sampler.rule = Rule::metropolis;
    for (int t = 0; t < kBurn; ++t) sampler.sweep();
    std::vector<double> visits(p.size(), 0.0), e_batch(kBatches, 0.0), m_batch(kBatches, 0.0);
    for (int t = 0; t < kDraws; ++t) {
      for (int k = 0; k < kThin; ++k) sampler.sweep();
      uint64_t code = 0;
      int sum = 0;
      for (uint64_t j = 0; j < g.n; ++j) {
        code |= uint64_t{sampler.spins[j] > 0} << j;
        sum += sampler.spins[j];
      }
      visits[code] += 1.0;
      e_batch[t / (kDraws / kBatches)] += sampler.energy();
      m_batch[t / (kDraws / kBatches)] += sum / static_cast<double>(g.n);
    }
    for (const auto& [batches, exact, what] :
         {std::tuple{&e_batch, exact_e, "energy"}, std::tuple{&m_batch, exact_m, "magnetisation"}}) {
      double mean = 0.0, var = 0.0;
      for (double& b : *batches) mean += (b /= kDraws / kBatches);
      mean /= kBatches;
      for (const double b : *batches) var += (b - mean) * (b - mean);
      const double se = std::sqrt(var / (kBatches - 1) / kBatches);
      EXPECT_GT(se, 0.0) << what;
      EXPECT_LT(std::abs(mean - exact), 5 * se) << what << ": " << mean << " vs " << exact;
    }
    double chi2 = 0.0;
    for (uint64_t i = 0; i < p.size(); ++i) {
      const double expected = p[i] * kDraws;
      chi2 += (visits[i] - expected) * (visits[i] - expected) / expected;
    }
    // Mean df, sd sqrt(2 df); thinning leaves some correlation, hence the margin.
    const double df = static_cast<double>(p.size() - 1);
    EXPECT_LT(chi2, df + 6.0 * std::sqrt(2.0 * df)) << "chi-square over " << p.size() << " states";
  }
}

}  // namespace
}  // namespace kv
