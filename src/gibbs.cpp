#include "gibbs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <chrono>
#include <cstring>
#include <optional>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KV_X86 1
#endif

namespace kv {

namespace {

constexpr size_t kChunk = 128;
// Largest field, in units, for which p is tabled by value.
constexpr int64_t kTableBound = 16;
// Degree up to which a sweep may write every neighbour's field whether or not
// the spin flipped.
constexpr uint64_t kSmallDegree = 8;

#ifdef KV_X86
// The generator's state after `steps` outputs is state * multiplier + increment.
struct Jump {
  uint64_t multiplier = 1;
  uint64_t increment = 0;
};

Jump jump_of(const Pcg32& rng, unsigned steps) {
  Jump j;
  for (unsigned t = 0; t < steps; ++t) {
    j.multiplier *= Pcg32::kMultiplier;
    j.increment = j.increment * Pcg32::kMultiplier + rng.inc;
  }
  return j;
}

// Low 64 bits of a * b per lane, from 32-bit multiplies.
__attribute__((target("avx2"))) __m256i mul64_avx2(__m256i a, __m256i b) {
  const __m256i low = _mm256_mul_epu32(a, b);
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(a, 32), b),
                                         _mm256_mul_epu32(a, _mm256_srli_epi64(b, 32)));
  return _mm256_add_epi64(low, _mm256_slli_epi64(cross, 32));
}

// Pcg32::output per 64-bit lane; the result sits in the low 32 bits.
__attribute__((target("avx2"))) __m256i output_avx2(__m256i old) {
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
  const __m256i x = _mm256_and_si256(_mm256_srli_epi64(_mm256_xor_si256(_mm256_srli_epi64(old, 18), old), 27), low32);
  const __m256i rot = _mm256_srli_epi64(old, 59);
  const __m256i back = _mm256_and_si256(_mm256_sub_epi64(_mm256_set1_epi64x(32), rot), _mm256_set1_epi64x(31));
  return _mm256_and_si256(_mm256_or_si256(_mm256_srlv_epi64(x, rot), _mm256_sllv_epi64(x, back)), low32);
}

// Exactly Pcg32::fill_uniforms: lane j of `even` holds the state before
// output 2j of the next eight, `odd` the state before output 2j + 1.
__attribute__((target("avx2"))) void fill_uniforms_avx2(Pcg32& rng, double* out, size_t count) {
  size_t i = 0;
  if (count >= 4) {
    uint64_t s[8];
    s[0] = rng.state;
    for (int j = 1; j < 8; ++j) s[j] = s[j - 1] * Pcg32::kMultiplier + rng.inc;
    __m256i even = _mm256_set_epi64x(int64_t(s[6]), int64_t(s[4]), int64_t(s[2]), int64_t(s[0]));
    __m256i odd = _mm256_set_epi64x(int64_t(s[7]), int64_t(s[5]), int64_t(s[3]), int64_t(s[1]));
    const Jump j8 = jump_of(rng, 8);
    const __m256i m8 = _mm256_set1_epi64x(int64_t(j8.multiplier));
    const __m256i c8 = _mm256_set1_epi64x(int64_t(j8.increment));
    const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFF);
    // A 53-bit integer as a double, exactly: high and low 32-bit halves each
    // through the 2^52 bias, then recombined (every step exact).
    const __m256i bias_bits = _mm256_set1_epi64x(0x4330000000000000);
    const __m256d bias = _mm256_castsi256_pd(bias_bits);
    const __m256d two32 = _mm256_set1_pd(4294967296.0);
    const __m256d scale = _mm256_set1_pd(1.1102230246251565e-16);
    for (; i + 4 <= count; i += 4) {
      const __m256i a = output_avx2(even);
      const __m256i b = output_avx2(odd);
      const __m256i bits = _mm256_add_epi64(_mm256_slli_epi64(_mm256_srli_epi64(a, 6), 27), _mm256_srli_epi64(b, 5));
      const __m256d hi = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_srli_epi64(bits, 32), bias_bits)), bias);
      const __m256d lo = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(_mm256_and_si256(bits, low32), bias_bits)), bias);
      _mm256_storeu_pd(out + i, _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(hi, two32), lo), scale));
      even = _mm256_add_epi64(mul64_avx2(even, m8), c8);
      odd = _mm256_add_epi64(mul64_avx2(odd, m8), c8);
    }
    rng.state = uint64_t(_mm256_extract_epi64(even, 0));
  }
  rng.fill_uniforms(out + i, count - i);
}

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register,
// which its flow analysis reports as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

__attribute__((target("avx512f"))) __m512i output_avx512(__m512i old) {
  const __m512i low32 = _mm512_set1_epi64(0xFFFFFFFF);
  const __m512i x = _mm512_and_si512(_mm512_srli_epi64(_mm512_xor_si512(_mm512_srli_epi64(old, 18), old), 27), low32);
  const __m512i rot = _mm512_srli_epi64(old, 59);
  const __m512i back = _mm512_and_si512(_mm512_sub_epi64(_mm512_set1_epi64(32), rot), _mm512_set1_epi64(31));
  return _mm512_and_si512(_mm512_or_si512(_mm512_srlv_epi64(x, rot), _mm512_sllv_epi64(x, back)), low32);
}

