// Tabu iterations per second on sparse random graphs.
#include <benchmark/benchmark.h>

#include "graph.hpp"
#include "rng.hpp"
#include "tabu.hpp"

namespace {

// n spins, about three couplings per spin, real weights in [-1, 1).
kv::Graph sparse_graph(uint64_t n) {
  // The seed depends on n, so each size gets its own fixed instance that repeats across runs.
  kv::Pcg32 rng(n, 3);
  kv::GraphBuilder b(n);
  // Biases lie in [-0.1, 0.1).
  for (uint32_t i = 0; i < n; ++i) b.add_bias(i, rng.next_f64() * 0.2 - 0.1);
  // 3n random pairs are drawn; a draw with i == j is skipped, so a graph can have fewer than 3n
  // couplings.
  for (uint64_t e = 0; e < 3 * n; ++e) {
    const auto i = static_cast<uint32_t>(rng.index_below(n));
    const auto j = static_cast<uint32_t>(rng.index_below(n));
    if (i != j) b.add_coupling(i, j, rng.next_f64() * 2.0 - 1.0);
  }
  return std::move(b).build();
}

void BM_TabuIterations(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const kv::Graph graph = sparse_graph(n);
  kv::tabu::Params params;
  params.iterations = 20000;
  params.restart_after = 2000;
  uint64_t seed = 1;
  for (auto _ : state) {
    auto result = kv::tabu::search_metered(graph, params, seed++, nullptr);
    benchmark::DoNotOptimize(result.energy);
  }
  // The count assumes every search runs all of params.iterations; the rate divides by the elapsed
  // time.
  state.counters["iterations/s"] = benchmark::Counter(
      static_cast<double>(params.iterations) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TabuIterations)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
