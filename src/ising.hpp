// Reference models of the Ising family: the exact Boltzmann distribution of a
// small graph, and the periodic square lattice.
#pragma once

#include <cstdint>
#include <vector>

#include "graph.hpp"

namespace kv::ising {

// --- Exact Boltzmann distribution (ising.cpp) ---

// P(s) = exp(-beta E(s)) / Z for every configuration of a graph of at most 24
// spins; entry i is configuration i, whose spin j is +1 exactly when bit j of
// i is 1. More spins is a caller error and stops the process.
std::vector<double> exact_boltzmann(const Graph& graph, double beta);

// --- Square lattice (lattice.cpp) ---

// Periodic L x L lattice (spin row * L + column), coupling J to the right and
// lower neighbours, no biases. For L = 2 both bonds of a pair wrap onto the
// same edge, which then carries 2J; below 2 there are no couplings.
Graph lattice2d(uint64_t L, double J);

// Onsager's spontaneous magnetisation of the infinite lattice with unit
// coupling: (1 - sinh(2 beta)^-4)^(1/8), and 0 at or below the critical beta.
double onsager(double beta);

}  // namespace kv::ising
