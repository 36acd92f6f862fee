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

}  // namespace kv::ising
