// kv_sweep against a plain sweep written straight from its definition (CSR
// field loop, two generator outputs, one exp and one division per update), on
// a +-1 periodic lattice and on a large graph with real-valued weights, on
// each instruction-set path; kv_sweep under each update rule; kv_sweep one sweep per call; the uniforms alone;
// the annealer against its sweeps alone; the annealer at the cold end of its
// ladder on a dense +-1 graph and integer QUBOs at three scales, where few
// spins flip; a whole default anneal against a plain Metropolis annealer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "cpu.hpp"
#include "ffi/frame.hpp"
#include "fixtures.hpp"
#include "gibbs.hpp"
#include "graph.hpp"
#include "kelvarin.h"
#include "rng.hpp"
#include "schedule.hpp"

namespace {

kv::Graph pm_lattice(uint32_t L) {
  kv::Pcg32 rng(7, 1);
  kv::GraphBuilder b(uint64_t{L} * L);
  for (uint32_t r = 0; r < L; ++r)
    for (uint32_t c = 0; c < L; ++c) {
      b.add_coupling(r * L + c, r * L + (c + 1) % L, rng.spin());
      b.add_coupling(r * L + c, ((r + 1) % L) * L + c, rng.spin());
    }
  return std::move(b).build();
}

const kv::Graph& graph_for(int which) {
  static const kv::Graph lattice = pm_lattice(400);
  static const kv::Graph real = kv::testing::sparse_real(100000, 11, 2);
  static const kv::Graph qubo = kv::testing::qubo_graph(500, 0.1, 100, 1.0, 22);
  return which == 0 ? lattice : which == 1 ? real : qubo;
}

constexpr uint32_t kSweepsPerCall = 10;
constexpr double kBetas[] = {0.44, 0.7};
constexpr kv::cpu::Path kPaths[] = {kv::cpu::Path::scalar, kv::cpu::Path::avx2, kv::cpu::Path::avx512};

// Arguments: graph (0: 400x400 lattice with +-1 bonds; 1: 100,000 nodes, real
// weights; 2: a 500-variable integer QUBO), beta index, and for kv_sweep the
// instruction-set path.
void BM_PlainSweep(benchmark::State& state) {
  const kv::Graph& g = graph_for(static_cast<int>(state.range(0)));
  const double beta = kBetas[state.range(1)];
  kv::Pcg32 rng(3, kv::kStreamGibbs);
  std::vector<int8_t> s(g.n);
  for (auto& x : s) x = rng.spin();
  for (auto _ : state) {
    for (uint32_t t = 0; t < kSweepsPerCall; ++t) kv::testing::reference_sweep(g, s, rng, beta);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(g.n) * kSweepsPerCall);
}

void BM_KvSweep(benchmark::State& state) {
  const kv::cpu::Path path = kPaths[state.range(2)];
  if (!kv::cpu::supports(path)) {
    state.SkipWithError("path not supported here");
    return;
  }
  // kv_sweep picks its path when it builds its sampler, at every call.
  setenv("KELVARIN_CPU", kv::cpu::name(path), 1);
  kv_sim sim(graph_for(static_cast<int>(state.range(0))), 3, kBetas[state.range(1)]);
  for (auto _ : state) benchmark::DoNotOptimize(kv_sweep(&sim, kSweepsPerCall));
  unsetenv("KELVARIN_CPU");
  state.SetItemsProcessed(state.iterations() * int64_t(sim.graph.n) * kSweepsPerCall);
  state.SetLabel(kv::cpu::name(path));
}

// kv_sweep one sweep per call, as a physicist measuring after every sweep
// does: against BM_KvSweep's one call of many, the cost of each call.
void BM_KvSweepEach(benchmark::State& state) {
  kv_sim sim(graph_for(static_cast<int>(state.range(0))), 3, kBetas[state.range(1)]);
  for (auto _ : state)
    for (uint32_t t = 0; t < kSweepsPerCall; ++t) benchmark::DoNotOptimize(kv_sweep(&sim, 1));
  state.SetItemsProcessed(state.iterations() * int64_t(sim.graph.n) * kSweepsPerCall);
}

// kv_sweep under each update rule on the widest path: heat-bath (0) against
// Metropolis (1), which decides with a scalar exp per uphill move.
void BM_KvSweepRule(benchmark::State& state) {
  kv_sim sim(graph_for(static_cast<int>(state.range(0))), 3, kBetas[state.range(1)]);
  if (kv_set_rule(&sim, static_cast<uint32_t>(state.range(2))) != 1) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(kv_sweep(&sim, kSweepsPerCall));
  state.SetItemsProcessed(state.iterations() * int64_t(sim.graph.n) * kSweepsPerCall);
  state.SetLabel(state.range(2) == 0 ? "heat-bath" : "metropolis");
}

// The floor: the uniforms of a sweep and nothing else.
void BM_UniformsOnly(benchmark::State& state) {
  const kv::cpu::Path path = kPaths[state.range(1)];
  if (!kv::cpu::supports(path)) {
    state.SkipWithError("path not supported here");
    return;
  }
  const kv::Graph& g = graph_for(static_cast<int>(state.range(0)));
  kv::Pcg32 rng(3, kv::kStreamGibbs);
  double chunk[128];
  for (auto _ : state) {
    for (uint64_t done = 0; done < g.n; done += 128) {
      kv::fill_uniforms(path, rng, chunk, std::min<uint64_t>(128, g.n - done));
      benchmark::DoNotOptimize(chunk);
    }
  }
  state.SetItemsProcessed(state.iterations() * int64_t(g.n));
  state.SetLabel(kv::cpu::name(path));
}

// The annealer recomputes the energy after every sweep.
void BM_PlainEnergy(benchmark::State& state) {
  const kv::Graph& g = graph_for(static_cast<int>(state.range(0)));
  kv::Pcg32 rng(4, 0);
  std::vector<int8_t> s(g.n);
  for (auto& x : s) x = rng.spin();
  for (auto _ : state) {
    double e = 0.0;
    for (uint64_t i = 0; i < g.n; ++i) {
      e = e - g.h[i] * s[i];
      for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
        if (g.neighbours[k] > i) e = e - s[g.neighbours[k]] * (g.weights[k] * s[i]);
    }
    benchmark::DoNotOptimize(e);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(g.n));
}

void BM_GraphEnergy(benchmark::State& state) {
  const kv::Graph& g = graph_for(static_cast<int>(state.range(0)));
  kv::Pcg32 rng(4, 0);
  std::vector<int8_t> s(g.n);
  for (auto& x : s) x = rng.spin();
  for (auto _ : state) benchmark::DoNotOptimize(g.energy(s));
  state.SetItemsProcessed(state.iterations() * int64_t(g.n));
}

constexpr uint32_t kRungs = 4, kRungSweeps = 5;

void BM_Anneal(benchmark::State& state) {
  kv_sim sim(graph_for(static_cast<int>(state.range(0))), 5, 1.0);
  for (auto _ : state) benchmark::DoNotOptimize(kv_anneal(&sim, kRungs, kRungSweeps, 0.1, 3.0));
  state.SetItemsProcessed(state.iterations() * int64_t(sim.graph.n) * kRungs * kRungSweeps);
}

// The sweeps kv_anneal runs, without its energy after each one.
void BM_AnnealSweepsOnly(benchmark::State& state) {
  // The handle's own copy of the graph, as kv_anneal reads: the same memory.
  const kv_sim sim(graph_for(static_cast<int>(state.range(0))), 5, 1.0);
  const kv::Graph& g = sim.graph;
  const std::vector<double> betas = kv::geometric_betas(kRungs, 0.1, 3.0);
  for (auto _ : state) {
    kv::Sampler sampler(g, 5, betas.front());
    for (const double beta : betas) {
      sampler.beta = beta;
      for (uint32_t t = 0; t < kRungSweeps; ++t) sampler.sweep();
    }
    benchmark::DoNotOptimize(sampler.spins.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(g.n) * kRungs * kRungSweeps);
}

// The graphs annealers are compared on: 800 spins with +-1 bonds at degree
// about 48, and a 500-variable QUBO of density 10% with integer coefficients
// in [-100, 100] (quarter-integer Ising terms after x = (1 + s) / 2), as it
// is and with every coefficient times 1000 and times 2^-10.
kv::Graph dense_pm(uint32_t n, uint32_t half_degree) {
  kv::Pcg32 rng(21, 3);
  kv::GraphBuilder b(n);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t d = 0; d < half_degree; ++d) {
      const auto j = static_cast<uint32_t>(rng.index_below(n));
      if (j != i) b.add_coupling(i, j, rng.spin());
    }
  return std::move(b).build();
}

const kv::Graph& cold_graph_for(int which) {
  static const kv::Graph graphs[] = {dense_pm(800, 24), kv::testing::qubo_graph(500, 0.1, 100, 1.0, 22),
                                     kv::testing::qubo_graph(500, 0.1, 100, 1000.0, 22),
                                     kv::testing::qubo_graph(500, 0.1, 100, 0x1p-10, 22)};
  return graphs[which];
}

// A handle annealed to the cold end of its default ladder, and that end's beta.
// The second argument scales that beta, in percent, for a warmer look.
struct Settled {
  Settled(int which, int64_t percent) : sim(cold_graph_for(which), 9, 1.0) {
    double hot = 0.0;
    if (!kv_beta_range(&sim, &hot, &beta)) std::abort();
    kv_anneal(&sim, 30, 100, hot, beta);
    beta = beta * static_cast<double>(percent) / 100.0;
  }
  kv_sim sim;
  double beta = 0.0;
};

constexpr uint32_t kColdSweeps = 100;

// Argument: graph (0: +-1 at degree 48; 1: integer QUBO; 2: the same times
// 1000; 3: times 2^-10), and beta in percent of the cold end. The share of updates
// that flip, from untimed sweeps of a copy, is reported beside the time.
void BM_ColdPlainSweep(benchmark::State& state) {
  Settled start(static_cast<int>(state.range(0)), state.range(1));
  const kv::Graph& g = start.sim.graph;
  std::vector<int8_t> s(start.sim.spins);
  kv::Pcg32 rng(3, kv::kStreamGibbs);
  uint64_t flips = 0;
  {
    std::vector<int8_t> probe(s), before;
    kv::Pcg32 probe_rng(4, kv::kStreamGibbs);
    for (uint32_t t = 0; t < kColdSweeps; ++t) {
      before = probe;
      kv::testing::reference_sweep(g, probe, probe_rng, start.beta);
      for (uint64_t v = 0; v < g.n; ++v) flips += before[v] != probe[v];
    }
  }
  for (auto _ : state) {
    for (uint32_t t = 0; t < kColdSweeps; ++t) kv::testing::reference_sweep(g, s, rng, start.beta);
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(g.n) * kColdSweeps);
  state.counters["flip_rate"] = static_cast<double>(flips) / (double(g.n) * kColdSweeps);
}

// kv_anneal on a two-rung ladder at the cold end, from the settled spins.
void BM_ColdAnneal(benchmark::State& state) {
  Settled start(static_cast<int>(state.range(0)), state.range(1));
  for (auto _ : state)
    benchmark::DoNotOptimize(kv_anneal(&start.sim, 2, kColdSweeps / 2, start.beta * (1.0 - 1e-9), start.beta));
  state.SetItemsProcessed(state.iterations() * int64_t(start.sim.graph.n) * kColdSweeps);
}

// A whole default anneal, one sweep on each of 1000 rungs over the range
// kv_beta_range reads from the coefficients.
constexpr uint32_t kDefaultRungs = 1000;

void BM_DefaultAnneal(benchmark::State& state) {
  kv_sim sim(cold_graph_for(static_cast<int>(state.range(0))), 9, 1.0);
  double lo = 0.0, hi = 0.0;
  if (!kv_beta_range(&sim, &lo, &hi)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(kv_anneal(&sim, kDefaultRungs, 1, lo, hi));
  state.SetItemsProcessed(state.iterations() * int64_t(sim.graph.n) * kDefaultRungs);
}

// The same ladder run the way widely used simulated-annealing samplers run
// it: variables in sequential order, each one's energy change kept up to date
// and negated on a flip, a move whose change times beta exceeds 22.18 (no
// 32-bit random number accepts it) skipped without a draw, otherwise one exp
// per uphill move against a 32-bit random number.
void BM_MetropolisAnneal(benchmark::State& state) {
  const kv::Graph& g = cold_graph_for(static_cast<int>(state.range(0)));
  kv_sim sim(g, 9, 1.0);
  double lo = 0.0, hi = 0.0;
  if (!kv_beta_range(&sim, &lo, &hi)) std::abort();
  const std::vector<double> betas = kv::geometric_betas(kDefaultRungs, lo, hi);
  std::vector<int8_t> s(g.n);
  std::vector<double> delta(g.n);
  uint64_t seed = 0;
  for (auto _ : state) {
    kv::Pcg32 rng(seed++, 1);
    for (auto& x : s) x = rng.next_u32() & 1 ? int8_t{1} : int8_t{-1};
    for (uint64_t v = 0; v < g.n; ++v) delta[v] = 2.0 * s[v] * g.field(v, s.data());
    for (const double beta : betas) {
      for (uint64_t v = 0; v < g.n; ++v) {
        const double d = delta[v];
        if (d >= 0.0 && d * beta > 22.18) continue;
        if (d > 0.0 && std::exp(-d * beta) * 4294967295.0 <= rng.next_u32()) continue;
        const double before = s[v];
        s[v] = static_cast<int8_t>(-s[v]);
        delta[v] = -d;
        for (uint64_t k = g.offsets[v]; k < g.offsets[v + 1]; ++k) {
          const uint32_t u = g.neighbours[k];
          delta[u] -= 4.0 * g.weights[k] * s[u] * before;
        }
      }
    }
    benchmark::DoNotOptimize(s.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(g.n) * kDefaultRungs);
}

BENCHMARK(BM_PlainSweep)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvSweep)->ArgsProduct({{0, 1}, {0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvSweepRule)->ArgsProduct({{0, 1}, {0}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvSweepEach)->ArgsProduct({{0, 1, 2}, {0}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KvSweep)->Args({2, 0, 1})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UniformsOnly)->ArgsProduct({{0}, {0, 1, 2}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainEnergy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphEnergy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Anneal)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnnealSweepsOnly)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdPlainSweep)->ArgsProduct({{0, 1, 2, 3}, {100}})->ArgsProduct({{0, 1}, {20, 5}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColdAnneal)->ArgsProduct({{0, 1, 2, 3}, {100}})->ArgsProduct({{0, 1}, {20, 5}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DefaultAnneal)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MetropolisAnneal)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
