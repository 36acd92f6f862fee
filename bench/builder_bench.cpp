// Building a model of 10^6 couplings through the C builder: one export call
// per coupling against one call for all of them, both followed by the build.
#include <benchmark/benchmark.h>

#include <vector>

#include "kelvarin.h"
#include "rng.hpp"

namespace {

// Parallel arrays: entry k couples spin i[k] with spin j[k] at weight J[k], the layout
// kv_builder_couplings takes as three pointers.
struct Couplings {
  std::vector<uint32_t> i, j;
  std::vector<double> J;
};

constexpr uint32_t kSpins = 100000;

// Built once, on the first call, and shared by both benchmarks. Both then time the same input, and
// generating it never counts. A pair drawn on one spin is redrawn, so there are exactly 10^6
// couplings and none is a self-coupling.
const Couplings& million() {
  static const Couplings c = [] {
    kv::Pcg32 rng(5, 9);
    Couplings out;
    while (out.J.size() < 1000000) {
      const auto a = static_cast<uint32_t>(rng.index_below(kSpins)), b = static_cast<uint32_t>(rng.index_below(kSpins));
      if (a == b) continue;
      out.i.push_back(a), out.j.push_back(b), out.J.push_back(rng.normal(1e-15));
    }
    return out;
  }();
  return c;
}

void BM_BuildOneByOne(benchmark::State& state) {
  const Couplings& c = million();
  for (auto _ : state) {
    // Each iteration starts from a new builder, so couplings never carry over between iterations.
    kv_builder* b = kv_builder_new(kSpins);
    for (size_t k = 0; k < c.J.size(); ++k) kv_builder_couple(b, c.i[k], c.j[k], c.J[k]);
    kv_free(kv_builder_build(b, 1, 1.0));
  }
  // Counts couplings, so the rate reads as couplings added and built per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.J.size()));
}
BENCHMARK(BM_BuildOneByOne)->Unit(benchmark::kMillisecond);

void BM_BuildArrays(benchmark::State& state) {
  const Couplings& c = million();
  for (auto _ : state) {
    kv_builder* b = kv_builder_new(kSpins);
    kv_builder_couplings(b, c.i.data(), c.j.data(), c.J.data(), c.J.size());
    kv_free(kv_builder_build(b, 1, 1.0));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(c.J.size()));
}
BENCHMARK(BM_BuildArrays)->Unit(benchmark::kMillisecond);

}  // namespace
