// Population annealing: a population of replicas carried up a ladder of
// inverse temperatures, resampled by Boltzmann reweighting between rungs and
// equilibrated by Gibbs sweeps; yields the best configuration seen, an
// estimate of ln Z and the family statistic rho.
#pragma once

#include <cstdint>
#include <vector>

#include "graph.hpp"

namespace kv::popanneal {

struct Params {
  std::vector<double> betas;  // run in order
  uint64_t population = 1;    // nominal size R; 0 is read as 1
  uint64_t sweeps = 1;        // Gibbs sweeps per replica after each rung

  // betas[k] = (k * beta) / steps for k = 0 .. steps.
  static Params linear_from_zero(double beta, uint64_t steps);
};

struct Result {
  std::vector<int8_t> spins;  // lowest-energy configuration seen
  std::vector<double> rho_history;
  std::vector<uint64_t> sizes;
  double energy = 0.0;  // Graph::energy of spins, recomputed at the end
  double ln_z = 0.0;
  double rho = 1.0;  // largest rho_history value, at least 1
  bool ln_z_valid = false;  // ln_z is absolute only when the ladder starts at 0
};

// Resampling draws from Pcg32(seed, 0x9A11E4); one Gibbs sampler seeded with
// seed ^ 0x9E3779B9 serves every replica. Numerical breakdown of the weights
// ends the annealing early and the result covers the rungs completed. An
// empty ladder returns the best of the random initial population. Memory
// exhaustion, including a population too large to count, throws std::bad_alloc.
Result run(const Graph& graph, const Params& params, uint64_t seed);

}  // namespace kv::popanneal
