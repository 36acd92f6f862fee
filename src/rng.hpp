// Pcg32: the one random generator of the library (PCG-XSH-RR 64/32).
// Each algorithm creates its own from (seed, stream); there is no global state.
#pragma once

#include <cmath>
#include <cstdint>

namespace kv {

// Streams in use: each consumer seeds Pcg32(seed, its stream).
inline constexpr uint64_t kStreamGibbs = 0x5EED;
inline constexpr uint64_t kStreamTabu = 0x7AB0;
inline constexpr uint64_t kStreamPopanneal = 0x9A11E4;
inline constexpr uint64_t kStreamPlanted = 0;
inline constexpr uint64_t kStreamSdpMixing = 0x5D9A;
inline constexpr uint64_t kStreamSdpLanczos = 0x1A9C05;

// Truncating conversion to u64: negative values and NaN give 0, values at or
// beyond 2^64 the largest value.
inline uint64_t saturating_u64(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

struct Pcg32 {
  static constexpr uint64_t kMultiplier = 0x5851F42D4C957F2DULL;

  uint64_t state = 0;
  uint64_t inc = 1;

  Pcg32() = default;
  Pcg32(uint64_t seed, uint64_t stream) : state(0), inc(2 * stream + 1) {
    advance();
    state += seed;
    advance();
  }

  void advance() { state = state * kMultiplier + inc; }

  uint32_t next_u32() {
    const uint64_t old = state;
    advance();
    const auto xorshifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rot = static_cast<uint32_t>(old >> 59);
    return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }

  // Uniform in [0, 1) with 53 random bits; consumes two outputs.
  double next_f64() {
    const uint32_t a = next_u32();
    const uint32_t b = next_u32();
    const uint64_t bits = (static_cast<uint64_t>(a >> 6) << 27) + (b >> 5);
    return static_cast<double>(bits) * 1.1102230246251565e-16;
  }

  int8_t spin() { return next_f64() < 0.5 ? int8_t{1} : int8_t{-1}; }

  // Index below k (k >= 1): one uniform, truncated then reduced modulo k.
  uint64_t index_below(uint64_t k) { return saturating_u64(next_f64() * static_cast<double>(k)) % k; }

  // Integer in 0..3 from one uniform.
  uint64_t below4() { return saturating_u64(next_f64() * 4.0); }

  // Cosine half of Box-Muller; u1 is floored at `floor` so the log stays finite.
  double normal(double floor) {
    const double u1 = next_f64();
    const double u2 = next_f64();
    return std::sqrt(-2.0 * std::log(std::fmax(u1, floor))) * std::cos(6.283185307179586 * u2);
  }
};

}  // namespace kv
