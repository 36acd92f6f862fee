// Simulated annealing over the chromatic sampler: the best configuration seen
// after any sweep of a ladder of increasing inverse temperatures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "gibbs.hpp"
#include "graph.hpp"
#include "schedule.hpp"
#include "stop.hpp"

namespace kv::tempering {

struct Rung {
  double beta;
  uint64_t sweeps;
};

struct Annealed {
  std::vector<int8_t> spins;
  double energy;
  uint64_t sweeps = 0;  // run: the whole ladder's, or fewer when stopped
};

// ladder must not be empty (invariant). A set stop flag ends the walk before
// the next sweep, with the best seen so far: exactly the walk of the ladder
// cut after the sweeps it ran. A start (n spins of +-1) replaces the random
// start drawn from seed; the draws of the sweeps stay those of seed. The
// sweeps update by rule.
Annealed anneal(const Graph& graph, std::span<const Rung> ladder, uint64_t seed, uint64_t* ledger,
                const StopFlag* stop = nullptr, std::span<const int8_t> start = {}, Rule rule = Rule::heat_bath);

// An empty schedule returns the random start (drawn at beta 1.0) and its energy.
// A start replaces the random one as it does for anneal.
Annealed anneal_scheduled(const Graph& graph, const Schedule& schedule, uint64_t seed, uint64_t* ledger,
                          const StopFlag* stop = nullptr, std::span<const int8_t> start = {},
                          Rule rule = Rule::heat_bath);

// Where a walk stands at the end of a rung.
struct RungEnd {
  size_t rung;    // 0-based index in the schedule
  double beta;
  double energy;  // of the configuration after the rung's last sweep
  double best;    // of the best configuration seen so far
};

// Watches an annealing walk from outside; either part may be empty.
struct Observer {
  // Asked before every sweep; false stops the walk there, so a caller can stop
  // between sweeps. The rung a stop cuts short is still reported.
  std::function<bool()> proceed;
  // Told at the end of every rung that was begun.
  std::function<void(const RungEnd&)> rung;
};

// The same walk as anneal_scheduled, bit for bit, watched by observer.
Annealed anneal_scheduled(const Graph& graph, const Schedule& schedule, uint64_t seed, uint64_t* ledger,
                          const Observer& observer, Rule rule = Rule::heat_bath);

}  // namespace kv::tempering