// The same with eight uniforms a step: native 64-bit multiplies and
// conversions.
__attribute__((target("avx512f,avx512dq"))) void fill_uniforms_avx512(Pcg32& rng, double* out, size_t count) {
  size_t i = 0;
  if (count >= 8) {
    uint64_t s[16];
    s[0] = rng.state;
    for (int j = 1; j < 16; ++j) s[j] = s[j - 1] * Pcg32::kMultiplier + rng.inc;
    __m512i even = _mm512_set_epi64(int64_t(s[14]), int64_t(s[12]), int64_t(s[10]), int64_t(s[8]), int64_t(s[6]),
                                     int64_t(s[4]), int64_t(s[2]), int64_t(s[0]));
    __m512i odd = _mm512_set_epi64(int64_t(s[15]), int64_t(s[13]), int64_t(s[11]), int64_t(s[9]), int64_t(s[7]),
                                    int64_t(s[5]), int64_t(s[3]), int64_t(s[1]));
    const Jump j16 = jump_of(rng, 16);
    const __m512i m16 = _mm512_set1_epi64(int64_t(j16.multiplier));
    const __m512i c16 = _mm512_set1_epi64(int64_t(j16.increment));
    const __m512d scale = _mm512_set1_pd(1.1102230246251565e-16);
    for (; i + 8 <= count; i += 8) {
      const __m512i a = output_avx512(even);
      const __m512i b = output_avx512(odd);
      const __m512i bits = _mm512_add_epi64(_mm512_slli_epi64(_mm512_srli_epi64(a, 6), 27), _mm512_srli_epi64(b, 5));
      _mm512_storeu_pd(out + i, _mm512_mul_pd(_mm512_cvtepu64_pd(bits), scale));
      even = _mm512_add_epi64(_mm512_mullo_epi64(even, m16), c16);
      odd = _mm512_add_epi64(_mm512_mullo_epi64(odd, m16), c16);
    }
    rng.state = uint64_t(_mm_cvtsi128_si64(_mm512_castsi512_si128(even)));
  }
  rng.fill_uniforms(out + i, count - i);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

}  // namespace

void fill_uniforms(cpu::Path path, Pcg32& rng, double* out, size_t count) {
#ifdef KV_X86
  if (path == cpu::Path::avx512) return fill_uniforms_avx512(rng, out, count);
  if (path == cpu::Path::avx2) return fill_uniforms_avx2(rng, out, count);
#else
  (void)path;
#endif
  rng.fill_uniforms(out, count);
}

namespace {

// Real-valued fields, several nodes at a time. Each node's sum keeps its own
// order (h, then its slots in order, a multiply then an add), so summing nodes
// side by side only breaks the one long chain of dependent adds into
// independent ones and trades a mispredicted loop exit per node for one per
// group. Nodes are grouped by degree so that the four sums of a group run
// side by side for most of their length.

constexpr unsigned kDegreeBuckets = 32;  // degrees from 31 up share the last

// A run of nodes: position of each in the caller's arrays, ordered by degree
// (stable counting sort), and where each one's slots begin and end.
struct Batch {
  static constexpr size_t kMax = kChunk;
  uint8_t order[kMax];
  uint64_t begin[kMax];
  uint64_t end[kMax];

  Batch(const Graph& g, const uint32_t* nodes, size_t count) {
    uint8_t bucket[kMax];
    unsigned first[kDegreeBuckets + 1] = {};
    for (size_t m = 0; m < count; ++m) {
      begin[m] = g.offsets[nodes[m]];
      end[m] = g.offsets[nodes[m] + 1];
      bucket[m] = static_cast<uint8_t>(std::min<uint64_t>(end[m] - begin[m], kDegreeBuckets - 1));
      ++first[bucket[m] + 1];
      // The nodes of a class lie scattered over the arrays, too irregularly
      // for the hardware to fetch ahead: ask for all of them at once (and
      // for the line of the last slot, which six weights often reach).
      __builtin_prefetch(g.weights.data() + begin[m]);
      __builtin_prefetch(g.weights.data() + (end[m] - (end[m] > begin[m])));
      __builtin_prefetch(g.neighbours.data() + begin[m]);
      __builtin_prefetch(g.h.data() + nodes[m]);
    }
    for (unsigned b = 1; b <= kDegreeBuckets; ++b) first[b] += first[b - 1];
    for (size_t m = 0; m < count; ++m) order[first[bucket[m]]++] = static_cast<uint8_t>(m);
  }
};

// Four nodes interleaved by hand while all four have slots left; grouped by
// degree, the remainders are short. Vector lanes, one node each, measured no
// faster: the loads, not the adds, set the pace.
void batch_fields(const Graph& g, const int8_t* s, const uint32_t* nodes, const Batch& batch, size_t count,
                         double* out) {
  const uint32_t* neighbours = g.neighbours.data();
  const double* weights = g.weights.data();
  const double* h = g.h.data();
  size_t m = 0;
  for (; m + 4 <= count; m += 4) {
    uint64_t k[4], end[4];
    double f[4];
    uint64_t shared = UINT64_MAX;
    for (int i = 0; i < 4; ++i) {
      const uint8_t p = batch.order[m + i];
      k[i] = batch.begin[p];
      end[i] = batch.end[p];
      f[i] = h[nodes[p]];
      shared = std::min(shared, end[i] - k[i]);
    }
    for (uint64_t j = 0; j < shared; ++j)
      for (int i = 0; i < 4; ++i) f[i] = f[i] + s[neighbours[k[i] + j]] * weights[k[i] + j];
    for (int i = 0; i < 4; ++i) {
      for (uint64_t kk = k[i] + shared; kk < end[i]; ++kk) f[i] = f[i] + s[neighbours[kk]] * weights[kk];
      out[batch.order[m + i]] = f[i];
    }
  }
  for (; m < count; ++m) out[batch.order[m]] = g.field(nodes[batch.order[m]], s);
}

}  // namespace

void real_fields(const Graph& g, const int8_t* spins, const uint32_t* nodes, size_t count, double* out) {
  for (size_t start = 0; start < count; start += Batch::kMax) {
    const size_t size = std::min(Batch::kMax, count - start);
    batch_fields(g, spins, nodes + start, Batch(g, nodes + start, size), size, out + start);
  }
}

