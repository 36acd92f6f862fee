#include "tabu.hpp"

#include <algorithm>
#include <cmath>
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

// The k best distinct states seen, lowest energy first.
class Elites {
 public:
  explicit Elites(uint64_t capacity) : capacity_(capacity) {}

  // Keeps state when it is new and better than the worst kept (or there is room).
  void offer(const std::vector<int8_t>& spins, double energy) {
    if (kept_.size() == capacity_ && !(energy < kept_.back().energy)) return;
    for (const Elite& e : kept_)
      if (e.energy == energy && e.spins == spins) return;
    if (kept_.size() == capacity_) kept_.pop_back();
    // After the equal energies already kept, so the older of a tie comes first.
    auto at = std::upper_bound(kept_.begin(), kept_.end(), energy,
                               [](double v, const Elite& e) { return v < e.energy; });
    kept_.insert(at, Elite{spins, energy});
  }

  uint64_t size() const { return kept_.size(); }
  const std::vector<int8_t>& spins(uint64_t k) const { return kept_[k].spins; }

 private:
  struct Elite {
    std::vector<int8_t> spins;
    double energy;
  };
  uint64_t capacity_;
  std::vector<Elite> kept_;
};

// A stall longer than a few passes over every spin means the trajectory circles.
uint64_t stall_length(const Params& params, uint64_t n) {
  return params.restart_after.value_or(std::max<uint64_t>(1000, 10 * n));
}

// The multistart search (params.elites > 0). Aspiration and stalls are judged
// against the trajectory's own best, so a trajectory restarted near the best
// state explores around it instead of being cut off at once.
Result multistart(const Graph& graph, const Params& params, uint64_t T, Search& search, uint64_t* ledger,
                  const StopFlag* stop) {
  Result result;
  const uint64_t n = graph.n;
  const uint64_t stall_limit = std::max<uint64_t>(stall_length(params, n), 1);
  Elites elites(params.elites);
  double best = search.cur;
  result.spins = search.spins;
  double trail = search.cur;
  std::vector<int8_t> trail_spins = search.spins;
  uint64_t tenure = T;

  auto restart = [&] {
    elites.offer(trail_spins, trail);
    const std::vector<int8_t>& from = elites.spins(search.rng.index_below(elites.size()));
    const double fraction = 0.02 + 0.13 * search.rng.next_f64();
    for (uint64_t i = 0; i < n; ++i)
      search.spins[i] = search.rng.next_f64() < fraction ? static_cast<int8_t>(-from[i]) : from[i];
    search.settle();
    const uint64_t low = std::max<uint64_t>(T / 2, 1);
    tenure = std::min<uint64_t>(low + search.rng.index_below(T + 1), n > 1 ? n - 1 : 1);
    tenure = std::max<uint64_t>(tenure, 1);
    trail = search.cur;
    trail_spins = search.spins;
    result.restarts += 1;
  };

  uint64_t it = 0;
  uint64_t stall = 0;
  while (it < params.iterations && !stop_requested(stop)) {
    if (ledger) *ledger += n;
    // The running energy drifts by rounding as a trajectory circles, which
    // a fixed 1e-12 does not absorb over a long stall: a new best must gain a
    // part in 10^9 of the energy's size.
    const double threshold = trail - 1e-9 * (1.0 + std::fabs(trail));
    const uint64_t p = search.select(it > tenure ? it - tenure : 0, threshold);
    if (p == n) {
      // Nothing admissible (every gain NaN): start over elsewhere.
      restart();
      stall = 0;
      it = it + 1;
      continue;
    }
    search.flip(p);
    search.marks[p] = it + 1;
    stall = stall + 1;
    if (threshold > search.cur) {
      trail = search.cur;
      std::copy(search.spins.begin(), search.spins.end(), trail_spins.begin());
      stall = 0;
      if (best - 1e-9 * (1.0 + std::fabs(best)) > search.cur) {
        best = search.cur;
        std::copy(search.spins.begin(), search.spins.end(), result.spins.begin());
        result.best_iteration = it;
      }
    }
    if (stall >= stall_limit) {
      restart();
      stall = 0;
    }
    it = it + 1;
  }

  result.energy = graph.energy(result.spins);
  result.iterations = it;
  return result;
}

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
  if (params.elites != 0) return multistart(graph, params, T, search, ledger, stop);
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
