#include "reads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace kv::tool {

std::vector<uint64_t> read_seeds(uint64_t seed, uint64_t count) {
  std::vector<uint64_t> seeds(count);
  for (uint64_t r = 0; r < count; ++r) {
    uint64_t z = seed + (r + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    seeds[r] = z ^ (z >> 31);
  }
  return seeds;
}

ReadsDone run_reads(const ReadsPlan& plan, const std::vector<uint64_t>& seeds, const ReadRun& run,
                    const std::function<bool()>& stop) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const uint64_t reads = plan.reads;
  std::vector<std::vector<int8_t>> spins(reads);
  std::vector<double> graph_energy(reads);
  std::vector<uint8_t> done(reads, 0);
  // Reads are handed out in index order, so the ones begun are always the
  // first; once read t meets the target no read after it is begun.
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> met{reads};
  std::atomic<int> why{0};  // 1 time limit, 2 signal
  const auto worker = [&] {
    while (true) {
      if (stop()) {
        why.store(2);
        return;
      }
      if (plan.time_limit && std::chrono::duration<double>(Clock::now() - start).count() >= *plan.time_limit) {
        why.store(1);
        return;
      }
      const uint64_t r = next.fetch_add(1);
      if (r >= reads || r > met.load()) return;
      auto [s, e] = run(seeds[r]);
      spins[r] = std::move(s);
      graph_energy[r] = e;
      done[r] = 1;
      if (plan.target && e + plan.offset <= *plan.target) {
        uint64_t seen = met.load();
        while (r < seen && !met.compare_exchange_weak(seen, r)) {
        }
      }
    }
  };
  const uint64_t jobs = std::max<uint64_t>(1, std::min(plan.jobs, reads));
  std::vector<std::thread> threads;
  for (uint64_t k = 1; k < jobs; ++k) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();

  ReadsDone out;
  uint64_t count = 0;
  while (count < reads && done[count]) ++count;
  if (met.load() < reads) {
    count = met.load() + 1;
    out.stopped = "target";
  } else if (count < reads) {
    out.stopped = why.load() == 2 ? "signal" : "time limit";
  }
  for (uint64_t r = 0; r < count; ++r) {
    out.seeds.push_back(seeds[r]);
    out.energies.push_back(graph_energy[r] + plan.offset);
    if (graph_energy[r] < graph_energy[out.best]) out.best = r;
  }
  if (count > 0) {
    out.best_spins = std::move(spins[out.best]);
    out.best_graph_energy = graph_energy[out.best];
  }
  return out;
}

}  // namespace kv::tool
