#include "tempering.hpp"

#include <algorithm>

#include "gibbs.hpp"
#include "invariant.hpp"

namespace kv::tempering {

namespace {

// The walk unwatched: every question answered at compile time, so it costs nothing.
struct Unobserved {
  static constexpr bool proceed() { return true; }
  static constexpr void rung(const RungEnd&) {}
};

// Asks only whether a stop was requested.
struct Stoppable {
  const StopFlag* flag;
  bool proceed() const { return !stop_requested(flag); }
  static constexpr void rung(const RungEnd&) {}
};

// Adapts an Observer whose parts may be empty.
struct Watched {
  const Observer& observer;
  bool proceed() const { return !observer.proceed || observer.proceed(); }
  void rung(const RungEnd& end) const {
    if (observer.rung) observer.rung(end);
  }
};

// Shared by every entry point: they differ only in how the ladder is given and
// whether anyone watches; the draws and the arithmetic are the same.
template <class Ladder, class BetaOf, class SweepsOf, class Watch>
Annealed run(const Graph& graph, const Ladder& ladder, double first_beta, uint64_t seed, uint64_t* ledger,
             BetaOf beta_of, SweepsOf sweeps_of, const Watch& watch) {
  Sampler sampler(graph, seed, first_beta);
  Annealed best{sampler.spins, graph.energy(sampler.spins)};
  double current = best.energy;
  size_t index = 0;
  for (const auto& rung : ladder) {
    if (!watch.proceed()) break;
    sampler.beta = beta_of(rung);
    bool stopped = false;
    for (uint64_t t = sweeps_of(rung); t > 0; --t) {
      if (!watch.proceed()) {
        stopped = true;
        break;
      }
      sampler.sweep(ledger);
      ++best.sweeps;
      const double e = sampler.energy();
      current = e;
      if (e < best.energy) {
        std::copy(sampler.spins.begin(), sampler.spins.end(), best.spins.begin());
        best.energy = e;
      }
    }
    watch.rung(RungEnd{index++, sampler.beta, current, best.energy});
    if (stopped) break;
  }
  return best;
}

}  // namespace

Annealed anneal(const Graph& graph, std::span<const Rung> ladder, uint64_t seed, uint64_t* ledger,
                const StopFlag* stop) {
  if (ladder.empty()) invariant_failure("anneal needs a non-empty ladder");
  const auto beta_of = [](const Rung& r) { return r.beta; };
  const auto sweeps_of = [](const Rung& r) { return r.sweeps; };
  if (stop != nullptr) return run(graph, ladder, ladder.front().beta, seed, ledger, beta_of, sweeps_of, Stoppable{stop});
  return run(graph, ladder, ladder.front().beta, seed, ledger, beta_of, sweeps_of, Unobserved{});
}

namespace {

template <class Watch>
Annealed scheduled(const Graph& graph, const Schedule& schedule, uint64_t seed, uint64_t* ledger, const Watch& watch) {
  const double first = schedule.stages.empty() ? 1.0 : schedule.stages.front().beta;
  return run(graph, schedule.stages, first, seed, ledger, [](const Stage& s) { return s.beta; },
             [](const Stage& s) { return s.sweeps; }, watch);
}

}  // namespace

Annealed anneal_scheduled(const Graph& graph, const Schedule& schedule, uint64_t seed, uint64_t* ledger,
                          const StopFlag* stop) {
  if (stop != nullptr) return scheduled(graph, schedule, seed, ledger, Stoppable{stop});
  return scheduled(graph, schedule, seed, ledger, Unobserved{});
}

Annealed anneal_scheduled(const Graph& graph, const Schedule& schedule, uint64_t seed, uint64_t* ledger,
                          const Observer& observer) {
  return scheduled(graph, schedule, seed, ledger, Watched{observer});
}

}  // namespace kv::tempering
