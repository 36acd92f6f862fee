#include "tabu.hpp"

#include <algorithm>
#include <limits>

#include "invariant.hpp"
#include "rng.hpp"

namespace kv::tabu {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The search state. A spin's tabu mark is kept as (iteration of its last
// flip) + 1 with 0 for "never": then "never flipped, or it > last + T" (the
// sum saturating) is the single comparison mark <= limit with limit = it - T
// (0 while it <= T), which keeps the selection scan to one compare per spin.
struct Search {
  const Graph& graph;
  Pcg32 rng;
  std::vector<int8_t> spins;
  std::vector<double> gains;
  std::vector<uint64_t> marks;
  double cur = 0.0;

  Search(const Graph& g, uint64_t seed) : graph(g), rng(seed, kStreamTabu), spins(g.n), gains(g.n), marks(g.n) {}

  // A fresh random configuration with its gains and energy; nothing is tabu.
  void randomise() {
    for (auto& s : spins) s = rng.spin();
    settle();
  }

  // The given configuration, leaving the generator where drawing one would.
  void place(std::span<const int8_t> start) {
    std::copy(start.begin(), start.end(), spins.begin());
    rng.discard(2 * graph.n);  // each random spin costs one uniform, two outputs
    settle();
  }

  // Gains and energy of the current spins; nothing is tabu.
  void settle() {
    for (uint64_t i = 0; i < graph.n; ++i) gains[i] = graph.field(i, spins.data()) * (spins[i] * 2.0);
    cur = graph.energy(spins);
    std::fill(marks.begin(), marks.end(), uint64_t{0});
  }

  void flip(uint64_t p) {
    const double gain = gains[p];
    int8_t* s = spins.data();
    double* g = gains.data();
    const uint32_t* neighbours = graph.neighbours.data();
    const double* weights = graph.weights.data();
    s[p] = static_cast<int8_t>(-s[p]);
    g[p] = -g[p];
    const double sp = s[p];
    for (uint64_t k = graph.offsets[p]; k < graph.offsets[p + 1]; ++k) {
      const uint32_t t = neighbours[k];
      g[t] = s[t] * ((weights[k] * 4.0) * sp) + g[t];
    }
    cur = cur + gain;
  }

  // The admissible spin of smallest gain, the first on ties, never a NaN
  // gain; n when there is none. limit is it - T (0 while it <= T).
  //
  // Four interleaved lanes (lane j sees i = j mod 4) break the dependency
  // chain of a single running minimum. Each lane keeps its first index of
  // its smallest gain, so the smallest lane minimum with the smallest index
  // is exactly the sequential choice.
  uint64_t select(uint64_t limit, double threshold) const {
    constexpr unsigned kLanes = 4;
    const uint64_t n = graph.n;
    const double* g = gains.data();
    const uint64_t* m = marks.data();
    const double c = cur;
    double low[kLanes];
    uint64_t index[kLanes];
    for (unsigned j = 0; j < kLanes; ++j) {
      low[j] = kInf;
      index[j] = n;
    }
    uint64_t i = 0;
    for (; i + kLanes <= n; i += kLanes) {
      for (unsigned j = 0; j < kLanes; ++j) {
        const double gi = g[i + j];
        const bool admissible = (m[i + j] <= limit) | (threshold > c + gi);
        const bool better = admissible & (gi < low[j]);
        low[j] = better ? gi : low[j];
        index[j] = better ? i + j : index[j];
      }
    }
    // The tail has the largest indices, so lane 0 may take it in order.
    for (; i < n; ++i) {
      const double gi = g[i];
      const bool admissible = (m[i] <= limit) | (threshold > c + gi);
      const bool better = admissible & (gi < low[0]);
      low[0] = better ? gi : low[0];
      index[0] = better ? i : index[0];
    }
    uint64_t chosen = index[0];
    double best = low[0];
    for (unsigned j = 1; j < kLanes; ++j)
      if (low[j] < best || (low[j] == best && index[j] < chosen)) {
        best = low[j];
        chosen = index[j];
      }
    if (chosen != n) return chosen;
    // Only +inf gains (or nothing) admissible: the first admissible +inf wins.
    for (i = 0; i < n; ++i)
      if (g[i] == kInf && (m[i] <= limit || threshold > c + g[i])) return i;
    return n;
  }
};

}  // namespace

Result search_metered(const Graph& graph, const Params& params, uint64_t seed, uint64_t* ledger,
                      const StopFlag* stop, std::span<const int8_t> start) {
  Result result;
  const uint64_t n = graph.n;
  if (!start.empty() && start.size() != n) invariant_failure("a tabu start has one spin per node");
  if (n == 0) return result;
  const uint64_t tenure = params.tenure != 0 ? params.tenure : std::max<uint64_t>(n / 10, 10);
  const uint64_t T = std::max<uint64_t>(std::min(tenure, n - 1), 1);

  Search search(graph, seed);
  if (start.empty())
    search.randomise();
  else
    search.place(start);
  double best = search.cur;
  result.spins = search.spins;

  uint64_t it = 0;
  uint64_t stall = 0;
  // A stop is looked at where a search of `it` iterations would end.
  while (it < params.iterations && !stop_requested(stop)) {
    stall = stall + 1;
    const double threshold = best + (-1e-12);
    uint64_t p = n;
    // A scan that finds nothing admissible restarts and counts as an iteration.
    for (;;) {
      if (ledger) *ledger += n;
      p = search.select(it > T ? it - T : 0, threshold);
      if (p != n) break;
      search.randomise();
      result.restarts += 1;
      stall = 1;
      it = it + 1;
      if (it >= params.iterations || stop_requested(stop)) break;
    }
    if (p == n) break;

    search.flip(p);
    search.marks[p] = it + 1;
    if (threshold > search.cur) {
      best = search.cur;
      std::copy(search.spins.begin(), search.spins.end(), result.spins.begin());
      stall = 0;
      result.best_iteration = it;
    }
    if (params.restart_after && stall >= *params.restart_after) {
      search.randomise();
      result.restarts += 1;
      stall = 0;
    }
    it = it + 1;
  }

  result.energy = graph.energy(result.spins);
  result.iterations = it;
  return result;
}

}  // namespace kv::tabu
