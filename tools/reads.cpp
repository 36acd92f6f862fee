#include "reads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "rng.hpp"

namespace kv::tool {

std::vector<uint64_t> read_seeds(uint64_t seed, uint64_t count) {
  std::vector<uint64_t> seeds(count);
  for (uint64_t r = 0; r < count; ++r) seeds[r] = kv::read_seed(seed, r);
  return seeds;
}

ReadsDone run_reads(const ReadsPlan& plan, const std::vector<uint64_t>& seeds, const ReadRun& run,
                    const std::function<bool()>& stop) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const uint64_t reads = plan.reads;
  std::vector<double> graph_energy(reads);
  std::vector<uint8_t> done(reads, 0);
  // Reads are handed out in index order, so the ones begun are always the
  // first; once read t meets the target no read after it is begun.
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> met{reads};
  std::atomic<int> why{0};  // 1 time limit, 2 signal
  // Only the spins that can be the answer are kept: each thread's best
  // (earliest on ties), and those of the earliest read that met the target,
  // which is the best of the reads up to it since all before it missed.
  struct Best {
    double energy = 0.0;
    uint64_t read = UINT64_MAX;
    std::vector<int8_t> spins;
  };
  std::mutex met_lock;
  Best met_best;
  const auto worker = [&](Best& best) {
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
      auto [spins, e] = run(seeds[r]);
      graph_energy[r] = e;
      done[r] = 1;
      if (plan.target && e + plan.offset <= *plan.target) {
        const std::lock_guard<std::mutex> hold(met_lock);
        if (r < met.load()) {
          met.store(r);
          met_best = Best{e, r, spins};
        }
      }
      if (best.read == UINT64_MAX || e < best.energy || (e == best.energy && r < best.read))
        best = Best{e, r, std::move(spins)};
    }
  };
  const uint64_t jobs = std::max<uint64_t>(1, std::min(plan.jobs, reads));
  std::vector<Best> bests(jobs);
  std::vector<std::thread> threads;
  for (uint64_t k = 1; k < jobs; ++k) threads.emplace_back(worker, std::ref(bests[k]));
  worker(bests[0]);
  for (auto& t : threads) t.join();

  ReadsDone out;
  uint64_t count = 0;
  while (count < reads && done[count]) ++count;
  Best* answer = nullptr;
  if (met.load() < reads) {
    count = met.load() + 1;
    out.stopped = "target";
    answer = &met_best;
  } else {
    if (count < reads) out.stopped = why.load() == 2 ? "signal" : "time limit";
    for (auto& b : bests)
      if (b.read != UINT64_MAX && (answer == nullptr || b.energy < answer->energy ||
                                   (b.energy == answer->energy && b.read < answer->read)))
        answer = &b;
  }
  for (uint64_t r = 0; r < count; ++r) {
    out.seeds.push_back(seeds[r]);
    out.energies.push_back(graph_energy[r] + plan.offset);
  }
  if (count > 0 && answer != nullptr) {
    out.best = answer->read;
    out.best_spins = std::move(answer->spins);
    out.best_graph_energy = answer->energy;
  }
  return out;
}

}  // namespace kv::tool
