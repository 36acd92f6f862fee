// Lowering of higher-order factors to pairwise form with ancilla spins.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kvp.hpp"

namespace kv::reduce {

// A multilinear polynomial in 0/1 variables x_i = (1 + s_i) / 2: ascending
// index sets (the empty set carries the constant) to coefficients. Never
// holds an exact 0.0 coefficient; a NaN is kept.
using Polynomial = std::map<std::vector<uint64_t>, double>;

inline constexpr uint64_t kMaxArity = 20;

struct Reduction {
  Program program;  // n = input spins + ancillas; biases and two-spin factors only
  uint64_t ancillas = 0;     // spins input_spins, input_spins + 1, ... in order of creation
  uint64_t input_spins = 0;
  double strength = 0.0;     // the penalty M of every substitution
  double energy_offset = 0.0;  // reduced energy + energy_offset = the polynomial's value
};

struct ReduceError {
  enum class Kind : uint8_t { TooManySpins, Rejected };
  Kind kind = Kind::TooManySpins;
  uint64_t arity = 0;  // TooManySpins
  uint64_t limit = 0;  // TooManySpins
  ParseError rejected;  // Rejected: why the reader refused the rebuilt text

  std::string text() const;
};

using ReduceResult = std::variant<Reduction, ReduceError>;

// poly[set] += c through the no-zero rule: c = 0.0 changes nothing, and an
// entry whose sum is exactly 0.0 is removed. set must be ascending.
void add(Polynomial& poly, const std::vector<uint64_t>& set, double c);

// Adds w * prod s_i = w * prod (2 x_i - 1), monomial by monomial. The spins
// must be distinct (invariant); with none it adds w to the constant.
void expand_spin_product(Polynomial& poly, std::span<const uint64_t> spins, double w);

// Reads only n, biases and factors of the input. Refuses a factor of more
// than kMaxArity spins before any work, and a rebuilt program the kvp reader
// does not accept (say a coefficient that overflowed to infinity).
ReduceResult to_pairwise(const Program& program);

}  // namespace kv::reduce
