// solve --reads: many independent reads of one problem, the best reported.
#include "solve_reads.hpp"

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "command.hpp"
#include "files.hpp"
#include "formats.hpp"
#include "initial.hpp"
#include "methods.hpp"
#include "numtext.hpp"
#include "problem.hpp"
#include "reads.hpp"
#include "report.hpp"
#include "tabu.hpp"
#include "tempering.hpp"

namespace kv::tool {

void add_objective(Report& report, const Problem& p, std::span<const int8_t> spins, double energy) {
  if (p.sense != kv::ObjectiveSense::maximise) return;
  if (p.format == "gset") {
    const double cut = kv::formats::cut_value(p.graph, spins);
    report.add("cut", kv::number_text(cut), json_number(cut));
    return;
  }
  // Energy is minimised, so a maximised objective is its negation: an energy of -12.5 is reported
  // as an objective of 12.5.
  report.add("objective", kv::number_text(-energy), json_number(-energy));
}

int reads_exit(uint64_t ended, uint64_t asked) {
  const int signal = interrupted();
  if (signal == 0) return 0;
  if (ended == 0) {
    std::fprintf(stderr, "kelvarin: interrupted by %s before any of %llu reads ended; there is nothing to report\n",
                 signal_name(signal), static_cast<unsigned long long>(asked));
  } else {
    std::fprintf(stderr, "kelvarin: interrupted by %s after %llu of %llu reads; the best found so far is reported\n",
                 signal_name(signal), static_cast<unsigned long long>(ended), static_cast<unsigned long long>(asked));
  }
  // A signal gives an exit status of 128 plus its number, so SIGINT (2) gives 130.
  return 128 + signal;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int solve_reads(const Args& args, const Problem& p, const std::string& method,
                std::chrono::steady_clock::time_point start) {
  ReadsPlan plan;
  plan.reads = unsigned_option(args, "reads", 1, 1, UINT32_MAX);
  plan.jobs = unsigned_option(args, "jobs", 1, 1, 4096);
  if (args.options.count("time-limit")) {
    plan.time_limit = real_option(args, "time-limit", 0.0);
    if (*plan.time_limit < 0) fail("--time-limit must not be negative");
  }
  if (args.options.count("target")) plan.target = real_option(args, "target", 0.0);
  plan.offset = p.offset;
  plan.seed = unsigned_option(args, "seed", 0, UINT64_MAX);
  // Without --initial each read draws its start from its seed.
  const auto initial = args.options.find("initial");
  const Starts starts = initial == args.options.end() ? Starts{} : read_starts(initial->second, p, plan.reads);
  // With no --initial file, starts has no rows and each read gets an empty span. Otherwise read r
  // gets its own row of starts, which outlives the reads because it is local to this function.
  const auto start_of = [&starts](uint64_t r) { return starts.rows == 0 ? std::span<const int8_t>{} : starts.of(r); };
  ReadRun run;
  if (method == "anneal") {
    const kv::Schedule schedule = anneal_schedule(p, args);
    const kv::Rule rule = rule_option(args);
    uint64_t total = 0;
    // Sums the sweeps of every stage, so a read can tell whether it ran the whole schedule. For
    // example, stages of 100 and 400 sweeps give a total of 500.
    for (const auto& stage : schedule.stages) total += stage.sweeps;
    // p and start_of are captured by reference, and schedule, total and rule by copy. A read that
    // stopped before its last sweep returns nothing, so it is not counted: with 500 sweeps
    // planned, a read cut off at 320 is dropped.
    run = [&p, schedule, total, start_of, rule](uint64_t r, uint64_t s,
                                                const kv::StopFlag* stop) -> std::optional<ReadResult> {
      uint64_t updates = 0;
      auto best = kv::tempering::anneal_scheduled(p.graph, schedule, s, &updates, stop, start_of(r), rule);
      if (best.sweeps < total) return std::nullopt;
      return ReadResult{std::move(best.spins), best.energy, updates};
    };
  } else {
    const kv::tabu::Params params = tabu_params(args);
    run = [&p, params, start_of](uint64_t r, uint64_t s, const kv::StopFlag* stop) -> std::optional<ReadResult> {
      uint64_t updates = 0;
      auto result = kv::tabu::search_metered(p.graph, params, s, &updates, stop, start_of(r));
      // A tabu read cut off before all its iterations is likewise dropped rather than reported as
      // a partial result.
      if (result.iterations < params.iterations) return std::nullopt;
      return ReadResult{std::move(result.spins), result.energy, updates};
    };
  }
  begin_interruptible();
  const ReadsDone done = run_reads(plan, run, stop_flag());
  const double seconds = seconds_since(start);
  const uint64_t count = done.energies.size();
  // No finished read and no signal means the time limit stopped every read. An interrupted empty
  // run instead goes on to print a report without a state.
  if (count == 0 && !interrupted())
    fail("no read finished within the time limit of " + kv::number_text(*plan.time_limit) + " seconds", kRefused);
  Report report;
  report.json_only("file", json_string(p.path));
  report.json_only("method", json_string(method));
  if (count > 0) {
    // Only the first p.input_spins entries of the best state are shown, so any further spins of
    // the graph are left out of the report.
    const std::span<const int8_t> spins(done.best_spins.data(), p.input_spins);
    // The read energies leave out the problem's offset, so it is added back here. For example, a
    // graph energy of -20 with offset 3.5 reports -16.5.
    const double energy = done.best_graph_energy + p.offset;
    report.add("energy", kv::number_text(energy), json_number(energy));
    report.add("spins", spin_text(spins), json_spins(spins));
    add_objective(report, p, spins, energy);
    // done.best indexes the finished reads, and read[] and seeds[] map that index to the read's
    // number and seed, so the best read can be rerun from its seed.
    report.add("best_read", kv::integer_text(done.read[done.best]));
    report.add("seed", kv::integer_text(done.seeds[done.best]));
  }
  if (p.ancillas > 0) report.json_only("ancillas", kv::integer_text(p.ancillas));
  // Shows how many reads finished against how many were asked. For example, "reads 7 of 10"
  // appears when the time limit or a signal stopped three of them.
  report.text_only("reads " + kv::integer_text(count) + " of " + kv::integer_text(plan.reads));
  report.json_only("reads_done", kv::integer_text(count));
  report.json_only("reads_requested", kv::integer_text(plan.reads));
  std::string reads;
  // The JSON array is built by hand, one object per finished read, in the order run_reads recorded
  // them.
  for (uint64_t r = 0; r < count; ++r) {
    if (r > 0) reads += ',';
    reads += "{\"read\":" + kv::integer_text(done.read[r]) + ",\"seed\":" + kv::integer_text(done.seeds[r]) +
             ",\"energy\":" + json_number(done.energies[r]) + "}";
  }
  report.json_only("reads", "[" + reads + "]");
  if (!done.stopped.empty()) report.add("stopped", done.stopped, json_string(done.stopped));
  report.add("seconds", json_number(seconds));
  report.print(args.json);
  // The status is decided after the report is printed, so an interrupted run still prints the best
  // found.
  return reads_exit(count, plan.reads);
}

}  // namespace kv::tool
