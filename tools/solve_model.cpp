#include "solve_model.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <variant>
#include <vector>

#include "args.hpp"
#include "compiled.hpp"
#include "files.hpp"
#include "numtext.hpp"
#include "ommx_model.hpp"
#include "reads.hpp"
#include "report.hpp"
#include "schedule.hpp"
#include "solve_reads.hpp"
#include "tempering.hpp"

namespace kv::tool {

namespace {

// One read judged as an answer of the model.
struct Judged {
  std::vector<int64_t> values;
  std::vector<double> amounts;
  kv::ReadVerdict verdict;
};

// Whether read a is a better answer than read b: feasible before
// infeasible; among feasible ones the better objective (in the model's
// sense) plus soft cost; among infeasible ones the lower energy. Ties keep
// the earlier read, which the caller passes as b.
bool better(const Judged& a, double energy_a, const Judged& b, double energy_b, bool maximise) {
  if (a.verdict.feasible != b.verdict.feasible) return a.verdict.feasible;
  if (!a.verdict.feasible) return energy_a < energy_b;
  const double sign = maximise ? -1.0 : 1.0;
  return sign * a.verdict.objective + a.verdict.soft_cost < sign * b.verdict.objective + b.verdict.soft_cost;
}

}  // namespace

int solve_constrained(const Args& args, const std::string& path, const std::string& bytes,
                      std::chrono::steady_clock::time_point start) {
  refuse_unread(args, {"format", "rungs", "sweeps", "beta-min", "beta-max", "reads", "jobs", "time-limit", "seed"},
                [&](const std::string&) {
                  return "to " + path + ": an instance with constraints is solved as a model, by annealing reads of "
                         "its compiled form; pass --drop-constraints to solve its objective alone";
                });
  auto read = kv::ommx::import_instance(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (auto* why = std::get_if<std::string>(&read)) fail(path + ": " + *why);
  const auto& instance = std::get<kv::ommx::ImportedInstance>(read);
  // Binaries on one spin, the instance's sense, one-hot families as categoricals.
  auto converted = kv::ommx::to_model(instance, kv::ommx::Options{true, true, true});
  if (auto* why = std::get_if<std::string>(&converted)) fail(path + ": " + *why);
  const kv::Model& model = std::get<kv::Model>(converted);
  auto compiled_or = model.compile();
  if (auto* error = std::get_if<kv::CompileError>(&compiled_or)) fail(path + ": " + error->text());
  const kv::Compiled& compiled = std::get<kv::Compiled>(compiled_or);

  // The ladder's ends follow the compiled coefficients, penalties included,
  // unless given: a fixed range is too hot or too cold for most instances.
  const auto range = kv::coefficient_beta_range(compiled.graph);
  const double beta_min = real_option(args, "beta-min", range ? range->beta_min : 0.05);
  const double beta_max = real_option(args, "beta-max", range ? range->beta_max : 8.0);
  if (!(beta_min > 0.0) || !(beta_max > beta_min)) fail("need 0 < --beta-min < --beta-max");
  const uint64_t rungs = unsigned_option(args, "rungs", 120, 2, 1u << 20);
  const uint64_t sweeps = unsigned_option(args, "sweeps", 40, 1, 1u << 20);
  ReadsPlan plan;
  plan.reads = unsigned_option(args, "reads", 1, 1, UINT32_MAX);
  plan.jobs = unsigned_option(args, "jobs", 1, 1, 4096);
  if (args.options.count("time-limit")) {
    plan.time_limit = real_option(args, "time-limit", 0.0);
    if (*plan.time_limit < 0) fail("--time-limit must not be negative");
  }
  const std::vector<uint64_t> seeds = read_seeds(unsigned_option(args, "seed", 0, UINT64_MAX), plan.reads);

  // Each read is judged where it ran, into its own slot; distinct inputs
  // give splitmix64 distinct outputs, so a seed names its read.
  std::vector<kv::tempering::Rung> ladder;
  for (const double beta : kv::geometric_betas(rungs, beta_min, beta_max))
    ladder.push_back({beta, static_cast<uint32_t>(sweeps)});
  std::unordered_map<uint64_t, uint64_t> read_of;
  for (uint64_t r = 0; r < seeds.size(); ++r) read_of.emplace(seeds[r], r);
  std::vector<Judged> judged(plan.reads);
  const ReadRun run = [&](uint64_t seed) {
    auto best = kv::tempering::anneal(compiled.graph, ladder, seed, nullptr);
    Judged& j = judged[read_of.at(seed)];
    j.values.resize(compiled.slots.size());
    j.amounts.resize(compiled.constraints.size());
    j.verdict = compiled.judge(best.spins, j.values, j.amounts);
    return std::pair{std::move(best.spins), best.energy};
  };
  begin_interruptible();
  const ReadsDone done = run_reads(plan, seeds, run, [] { return interrupted() != 0; });
  const uint64_t count = done.energies.size();
  if (count == 0 && !interrupted())
    fail("no read finished within the time limit of " + kv::number_text(*plan.time_limit) + " seconds", kRefused);

  Report report;
  report.json_only("file", json_string(path));
  report.json_only("method", json_string("model"));
  uint64_t feasible = 0;
  std::optional<uint64_t> best;
  for (uint64_t r = 0; r < count; ++r) {
    feasible += judged[r].verdict.feasible ? 1 : 0;
    if (!best || better(judged[r], done.energies[r], judged[*best], done.energies[*best], model.maximise)) best = r;
  }
  if (best) {
    const Judged& answer = judged[*best];
    std::string text, json = "{", undecoded = "[";
    // Imported bounds lie within 2^53, so no value is the mark kNoValue.
    for (uint64_t v = 0; v < model.decls.size(); ++v) {
      const std::string& name = model.decls[v].name;
      const bool has = answer.verdict.decoded || answer.values[v] != kv::kNoValue;
      const std::string value = has ? kv::integer_text(answer.values[v]) : "null";
      text += (v > 0 ? " " : "") + name + "=" + value;
      json += (v > 0 ? ", " : "") + json_string(name) + ": " + value;
    }
    report.add("values", text, json + "}");
    if (answer.verdict.decoded) {
      report.add("objective", kv::number_text(answer.verdict.objective), json_number(answer.verdict.objective));
    } else {
      report.add("objective", "none (not every variable decoded)", "null");
    }
    report.add("feasible", answer.verdict.feasible ? "yes" : "no", answer.verdict.feasible ? "true" : "false");
    bool first = true;
    for (uint64_t v = 0; v < model.decls.size(); ++v) {
      if (answer.verdict.decoded || answer.values[v] != kv::kNoValue) continue;
      report.text_only("undecoded " + model.decls[v].name);
      undecoded += (first ? "" : ", ") + json_string(model.decls[v].name);
      first = false;
    }
    report.json_only("undecoded", undecoded + "]");
    // The messages of the broken constraints, as checking the answer gives them.
    kv::Solution solution;
    for (uint64_t v = 0; v < model.decls.size(); ++v)
      if (answer.verdict.decoded || answer.values[v] != kv::kNoValue)
        solution.assignment.emplace(model.decls[v].name, answer.values[v]);
    const kv::Report checked = compiled.report(solution);
    std::string breaches = "[";
    for (size_t k = 0; k < checked.breaches.size(); ++k) {
      const kv::Breach& b = checked.breaches[k];
      report.text_only("violated " + b.name + ": " + b.violation.message);
      breaches += std::string(k > 0 ? ", " : "") + "{\"constraint\": " + kv::integer_text(b.constraint) +
                  ", \"name\": " + json_string(b.name) + ", \"message\": " + json_string(b.violation.message) +
                  ", \"amount\": " + json_number(b.violation.amount) + "}";
    }
    report.json_only("violations", breaches + "]");
    report.add("energy", kv::number_text(done.energies[*best]), json_number(done.energies[*best]));
    report.add("best_read", kv::integer_text(*best));
    report.add("seed", kv::integer_text(seeds[*best]));
  }
  std::string caveats = "[";
  for (size_t k = 0; k < compiled.caveats.size(); ++k) {
    report.text_only("caveat " + compiled.caveats[k]);
    caveats += (k > 0 ? ", " : "") + json_string(compiled.caveats[k]);
  }
  report.json_only("caveats", caveats + "]");
  std::string notes = "[";
  for (size_t k = 0; k < compiled.notes.size(); ++k) {
    report.text_only("note " + compiled.notes[k]);
    notes += (k > 0 ? ", " : "") + json_string(compiled.notes[k]);
  }
  report.json_only("notes", notes + "]");
  report.text_only("reads " + kv::integer_text(count) + " of " + kv::integer_text(plan.reads) + ", " +
                   kv::integer_text(feasible) + " feasible");
  report.json_only("reads_done", kv::integer_text(count));
  report.json_only("reads_requested", kv::integer_text(plan.reads));
  report.json_only("feasible_reads", kv::integer_text(feasible));
  std::string reads;
  for (uint64_t r = 0; r < count; ++r) {
    const Judged& j = judged[r];
    reads += std::string(r > 0 ? "," : "") + "{\"read\":" + kv::integer_text(r) +
             ",\"seed\":" + kv::integer_text(seeds[r]) + ",\"energy\":" + json_number(done.energies[r]) +
             ",\"feasible\":" + (j.verdict.feasible ? "true" : "false") + ",\"objective\":" +
             (j.verdict.decoded ? json_number(j.verdict.objective) : "null") + "}";
  }
  report.json_only("reads", "[" + reads + "]");
  if (!done.stopped.empty()) report.add("stopped", done.stopped, json_string(done.stopped));
  report.add("seconds", json_number(seconds_since(start)));
  report.print(args.json);
  if (const int signal = interrupted()) {
    std::fprintf(stderr, "kelvarin: interrupted by %s after %llu of %llu reads; the best found so far is reported\n",
                 signal_name(signal), static_cast<unsigned long long>(count),
                 static_cast<unsigned long long>(plan.reads));
    return 128 + signal;
  }
  return 0;
}

}  // namespace kv::tool
