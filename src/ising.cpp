#include <cmath>
#include <limits>

#include "invariant.hpp"
#include "ising.hpp"

namespace kv::ising {

std::vector<double> exact_boltzmann(const Graph& graph, double beta) {
  if (graph.n > 24) invariant_failure("exact enumeration limited to 24 spins");
  const uint64_t count = uint64_t{1} << graph.n;
  std::vector<double> weights(count);
  std::vector<int8_t> spins(graph.n);
  // Shifting by the largest log-weight keeps every exponential in range: the
  // most probable configuration weighs exactly 1 before normalisation.
  double top = -std::numeric_limits<double>::infinity();
  for (uint64_t i = 0; i < count; ++i) {
    for (uint64_t j = 0; j < graph.n; ++j) spins[j] = (i >> j) & 1 ? 1 : -1;
    const double w = graph.energy(spins) * -beta;
    weights[i] = w;
    if (w > top) top = w;
  }
  double sum = 0.0;
  for (double& w : weights) {
    w = std::exp(w - top);
    sum = sum + w;
  }
  for (double& w : weights) w = w / sum;
  return weights;
}

}  // namespace kv::ising
