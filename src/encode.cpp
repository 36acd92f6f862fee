/*
 * Checks 64-bit spin indices before they reach the GraphBuilder, sizes and penalises each
 * encoding's spin block, reads a value index back from a spin pattern, and expands a product of
 * two linear spin forms into biases and couplings. Each Slot method checks k first (decode through
 * width), so a slot with fewer than two values fails before any spin is touched. Biases and
 * couplings enter the builder with the opposite sign to the intended energy, as add_product shows
 * with m = -w.
 */
#include "encode.hpp"

#include <bit>
#include <string>

#include "invariant.hpp"

namespace kv {

namespace {

// Called at the top of each Slot method, so k = 0 or k = 1 stops with an invariant failure rather
// than yielding a zero-width block.
void require_values(uint64_t k) {
  if (k < 2) invariant_failure("a variable with fewer than 2 values is a constant");
}

}  // namespace

void add_checked_bias(GraphBuilder& builder, uint64_t s, double value) {
  if (s >= builder.n) invariant_failure("bad spin " + std::to_string(s) + " n=" + std::to_string(builder.n));
  builder.add_bias(static_cast<uint32_t>(s), value);
}

void add_checked_coupling(GraphBuilder& builder, uint64_t s, uint64_t t, double J) {
  // Checked in 64 bits so that no index is silently truncated to a valid one.
  if (s == t || s >= builder.n || t >= builder.n) {
    invariant_failure("bad edge (" + std::to_string(s) + "," + std::to_string(t) + ") n=" + std::to_string(builder.n));
  }
  builder.add_coupling(static_cast<uint32_t>(s), static_cast<uint32_t>(t), J);
}

std::string_view encoding_text(Encoding encoding) {
  switch (encoding) {
    case Encoding::OneHot:
      return "OneHot";
    case Encoding::Binary:
      return "Binary";
    case Encoding::DomainWall:
      return "DomainWall";
  }
  invariant_failure("encoding code out of range");
}

uint64_t Slot::width() const {
  require_values(k);
  switch (encoding) {
    case Encoding::OneHot:
      return k;
    case Encoding::DomainWall:
      return k - 1;
    case Encoding::Binary:
      // Bits needed for the largest index: k = 4 gives bit_width(3) = 2 spins, k = 5 gives
      // bit_width(4) = 3.
      return static_cast<uint64_t>(std::bit_width(k - 1));
  }
  invariant_failure("encoding code out of range");
}

bool Slot::exact() const {
  require_values(k);
  return encoding != Encoding::Binary || std::has_single_bit(k);
}

bool Slot::add_penalty(GraphBuilder& builder, double P) const {
  require_values(k);
  switch (encoding) {
    case Encoding::OneHot: {
      // P (sum x_j - 1)^2 with x_j = (1 + t_j) / 2, constant dropped.
      const double pair = -P / 2.0;
      const double own = static_cast<double>(k) - 2.0;
      for (uint64_t j = 0; j < k; ++j) {
        for (uint64_t l = j + 1; l < k; ++l) add_checked_coupling(builder, start + j, start + l, pair);
        add_checked_bias(builder, start + j, own * P * -0.5);
      }
      return true;
    }
    case Encoding::DomainWall: {
      // Neighbours prefer to agree, so a block has one wall at most; the two
      // end biases make the wall's direction (+1 run first) the cheap one.
      for (uint64_t j = 0; j + 2 < k; ++j) add_checked_coupling(builder, start + j, start + j + 1, P);
      // With k = 2 the block is one spin and both end biases land on it.
      add_checked_bias(builder, start, P);
      add_checked_bias(builder, start + (k - 2), -P);
      return true;
    }
    case Encoding::Binary:
      // Nothing is added: a power-of-two k has no spare codewords to penalise.
      return std::has_single_bit(k);
  }
  invariant_failure("encoding code out of range");
}

std::optional<uint64_t> Slot::decode(std::span<const int8_t> spins) const {
  const uint64_t w = width();
  // Written as a subtraction so that start + w cannot overflow past the check.
  if (start > spins.size() || w > spins.size() - start) {
    invariant_failure("a slot of " + std::to_string(w) + " spins at " + std::to_string(start) +
                      " lies beyond " + std::to_string(spins.size()) + " spins");
  }
  const int8_t* s = spins.data() + start;
  switch (encoding) {
    case Encoding::OneHot: {
      std::optional<uint64_t> found;
      for (uint64_t j = 0; j < w; ++j) {
        if (s[j] <= 0) continue;
        // A second positive spin is invalid; no positive spin leaves found empty, which is also
        // invalid.
        if (found) return std::nullopt;
        found = j;
      }
      return found;
    }
    case Encoding::DomainWall: {
      // The value is the length of the leading +1 run: for k = 4, (+, +, -) gives 2, and (+, -, +)
      // fails the check below.
      uint64_t i = 0;
      while (i < w && s[i] > 0) ++i;
      for (uint64_t j = i; j < w; ++j)
        if (s[j] > 0) return std::nullopt;
      return i;
    }
    case Encoding::Binary: {
      uint64_t v = 0;
      for (uint64_t j = 0; j < w; ++j)
        if (s[j] > 0) v |= uint64_t{1} << j;
      if (v < k) return v;
      return std::nullopt;
    }
  }
  invariant_failure("encoding code out of range");
}

LinSpin one_hot_indicator(const Slot& slot, uint64_t v) { return LinSpin{{{slot.start + v, 0.5}}, 0.5}; }

LinSpin spin_indicator(const Slot& slot, uint64_t v) {
  if (slot.width() != 1 || v > 1) invariant_failure("a one-spin indicator of a wider block");
  return LinSpin{{{slot.start, v == 1 ? 0.5 : -0.5}}, 0.5};
}

void add_product(GraphBuilder& builder, const LinSpin& L1, const LinSpin& L2, double w) {
  const double c1 = L1.offset;
  const double c2 = L2.offset;
  // w (c1 + sum a s)(c2 + sum b t) leaves w a c2 on s, w c1 b on t and w a b on s t, each negated
  // here.
  const double m = -w;
  for (const auto& [s, a] : L1.coeffs) add_checked_bias(builder, s, (a * m) * c2);
  for (const auto& [t, b] : L2.coeffs) add_checked_bias(builder, t, (c1 * m) * b);
  for (const auto& [s, a] : L1.coeffs)
    for (const auto& [t, b] : L2.coeffs)
      if (s != t) add_checked_coupling(builder, s, t, (a * m) * b);
}

}  // namespace kv
