// Benchmark instances with a ground state known by construction: a hidden
// configuration is drawn first and the couplings are chosen so that it is
// optimal.
#pragma once

#include <cstdint>
#include <vector>

#include "graph.hpp"

namespace kv::planted {

struct Instance {
  Graph graph;
  std::vector<int8_t> planted;  // a ground state
  double ground = 0.0;          // its energy
  uint64_t count = 0;           // plaquettes placed, or Wishart columns M
};

// Frustrated plaquettes on a periodic L x L lattice (spin x + L * y), each
// satisfied by the planted spins on three of its four edges. Needs L >= 3
// and loops >= 1.
Instance frustrated_loops(uint64_t L, uint64_t loops, uint64_t seed);

// A dense instance from an n x M Gaussian matrix whose columns are projected
// orthogonally to the planted spins, M = round(alpha * n). Needs n >= 3 and
// alpha > 0.
Instance wishart(uint64_t n, uint64_t seed, double alpha);

}  // namespace kv::planted
