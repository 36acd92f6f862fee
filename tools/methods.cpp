/*
 * Turns the solve command's options into one run of a library solver and packs what it returns
 * into a Solved. Each run_ function reads its options, calls its solver on the problem's graph,
 * then records spins, graph energy and extra key/value results in JSON text. The anneal, tabu and
 * population runs watch the shared interrupt state, so a signal ends them early with the best
 * found so far; they then add "interrupted" and say in how_far how much was run. anneal_schedule,
 * tabu_params and rule_option build the parameter objects the runs pass on, and default_beta_range
 * supplies the beta ends the ladder falls back on.
 */
#include "methods.hpp"

#include <algorithm>
#include <optional>
#include <variant>

#include "branch.hpp"
#include "exact.hpp"
#include "files.hpp"
#include "numtext.hpp"
#include "popanneal.hpp"
#include "progress.hpp"
#include "report.hpp"
#include "schedule.hpp"
#include "tabu.hpp"
#include "tempering.hpp"

namespace kv::tool {

std::pair<double, double> default_beta_range(const kv::Graph& graph) {
  // The library's own rule. With no range (all zero, or one that is not
  // finite) any beta samples alike, or no scale can be read.
  const std::optional<kv::BetaRange> range = kv::coefficient_beta_range(graph);
  // The fallback still keeps 0 < low < high, so the ladder check in anneal_schedule passes when no
  // beta is given.
  if (!range) return {1.0, 2.0};
  return {range->beta_min, range->beta_max};
}

kv::Schedule anneal_schedule(const Problem& p, const Args& args) {
  // Any single ladder option discards the program's stages: --sweeps 8 alone gives a geometric
  // ladder of 32 rungs over the default betas.
  const bool ladder_given = args.options.count("rungs") || args.options.count("sweeps") ||
                            args.options.count("beta-min") || args.options.count("beta-max");
  if (!p.program.stages.empty() && !ladder_given) return kv::Schedule{p.program.stages};
  const uint64_t rungs = unsigned_option(args, "rungs", 32, 2, 1u << 20);
  const uint64_t sweeps = unsigned_option(args, "sweeps", 16, 1, 1u << 30);
  const bool both = args.options.count("beta-min") && args.options.count("beta-max");
  // With both ends given the coefficient range is not read, since neither default would be used.
  const auto [low, high] = both ? std::pair{0.0, 0.0} : default_beta_range(p.graph);
  const double lo = real_option(args, "beta-min", low), hi = real_option(args, "beta-max", high);
  // The negated comparisons also reject NaN; if only --beta-min 3 is given and the default range
  // is (1, 2), lo 3 is not below hi 2 and the command fails.
  if (!(lo > 0.0) || !(lo < hi)) fail("the ladder needs 0 < --beta-min < --beta-max");
  return kv::Schedule::geometric(rungs, sweeps, lo, hi);
}

kv::tabu::Params tabu_params(const Args& args) {
  kv::tabu::Params params;
  params.iterations = unsigned_option(args, "iterations", 10000, 1, UINT32_MAX);
  params.tenure = unsigned_option(args, "tenure", 0, UINT32_MAX);
  // A restart-after of 0, the default, leaves the Params value untouched.
  if (const uint64_t r = unsigned_option(args, "restart-after", 0, UINT32_MAX); r > 0) params.restart_after = r;
  if (args.options.contains("multistart")) params.elites = kv::tabu::kElites;
  return params;
}

kv::Rule rule_option(const Args& args) {
  const auto given = args.options.find("rule");
  // An absent option means heat bath; any text other than the two names fails.
  if (given == args.options.end() || given->second == "heat-bath") return kv::Rule::heat_bath;
  if (given->second == "metropolis") return kv::Rule::metropolis;
  fail("--rule is heat-bath or metropolis, not `" + given->second + "`");
}

Solved run_anneal(const Problem& p, const Args& args) {
  const kv::Schedule schedule = anneal_schedule(p, args);
  const kv::Rule rule = rule_option(args);
  const uint64_t seed = unsigned_option(args, "seed", 0, UINT64_MAX);
  // Filled by anneal_scheduled through its pointer; the rung callback reads it for progress and
  // the total is reported afterwards.
  uint64_t updates = 0;
  Progress progress("rung");
  std::vector<double> trace;  // best graph energy after each rung
  kv::tempering::Observer observer;
  // A stop is honoured after the sweep in progress; the rung it cuts short
  // still gets its point in the trace.
  observer.proceed = [] { return interrupted() == 0; };
  observer.rung = [&](const kv::tempering::RungEnd& end) {
    trace.push_back(end.best);
    // Progress shows the energy with the file's constant added, while the trace keeps graph
    // energies; once a stop is seen progress is no longer updated.
    if (!interrupted()) progress.step(end.rung + 1, schedule.stages.size(), end.best + p.offset, updates);
  };
  auto annealed = kv::tempering::anneal_scheduled(p.graph, schedule, seed, &updates, observer, rule);
  Solved s{std::move(annealed.spins), annealed.energy, std::move(trace), {}, 0, {}};
  progress.stop();
  s.rungs = schedule.stages.size();
  s.extra.emplace_back("rungs", kv::integer_text(uint64_t{s.trace.size()}));
  s.extra.emplace_back("updates", kv::integer_text(updates));
  if (interrupted()) s.extra.emplace_back("interrupted", "true");
  // The trace has one point per rung begun, so a stop during rung 5 of 32 reads "5 of 32 rungs".
  s.how_far = kv::integer_text(uint64_t{s.trace.size()}) + " of " + kv::integer_text(s.rungs) + " rungs";
  return s;
}

Solved run_tabu(const Problem& p, const Args& args) {
  const kv::tabu::Params params = tabu_params(args);
  // A signal stops the search before its next iteration, with the best so far.
  auto result =
      kv::tabu::search_metered(p.graph, params, unsigned_option(args, "seed", 0, UINT64_MAX), nullptr, &stop_flag());
  Solved s{std::move(result.spins), result.energy, {}, {}, 0, {}};
  s.extra.emplace_back("iterations", kv::integer_text(result.iterations));
  s.extra.emplace_back("restarts", kv::integer_text(result.restarts));
  if (interrupted()) s.extra.emplace_back("interrupted", "true");
  s.how_far = kv::integer_text(result.iterations) + " of " + kv::integer_text(params.iterations) + " iterations";
  return s;
}

Solved run_popanneal(const Problem& p, const Args& args) {
  const double beta = real_option(args, "beta", 5.0);
  if (beta < 0) fail("--beta must not be negative");
  auto params = kv::popanneal::Params::linear_from_zero(beta, unsigned_option(args, "steps", 50, 1, 1u << 20));
  params.population = unsigned_option(args, "population", 200, 1, 1u << 24);
  params.sweeps = unsigned_option(args, "sweeps", 4, 1, 1u << 20);
  // A signal stops the run before the next replica's sweeps, with the best so far.
  auto result = kv::popanneal::run(p.graph, params, unsigned_option(args, "seed", 0, UINT64_MAX), &stop_flag());
  Solved s{std::move(result.spins), result.energy, {}, {}, 0, {}};
  if (interrupted()) s.extra.emplace_back("interrupted", "true");
  // The beta list holds its starting point as well, so the steps are one fewer than its length.
  const uint64_t steps = params.betas.size() - 1;
  // One rho_history entry per step done, so a full run reads "50 of 50 steps" with the defaults.
  s.how_far = kv::integer_text(uint64_t{result.rho_history.size()}) + " of " + kv::integer_text(steps) + " steps";
  // ln Z is of the graph the program became; with ancillas it is not the program's.
  if (p.ancillas == 0) s.extra.emplace_back("ln_z", result.ln_z_valid ? json_number(result.ln_z) : "null");
  s.extra.emplace_back("rho", json_number(result.rho));
  return s;
}

Solved run_exact(const Problem& p, const Args& args) {
  const uint64_t max_width = unsigned_option(args, "max-width", 24, 64);
  auto outcome = kv::exact::Elimination{max_width}.run(p.graph, true, 1.0);
  // A graph wider than --max-width ends the command with kRefused instead of a result.
  if (auto* e = std::get_if<kv::exact::TooWide>(&outcome)) fail(p.path + ": " + e->text(), kRefused);
  auto& o = std::get<kv::exact::ExactOutcome>(outcome);
  Solved s{std::move(*o.ground_state), *o.ground_energy, {}, {}, 0, {}};
  s.extra.emplace_back("width", kv::integer_text(uint64_t{o.width}));
  return s;
}

Solved run_branch(const Problem& p, const Args& args) {
  kv::branch::Params params;
  params.node_limit = unsigned_option(args, "node-limit", 10000000, 1, UINT64_MAX);
  auto result = kv::branch::solve(p.graph, params);
  Solved s{std::move(result.spins), result.energy, {}, {}, 0, {}};
  // Both the node count and whether the search proved its answer go into the extras, whatever the
  // node limit cut short.
  s.extra.emplace_back("nodes", kv::integer_text(result.nodes));
  s.extra.emplace_back("proved", result.proved ? "true" : "false");
  return s;
}

}  // namespace kv::tool
