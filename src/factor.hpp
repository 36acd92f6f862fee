// Products of distinct spins with a finite weight: the higher-order terms a
// model can contain before they are lowered to pairwise form.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kv {

struct FactorError {
  enum class Kind : uint8_t { Empty, RepeatedVariable, OutOfRange, NonFinite };
  Kind kind = Kind::Empty;
  uint64_t var = 0;    // RepeatedVariable, OutOfRange
  uint64_t times = 0;  // RepeatedVariable
  uint64_t n = 0;      // OutOfRange

  std::string text() const;
};

struct Factor;
using FactorResult = std::variant<Factor, FactorError>;

// Contributes -weight times the product of its spins to the energy, so a
// one-spin factor acts as a bias and a two-spin factor as a coupling.
struct Factor {
  std::vector<uint32_t> spins;  // distinct, in the order given to make
  double weight = 0.0;          // finite

  // Validates in a fixed order and reports the first failure only: no spins,
  // a weight that is not finite, the first spin >= n, the smallest repeated
  // spin. n never exceeds 2^32 - 1, so every accepted spin fits in u32.
  static FactorResult make(std::span<const uint64_t> spins, uint64_t n, double weight);
};

}  // namespace kv
