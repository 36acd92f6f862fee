// Chromatic single-spin sampler, one colour class at a time: heat-bath
// (block Gibbs) or Metropolis updates.
#pragma once

#include <algorithm>
#include <cmath>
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
// a time. Real-weight sweeps may use it on graphs of at least kBatchedSlots
// adjacency slots (about 1.5 MB of neighbours and weights), where it is
// faster on some machines and slower on others.
void real_fields(const Graph& g, const int8_t* spins, const uint32_t* nodes, size_t count, double* out);
inline constexpr uint64_t kBatchedSlots = uint64_t{1} << 17;

// e^x for |x| <= 40 within a relative 2^-36 (the reduced argument's Taylor
// series to degree 9), the same bits on every path. Only ever compared with
// a guard band, never returned as a probability.
double exp_near(double x);

// The heat-bath rule: +1 exactly when u < 1 / (exp((beta * -2) * f) + 1),
// decided without exp for all but about one update in 2^29.
//
// Everything depends on x = (beta * -2) * f, computed as the formula does.
// Where the formula saturates the outcome is certain: p is 1.0 for x at or
// below `one`, so every u (below 1) gives +1; p lies in (0, 2^-53] from
// `tiny` up, where only u = 0 (uniforms are multiples of 2^-53) gives +1; p
// is 0 once exp overflows at `infinite`, and a NaN x never gives +1. These
// points are found on this mathematics library's own exp when the rule is
// made, assuming only that the formula is monotone in x there, where the
// exp of neighbouring doubles differs by far more than its rounding.
//
// Between one and tiny, p = 1 / q is approximated within 2^-37 through
// exp_near; any u further than kGuard from the approximation is decided by
// it (as (u + kGuard) q < 1 or (u - kGuard) q >= 1, whose roundings are some
// 2^-52), and the rest by the formula itself. That is the formula's decision whenever the
// library's exp is within a relative 2^-28 of e^x, 2^24 units in the last
// place, where C libraries are within one or two.
class HeatBath {
 public:
  static constexpr double kGuard = 0x1p-30;

  struct Saturation {
    double one;       // the largest x with p = 1.0
    double tiny;      // the smallest x with p <= 2^-53
    double infinite;  // the smallest x with exp(x) = +inf, p = 0
  };

  HeatBath();

  void set_beta(double beta) {
    beta_ = beta;
    slope_ = beta * -2.0;
  }
  double beta() const { return beta_; }
  double formula(double field) const { return 1.0 / (std::exp(slope_ * field) + 1.0); }
  const Saturation& saturation() const { return saturation_; }

  // up[m] = 1 when uniforms[m] < formula(fields[m]), else 0, on the given
  // instruction-set path (every path gives the same bytes). Returns how many
  // decisions needed the formula.
  uint64_t decide(cpu::Path path, const double* fields, const double* uniforms, uint8_t* up, size_t count) const;

 private:
  double beta_ = 0.0;
  double slope_ = -0.0;
  Saturation saturation_;
};

// How a sweep updates a spin. Both take one uniform u per spin, in the same
// chromatic order, so a sweep leaves the generator where the other rule would.
// Metropolis flips spin s with field f when dE = (2 s) * f, the energy change
// of the flip (exact: a sign and a doubling), is <= 0, or else when
// u < exp((-beta) * dE), the product rounded once and exp the C library's;
// a NaN dE never flips. The decision is scalar on every instruction-set path.
enum class Rule : uint8_t { heat_bath = 0, metropolis = 1 };

struct Sampler {
  std::vector<int8_t> spins;
  const Graph* graph;
  double beta;
  Pcg32 rng;
  uint64_t seed;
  // Instruction-set path of the kernels (same bits on every path).
  cpu::Path path = cpu::sweep_path();
  // Read by each sweep; may change between sweeps.
  Rule rule = Rule::heat_bath;

  // Draws the random start: n uniforms from Pcg32(seed, 0x5EED).
  Sampler(const Graph& graph, uint64_t seed, double beta);

  // Same generator state as drawing the random start and then overwriting it
  // with `start` (length n), without paying for the draws.
  Sampler(const Graph& graph, uint64_t seed, double beta, std::span<const int8_t> start);

  // Becomes what Sampler(graph, seed, beta, spins) would be, keeping what it
  // has computed about its spins: the next sweeps give the same bits.
  void restart(uint64_t seed, double beta);

  // One full sweep; adds n to *ledger at the end when given.
  void sweep(uint64_t* ledger = nullptr);

  // Graph::energy(spins), bit for bit. On graphs with exact sums it is kept
  // up to date by the sweeps and costs O(1); on others it is summed, unless
  // no spin changed since the last time.
  double energy();

  // Bounds lo <= energy() <= hi, in O(1): energy() itself on graphs with
  // exact sums; on others the last energy() plus the changes of the flips
  // since, give or take a bound on their rounding, or -inf and +inf when
  // there is none (before the first energy(), after spins were written from
  // outside, or on coefficients too large to bound).
  struct EnergyBounds {
    double lo;
    double hi;
  };
  EnergyBounds energy_bounds();

  // Heat-bath updates decided by the formula itself in the sweeps so far.
  uint64_t formulas() const { return formulas_; }

 private:
  template <class Int, bool Branchless, bool Table>
  void sweep_integer_fields();
  template <class Int>
  std::vector<Int>& node_fields();
  // Recomputes the integer fields and energy unless spins still hold what
  // the last sweep left (callers may overwrite them between sweeps).
  template <class Int>
  void sync_integer_fields();
  template <bool Track>
  void sweep_real_fields();
  template <bool Track, bool Batched>
  void sweep_real_fields();
  bool spins_moved() const { return !std::equal(shadow_.begin(), shadow_.end(), spins.begin(), spins.end()); }

  HeatBath heat_bath_;
  uint64_t formulas_ = 0;
  // The spins the last sweep left, to tell writes from outside.
  std::vector<int8_t> shadow_;

  // Graphs with exact sums: each node's field and the energy in units of
  // 2^-scale, exact, for the spins in shadow_.
  std::vector<int32_t> node_field_;
  std::vector<int64_t> wide_node_field_;
  int64_t energy_units_ = 0;
  // For few field values: p by value for the beta of table_beta_bits_,
  // valid where the stamp equals the generation.
  std::vector<double> table_p_;
  std::vector<uint32_t> table_stamp_;
  uint32_t table_generation_ = 0;
  uint64_t table_beta_bits_ = 0;
  bool small_degree_ = false;
  bool branchless_ = false;

  // Other graphs: the energy last summed, for the spins in shadow_ while
  // anchored_, and the changes of the flips since, from the fields the
  // sweeps computed.
  bool anchored_ = false;
  double anchor_energy_ = 0.0;
  double shift_ = 0.0;
  uint64_t shift_flips_ = 0;
  // Which field kernel the sweeps of a large real-weight graph use: the
  // other one is tried on the second sweep and every kRecheck-th after it,
  // and kept when faster than the sweep before.
  static constexpr uint64_t kRecheck = 32;
  uint64_t timed_sweeps_ = 0;
  bool batched_ = false;
  int64_t last_took_ = INT64_MAX;
  // Rounding bounds: of the summed energy, and of one flip's change.
  bool bounded_ = false;
  double energy_slack_ = 0.0;
  double flip_slack_ = 0.0;
};

}  // namespace kv