namespace {

// Taylor coefficients 1/k! of e^y; ln 2 split so that k * kLn2High is exact
// for |k| < 2^11.
constexpr double kInverseFactorial[10] = {1.0,
                                          1.0,
                                          0.5,
                                          1.0 / 6.0,
                                          1.0 / 24.0,
                                          1.0 / 120.0,
                                          1.0 / 720.0,
                                          1.0 / 5040.0,
                                          1.0 / 40320.0,
                                          1.0 / 362880.0};
constexpr double kLog2e = 1.4426950408889634;
constexpr double kLn2High = 0x1.62e42fefa3800p-1;
constexpr double kLn2Low = 0x1.ef35793c76730p-45;
constexpr double kNearLimit = 40.0;
// Adding it rounds a |t| < 2^51 to the nearest integer (ties to even, as
// nearbyint does), which then sits in the low bits of the sum.
constexpr double kRoundBias = 0x1.8p52;

inline double exp_near_inline(double x) {
  const double biased = x * kLog2e + kRoundBias;
  const double k = biased - kRoundBias;
  const double y = (x - k * kLn2High) - k * kLn2Low;
  double e = kInverseFactorial[9];
  for (int j = 8; j >= 0; --j) e = e * y + kInverseFactorial[j];
  const uint64_t exponent = (std::bit_cast<uint64_t>(biased) - std::bit_cast<uint64_t>(kRoundBias) + 1023) << 52;
  return e * std::bit_cast<double>(exponent);
}

// The decisions of a chunk without a branch, in a form the compiler keeps in
// vector registers: up[m] as decided, unsure[m] = 1 where u is within the
// guard band and the formula must decide.
void decide_plain(const HeatBath::Saturation& sat, double slope, const double* f, const double* u, uint8_t* up,
                  uint8_t* unsure, size_t count) {
  for (size_t m = 0; m < count; ++m) {
    const double x = slope * f[m];
    const double xc = x < -kNearLimit ? -kNearLimit : (x > kNearLimit ? kNearLimit : x);
    const double q = exp_near_inline(xc) + 1.0;
    const bool one = x <= sat.one;
    const bool high = x >= sat.tiny;
    const bool band = !(one | high | (x != x));
    const bool sure_up = (u[m] + HeatBath::kGuard) * q < 1.0;
    const bool sure_down = (u[m] - HeatBath::kGuard) * q >= 1.0;
    up[m] = static_cast<uint8_t>(one | (high & (x < sat.infinite) & (u[m] == 0.0)) | (band & sure_up));
    unsure[m] = static_cast<uint8_t>(band & !sure_up & !sure_down);
  }
}

#ifdef KV_X86
// Two decisions at a time in SSE2, which every x86-64 processor has: the
// arithmetic of decide_plain, lane by lane. Lanes too close to call are set
// in *unsure for the caller.
inline void decide_sse2(const HeatBath::Saturation& sat, double slope, const double* f, const double* u,
                        uint8_t* up, unsigned* unsure) {
  const __m128d x = _mm_mul_pd(_mm_loadu_pd(f), _mm_set1_pd(slope));
  const __m128d uniform = _mm_loadu_pd(u);
  const __m128d one = _mm_cmple_pd(x, _mm_set1_pd(sat.one));
  const __m128d high = _mm_cmpge_pd(x, _mm_set1_pd(sat.tiny));
  const __m128d finite = _mm_cmplt_pd(x, _mm_set1_pd(sat.infinite));
  const __m128d nan = _mm_cmpunord_pd(x, x);
  const __m128d zero_u = _mm_cmpeq_pd(uniform, _mm_setzero_pd());
  // exp_near on the clamped x (a NaN lane becomes -40; its result is unused).
  const __m128d xc = _mm_min_pd(_mm_max_pd(x, _mm_set1_pd(-kNearLimit)), _mm_set1_pd(kNearLimit));
  const __m128d biased = _mm_add_pd(_mm_mul_pd(xc, _mm_set1_pd(kLog2e)), _mm_set1_pd(kRoundBias));
  const __m128d k = _mm_sub_pd(biased, _mm_set1_pd(kRoundBias));
  const __m128d y = _mm_sub_pd(_mm_sub_pd(xc, _mm_mul_pd(k, _mm_set1_pd(kLn2High))), _mm_mul_pd(k, _mm_set1_pd(kLn2Low)));
  __m128d e = _mm_set1_pd(kInverseFactorial[9]);
  for (int j = 8; j >= 0; --j) e = _mm_add_pd(_mm_mul_pd(e, y), _mm_set1_pd(kInverseFactorial[j]));
  const __m128i exponent = _mm_slli_epi64(
      _mm_add_epi64(_mm_sub_epi64(_mm_castpd_si128(biased), _mm_castpd_si128(_mm_set1_pd(kRoundBias))),
                    _mm_set1_epi64x(1023)),
      52);
  const __m128d q = _mm_add_pd(_mm_mul_pd(e, _mm_castsi128_pd(exponent)), _mm_set1_pd(1.0));
  const __m128d guard = _mm_set1_pd(HeatBath::kGuard);
  const __m128d sure_up = _mm_cmplt_pd(_mm_mul_pd(_mm_add_pd(uniform, guard), q), _mm_set1_pd(1.0));
  const __m128d sure_down = _mm_cmpge_pd(_mm_mul_pd(_mm_sub_pd(uniform, guard), q), _mm_set1_pd(1.0));
  const __m128d band = _mm_andnot_pd(_mm_or_pd(_mm_or_pd(one, high), nan), _mm_castsi128_pd(_mm_set1_epi64x(-1)));
  const __m128d result =
      _mm_or_pd(_mm_or_pd(one, _mm_and_pd(_mm_and_pd(high, finite), zero_u)), _mm_and_pd(band, sure_up));
  const unsigned bits = static_cast<unsigned>(_mm_movemask_pd(result));
  up[0] = static_cast<uint8_t>(bits & 1u);
  up[1] = static_cast<uint8_t>(bits >> 1);
  *unsure = static_cast<unsigned>(_mm_movemask_pd(_mm_andnot_pd(_mm_or_pd(sure_up, sure_down), band)));
}

// The same four at a time over up to 64 decisions, count a multiple of
// four; returns the lanes left to the formula as bits. The approximation is
// skipped for groups where every lane is saturated.
__attribute__((target("avx2"))) uint64_t decide_avx2(const HeatBath::Saturation& sat, double slope, const double* f,
                                                     const double* u, uint8_t* up, size_t count) {
  const __m256d slope4 = _mm256_set1_pd(slope);
  const __m256d one_at = _mm256_set1_pd(sat.one);
  const __m256d tiny_at = _mm256_set1_pd(sat.tiny);
  const __m256d infinite_at = _mm256_set1_pd(sat.infinite);
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m256d guard = _mm256_set1_pd(HeatBath::kGuard);
  uint64_t unsure = 0;
  for (size_t m = 0; m + 4 <= count; m += 4) {
    const __m256d x = _mm256_mul_pd(_mm256_loadu_pd(f + m), slope4);
    const __m256d uniform = _mm256_loadu_pd(u + m);
    const __m256d one = _mm256_cmp_pd(x, one_at, _CMP_LE_OQ);
    const __m256d high = _mm256_cmp_pd(x, tiny_at, _CMP_GE_OQ);
    const __m256d finite = _mm256_cmp_pd(x, infinite_at, _CMP_LT_OQ);
    const __m256d nan = _mm256_cmp_pd(x, x, _CMP_UNORD_Q);
    const __m256d zero_u = _mm256_cmp_pd(uniform, _mm256_setzero_pd(), _CMP_EQ_OQ);
    const __m256d band = _mm256_andnot_pd(_mm256_or_pd(_mm256_or_pd(one, high), nan), all);
    __m256d result = _mm256_or_pd(one, _mm256_and_pd(_mm256_and_pd(high, finite), zero_u));
    if (_mm256_movemask_pd(band) != 0) {
      const __m256d xc = _mm256_min_pd(_mm256_max_pd(x, _mm256_set1_pd(-kNearLimit)), _mm256_set1_pd(kNearLimit));
      const __m256d biased = _mm256_add_pd(_mm256_mul_pd(xc, _mm256_set1_pd(kLog2e)), _mm256_set1_pd(kRoundBias));
      const __m256d k = _mm256_sub_pd(biased, _mm256_set1_pd(kRoundBias));
      const __m256d y = _mm256_sub_pd(_mm256_sub_pd(xc, _mm256_mul_pd(k, _mm256_set1_pd(kLn2High))),
                                      _mm256_mul_pd(k, _mm256_set1_pd(kLn2Low)));
      __m256d e = _mm256_set1_pd(kInverseFactorial[9]);
      for (int j = 8; j >= 0; --j) e = _mm256_add_pd(_mm256_mul_pd(e, y), _mm256_set1_pd(kInverseFactorial[j]));
      const __m256i exponent = _mm256_slli_epi64(
          _mm256_add_epi64(
              _mm256_sub_epi64(_mm256_castpd_si256(biased), _mm256_castpd_si256(_mm256_set1_pd(kRoundBias))),
              _mm256_set1_epi64x(1023)),
          52);
      // p = 1 / q; u < p - guard as (u + guard) q < 1, u >= p + guard as
      // (u - guard) q >= 1: no division, and the two roundings these add
      // are some 2^-52, far inside the guard.
      const __m256d q = _mm256_add_pd(_mm256_mul_pd(e, _mm256_castsi256_pd(exponent)), _mm256_set1_pd(1.0));
      const __m256d sure_up = _mm256_cmp_pd(_mm256_mul_pd(_mm256_add_pd(uniform, guard), q), _mm256_set1_pd(1.0), _CMP_LT_OQ);
      const __m256d sure_down =
          _mm256_cmp_pd(_mm256_mul_pd(_mm256_sub_pd(uniform, guard), q), _mm256_set1_pd(1.0), _CMP_GE_OQ);
      result = _mm256_or_pd(result, _mm256_and_pd(band, sure_up));
      unsure |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_andnot_pd(_mm256_or_pd(sure_up, sure_down), band)))
                << m;
    }
    const unsigned bits = static_cast<unsigned>(_mm256_movemask_pd(result));
    // Spread the four mask bits into four bytes.
    const uint32_t bytes = (bits & 1u) | ((bits & 2u) << 7) | ((bits & 4u) << 14) | ((bits & 8u) << 21);
    std::memcpy(up + m, &bytes, 4);
  }
  return unsure;
}
#endif

