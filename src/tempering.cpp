#include "tempering.hpp"

#include <algorithm>

#include "gibbs.hpp"
#include "invariant.hpp"

namespace kv::tempering {

namespace {

// The walk unwatched: every question answered at compile time, so it costs nothing.
struct Unobserved {
  static constexpr bool proceed() { return true; }
  static constexpr bool wants_rungs() { return false; }
  static constexpr void rung(const RungEnd&) {}
};

// Asks only whether a stop was requested.
struct Stoppable {
  const StopFlag* flag;
  bool proceed() const { return !stop_requested(flag); }
  static constexpr bool wants_rungs() { return false; }
  static constexpr void rung(const RungEnd&) {}
};

// Adapts an Observer whose parts may be empty.
struct Watched {
  const Observer& observer;
  bool proceed() const { return !observer.proceed || observer.proceed(); }
  bool wants_rungs() const { return static_cast<bool>(observer.rung); }
  void rung(const RungEnd& end) const { observer.rung(end); }
};

// Shared by every entry point: they differ only in how the ladder is given and
// whether anyone watches; the draws and the arithmetic are the same.
template <class Ladder, class BetaOf, class SweepsOf, class Watch>
Annealed run(const Graph& graph, const Ladder& ladder, double first_beta, uint64_t seed, uint64_t* ledger,
             BetaOf beta_of, SweepsOf sweeps_of, const Watch& watch, std::span<const int8_t> start = {},
             Rule rule = Rule::heat_bath) {
  Sampler sampler =
      start.empty() ? Sampler(graph, seed, first_beta) : Sampler(graph, seed, first_beta, start);
  sampler.rule = rule;
  Annealed best{sampler.spins, sampler.energy()};
  // Where the best's energy lies: exactly best.energy, or, while its sum is
  // put off, within bounds from the sampler.
  Sampler::EnergyBounds kept{best.energy, best.energy};
  bool summed = true;
  const auto sum_best = [&] {
    if (summed) return;
    best.energy = graph.energy(best.spins);
    kept = {best.energy, best.energy};
    summed = true;
  };
  size_t index = 0;
  for (const auto& rung : ladder) {
    if (!watch.proceed()) break;
    sampler.beta = beta_of(rung);
    bool stopped = false;
    for (uint64_t t = sweeps_of(rung); t > 0; --t) {
      // Between sweeps: where a walk may be stopped.
      if (!watch.proceed()) {
        stopped = true;
        break;
      }
      sampler.sweep(ledger);
      ++best.sweeps;
      // Energies are summed only when bounds cannot tell whether the sweep
      // beat the best: above it for certain, nothing to do; below it for
      // certain, its spins are kept and their sum put off (on exact sums the
      // bounds are the energy itself).
      const Sampler::EnergyBounds now = sampler.energy_bounds();
      if (now.lo >= kept.hi) continue;
      if (now.hi < kept.lo) {
        std::copy(sampler.spins.begin(), sampler.spins.end(), best.spins.begin());
        kept = now;
        summed = now.lo == now.hi;
        if (summed) best.energy = now.lo;
        continue;
      }
      sum_best();
      const double e = sampler.energy();
      if (e < best.energy) {
        std::copy(sampler.spins.begin(), sampler.spins.end(), best.spins.begin());
        best.energy = e;
        kept = {e, e};
      }
    }
    // The energy after the rung's last sweep, or before it when there was none.
    if (watch.wants_rungs()) {
      sum_best();
      watch.rung(RungEnd{index, sampler.beta, sampler.energy(), best.energy});
    }
    ++index;
    if (stopped) break;
  }
  sum_best();
  return best;
}

}  // namespace

Annealed anneal(const Graph& graph, std::span<const Rung> ladder, uint64_t seed, uint64_t* ledger,
                const StopFlag* stop, std::span<const int8_t> start, Rule rule) {
  if (ladder.empty()) invariant_failure("anneal needs a non-empty ladder");
  if (!start.empty() && start.size() != graph.n) invariant_failure("an annealing start has one spin per node");
  const auto beta_of = [](const Rung& r) { return r.beta; };
  const auto sweeps_of = [](const Rung& r) { return r.sweeps; };
  const double first = ladder.front().beta;
  if (stop != nullptr)
    return run(graph, ladder, first, seed, ledger, beta_of, sweeps_of, Stoppable{stop}, start, rule);
  return run(graph, ladder, first, seed, ledger, beta_of, sweeps_of, Unobserved{}, start, rule);
}

namespace {

template <class Watch>
Annealed scheduled(const Graph& graph, const Schedule& schedule, uint64_t seed, uint64_t* ledger, const Watch& watch,
                   std::span<const int8_t> start = {}, Rule rule = Rule::heat_bath) {
  const double first = schedule.stages.empty() ? 1.0 : schedule.stages.front().beta;
  return run(graph, schedule.stages, first, seed, ledger, [](const Stage& s) { return s.beta; },
             [](const Stage& s) { return s.sweeps; }, watch, start, rule);
}

}  // namespace

Annealed anneal_scheduled(const Graph& graph, const Schedule& schedule, uint64_t seed, uint64_t* ledger,
                          const StopFlag* stop, std::span<const int8_t> start, Rule rule) {
  if (!start.empty() && start.size() != graph.n) invariant_failure("an annealing start has one spin per node");
  if (stop != nullptr) return scheduled(graph, schedule, seed, ledger, Stoppable{stop}, start, rule);
  return scheduled(graph, schedule, seed, ledger, Unobserved{}, start, rule);
}

Annealed anneal_scheduled(const Graph& graph, const Schedule& schedule, uint64_t seed, uint64_t* ledger,
                          const Observer& observer, Rule rule) {
  return scheduled(graph, schedule, seed, ledger, Watched{observer}, {}, rule);
}

}  // namespace kv::tempering
