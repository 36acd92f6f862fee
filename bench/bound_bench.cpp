// The forest bound with the command line's 50 ascent steps on zero-field
// random graphs: many forests, each solved exactly at every evaluation.
#include <benchmark/benchmark.h>

#include "bound.hpp"
#include "graph.hpp"
#include "rng.hpp"

namespace {

// n spins and about `edges` couplings of +-1 placed uniformly, no biases.
kv::Graph random_couplings(uint32_t n, uint64_t edges) {
  kv::Pcg32 rng(2026, 14);
  const double density = 2.0 * static_cast<double>(edges) / (double(n) * double(n - 1));
  kv::GraphBuilder b(n);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i + 1; j < n; ++j)
      if (rng.next_f64() < density) b.add_coupling(i, j, rng.next_f64() < 0.5 ? -1.0 : 1.0);
  return std::move(b).build();
}

// Arguments: spins, edges.
void BM_ForestBound50(benchmark::State& state) {
  const kv::Graph g = random_couplings(static_cast<uint32_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  kv::bound::LowerBound b;
  for (auto _ : state) {
    b = kv::bound::forest(g, 50);
    benchmark::DoNotOptimize(b);
  }
  state.counters["forests"] = static_cast<double>(b.parts);
  state.counters["iterations"] = static_cast<double>(b.iterations);
}
BENCHMARK(BM_ForestBound50)->Args({300, 3000})->Args({2000, 100000})->Unit(benchmark::kMillisecond);

}  // namespace
