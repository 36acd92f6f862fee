// The exact Boltzmann distribution of a small Ising graph, the reference
// that samplers are certified against.
#pragma once

#include <vector>

#include "graph.hpp"

namespace kv::ising {

// P(s) = exp(-beta E(s)) / Z for every configuration of a graph of at most 24
// spins; entry i is configuration i, whose spin j is +1 exactly when bit j of
// i is 1. More spins is a caller error and stops the process.
std::vector<double> exact_boltzmann(const Graph& graph, double beta);

}  // namespace kv::ising
