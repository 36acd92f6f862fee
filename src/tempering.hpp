// Simulated annealing over the Gibbs sampler: the best configuration seen
// after any sweep of a ladder of increasing inverse temperatures.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "graph.hpp"
#include "schedule.hpp"

namespace kv::tempering {

struct Rung {
  double beta;
  uint64_t sweeps;
};

struct Annealed {
  std::vector<int8_t> spins;
  double energy;
};

// ladder must not be empty (invariant).
Annealed anneal(const Graph& graph, std::span<const Rung> ladder, uint64_t seed, uint64_t* ledger);

// An empty schedule returns the random start (drawn at beta 1.0) and its energy.
Annealed anneal_scheduled(const Graph& graph, const Schedule& schedule, uint64_t seed, uint64_t* ledger);

}  // namespace kv::tempering
