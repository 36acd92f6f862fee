// Chromatic block-Gibbs (heat-bath) sampler: one colour class at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "cpu.hpp"
#include "graph.hpp"
#include "rng.hpp"

namespace kv {

// Exactly Pcg32::fill_uniforms (same values, same final state) on the given
// instruction-set path, which the processor must support.
void fill_uniforms(cpu::Path path, Pcg32& rng, double* out, size_t count);

// Graph::field of nodes[0 .. count) into out, bit for bit, several nodes at
// a time. Real-weight sweeps use it on graphs of at least kBatchedSlots
// adjacency slots (about 1.5 MB of neighbours and weights).
void real_fields(const Graph& g, const int8_t* spins, const uint32_t* nodes, size_t count, double* out);
inline constexpr uint64_t kBatchedSlots = uint64_t{1} << 17;

// p(+1) = 1 / (exp((beta * -2) * f) + 1), memoised on the exact bits of f for
// the current beta. Lattices and other integer-weighted models see only a few
// distinct fields, so the exp and the division mostly disappear; the value
// returned is always the one the formula gives.
class HeatBathTable {
 public:
  static constexpr unsigned kBits = 8;

  void set_beta(double beta);
  double probability(double field, uint64_t& misses) {
    const uint64_t key = std::bit_cast<uint64_t>(field);
    const unsigned s = static_cast<unsigned>((key * 0x9E3779B97F4A7C15ULL) >> (64 - kBits));
    if (keys_[s] == key) return values_[s];
    ++misses;
    const double p = formula(field);
    keys_[s] = key;
    values_[s] = p;
    return p;
  }
  double formula(double field) const;
  double beta() const { return beta_; }

 private:
  double beta_ = 0.0;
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
  // Instruction-set path of the kernels (same bits on every path).
  cpu::Path path = cpu::sweep_path();

  // Draws the random start: n uniforms from Pcg32(seed, 0x5EED).
  Sampler(const Graph& graph, uint64_t seed, double beta);

  // Same generator state as drawing the random start and then overwriting it
  // with `start` (length n), without paying for the draws.
  Sampler(const Graph& graph, uint64_t seed, double beta, std::span<const int8_t> start);

  // One full sweep; adds n to *ledger at the end when given.
  void sweep(uint64_t* ledger = nullptr);

  // Graph::energy(spins), bit for bit. On graphs with integer fields it is
  // kept up to date by the sweeps and costs O(1) unless spins were changed
  // from outside since the last sweep.
  double energy();

 private:
  template <bool Memoise>
  void sweep_classes();
  template <bool Branchless>
  void sweep_integer_fields();
  // Recomputes the integer fields and energy unless spins still hold what
  // the last sweep left (callers may overwrite them between sweeps).
  void sync_integer_fields();

  HeatBathTable table_;
  // For graphs with small integer fields: p by field value, valid where the
  // stamp equals the current generation (advanced whenever beta changes).
  std::vector<double> field_p_;
  std::vector<uint32_t> field_stamp_;
  uint32_t generation_ = 0;
  uint64_t table_beta_bits_ = 0;
  // Each node's field and the energy, in units of 2^-scale, exact, for the
  // spins in shadow_.
  std::vector<int32_t> node_field_;
  int64_t energy_units_ = 0;
  std::vector<int8_t> shadow_;
  bool small_degree_ = false;
  bool branchless_ = false;
  // Memoising pays off only when fields repeat; after a sweep in which most
  // lookups missed, the formula is evaluated directly (same values either way).
  bool memoise_ = true;
};

}  // namespace kv
