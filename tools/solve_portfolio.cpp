/*
 * Runs the portfolio solver in generations of a fixed number of tasks, which worker threads take
 * from an atomic counter. Every task in a generation starts from the elite spins of the
 * generations before it. best keeps the lowest energy of any task that returned spins. elite keeps
 * the lowest energy of finished tasks only, and it seeds the next generation. An Alarm thread sets
 * the stop flag at the time limit. The loop ends on the generation count, a stop, an unfinished
 * generation or the target, and the best is then reported with the method and time that found it.
 */
#include "solve_portfolio.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "portfolio.hpp"
#include "command.hpp"
#include "files.hpp"
#include "numtext.hpp"
#include "progress.hpp"
#include "report.hpp"
#include "solve_reads.hpp"

namespace kv::tool {

namespace {

using Clock = std::chrono::steady_clock;

// task UINT64_MAX marks nothing found yet, which any result beats. Equal energies go to the lower
// task number.
struct Found {
  std::vector<int8_t> spins;
  double energy = 0.0;
  uint64_t task = UINT64_MAX;
  double seconds = 0.0;  // since the start, when the task that found it ended
  bool beaten_by(double e, uint64_t t) const { return task == UINT64_MAX || e < energy || (e == energy && t < task); }
};

// Sets stop when the deadline passes, unless finished first.
class Alarm {
 public:
  Alarm(std::optional<double> seconds, Clock::time_point start, kv::StopFlag& stop) {
    // With no limit no thread starts, and the destructor has nothing to join.
    if (!seconds) return;
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(*seconds, 1e9)));
    thread_ = std::thread([this, deadline, &stop] {
      std::unique_lock<std::mutex> hold(lock_);
      // The predicate guards against spurious wakeups. Only a deadline that passes with finished_
      // still false sets stop.
      if (!wake_.wait_until(hold, deadline, [this] { return finished_; })) stop.store(true);
    });
  }
  // Wakes and joins the thread so that it never outlives the lock, condition and flag it uses.
  // Ending before the deadline sets no stop.
  ~Alarm() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      finished_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace

int solve_portfolio(const Args& args, const Problem& p, Clock::time_point start) {
  const uint64_t seed = unsigned_option(args, "seed", 0, UINT64_MAX);
  // hardware_concurrency may report 0, so at least one core is assumed.
  const uint64_t cores = std::max<uint64_t>(std::thread::hardware_concurrency(), 1);
  const uint64_t jobs = unsigned_option(args, "jobs", cores, 1, 4096);
  std::optional<double> limit;
  if (args.options.count("time-limit")) {
    limit = real_option(args, "time-limit", 0.0);
    if (*limit < 0) fail("--time-limit must not be negative");
  }
  std::optional<uint64_t> generations;
  if (args.options.count("generations")) generations = unsigned_option(args, "generations", 1, 1, 64);
  std::optional<double> target;
  if (args.options.count("target")) target = real_option(args, "target", 0.0);
  if (!limit && !generations) fail("the portfolio needs --time-limit S or --generations G to know when to end");

  kv::StopFlag& stop = stop_flag();
  begin_interruptible();
  Found best, elite;  // of every task seen, and of the whole generations
  uint64_t generation = 0, tasks_finished = 0;
  Progress progress("generation");
  {
    // The alarm lives only for the generation loop. Leaving the block stops its thread.
    const Alarm alarm(limit, start, stop);
    for (; !generations || generation < *generations; ++generation) {
      if (kv::stop_requested(&stop)) break;
      constexpr uint64_t kTasks = kv::portfolio::kTasksPerGeneration;
      std::vector<kv::portfolio::Outcome> outcomes(kTasks);
      std::vector<double> ended(kTasks, 0.0);
      std::atomic<uint64_t> next{0};
      // In the first generation this view is empty. elite changes only after every worker of the
      // generation has joined, so the view stays valid while they run.
      const std::span<const int8_t> from(elite.spins);
      const auto worker = [&] {
        // An index is taken before stop is checked. Tasks that are never taken keep default
        // outcomes, which the check below recognises by their spin count.
        for (uint64_t j; (j = next.fetch_add(1)) < kTasks && !kv::stop_requested(&stop);) {
          // Task numbers run across generations, e.g. task j of generation 2 is 2 * kTasks + j.
          // method_of later maps that number to the method named in the report.
          outcomes[j] = kv::portfolio::run(p.graph, seed, generation * kTasks + j, from, &stop);
          ended[j] = seconds_since(start);
        }
      };
      std::vector<std::thread> threads;
      for (uint64_t k = 1; k < std::min(jobs, kTasks); ++k) threads.emplace_back(worker);
      worker();
      for (auto& t : threads) t.join();
      bool whole = true;
      for (uint64_t j = 0; j < kTasks; ++j) {
        kv::portfolio::Outcome& o = outcomes[j];
        const uint64_t task = generation * kTasks + j;
        if (o.spins.size() != p.graph.n) {  // never begun
          whole = false;
          continue;
        }
        // A task cut short still counts towards best, but not towards elite or tasks_finished, and
        // it marks the generation as not whole.
        whole = whole && o.finished;
        tasks_finished += o.finished ? 1 : 0;
        if (best.beaten_by(o.energy, task)) {
          // Copies the spins, because elite below may move them out of o.
          best = Found{o.spins, o.energy, task, ended[j]};
        }
        if (o.finished && elite.beaten_by(o.energy, task)) elite = Found{std::move(o.spins), o.energy, task, ended[j]};
      }
      if (best.task != UINT64_MAX)
        progress.step(generation + 1, generations.value_or(generation + 2), best.energy + p.offset, 0);
      // A generation with any task not begun or not finished begins no further generation.
      if (!whole) break;
      if (target && best.task != UINT64_MAX && best.energy + p.offset <= *target) {
        // break skips the loop's increment, so it is done here to count the generation that met
        // the target.
        ++generation;
        break;
      }
    }
  }
  progress.stop();
  const double seconds = seconds_since(start);
  if (best.task == UINT64_MAX) {
    if (interrupted()) return reads_exit(0, 1);
    fail("no portfolio task ended within the time limit of " + kv::number_text(*limit) + " seconds", kRefused);
  }
  std::string stopped;
  // A signal takes precedence over the target, and the target over the stop flag, which the alarm
  // may also have set.
  if (interrupted())
    stopped = "signal";
  else if (target && best.energy + p.offset <= *target)
    stopped = "target";
  else if (kv::stop_requested(&stop))
    stopped = "time limit";
  const char* method = kv::portfolio::method_name(kv::portfolio::method_of(best.task));
  // Only the problem's own spins are reported. Ancilla spins after input_spins are left out.
  const std::span<const int8_t> spins(best.spins.data(), p.input_spins);
  const double energy = best.energy + p.offset;
  Report report;
  report.json_only("file", json_string(p.path));
  report.json_only("method", json_string("portfolio"));
  report.add("energy", kv::number_text(energy), json_number(energy));
  report.add("spins", spin_text(spins), json_spins(spins));
  add_objective(report, p, spins, energy);
  if (p.ancillas > 0) report.json_only("ancillas", kv::integer_text(p.ancillas));
  report.add("found_by", method, json_string(method));
  report.add("found_at", kv::number_text(best.seconds), json_number(best.seconds));
  report.add("task", kv::integer_text(best.task));
  report.add("generations", kv::integer_text(generation));
  report.add("tasks_finished", kv::integer_text(tasks_finished));
  if (!stopped.empty()) report.add("stopped", stopped, json_string(stopped));
  report.add("seconds", json_number(seconds));
  report.print(args.json);
  if (const int signal = interrupted()) {
    std::fprintf(stderr, "kelvarin: interrupted by %s after %llu generations; the best found so far is reported\n",
                 signal_name(signal), static_cast<unsigned long long>(generation));
    // The shell convention of 128 plus the signal number, e.g. 130 for SIGINT. The report has
    // already been printed.
    return 128 + signal;
  }
  return 0;
}

}  // namespace kv::tool
