// Pcg32: the one random generator of the library (PCG-XSH-RR 64/32).
// Each algorithm creates its own from (seed, stream); there is no global state.
#pragma once

#include <cmath>
#include <cstddef>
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

// The seed of read r of a many-read run drawn from seed: splitmix64 of
// seed + (r + 1) * 0x9E3779B97F4A7C15, so that nearby seeds and nearby reads
// give unrelated streams. The tool and the Python package both take it from here.
inline constexpr uint64_t read_seed(uint64_t seed, uint64_t r) {
  uint64_t z = seed + (r + 1) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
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

  // Advances by `steps` outputs in O(log steps): the state after discarding
  // is exactly the one that drawing them would leave.
  void discard(uint64_t steps) {
    uint64_t multiplier = kMultiplier, increment = inc;
    uint64_t acc_multiplier = 1, acc_increment = 0;
    for (; steps > 0; steps /= 2) {
      if (steps & 1) {
        acc_multiplier *= multiplier;
        acc_increment = acc_increment * multiplier + increment;
      }
      increment = (multiplier + 1) * increment;
      multiplier *= multiplier;
    }
    state = acc_multiplier * state + acc_increment;
  }

  uint32_t next_u32() {
    const uint64_t old = state;
    advance();
    return output(old);
  }

  // Uniform in [0, 1) with 53 random bits; consumes two outputs.
  double next_f64() {
    const uint32_t a = next_u32();
    const uint32_t b = next_u32();
    return uniform_of(a, b);
  }

  // count uniforms, exactly the values of count next_f64 calls. Four
  // interleaved copies of the generator, each stepping four outputs at a time,
  // break the multiply chain that bounds the one-at-a-time speed.
  void fill_uniforms(double* out, size_t count) {
    constexpr uint64_t kM2 = kMultiplier * kMultiplier;
    constexpr uint64_t kM4 = kM2 * kM2;
    const uint64_t c2 = (kMultiplier + 1) * inc;
    const uint64_t c4 = (kM2 + 1) * c2;
    size_t i = 0;
    if (count >= 2) {
      uint64_t s0 = state;
      uint64_t s1 = s0 * kMultiplier + inc;
      uint64_t s2 = s1 * kMultiplier + inc;
      uint64_t s3 = s2 * kMultiplier + inc;
      for (; i + 2 <= count; i += 2) {
        out[i] = uniform_of(output(s0), output(s1));
        out[i + 1] = uniform_of(output(s2), output(s3));
        s0 = s0 * kM4 + c4;
        s1 = s1 * kM4 + c4;
        s2 = s2 * kM4 + c4;
        s3 = s3 * kM4 + c4;
      }
      state = s0;
    }
    for (; i < count; ++i) out[i] = next_f64();
  }

  static uint32_t output(uint64_t old) {
    const auto xorshifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
    const auto rot = static_cast<uint32_t>(old >> 59);
    return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
  }

  static double uniform_of(uint32_t a, uint32_t b) {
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
