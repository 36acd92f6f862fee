// Branch-and-bound search steps per second on sparse random instances that
// the search proves, starting from a poor incumbent (all +1).
#include <benchmark/benchmark.h>

#include "branch.hpp"
#include "graph.hpp"
#include "rng.hpp"

namespace {

// Builds the same instance on every run from the fixed seed: a path of couplings i to i+1, then
// n/2 random extra pairs, skipping a pair that falls on one spin. The extra pairs may repeat.
kv::Graph sparse(uint32_t n, uint64_t seed) {
  kv::Pcg32 rng(seed, 17);
  kv::GraphBuilder b(n);
  // Assuming spin() gives -1 or +1, as its other uses suggest, the weight is one of -3, -2, -1, 1,
  // 2 or 3.
  auto weight = [&] { return static_cast<double>(rng.spin()) * static_cast<double>(1 + rng.index_below(3)); };
  for (uint32_t i = 0; i + 1 < n; ++i) b.add_coupling(i, i + 1, weight());
  for (uint32_t e = 0; e < n / 2; ++e) {
    const auto a = static_cast<uint32_t>(rng.index_below(n));
    const auto c = static_cast<uint32_t>(rng.index_below(n));
    if (a != c) b.add_coupling(a, c, weight());
  }
  // index_below(5) gives 0 to 4. The cast to int comes before subtracting 2, so 0 becomes -2
  // instead of wrapping as an unsigned value.
  for (uint32_t i = 0; i < n; ++i) b.add_bias(i, static_cast<double>(static_cast<int>(rng.index_below(5)) - 2));
  return std::move(b).build();
}

void BM_BranchNodes(benchmark::State& state) {
  const kv::Graph g = sparse(static_cast<uint32_t>(state.range(0)), 5);
  kv::branch::Params params;
  // Without a limit on search steps, every run should end proved.
  params.node_limit = UINT64_MAX;
  uint64_t nodes = 0;
  for (auto _ : state) {
    const kv::BranchResult r = kv::branch::solve(g, params);
    if (!r.proved) state.SkipWithError("not proved");
    nodes += r.nodes;
  }
  // kIsRate divides the summed nodes by the elapsed time, so the counter reads as search steps per
  // second.
  state.counters["nodes"] = benchmark::Counter(static_cast<double>(nodes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BranchNodes)->Arg(40)->Arg(60)->Unit(benchmark::kMillisecond);

}  // namespace
