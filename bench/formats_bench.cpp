// Reading a max-cut graph of 10^5 spins and 2 * 10^6 edges (about 28 MB of
// text): the whole read, the parse alone (the lines tokenised and every
// number converted and checked, nothing built), and the build of the same
// couplings, so that the parse's share of a read is seen.
#include <benchmark/benchmark.h>

#include <string>

#include "format_lines.hpp"
#include "formats.hpp"
#include "rng.hpp"

namespace {

constexpr uint32_t kSpins = 100000;
constexpr uint32_t kEdges = 2000000;

// Built once and reused. The header holds the spin and edge counts, and each line after it holds
// two 1-based spin numbers and a +-1 weight. About 15 bytes are reserved per line.
const std::string& gset_text() {
  static const std::string text = [] {
    kv::Pcg32 rng(11, 3);
    std::string out = std::to_string(kSpins) + " " + std::to_string(kEdges) + "\n";
    out.reserve(kEdges * 15);
    for (uint32_t e = 0; e < kEdges; ++e) {
      const uint64_t i = rng.index_below(kSpins);
      // Drawing j from one fewer spin and stepping past i keeps j uniform over the other spins and
      // never equal to i. With i = 5, a draw of 4 stays 4 and a draw of 5 becomes 6.
      uint64_t j = rng.index_below(kSpins - 1);
      if (j >= i) ++j;
      out += std::to_string(i + 1) + " " + std::to_string(j + 1) + (rng.next_f64() < 0.5 ? " 1\n" : " -1\n");
    }
    return out;
  }();
  return text;
}

void BM_ReadGset(benchmark::State& state) {
  const std::string& text = gset_text();
  for (auto _ : state) {
    auto read = kv::formats::read(kv::formats::Format::gset, text);
    benchmark::DoNotOptimize(read);
  }
  // Reports the reading speed in bytes of text per second.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ReadGset)->Unit(benchmark::kMillisecond);

void BM_ParseGsetLines(benchmark::State& state) {
  const std::string& text = gset_text();
  for (auto _ : state) {
    double sum = 0.0;
    uint64_t indices = 0;
    kv::lines::each_line(text, [&](uint64_t line, const kv::lines::Tokens& t) {
      // Lines with a token count other than three, such as the two-number header, are skipped.
      if (t.size() != 3) return;
      indices += kv::lines::index(t[0], line, "spin") + kv::lines::index(t[1], line, "spin");
      sum += kv::lines::value(t[2], line, "weight");
    });
    // Feeding the sum and the index total to DoNotOptimize keeps each conversion from being
    // optimised away.
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(indices);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseGsetLines)->Unit(benchmark::kMillisecond);

void BM_BuildGsetCouplings(benchmark::State& state) {
  // Same seed and the same order of draws as gset_text, so the pairs and signs match the text's
  // edges. Here the indices are 0-based and the weights are +-0.5.
  kv::Pcg32 rng(11, 3);
  std::vector<kv::Coupling> couplings;
  couplings.reserve(kEdges);
  for (uint32_t e = 0; e < kEdges; ++e) {
    const auto i = static_cast<uint32_t>(rng.index_below(kSpins));
    auto j = static_cast<uint32_t>(rng.index_below(kSpins - 1));
    if (j >= i) ++j;
    couplings.push_back({i, j, rng.next_f64() < 0.5 ? -0.5 : 0.5});
  }
  for (auto _ : state) {
    kv::GraphBuilder builder(kSpins);
    // The couplings are copied into the builder inside the timed loop, so the kept vector stays
    // whole for the next iteration and the copy counts toward the time.
    builder.couplings = couplings;
    kv::Graph g = std::move(builder).build();
    benchmark::DoNotOptimize(g);
  }
  // Counts edges, so the rate reads as couplings built per second.
  state.SetItemsProcessed(state.iterations() * kEdges);
}
BENCHMARK(BM_BuildGsetCouplings)->Unit(benchmark::kMillisecond);

}  // namespace
