// Tabu search: single-spin steepest descent / mildest ascent with a tenure,
// aspiration below the best energy, and optional restarts on stalling; or,
// with elites, a multistart search that restarts a stalled trajectory from one
// of the best distinct states found so far, perturbed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph.hpp"
#include "stop.hpp"

namespace kv::tabu {

struct Params {
  uint64_t iterations = 0;
  // 0 selects max(n / 10, 10); the effective tenure is clamped to 1 .. n-1.
  uint64_t tenure = 0;
  // Restart after this many consecutive iterations without a new best.
  // With elites it is the stall length, max(1000, 10 n) when unset.
  std::optional<uint64_t> restart_after;
  // 0 runs the single trajectory. k > 0 keeps the k best distinct states that
  // trajectories reached and restarts a stalled one (no new best of its own
  // for the stall length) from an elite picked at random, 2% to 15% of its
  // spins flipped and the tenure redrawn in [T/2, 3T/2]. The restarts' draws
  // follow the start's on the same generator.
  uint64_t elites = 0;
};

// The elite-set size the exports, the tool and the portfolio use.
inline constexpr uint64_t kElites = 8;

struct Result {
  std::vector<int8_t> spins;  // best configuration found
  double energy = 0.0;        // Graph::energy of spins, recomputed at the end
  uint64_t best_iteration = 0;
  uint64_t restarts = 0;
  uint64_t iterations = 0;  // performed: params.iterations unless stopped
};

// Runs from a random start drawn from Pcg32(seed, 0x7AB0). Every selection
// scan adds n to *ledger when a ledger is given. A set stop flag ends the
// search before the next iteration: the result, the draws and the ledger are
// then exactly those of a search of the iterations it performed. A start (n
// spins of +-1) replaces the random start; the restarts still draw what they
// draw after seed's own start, so the seed's start given here changes nothing.
Result search_metered(const Graph& graph, const Params& params, uint64_t seed, uint64_t* ledger,
                      const StopFlag* stop = nullptr, std::span<const int8_t> start = {});

}  // namespace kv::tabu
