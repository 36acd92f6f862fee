#include "solve_model.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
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
  plan.seed = unsigned_option(args, "seed", 0, UINT64_MAX);

  // Each read is judged where it ran. Only what the report lists is kept of
  // every read; the values of the best so far alone, so that memory grows
  // with the reads that end and not with the model times the reads.
  std::vector<kv::tempering::Rung> ladder;
  for (const double beta : kv::geometric_betas(rungs, beta_min, beta_max))
    ladder.push_back({beta, static_cast<uint32_t>(sweeps)});
  const uint64_t total = rungs * sweeps;
  std::mutex judged_lock;
  std::unordered_map<uint64_t, kv::ReadVerdict> verdicts;
  std::optional<std::pair<uint64_t, Judged>> leader;  // read and judgement
  std::unordered_map<uint64_t, double> energies;
  const ReadRun run = [&](uint64_t r, uint64_t seed, const kv::StopFlag* stop) -> std::optional<ReadResult> {
    uint64_t updates = 0;
    auto best = kv::tempering::anneal(compiled.graph, ladder, seed, &updates, stop);
    if (best.sweeps < total) return std::nullopt;
    Judged j;
    j.values.resize(compiled.slots.size());
    j.amounts.resize(compiled.constraints.size());
    j.verdict = compiled.judge(best.spins, j.values, j.amounts);
    const double e = best.energy;
    const std::lock_guard<std::mutex> hold(judged_lock);
    verdicts.emplace(r, j.verdict);
    energies.emplace(r, e);
    if (!leader || better(j, e, leader->second, energies.at(leader->first), model.maximise) ||
        (!better(leader->second, energies.at(leader->first), j, e, model.maximise) && r < leader->first))
      leader.emplace(r, std::move(j));
    return ReadResult{std::move(best.spins), e, updates};
  };
  begin_interruptible();
  const ReadsDone done = run_reads(plan, run, stop_flag());
  const uint64_t count = done.energies.size();
  if (count == 0 && !interrupted())
    fail("no read finished within the time limit of " + kv::number_text(*plan.time_limit) + " seconds", kRefused);

  Report report;
  report.json_only("file", json_string(path));
  report.json_only("method", json_string("model"));
  uint64_t feasible = 0;
  for (uint64_t k = 0; k < count; ++k) feasible += verdicts.at(done.read[k]).feasible ? 1 : 0;
  // The leader is the best read, earliest on ties. A model's solve takes no
  // target, so every read that ended is kept, the leader among them.
  std::optional<uint64_t> best;
  if (leader)
    for (uint64_t k = 0; k < count; ++k)
      if (done.read[k] == leader->first) best = k;
  if (best) {
    const Judged& answer = leader->second;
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
    report.add("best_read", kv::integer_text(done.read[*best]));
    report.add("seed", kv::integer_text(done.seeds[*best]));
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
  for (uint64_t k = 0; k < count; ++k) {
    const kv::ReadVerdict& v = verdicts.at(done.read[k]);
    reads += std::string(k > 0 ? "," : "") + "{\"read\":" + kv::integer_text(done.read[k]) +
             ",\"seed\":" + kv::integer_text(done.seeds[k]) + ",\"energy\":" + json_number(done.energies[k]) +
             ",\"feasible\":" + (v.feasible ? "true" : "false") + ",\"objective\":" +
             (v.decoded ? json_number(v.objective) : "null") + "}";
  }
  report.json_only("reads", "[" + reads + "]");
  if (!done.stopped.empty()) report.add("stopped", done.stopped, json_string(done.stopped));
  report.add("seconds", json_number(seconds_since(start)));
  report.print(args.json);
  return reads_exit(count, plan.reads);
}

}  // namespace kv::tool