// up[m] = 1 when uniforms[m] < p[m], else 0, without a branch: a compare
// mask, never a jump the predictor must guess at p near one half.
uint64_t compare(const double* uniforms, const double* p, uint8_t* up, size_t count) {
  size_t m = 0;
#ifdef KV_X86
  for (; m + 2 <= count; m += 2) {
    const int mask = _mm_movemask_pd(_mm_cmplt_pd(_mm_loadu_pd(uniforms + m), _mm_loadu_pd(p + m)));
    up[m] = static_cast<uint8_t>(mask & 1);
    up[m + 1] = static_cast<uint8_t>(mask >> 1);
  }
#endif
  for (; m < count; ++m) up[m] = static_cast<uint8_t>(uniforms[m] < p[m]);
  return 0;
}

// What the writes of a sweep changed, where they keep count.
struct Tally {
  int64_t energy = 0;  // exact, in units (graphs with exact sums)
  double shift = 0.0;  // from the computed fields (other graphs)
  uint64_t flips = 0;
  uint64_t formulas = 0;
};

// The Metropolis rule of Rule::metropolis on a chunk: up[m] = 1 when node
// m's spin is +1 afterwards. Spins are read before the chunk's writes, which
// is what the one-at-a-time order sees: a class holds no two neighbours.
uint64_t metropolis_decide(double beta, const int8_t* s, const uint32_t* nodes, const double* fields,
                           const double* uniforms, uint8_t* up, size_t count) {
  for (size_t m = 0; m < count; ++m) {
    const int8_t spin = s[nodes[m]];
    const double change = static_cast<double>(2 * spin) * fields[m];
    const bool flip = change <= 0.0 || uniforms[m] < std::exp(-beta * change);
    up[m] = static_cast<uint8_t>((spin > 0) != flip);
  }
  return 0;
}

