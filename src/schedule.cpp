#include "schedule.hpp"

#include <cmath>

#include "invariant.hpp"

namespace kv {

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
  for (uint64_t k = 0; k < rungs; ++k) betas[k] = powi(r, k) * beta_min;
  return betas;
}

Schedule Schedule::geometric(uint64_t rungs, uint64_t sweeps, double beta_min, double beta_max) {
  Schedule schedule;
  for (const double beta : geometric_betas(rungs, beta_min, beta_max))
    schedule.stages.push_back({beta, sweeps, 1.0, 1.0});
  return schedule;
}

}  // namespace kv
