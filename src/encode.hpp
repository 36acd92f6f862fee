// Spin encodings of discrete variables: the block of spins a variable
// occupies, the penalty that makes invalid blocks expensive, reading a value
// back, and the linear forms through which constraints and the objective see
// the event "variable takes value".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "graph.hpp"

namespace kv {

// The one vocabulary of encodings: the model, the compiler and the kvp text
// use it, and its values are the header's KV_ENCODING_ codes.
enum class Encoding : uint8_t { OneHot = 0, Binary = 1, DomainWall = 2 };

// "OneHot", "Binary" or "DomainWall", as messages print it.
std::string_view encoding_text(Encoding encoding);

// The spin block of one encoded variable with k values (k >= 2).
struct Slot {
  uint64_t start = 0;
  uint64_t k = 0;
  Encoding encoding = Encoding::OneHot;

  // Spins in the block: k for one-hot, k - 1 for domain-wall, the bit length
  // of k - 1 for binary.
  uint64_t width() const;

  // Whether every invalid pattern is penalised: false only for a binary
  // block whose k is not a power of two (its spare codewords cost nothing extra).
  bool exact() const;

  // Adds the encoding penalty with weight P > 0 to the builder. Returns exact().
  bool add_penalty(GraphBuilder& builder, double P) const;

  // The value index the block spells in the spins of the whole model, or
  // nothing when the block is not a valid pattern. A spin counts as +1 when
  // it is greater than 0.
  std::optional<uint64_t> decode(std::span<const int8_t> spins) const;
};

// offset + sum of coefficient * s_index.
struct LinSpin {
  std::vector<std::pair<uint64_t, double>> coeffs;
  double offset = 0.0;
};

// Builder access by 64-bit spin index: an index outside the builder (or a
// coupling of a spin with itself) is a broken invariant, never truncated.
void add_checked_bias(GraphBuilder& builder, uint64_t s, double value);
void add_checked_coupling(GraphBuilder& builder, uint64_t s, uint64_t t, double J);

// The one-hot indicator of value index v in a one-hot slot: (1 + t_v) / 2.
LinSpin one_hot_indicator(const Slot& slot, uint64_t v);

// The indicator of value index v (0 or 1) in a block of one spin t, which
// is +1 for index 1: (1 + t) / 2 for 1, (1 - t) / 2 for 0.
LinSpin spin_indicator(const Slot& slot, uint64_t v);

// Adds w * L1 * L2 to the builder. The constant w * c1 * c2, and the constant
// left by a spin multiplied by itself, are dropped: the graph's energy equals
// the intended energy up to an additive constant.
void add_product(GraphBuilder& builder, const LinSpin& L1, const LinSpin& L2, double w);

// A monomial of degree three or more, left for the higher-order reduction:
// energy coef * product of the spins (sorted, distinct).
struct HigherOrderTerm {
  std::vector<uint64_t> spins;
  double coef = 0.0;
};
using HigherOrder = std::vector<HigherOrderTerm>;

}  // namespace kv
