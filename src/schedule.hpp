// Annealing ladders shared by the annealer, the model solver and the program format.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace kv {

struct Graph;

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

struct BetaRange {
  double beta_min = 0.0;
  double beta_max = 0.0;
};

// An annealing range read from the graph's coefficients: ln 2 over the
// largest flip cost 2 max_i (|h_i| + sum_j |J_ij|), and ln 100 over the
// smallest, 2 min(non-zero |h_i| and |J_ij|). Nothing when every coefficient
// is zero or the range is not finite.
std::optional<BetaRange> coefficient_beta_range(const Graph& g);

}  // namespace kv