// One sweep, class by class. Nodes of a class share no coupling, so the fields
// of a run of them can all be computed before any of them is written: the
// same values the one-at-a-time order sees. Working a chunk at a time keeps
// each phase a tight loop: fields, then uniforms from the batched generator
// (same values, same order), then the decisions, then the writes.
// fields_of(nodes, count, fields) fills the fields of a chunk; decide(nodes,
// fields, uniforms, up, count) decides them and returns how many needed the
// heat-bath formula; write(nodes, fields, up, count, tally) stores the spins.
template <class Decide, class FieldsOf, class Write>
Tally chromatic_sweep(const Graph& g, cpu::Path path, Pcg32& rng, Decide decide, FieldsOf fields_of, Write write) {
  // A local generator: stores through the int8 spin pointer may alias any
  // object and would otherwise force the state to be reloaded.
  Pcg32 local = rng;
  double fields[kChunk];
  uint8_t up[kChunk];
  // The uniforms are drawn kDrawn at a time across classes, in the order the
  // updates take them, never past the sweep's n: small classes would
  // otherwise pay the batched generator's start-up each.
  constexpr size_t kDrawn = 8 * kChunk;
  double drawn[kDrawn];
  size_t next = kDrawn, undrawn = g.n;
  Tally tally;
  for (const auto& cls : g.classes) {
    for (size_t start = 0; start < cls.size(); start += kChunk) {
      const uint32_t* nodes = cls.data() + start;
      const size_t count = std::min(kChunk, cls.size() - start);
      fields_of(nodes, count, fields);
      if (kDrawn - next < count) {
        const size_t kept = kDrawn - next;
        std::memmove(drawn, drawn + next, kept * sizeof(double));
        const size_t fresh = std::min(kDrawn - kept, undrawn);
        fill_uniforms(path, local, drawn + kept, fresh);
        undrawn -= fresh;
        next = 0;
      }
      const double* uniforms = drawn + next;
      next += count;
      tally.formulas += decide(nodes, fields, uniforms, up, count);
      write(nodes, fields, up, count, tally);
    }
  }
  rng = local;
  return tally;
}

// The largest x in [lo, hi] where holds(x), given holds(lo), !holds(hi) and
// a predicate monotone in between; nothing otherwise. Tries the guess and
// its neighbour first (two evaluations where the guess is right), then
// halves the interval in the order of the doubles, so it ends on neighbours.
template <class Holds>
std::optional<double> last_holding(double lo, double hi, double guess, Holds holds) {
  if (lo <= guess && guess < hi && holds(guess) && !holds(std::nextafter(guess, INFINITY))) return guess;
  const auto key = [](double d) {
    const auto b = std::bit_cast<uint64_t>(d);
    return b >> 63 ? -static_cast<int64_t>(b & ~(uint64_t{1} << 63)) : static_cast<int64_t>(b);
  };
  const auto value = [](int64_t k) {
    return k < 0 ? std::bit_cast<double>(static_cast<uint64_t>(-k) | (uint64_t{1} << 63))
                 : std::bit_cast<double>(static_cast<uint64_t>(k));
  };
  if (!holds(lo) || holds(hi)) return std::nullopt;
  int64_t a = key(lo), b = key(hi);
  while (b - a > 1) {
    const int64_t mid = a + (b - a) / 2;
    (holds(value(mid)) ? a : b) = mid;
  }
  return value(a);
}

double next_up(double x) { return std::nextafter(x, INFINITY); }

template <class Int>
const std::vector<Int>& integer_h(const Graph::IntegerFields& fields) {
  if constexpr (sizeof(Int) == 4) {
    return fields.h;
  } else {
    return fields.wide_h;
  }
}

template <class Int>
const std::vector<Int>& integer_weights(const Graph::IntegerFields& fields) {
  if constexpr (sizeof(Int) == 4) {
    return fields.weights;
  } else {
    return fields.wide_weights;
  }
}

}  // namespace

double exp_near(double x) { return exp_near_inline(x); }

HeatBath::HeatBath() {
  const auto p = [](double x) { return 1.0 / (std::exp(x) + 1.0); };
  // Near -53 ln 2, 53 ln 2 and the logarithm of the largest double. A
  // library whose formula does not change sides within these brackets gets
  // no saturation: every decision then goes through the guard band.
  // The guesses are the points of the C library this was written on.
  const auto one = last_holding(-kNearLimit, -30.0, -0x1.25e4f7b2737fbp+5, [&](double x) { return p(x) == 1.0; });
  const auto below_tiny = last_holding(30.0, kNearLimit, 0x1.25e4f7b2737fap+5, [&](double x) { return !(p(x) <= 0x1p-53); });
  const auto finite =
      last_holding(700.0, 720.0, 0x1.62e42fefa39efp+9, [](double x) { return !std::isinf(std::exp(x)); });
  saturation_.one = one ? *one : -INFINITY;
  saturation_.tiny = below_tiny ? next_up(*below_tiny) : INFINITY;
  saturation_.infinite = finite ? next_up(*finite) : INFINITY;
}

