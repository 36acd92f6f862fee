// Chromatic block-Gibbs (heat-bath) sampler: one colour class at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "graph.hpp"
#include "rng.hpp"

namespace kv {

// p(+1) = 1 / (exp((beta * -2) * f) + 1), memoised on the exact bits of f for
// the current beta. Lattices and other integer-weighted models see only a few
// distinct fields, so the exp and the division mostly disappear; the value
// returned is always the one the formula gives.
class HeatBathTable {
 public:
  double probability(double beta, double field);

 private:
  static constexpr unsigned kBits = 8;
  void reset(double beta);
  uint64_t beta_bits_ = 0;
  bool ready_ = false;
  uint64_t keys_[1u << kBits];
  double values_[1u << kBits];
};

struct Sampler {
  std::vector<int8_t> spins;
  const Graph* graph;
  double beta;
  Pcg32 rng;
  uint64_t seed;

  // Draws the random start: n uniforms from Pcg32(seed, 0x5EED).
  Sampler(const Graph& graph, uint64_t seed, double beta);

  // One full sweep; adds n to *ledger at the end when given.
  void sweep(uint64_t* ledger = nullptr);

 private:
  HeatBathTable table_;
};

}  // namespace kv
