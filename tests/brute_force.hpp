// Exhaustive ground energy of a small graph, for checking bounds and solvers.
#pragma once

#include <cstdint>
#include <vector>

#include "graph.hpp"

namespace kv::testing {

// Smallest Graph::energy over all 2^n configurations (n at most about 20).
inline double brute_force_ground(const Graph& g) {
  std::vector<int8_t> s(g.n, -1);
  double best = g.energy(s);
  for (uint64_t code = 1; code < (uint64_t{1} << g.n); ++code) {
    for (uint64_t i = 0; i < g.n; ++i) s[i] = (code >> i) & 1 ? 1 : -1;
    const double e = g.energy(s);
    if (e < best) best = e;
  }
  return best;
}

}  // namespace kv::testing