uint64_t HeatBath::decide(cpu::Path path, const double* fields, const double* uniforms, uint8_t* up,
                          size_t count) const {
  uint64_t formulas = 0;
  size_t m = 0;
  const auto settle = [&](size_t at, unsigned unsure) {
    for (; unsure != 0; unsure &= unsure - 1) {
      const size_t j = at + static_cast<unsigned>(std::countr_zero(unsure));
      up[j] = static_cast<uint8_t>(uniforms[j] < formula(fields[j]));
      ++formulas;
    }
  };
#ifdef KV_X86
  if (path != cpu::Path::scalar) {
    for (; m + 4 <= count; m += 64) {
      const size_t size = std::min<size_t>(64, count - m) & ~size_t{3};
      uint64_t unsure = decide_avx2(saturation_, slope_, fields + m, uniforms + m, up + m, size);
      for (; unsure != 0; unsure &= unsure - 1) settle(m + static_cast<unsigned>(std::countr_zero(unsure)), 1);
      if (size < 64) {
        m += size;
        break;
      }
    }
  }
  unsigned unsure = 0;
  for (; m + 2 <= count; m += 2) {
    decide_sse2(saturation_, slope_, fields + m, uniforms + m, up + m, &unsure);
    settle(m, unsure);
  }
#else
  (void)path;
#endif
  if (m < count) {
    uint8_t unsure_of[kChunk];
    for (size_t start = m; start < count; start += kChunk) {
      const size_t size = std::min(kChunk, count - start);
      decide_plain(saturation_, slope_, fields + start, uniforms + start, up + start, unsure_of, size);
      for (size_t j = 0; j < size; ++j) settle(start + j, unsure_of[j]);
    }
  }
  return formulas;
}

Sampler::Sampler(const Graph& g, uint64_t seed_, double beta_)
    : spins(g.n), graph(&g), beta(beta_), rng(seed_, kStreamGibbs), seed(seed_) {
  for (auto& s : spins) s = rng.spin();
}

Sampler::Sampler(const Graph& g, uint64_t seed_, double beta_, std::span<const int8_t> start)
    : spins(start.begin(), start.end()), graph(&g), beta(beta_), rng(seed_, kStreamGibbs), seed(seed_) {
  rng.discard(2 * g.n);  // each random spin costs one uniform, two outputs
}

void Sampler::restart(uint64_t seed_, double beta_) {
  seed = seed_;
  beta = beta_;
  rng = Pcg32(seed_, kStreamGibbs);
  rng.discard(2 * graph->n);
}

template <class Int>
std::vector<Int>& Sampler::node_fields() {
  if constexpr (sizeof(Int) == 4) {
    return node_field_;
  } else {
    return wide_node_field_;
  }
}

template <class Int>
void Sampler::sync_integer_fields() {
  std::vector<Int>& node_field = node_fields<Int>();
  if (node_field.size() == graph->n && !spins_moved()) return;
  const Graph& g = *graph;
  const Graph::IntegerFields& fields = *g.integer_fields;
  const std::vector<Int>& h = integer_h<Int>(fields);
  const std::vector<Int>& weights = integer_weights<Int>(fields);
  const int8_t* s = spins.data();
  node_field.resize(g.n);
  int64_t energy = 0;
  small_degree_ = true;
  for (uint64_t v = 0; v < g.n; ++v) {
    small_degree_ = small_degree_ && g.degree(v) <= kSmallDegree;
    Int f = h[v];
    int64_t upper_half = 0;
    for (uint64_t k = g.offsets[v]; k < g.upper[v]; ++k) f += static_cast<Int>(s[g.neighbours[k]] * weights[k]);
    for (uint64_t k = g.upper[v]; k < g.offsets[v + 1]; ++k) {
      const Int term = static_cast<Int>(s[g.neighbours[k]] * weights[k]);
      f += term;
      upper_half += term;
    }
    node_field[v] = f;
    energy -= s[v] * (int64_t{h[v]} + upper_half);
  }
  energy_units_ = energy;
  shadow_ = spins;
}

