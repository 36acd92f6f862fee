// Population annealing replica-sweeps per second on a periodic lattice.
#include <benchmark/benchmark.h>

#include "graph.hpp"
#include "popanneal.hpp"

namespace {

// Builds an L x L torus with unit ferromagnetic bonds: spin r * L + c couples to its right and
// lower neighbours with wraparound, so there are two bonds per spin (L = 16: 256 spins, 512
// bonds). The spin count is formed in 64 bits so L * L cannot overflow 32.
kv::Graph periodic_lattice(uint32_t L) {
  kv::GraphBuilder b(uint64_t{L} * L);
  for (uint32_t r = 0; r < L; ++r)
    for (uint32_t c = 0; c < L; ++c) {
      b.add_coupling(r * L + c, r * L + (c + 1) % L, 1.0);
      b.add_coupling(r * L + c, ((r + 1) % L) * L + c, 1.0);
    }
  return std::move(b).build();
}

void BM_PopannealReplicaSweeps(benchmark::State& state) {
  const auto L = static_cast<uint32_t>(state.range(0));
  const kv::Graph graph = periodic_lattice(L);
  auto params = kv::popanneal::Params::linear_from_zero(0.44, 20);
  // The population comes from the benchmark's second argument, overriding the one the factory set.
  params.population = static_cast<uint64_t>(state.range(1));
  params.sweeps = 2;
  // Each timed run gets a new seed, so runs differ.
  uint64_t seed = 1;
  double replica_sweeps = 0.0;
  for (auto _ : state) {
    const auto result = kv::popanneal::run(graph, params, seed++);
    // The first rung sweeps the initial population; each later one the resampled population.
    double replicas = static_cast<double>(params.population);
    for (const uint64_t size : result.sizes) replicas += static_cast<double>(size);
    // A run's work is every replica of every rung times the sweeps per rung.
    replica_sweeps += replicas * static_cast<double>(params.sweeps);
    benchmark::DoNotOptimize(result.ln_z);
  }
  state.counters["replica-sweeps/s"] = benchmark::Counter(replica_sweeps, benchmark::Counter::kIsRate);
  // Each replica-sweep updates all n spins once, so this rate is the replica-sweep rate times n.
  state.counters["spin-updates/s"] =
      benchmark::Counter(replica_sweeps * static_cast<double>(graph.n), benchmark::Counter::kIsRate);
}
// {16, 500} is a 16 x 16 torus with 500 replicas; {32, 200} is 32 x 32 with 200.
BENCHMARK(BM_PopannealReplicaSweeps)->Args({16, 500})->Args({32, 200})->Unit(benchmark::kMillisecond);

}  // namespace
