// The fixed-width neighbour layout a GPU sweep reads: every row padded to the
// largest degree, so the inner loop has no branches and no offsets table.
#pragma once

#include <cstdint>
#include <vector>

#include "graph.hpp"

namespace kv {

namespace dense {

// Row i holds node i's neighbours in slot order, then copies of i itself with
// weight 0.0 and mask 0: a padded slot reads the node's own spin and adds
// nothing to its field.
struct Padded {
  std::vector<uint32_t> nbr;
  std::vector<double> w;
  std::vector<uint8_t> mask;
  std::vector<double> h;
  uint64_t n = 0;
  uint64_t k = 0;  // row width: the largest degree, at least 1

  static Padded from_graph(const Graph& graph);
};

}  // namespace dense

// The padded layout in single precision, as a host copies it into GPU buffers.
struct GpuModel {
  std::vector<uint32_t> nbr;
  std::vector<float> w;
  std::vector<float> h;
  std::vector<std::vector<uint32_t>> classes;
  uint32_t n = 0;
  uint32_t k = 0;

  static GpuModel from_graph(const Graph& graph);
};

}  // namespace kv
