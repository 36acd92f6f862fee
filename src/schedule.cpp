/*
 * Builds geometric inverse-temperature ladders and reads a default annealing range from a graph's
 * coefficients. geometric_betas checks its preconditions through invariant_failure and forms each
 * rung with powi, and Schedule::geometric wraps those betas in stages of equal sweeps with both
 * penalties 1.
 */
#include "schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "graph.hpp"
#include "invariant.hpp"

namespace kv {

// The base is squared only while bits remain, so no square is formed past the top bit. For k = 5
// (binary 101) the result is r times r^4. k = 0 returns 1.
double powi(double r, uint64_t k) {
  double result = 1.0;
  double base = r;
  uint64_t e = k;
  for (;;) {
    if (e & 1) result = result * base;
    e /= 2;
    if (e == 0) break;
    base = base * base;
  }
  return result;
}

std::vector<double> geometric_betas(uint64_t rungs, double beta_min, double beta_max) {
  if (!(beta_min > 0.0)) invariant_failure("beta_min must be positive; a geometric ladder cannot start at 0");
  if (!(beta_max > beta_min)) invariant_failure("need beta_max > beta_min");
  if (rungs < 2) invariant_failure("a ladder needs at least 2 rungs");
  const double r = std::pow(beta_max / beta_min, 1.0 / static_cast<double>(rungs - 1));
  std::vector<double> betas(rungs);
  // The top rung is computed as r^(rungs-1) * beta_min, not set to beta_max. For example, 3 rungs
  // from 0.5 to 2 give r = 2 and betas 0.5, 1, 2.
  for (uint64_t k = 0; k < rungs; ++k) betas[k] = powi(r, k) * beta_min;
  return betas;
}

Schedule Schedule::geometric(uint64_t rungs, uint64_t sweeps, double beta_min, double beta_max) {
  Schedule schedule;
  schedule.stages.reserve(rungs);
  for (const double beta : geometric_betas(rungs, beta_min, beta_max))
    schedule.stages.push_back({beta, sweeps, 1.0, 1.0});
  return schedule;
}

std::optional<BetaRange> coefficient_beta_range(const Graph& g) {
  // Largest flip cost: every term of one spin against it. Smallest: one
  // smallest non-zero term alone. Both scale with the coefficients, so the
  // range scales inversely.
  double largest = 0.0, smallest = std::numeric_limits<double>::infinity();
  for (uint64_t i = 0; i < g.n; ++i) {
    double total = std::fabs(g.h[i]);
    if (total != 0.0) smallest = std::min(smallest, total);
    for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k) {
      const double w = std::fabs(g.weights[k]);
      total = total + w;
      if (w != 0.0) smallest = std::min(smallest, w);
    }
    // For example, take h = (1, 0) and one coupling of weight 2 listed from both spins. The totals
    // are 3 and 2, so lo = ln 2 / 6 and hi = ln 100 / 2.
    largest = std::max(largest, total);
  }
  const double lo = std::numbers::ln2 / (2.0 * largest);
  const double hi = std::log(100.0) / (2.0 * smallest);
  // When every coefficient is zero, largest is 0 and smallest stays +inf. That makes lo +inf and
  // hi 0, so the range is refused.
  if (!(lo > 0.0) || !(lo < hi) || !std::isfinite(hi)) return std::nullopt;
  return BetaRange{lo, hi};
}

}  // namespace kv
