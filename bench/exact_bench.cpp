// Exact elimination on square lattices: ln Z on a 10 x 10 torus and the
// ground energy of a 12 x 12 open lattice. The cost depends on the structure
// alone (the min-fill widths are 23 and 16), not on the couplings. Then the
// min-fill order itself and a refusal on random graphs far too wide to solve.
#include <benchmark/benchmark.h>

#include <variant>

#include "exact.hpp"
#include "graph.hpp"
#include "rng.hpp"

namespace {

kv::Graph square_lattice(uint32_t L, bool periodic) {
  kv::GraphBuilder b(uint64_t{L} * L);
  for (uint32_t r = 0; r < L; ++r)
    for (uint32_t c = 0; c < L; ++c) {
      const double J = 1.0;
      if (periodic || c + 1 < L) b.add_coupling(r * L + c, r * L + (c + 1) % L, J);
      if (periodic || r + 1 < L) b.add_coupling(r * L + c, ((r + 1) % L) * L + c, J);
    }
  return std::move(b).build();
}

void BM_LogZPeriodic10(benchmark::State& state) {
  const kv::Graph g = square_lattice(10, true);
  const kv::exact::Elimination elimination{24};
  state.counters["width"] = static_cast<double>(elimination.width(g));
  for (auto _ : state) {
    auto result = elimination.run(g, false, 0.44);
    benchmark::DoNotOptimize(result);
    if (!std::holds_alternative<kv::exact::ExactOutcome>(result)) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_LogZPeriodic10)->Unit(benchmark::kMillisecond);

void BM_GroundOpen12(benchmark::State& state) {
  const kv::Graph g = square_lattice(12, false);
  const kv::exact::Elimination elimination{24};
  state.counters["width"] = static_cast<double>(elimination.width(g));
  for (auto _ : state) {
    auto result = elimination.run(g, true, 1.0);
    benchmark::DoNotOptimize(result);
    if (!std::holds_alternative<kv::exact::ExactOutcome>(result)) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_GroundOpen12)->Unit(benchmark::kMillisecond);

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
void BM_MinFillOrderRandom(benchmark::State& state) {
  const kv::Graph g = random_couplings(static_cast<uint32_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  const auto adjacency = kv::exact::adjacency(g);
  size_t width = 0;
  for (auto _ : state) {
    auto result = kv::exact::min_fill_order(g.n, adjacency);
    width = result.second;
    benchmark::DoNotOptimize(result);
  }
  state.counters["width"] = static_cast<double>(width);
}
BENCHMARK(BM_MinFillOrderRandom)->Args({500, 10000})->Args({2000, 100000})->Unit(benchmark::kMillisecond);

// A ground-energy request at the default limit 24 on a graph far wider.
void BM_RefusedAtLimit24(benchmark::State& state) {
  const kv::Graph g = random_couplings(static_cast<uint32_t>(state.range(0)), static_cast<uint64_t>(state.range(1)));
  const kv::exact::Elimination elimination{24};
  for (auto _ : state) {
    auto result = elimination.run(g, true, 1.0);
    benchmark::DoNotOptimize(result);
    if (!std::holds_alternative<kv::exact::TooWide>(result)) state.SkipWithError("not refused");
  }
}
BENCHMARK(BM_RefusedAtLimit24)->Args({500, 10000})->Args({2000, 100000})->Unit(benchmark::kMillisecond);

}  // namespace
