// Reference models of the Ising family: the exact Boltzmann distribution of a
// small graph, and the periodic square lattice.
#pragma once

#include <cstdint>
#include <vector>

#include "graph.hpp"

namespace kv::ising {

// --- Exact Boltzmann distribution (ising.cpp) ---

// --- Square lattice (lattice.cpp) ---

}  // namespace kv::ising
