#include "portfolio.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "popanneal.hpp"
#include "replica.hpp"
#include "rng.hpp"
#include "schedule.hpp"
#include "tabu.hpp"
#include "tempering.hpp"

namespace kv::portfolio {

namespace {

// Sweeps of work (n spin updates each) a task of generation g does: 128 at
// first, doubling up to 2^21 (minutes on a large graph).
uint64_t budget(uint64_t generation) { return uint64_t{128} << std::min<uint64_t>(generation, 14); }

BetaRange beta_range(const Graph& graph) {
  // A model whose coefficients are all zero has any state as its best.
  return coefficient_beta_range(graph).value_or(BetaRange{0.1, 3.0});
}

Outcome annealed(const Graph& graph, uint64_t seed, uint64_t work, const StopFlag* stop) {
  constexpr uint64_t kRungs = 64;
  const BetaRange range = beta_range(graph);
  const uint64_t sweeps = std::max<uint64_t>(work / kRungs, 1);
  std::vector<tempering::Rung> ladder;
  for (const double beta : geometric_betas(kRungs, range.beta_min, range.beta_max)) ladder.push_back({beta, sweeps});
  tempering::Annealed best = tempering::anneal(graph, ladder, seed, nullptr, stop);
  return {std::move(best.spins), best.energy, best.sweeps == kRungs * sweeps};
}

// Tabu from the elite with a fraction of its spins flipped (2%, 5% or 10%,
// by generation), or from the seed's random start before there is one.
Outcome searched(const Graph& graph, uint64_t seed, uint64_t generation, uint64_t work,
                 std::span<const int8_t> elite, const StopFlag* stop) {
  tabu::Params params;
  params.iterations = 8 * work;  // an iteration costs about an eighth of a sweep
  std::vector<int8_t> start(elite.begin(), elite.end());
  if (!start.empty()) {
    constexpr double kFractions[] = {0.02, 0.05, 0.10};
    const double fraction = kFractions[generation % 3];
    Pcg32 rng(seed, kStreamPerturb);
    for (int8_t& s : start)
      if (rng.next_f64() < fraction) s = static_cast<int8_t>(-s);
  }
  tabu::Result result = tabu::search_metered(graph, params, seed, nullptr, stop, start);
  return {std::move(result.spins), result.energy, result.iterations == params.iterations};
}

Outcome exchanged(const Graph& graph, uint64_t seed, uint64_t work, const StopFlag* stop) {
  const BetaRange range = beta_range(graph);
  // More rungs for more spins: the energy's spread grows as sqrt(n).
  const auto count = static_cast<uint64_t>(
      std::clamp(std::sqrt(static_cast<double>(graph.n)) / 2.0, 8.0, 32.0));
  const std::vector<double> betas = geometric_betas(count, range.beta_min, range.beta_max);
  replica::ReplicasResult made = replica::Replicas::make(graph, betas, seed);
  auto& run = std::get<replica::Replicas>(made);  // the ladder is valid by construction
  const uint64_t rounds = std::max<uint64_t>(work / count, 1);
  uint64_t done = 0;
  for (; done < rounds && !stop_requested(stop); ++done) run.round();
  const std::span<const int8_t> best = run.best_spins();
  return {std::vector<int8_t>(best.begin(), best.end()), run.best_energy(), done == rounds};
}

Outcome populated(const Graph& graph, uint64_t seed, uint64_t work, const StopFlag* stop) {
  constexpr uint64_t kSteps = 32;
  popanneal::Params params = popanneal::Params::linear_from_zero(beta_range(graph).beta_max, kSteps);
  // Half the others' sweeps: resampling costs as much again.
  params.population = std::max<uint64_t>(work / (2 * kSteps), 8);
  params.sweeps = 1;
  popanneal::Run run(graph, std::move(params), seed);
  run.advance(UINT64_MAX, stop);
  popanneal::Result result = run.result();
  return {std::move(result.spins), result.energy, run.finished()};
}

}  // namespace

const char* method_name(Method method) {
  switch (method) {
    case Method::anneal:
      return "anneal";
    case Method::tabu:
      return "tabu";
    case Method::replicas:
      return "replicas";
    case Method::popanneal:
      return "popanneal";
  }
  return "unknown";
}

Method method_of(uint64_t task) { return static_cast<Method>(task % kTasksPerGeneration + 1); }

Outcome run(const Graph& graph, uint64_t seed, uint64_t task, std::span<const int8_t> elite, const StopFlag* stop) {
  const uint64_t generation = task / kTasksPerGeneration;
  const uint64_t work = budget(generation);
  const uint64_t task_seed = read_seed(seed, task);
  if (graph.n == 0) return {{}, 0.0, true};
  switch (method_of(task)) {
    case Method::anneal:
      return annealed(graph, task_seed, work, stop);
    case Method::tabu:
      return searched(graph, task_seed, generation, work, elite, stop);
    case Method::replicas:
      return exchanged(graph, task_seed, work, stop);
    case Method::popanneal:
      return populated(graph, task_seed, work, stop);
  }
  return {};
}

}  // namespace kv::portfolio
