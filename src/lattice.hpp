// The periodic square lattice of the Ising family and its exact
// magnetisation in the infinite limit.
#pragma once

#include <cstdint>

#include "graph.hpp"

namespace kv::ising {

// Periodic L x L lattice (spin row * L + column), coupling J to the right and
// lower neighbours, no biases. For L = 2 both bonds of a pair wrap onto the
// same edge, which then carries 2J; below 2 there are no couplings.
Graph lattice2d(uint64_t L, double J);

// Onsager's spontaneous magnetisation of the infinite lattice with unit
// coupling: (1 - sinh(2 beta)^-4)^(1/8), and 0 at or below the critical beta.
double onsager(double beta);

}  // namespace kv::ising