template <class Int, bool Branchless, bool Table>
void Sampler::sweep_integer_fields() {
  const Graph& g = *graph;
  const Graph::IntegerFields& fields = *g.integer_fields;
  sync_integer_fields<Int>();
  const uint64_t* offsets = g.offsets.data();
  const uint32_t* neighbours = g.neighbours.data();
  const Int* weights = integer_weights<Int>(fields).data();
  Int* node_field = node_fields<Int>().data();
  const double unit = std::ldexp(1.0, -fields.scale);
  int8_t* s = spins.data();
  // With few field values, p by value: exact, from the formula, each
  // computed once per beta. Otherwise the fields, for the heat-bath rule.
  double* p_of = nullptr;
  uint32_t* stamp_of = nullptr;
  if constexpr (Table) {
    if (table_p_.empty() || std::bit_cast<uint64_t>(beta) != table_beta_bits_) {
      table_beta_bits_ = std::bit_cast<uint64_t>(beta);
      table_p_.resize(2 * static_cast<size_t>(fields.bound) + 1);
      table_stamp_.resize(table_p_.size());
      if (++table_generation_ == 0) {  // wrapped: old stamps could look current
        std::fill(table_stamp_.begin(), table_stamp_.end(), 0u);
        table_generation_ = 1;
      }
    }
    p_of = table_p_.data() + fields.bound;
    stamp_of = table_stamp_.data() + fields.bound;
  }
  const uint32_t generation = table_generation_;
  const HeatBath& bath = heat_bath_;
  const cpu::Path kernels = path;
  const bool metropolis = rule == Rule::metropolis;
  const double at = beta;
  const Tally tally = chromatic_sweep(
      g, path, rng,
      [&bath, kernels, metropolis, at, s](const uint32_t* nodes, const double* f, const double* u, uint8_t* up,
                                          size_t count) {
        if constexpr (Table) {
          (void)bath, (void)kernels, (void)metropolis, (void)at, (void)s, (void)nodes;
          return compare(u, f, up, count);
        } else {
          if (metropolis) return metropolis_decide(at, s, nodes, f, u, up, count);
          return bath.decide(kernels, f, u, up, count);
        }
      },
      // Kept exact and current: a flip moves its neighbours' fields, and a
      // class never holds two neighbours, so the fields of a chunk read at
      // its start are the ones the one-at-a-time order sees. Below 2^52
      // units, each converts exactly to the double the slot-order sum gives.
      [node_field, unit, p_of, stamp_of, generation, &bath](const uint32_t* nodes, size_t count, double* out) {
        for (size_t m = 0; m < count; ++m) {
          if constexpr (Table) {
            const Int f = node_field[nodes[m]];
            if (stamp_of[f] != generation) {
              stamp_of[f] = generation;
              p_of[f] = bath.formula(static_cast<double>(f) * unit);
            }
            out[m] = p_of[f];
          } else {
            (void)p_of, (void)stamp_of, (void)generation, (void)bath;
            out[m] = static_cast<double>(node_field[nodes[m]]) * unit;
          }
        }
      },
      // Captures by value: stores through the int8 spins may alias anything
      // reached through a reference.
      [s, offsets, neighbours, weights, node_field](const uint32_t* nodes, const double*, const uint8_t* up,
                                                    size_t count, Tally& t) {
        const auto flip = [&](uint32_t v) {
          const Int change = static_cast<Int>(-2 * s[v]);
          s[v] = static_cast<int8_t>(-s[v]);
          t.energy -= int64_t{change} * node_field[v];
#pragma GCC unroll 4
          for (uint64_t k = offsets[v]; k < offsets[v + 1]; ++k) node_field[neighbours[k]] += change * weights[k];
        };
        if constexpr (Branchless) {
          // Adding zero where nothing flipped costs less than a guessed
          // branch when flips are frequent and neighbours few.
          for (size_t m = 0; m < count; ++m) {
            const uint32_t v = nodes[m];
            const int8_t next = static_cast<int8_t>(2 * up[m] - 1);
            const Int change = static_cast<Int>(next - s[v]);
            s[v] = next;
            t.flips += change != 0;
            t.energy -= int64_t{change} * node_field[v];
            for (uint64_t k = offsets[v]; k < offsets[v + 1]; ++k) node_field[neighbours[k]] += change * weights[k];
          }
        } else {
          // The nodes that flip, listed without a branch, then flipped: at
          // low temperature an update that flips nothing costs O(1).
          uint8_t flipped[kChunk];
          size_t flips = 0;
          for (size_t m = 0; m < count; ++m) {
            flipped[flips] = static_cast<uint8_t>(m);
            flips += static_cast<int8_t>(2 * up[m] - 1) != s[nodes[m]];
          }
          for (size_t i = 0; i < flips; ++i) flip(nodes[flipped[i]]);
          t.flips += flips;
        }
      });
  energy_units_ += tally.energy;
  formulas_ += tally.formulas;
  // Worth it only while flips are common (one update in eight) and each
  // costs few neighbour writes.
  branchless_ = small_degree_ && tally.flips * 8 > g.n;
  std::copy(spins.begin(), spins.end(), shadow_.begin());
}

template <bool Track, bool Batched>
void Sampler::sweep_real_fields() {
  const Graph& g = *graph;
  int8_t* s = spins.data();
  const auto write = [s](const uint32_t* nodes, const double* fields, const uint8_t* up, size_t count, Tally& t) {
    for (size_t m = 0; m < count; ++m) {
      const uint32_t v = nodes[m];
      const int8_t next = static_cast<int8_t>(2 * up[m] - 1);
      if constexpr (Track) {
        // The energy moves by -change * f; selected rather than multiplied
        // by a zero change, which an infinite field would turn into NaN.
        const int change = next - s[v];
        t.flips += change != 0;
        const double moved = static_cast<double>(change) * fields[m];
        t.shift = t.shift - (change != 0 ? moved : 0.0);
      }
      s[v] = next;
    }
  };
  const HeatBath& bath = heat_bath_;
  const cpu::Path kernels = path;
  const bool metropolis = rule == Rule::metropolis;
  const double at = beta;
  const auto decide = [&bath, kernels, metropolis, at, s](const uint32_t* nodes, const double* f, const double* u,
                                                          uint8_t* up, size_t count) {
    if (metropolis) return metropolis_decide(at, s, nodes, f, u, up, count);
    return bath.decide(kernels, f, u, up, count);
  };
  Tally tally;
  if constexpr (Batched) {
    tally = chromatic_sweep(
        g, path, rng, decide,
        [&g, s](const uint32_t* nodes, size_t count, double* out) { real_fields(g, s, nodes, count, out); }, write);
  } else {
    const uint64_t* offsets = g.offsets.data();
    const uint32_t* neighbours = g.neighbours.data();
    const double* weights = g.weights.data();
    const double* h = g.h.data();
    tally = chromatic_sweep(
        g, path, rng, decide,
        [=](const uint32_t* nodes, size_t count, double* out) {
          for (size_t m = 0; m < count; ++m) {
            const uint32_t v = nodes[m];
            double f = h[v];
            for (uint64_t k = offsets[v]; k < offsets[v + 1]; ++k) f = f + s[neighbours[k]] * weights[k];
            out[m] = f;
          }
        },
        write);
  }
  formulas_ += tally.formulas;
  if constexpr (Track) {
    if (tally.flips > 0) {
      shift_ = shift_ + tally.shift;
      // One more flip's worth of slack for adding the sweep's sum.
      shift_flips_ += tally.flips + 1;
    }
    std::copy(spins.begin(), spins.end(), shadow_.begin());
  }
}

