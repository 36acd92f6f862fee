// Annealing ladders shared by the annealer, the model solver and the program format.
#pragma once

#include <cstdint>
#include <vector>

namespace kv {

struct Stage {
  double beta = 1.0;
  uint64_t sweeps = 0;
  double domain_wall_penalty = 1.0;
  double copy_penalty = 1.0;
};

struct Schedule {
  std::vector<Stage> stages;

  // rungs betas from beta_min by the ratio (beta_max / beta_min)^(1 / (rungs - 1));
  // requires beta_min > 0, beta_max > beta_min and rungs >= 2 (invariants).
  static Schedule geometric(uint64_t rungs, uint64_t sweeps, double beta_min, double beta_max);
};

// r^k by binary exponentiation, in the exact multiplication order the ladder uses.
double powi(double r, uint64_t k);

// The betas of the geometric ladder, asserting its preconditions.
std::vector<double> geometric_betas(uint64_t rungs, double beta_min, double beta_max);

}  // namespace kv
