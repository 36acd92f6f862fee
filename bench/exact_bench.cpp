// Exact elimination on square lattices: ln Z on a 10 x 10 torus and the
// ground energy of a 12 x 12 open lattice. The cost depends on the structure
// alone (the min-fill widths are 23 and 16), not on the couplings.
#include <benchmark/benchmark.h>

#include <variant>

#include "exact.hpp"
#include "graph.hpp"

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

}  // namespace