template <bool Track>
void Sampler::sweep_real_fields() {
  // Below kBatchedSlots the plain loop is faster everywhere it was measured.
  // Above, which one is depends on the machine and the graph (the caches,
  // how far ahead the processor fetches): every sweep is timed, and the
  // second sweep and every kRecheck-th after it take the other kernel, which
  // is kept when that sweep was the faster. Both kernels give the same bits,
  // so only the speed depends on the timing.
  if (graph->neighbours.size() < kBatchedSlots) return sweep_real_fields<Track, false>();
  const bool batched = timed_sweeps_ % kRecheck == 1 ? !batched_ : batched_;
  const auto start = std::chrono::steady_clock::now();
  if (batched) {
    sweep_real_fields<Track, true>();
  } else {
    sweep_real_fields<Track, false>();
  }
  const int64_t took = static_cast<int64_t>((std::chrono::steady_clock::now() - start).count());
  if (batched != batched_ && took < last_took_) batched_ = batched;
  last_took_ = took;
  ++timed_sweeps_;
}

void Sampler::sweep(uint64_t* ledger) {
  heat_bath_.set_beta(beta);
  if (const auto& fields = graph->integer_fields) {
    // A table of p by field value pays while it stays small against the
    // updates of a sweep: at most a few exp per beta for many updates.
    // The table holds heat-bath probabilities: Metropolis decides from the fields.
    const bool table = rule == Rule::heat_bath && fields->bound <= kTableBound &&
                       graph->n >= 32 * (2 * static_cast<uint64_t>(fields->bound) + 1);
    if (!fields->narrow()) {
      sweep_integer_fields<int64_t, false, false>();
    } else if (table) {
      if (branchless_) {
        sweep_integer_fields<int32_t, true, true>();
      } else {
        sweep_integer_fields<int32_t, false, true>();
      }
    } else if (branchless_) {
      sweep_integer_fields<int32_t, true, false>();
    } else {
      sweep_integer_fields<int32_t, false, false>();
    }
  } else {
    // The flips are followed only from an energy summed for these spins.
    if (anchored_ && spins_moved()) anchored_ = false;
    if (anchored_) {
      sweep_real_fields<true>();
    } else {
      sweep_real_fields<false>();
    }
  }
  if (ledger) *ledger += graph->n;
}

double Sampler::energy() {
  const Graph& g = *graph;
  if (const auto& fields = g.integer_fields) {
    if (fields->narrow()) {
      sync_integer_fields<int32_t>();
    } else {
      sync_integer_fields<int64_t>();
    }
    // Exact: |energy| stays below 2^52 units, and so does every partial sum
    // of the graph's own summation, which therefore gives this same value.
    return std::ldexp(static_cast<double>(energy_units_), -fields->scale);
  }
  if (anchored_ && shift_flips_ == 0 && !spins_moved()) return anchor_energy_;
  anchor_energy_ = g.energy(spins);
  shift_ = 0.0;
  shift_flips_ = 0;
  anchored_ = true;
  shadow_ = spins;
  return anchor_energy_;
}

Sampler::EnergyBounds Sampler::energy_bounds() {
  const Graph& g = *graph;
  if (g.integer_fields) {
    const double e = energy();
    return {e, e};
  }
  if (!anchored_ || spins_moved()) return {-INFINITY, INFINITY};
  if (shift_flips_ == 0) return {anchor_energy_, anchor_energy_};
  if (!bounded_) {
    // The summed energy adds n + m exact terms in order, within
    // (n + m) u M of the true value, M the sum of all magnitudes; a field
    // adds degree + 1 exact terms, within (degree + 1) u R, R the node's
    // magnitudes; each flip's change is twice a field, and the running
    // shift, within 3M, rounds by u 3M at each addition. Everything is
    // doubled again for the roundings of these bounds themselves.
    constexpr double u = 0x1p-53;
    double total = 0.0, reach = 0.0;
    uint64_t degree = 0;
    for (uint64_t i = 0; i < g.n; ++i) {
      double r = std::fabs(g.h[i]);
      total += std::fabs(g.h[i]);
      for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k) {
        r += std::fabs(g.weights[k]);
        if (k >= g.upper[i]) total += std::fabs(g.weights[k]);
      }
      reach = std::max(reach, r);
      degree = std::max(degree, g.degree(i));
    }
    total *= 1.0 + 2.0 * static_cast<double>(g.n + g.edges) * u;
    // Magnitudes near the largest double bound nothing: the shift itself
    // could overflow.
    reach *= 1.0 + 2.0 * static_cast<double>(degree + 1) * u;
    energy_slack_ = 2.0 * (static_cast<double>(g.n + g.edges + 8) * u * total);
    flip_slack_ = 2.0 * (2.0 * static_cast<double>(degree + 2) * u * reach + 3.0 * u * total);
    if (!(total * 8.0 < INFINITY)) energy_slack_ = INFINITY;
    bounded_ = true;
  }
  const double estimate = anchor_energy_ + shift_;
  const double slack = energy_slack_ + static_cast<double>(shift_flips_) * flip_slack_;
  const double lo = estimate - slack, hi = estimate + slack;
  // A non-finite magnitude bounds nothing.
  if (!(lo > -INFINITY) || !(hi < INFINITY)) return {-INFINITY, INFINITY};
  return {lo, hi};
}

}  // namespace kv
