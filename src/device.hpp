// The z1 sampling device: its native interaction pattern and the cost in
// joules of the work a handle has done.
#pragma once

#include <cstdint>

#include "graph.hpp"

namespace kv::device {

// width x height spins (index row * width + column), each coupled with J to
// every partner at the chiral offsets inside the grid; every spin has bias h.
Graph z1_grid(uint64_t width, uint64_t height, double J, double h);

// Energy on z1 of the ledger's counts: single-spin updates and the two
// device counters no library operation increments yet.
double joules_z1(uint64_t updates, uint64_t ledger_b, uint64_t ledger_c);

}  // namespace kv::device
