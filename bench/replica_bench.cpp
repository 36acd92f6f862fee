// One replica-exchange round (16 sweeps, 16 energies, the swaps) on a 32 x 32
// periodic +-J glass, against the 16 bare sweeps it contains.
#include <benchmark/benchmark.h>

#include <variant>
#include <vector>

#include "gibbs.hpp"
#include "graph.hpp"
#include "replica.hpp"
#include "rng.hpp"
#include "schedule.hpp"

namespace {

constexpr uint32_t kSide = 32;
constexpr uint64_t kRungs = 16;

// The static local builds the instance once, on first call, and both benchmarks then share it; the
// fixed-seed generator makes it the same instance on every run.
const kv::Graph& glass() {
  static const kv::Graph g = [] {
    kv::Pcg32 rng(19, 1);
    kv::GraphBuilder b(uint64_t{kSide} * kSide);
    for (uint32_t r = 0; r < kSide; ++r)
      for (uint32_t c = 0; c < kSide; ++c) {
        // Each bond's coupling is one rng.spin() draw, taken in the same order every time.
        b.add_coupling(r * kSide + c, r * kSide + (c + 1) % kSide, rng.spin());
        b.add_coupling(r * kSide + c, ((r + 1) % kSide) * kSide + c, rng.spin());
      }
    return std::move(b).build();
  }();
  return g;
}

void BM_ReplicaRound(benchmark::State& state) {
  const std::vector<double> betas = kv::geometric_betas(kRungs, 0.1, 3.0);
  auto made = kv::replica::Replicas::make(glass(), betas, 5);
  // std::get throws if make returned its other alternative, so a refused ladder ends the benchmark
  // there.
  auto& run = std::get<kv::replica::Replicas>(made);
  for (auto _ : state) {
    run.round();
    benchmark::DoNotOptimize(run.energy(0));
  }
  // Counted as n spin updates per rung per round, the same count the bare-sweep benchmark reports,
  // so the two item rates compare directly.
  state.SetItemsProcessed(state.iterations() * int64_t(glass().n) * int64_t(kRungs));
}
BENCHMARK(BM_ReplicaRound);

void BM_SixteenBareSweeps(benchmark::State& state) {
  const std::vector<double> betas = kv::geometric_betas(kRungs, 0.1, 3.0);
  std::vector<kv::Sampler> samplers;
  // One sampler per rung, each at that rung's beta from the same ladder, with its own seed (100 +
  // k): the sweeps a round contains, with no energies or swaps.
  for (uint64_t k = 0; k < kRungs; ++k) samplers.emplace_back(glass(), 100 + k, betas[k]);
  for (auto _ : state) {
    for (auto& s : samplers) s.sweep();
    benchmark::DoNotOptimize(samplers[0].spins.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t(glass().n) * int64_t(kRungs));
}
BENCHMARK(BM_SixteenBareSweeps);

}  // namespace
