#include "tempering.hpp"

#include <algorithm>

#include "gibbs.hpp"
#include "invariant.hpp"

namespace kv::tempering {

namespace {

// Shared by both entry points: they differ only in how the ladder is given.
template <class Ladder, class BetaOf, class SweepsOf>
Annealed run(const Graph& graph, const Ladder& ladder, double first_beta, uint64_t seed, uint64_t* ledger,
             BetaOf beta_of, SweepsOf sweeps_of) {
  Sampler sampler(graph, seed, first_beta);
  Annealed best{sampler.spins, graph.energy(sampler.spins)};
  for (const auto& rung : ladder) {
    sampler.beta = beta_of(rung);
    for (uint64_t t = sweeps_of(rung); t > 0; --t) {
      sampler.sweep(ledger);
      const double e = sampler.energy();
      if (e < best.energy) {
        std::copy(sampler.spins.begin(), sampler.spins.end(), best.spins.begin());
        best.energy = e;
      }
    }
  }
  return best;
}

}  // namespace

Annealed anneal(const Graph& graph, std::span<const Rung> ladder, uint64_t seed, uint64_t* ledger) {
  if (ladder.empty()) invariant_failure("anneal needs a non-empty ladder");
  return run(graph, ladder, ladder.front().beta, seed, ledger, [](const Rung& r) { return r.beta; },
             [](const Rung& r) { return r.sweeps; });
}

Annealed anneal_scheduled(const Graph& graph, const Schedule& schedule, uint64_t seed, uint64_t* ledger) {
  const double first = schedule.stages.empty() ? 1.0 : schedule.stages.front().beta;
  return run(graph, schedule.stages, first, seed, ledger, [](const Stage& s) { return s.beta; },
             [](const Stage& s) { return s.sweeps; });
}

}  // namespace kv::tempering
