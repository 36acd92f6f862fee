// The pairwise Ising model every part of the library reads, and its builder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kv {

// Immutable once built. Adjacency is compressed: the slots of node i are
// offsets[i] .. offsets[i+1]-1, neighbours ascending; both slots of an edge
// carry the same merged weight.
struct Graph {
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> neighbours;
  std::vector<double> weights;
  std::vector<double> h;
  std::vector<uint16_t> colour;
  std::vector<std::vector<uint32_t>> classes;
  uint64_t n = 0;
  uint64_t edges = 0;

  // First slot of each node whose neighbour is larger than the node: the
  // energy walks each edge once, from its smaller end.
  std::vector<uint64_t> upper;
  // True when every bias and weight is a multiple of a common power of two
  // and the sum of their magnitudes stays below 2^53 in those units: then
  // every partial sum of energy terms is exact and summation order cannot
  // change a result.
  bool exact_sums = false;

  // When sums are exact, every local field is an integer number of units of
  // 2^-scale below 2^52 in magnitude, so fields can be summed and kept up to
  // date in integers, in any order: converted back, they are the doubles the
  // summation in slot order gives. Fields within +-2^29 units (so that a
  // flip's change of twice a weight fits too) keep 32-bit copies of the
  // coefficients (h, weights), larger ones 64-bit copies (wide_h,
  // wide_weights); the other pair stays empty.
  struct IntegerFields {
    static constexpr int64_t kNarrowBound = int64_t{1} << 29;
    int scale = 0;
    int64_t bound = 0;  // the largest |h_i| + sum of |J_ij| over the nodes, in units
    std::vector<int32_t> h;
    std::vector<int32_t> weights;
    std::vector<int64_t> wide_h;
    std::vector<int64_t> wide_weights;
    bool narrow() const { return bound <= kNarrowBound; }
  };
  std::optional<IntegerFields> integer_fields;

  // E(s) = -sum h_i s_i - sum_{i<j} J_ij s_i s_j, summed in node order with
  // each edge taken from its smaller end.
  double energy(std::span<const int8_t> spins) const;

  // h_i + sum of weights[k] * s[neighbours[k]] over the slots of i in order.
  double field(uint64_t i, const int8_t* spins) const {
    double f = h[i];
    for (uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) f = f + spins[neighbours[k]] * weights[k];
    return f;
  }

  uint64_t degree(uint64_t i) const { return offsets[i + 1] - offsets[i]; }

  // Sets exact_sums and integer_fields from h and weights, as build() does;
  // for a graph whose coefficients were rewritten in place.
  void settle_sums();
};

struct Coupling {
  uint32_t i;
  uint32_t j;
  double J;
};

struct GraphBuilder {
  std::vector<Coupling> couplings;  // in call order, unmerged
  std::vector<double> h;
  uint64_t n = 0;

  explicit GraphBuilder(uint64_t n);

  void add_bias(uint32_t i, double value) { h[i] += value; }
  // i != j and both below n, else an invariant violation ("bad edge").
  void add_coupling(uint32_t i, uint32_t j, double J);

  // Merges duplicate pairs (summed in call order from 0.0), lays out the
  // adjacency and colours greedily in index order.
  Graph build() &&;
};

}  // namespace kv
