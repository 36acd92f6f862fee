/*
 * Runs a plan's reads on threads that take read indices from a shared atomic counter. Each thread
 * keeps its own list of ended reads and its own best, so only the progress line and the target
 * record need locks. A clock thread sets the stop flag at the time limit unless it is woken first.
 * After the join, the per-thread lists are merged in index order and cut at the read that met the
 * target. The answer is that read, or the best of the per-thread bests.
 */
#include "reads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "files.hpp"
#include "progress.hpp"
#include "rng.hpp"

namespace kv::tool {

namespace {

// Graph energy without the offset; the offset is added only when reporting.
struct Ended {
  uint64_t read = 0;
  double energy = 0.0;
};

struct Best {
  double energy = 0.0;
  // UINT64_MAX marks an empty Best, which any read beats.
  uint64_t read = UINT64_MAX;
  std::vector<int8_t> spins;
  // Whether a read r of energy e is better: lower, or as low and earlier.
  bool beaten_by(double e, uint64_t r) const {
    return read == UINT64_MAX || e < energy || (e == energy && r < read);
  }
};

}  // namespace

ReadsDone run_reads(const ReadsPlan& plan, const ReadRun& run, kv::StopFlag& stop) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const uint64_t reads = plan.reads;
  // Reads are handed out in index order; once read t meets the target no
  // read after it is begun.
  std::atomic<uint64_t> next{0};
  // reads means that no read has met the target yet. Under met_lock the value only ever falls, to
  // the lowest read index that met it.
  std::atomic<uint64_t> met{reads};
  std::mutex met_lock;
  Best met_best;  // the earliest read that met the target
  // At least one worker, even with 0 reads, and never more workers than reads: jobs 8 with 3 reads
  // gives 3 workers.
  const uint64_t jobs = std::max<uint64_t>(1, std::min(plan.jobs, reads));
  std::vector<std::vector<Ended>> ended(jobs);
  std::vector<Best> bests(jobs);
  Progress progress("read");
  std::mutex shown_lock;
  uint64_t shown_reads = 0, shown_updates = 0;
  double shown_best = 0.0;
  const auto worker = [&](uint64_t k) {
    while (!kv::stop_requested(&stop)) {
      const uint64_t r = next.fetch_add(1);
      // A read past the earliest known target read is not begun. Reads below it still run, because
      // one of them may also meet the target and become the earliest.
      if (r >= reads || r > met.load()) return;
      std::optional<ReadResult> result = run(r, kv::read_seed(plan.seed, r), &stop);
      // A read cut short by stop yields nothing and ends this worker.
      if (!result) return;
      const double e = result->energy;
      ended[k].push_back({r, e});
      {
        const std::lock_guard<std::mutex> hold(shown_lock);
        shown_best = shown_reads == 0 ? e : std::min(shown_best, e);
        shown_updates += result->updates;
        progress.step(++shown_reads, reads, shown_best + plan.offset, shown_updates);
      }
      if (plan.target && e + plan.offset <= *plan.target) {
        const std::lock_guard<std::mutex> hold(met_lock);
        // Rechecked under the lock, so when two workers meet the target the lower index is kept.
        if (r < met.load()) {
          met.store(r);
          met_best = Best{e, r, result->spins};
        }
      }
      // Ties go to the lower read index, so the answer does not depend on which thread ran a read.
      if (bests[k].beaten_by(e, r)) bests[k] = Best{e, r, std::move(result->spins)};
    }
  };

  // The time limit stops the reads that run, between two of their steps.
  std::mutex clock_lock;
  std::condition_variable clock_wake;
  bool finished = false;
  std::thread clock;
  if (plan.time_limit) {
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(std::min(*plan.time_limit, 1e9)));
    clock = std::thread([&] {
      std::unique_lock<std::mutex> hold(clock_lock);
      if (!clock_wake.wait_until(hold, deadline, [&] { return finished; })) stop.store(true);
    });
  }
  std::vector<std::thread> threads;
  for (uint64_t k = 1; k < jobs; ++k) threads.emplace_back(worker, k);
  // The calling thread serves as worker 0.
  worker(0);
  for (auto& t : threads) t.join();
  progress.stop();
  if (clock.joinable()) {
    {
      const std::lock_guard<std::mutex> hold(clock_lock);
      finished = true;
    }
    clock_wake.notify_one();
    clock.join();
  }

  ReadsDone out;
  std::vector<Ended> all;
  for (auto& e : ended) all.insert(all.end(), e.begin(), e.end());
  std::sort(all.begin(), all.end(), [](const Ended& a, const Ended& b) { return a.read < b.read; });
  // UINT64_MAX when no read met the target, which keeps every ended read in the loop below.
  const uint64_t last = met.load() < reads ? met.load() : UINT64_MAX;
  Best* answer = nullptr;
  if (last != UINT64_MAX) {
    out.stopped = "target";
    answer = &met_best;
  } else {
    // Fewer ended reads than requested, with no target met, means a stop. interrupted() tells a
    // signal apart from the time limit.
    if (all.size() < reads) out.stopped = interrupted() != 0 ? "signal" : "time limit";
    for (auto& b : bests)
      if (b.read != UINT64_MAX && (answer == nullptr || answer->beaten_by(b.energy, b.read)))
        answer = &b;
  }
  for (const Ended& e : all) {
    if (e.read > last) break;
    // The position of the answer's read in the output lists, found while they are filled.
    if (answer != nullptr && e.read == answer->read) out.best = out.read.size();
    out.read.push_back(e.read);
    out.seeds.push_back(kv::read_seed(plan.seed, e.read));
    out.energies.push_back(e.energy + plan.offset);
  }
  if (answer != nullptr) {
    out.best_spins = std::move(answer->spins);
    out.best_graph_energy = answer->energy;
  }
  return out;
}

}  // namespace kv::tool
