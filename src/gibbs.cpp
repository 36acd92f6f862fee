#include "gibbs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KV_X86 1
#endif

namespace kv {

namespace {

constexpr size_t kChunk = 128;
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

// up[m] = 1 when uniforms[m] < p[m], else 0, without a branch: a compare
// mask, never a jump the predictor must guess at p near one half.
void decide(const double* uniforms, const double* p, uint8_t* up, size_t count) {
  size_t m = 0;
#ifdef KV_X86
  for (; m + 2 <= count; m += 2) {
    const int mask = _mm_movemask_pd(_mm_cmplt_pd(_mm_loadu_pd(uniforms + m), _mm_loadu_pd(p + m)));
    up[m] = static_cast<uint8_t>(mask & 1);
    up[m + 1] = static_cast<uint8_t>(mask >> 1);
  }
#endif
  for (; m < count; ++m) up[m] = static_cast<uint8_t>(uniforms[m] < p[m]);
}

// One sweep, class by class. Nodes of a class share no coupling, so the fields
// of a run of them can all be computed before any of them is written: the
// same values the one-at-a-time order sees. Working a chunk at a time keeps
// each phase a tight loop: fields, then uniforms from the batched generator
// (same values, same order), then probabilities (exp calls back to back),
// then the decisions and the writes.
// What the writes of a sweep changed, where they keep count.
struct Tally {
  int64_t energy = 0;
  uint64_t flips = 0;
};

// fields_of(nodes, count, fields) fills the fields of a chunk; write(node,
// field, up, tally) stores the spin.
template <class Field, class FieldsOf, class ProbabilityOf, class Write>
Tally heat_bath_sweep(const Graph& g, cpu::Path path, Pcg32& rng, FieldsOf fields_of, ProbabilityOf probability_of,
                     Write write) {
  // A local generator: stores through the int8 spin pointer may alias any
  // object and would otherwise force the state to be reloaded.
  Pcg32 local = rng;
  Field fields[kChunk];
  double uniforms[kChunk];
  double p[kChunk];
  uint8_t up[kChunk];
  Tally tally;
  for (const auto& cls : g.classes) {
    for (size_t start = 0; start < cls.size(); start += kChunk) {
      const uint32_t* nodes = cls.data() + start;
      const size_t count = std::min(kChunk, cls.size() - start);
      fields_of(nodes, count, fields);
      fill_uniforms(path, local, uniforms, count);
      for (size_t m = 0; m < count; ++m) p[m] = probability_of(fields[m]);
      decide(uniforms, p, up, count);
      for (size_t m = 0; m < count; ++m) write(nodes[m], fields[m], up[m], tally);
    }
  }
  rng = local;
  return tally;
}

}  // namespace

double HeatBathTable::formula(double field) const { return 1.0 / (std::exp((beta_ * -2.0) * field) + 1.0); }

void HeatBathTable::set_beta(double beta) {
  if (ready_ && std::bit_cast<uint64_t>(beta) == beta_bits_) return;
  beta_ = beta;
  beta_bits_ = std::bit_cast<uint64_t>(beta);
  ready_ = true;
  // Every slot starts valid for field 0.0, so lookups need no empty marker.
  const double zero_p = formula(0.0);
  std::fill(std::begin(keys_), std::end(keys_), uint64_t{0});
  std::fill(std::begin(values_), std::end(values_), zero_p);
}

Sampler::Sampler(const Graph& g, uint64_t seed_, double beta_)
    : spins(g.n), graph(&g), beta(beta_), rng(seed_, kStreamGibbs), seed(seed_) {
  for (auto& s : spins) s = rng.spin();
  if (g.integer_fields) {
    field_p_.resize(2 * size_t(g.integer_fields->bound) + 1);
    field_stamp_.assign(field_p_.size(), 0);
  }
}

Sampler::Sampler(const Graph& g, uint64_t seed_, double beta_, std::span<const int8_t> start)
    : spins(start.begin(), start.end()), graph(&g), beta(beta_), rng(seed_, kStreamGibbs), seed(seed_) {
  rng.discard(2 * g.n);  // each random spin costs one uniform, two outputs
  if (g.integer_fields) {
    field_p_.resize(2 * size_t(g.integer_fields->bound) + 1);
    field_stamp_.assign(field_p_.size(), 0);
  }
}

void Sampler::sync_integer_fields() {
  if (std::equal(shadow_.begin(), shadow_.end(), spins.begin(), spins.end())) return;
  const Graph& g = *graph;
  const Graph::IntegerFields& fields = *g.integer_fields;
  const int8_t* s = spins.data();
  node_field_.resize(g.n);
  int64_t energy = 0;
  small_degree_ = true;
  for (uint64_t v = 0; v < g.n; ++v) {
    small_degree_ = small_degree_ && g.degree(v) <= kSmallDegree;
    int32_t f = fields.h[v];
    int64_t upper_half = 0;
    for (uint64_t k = g.offsets[v]; k < g.offsets[v + 1]; ++k) {
      const int32_t term = s[g.neighbours[k]] * fields.weights[k];
      f += term;
      if (k >= g.upper[v]) upper_half += term;
    }
    node_field_[v] = f;
    energy -= s[v] * (int64_t{fields.h[v]} + upper_half);
  }
  energy_units_ = energy;
  shadow_ = spins;
}

template <bool Branchless>
void Sampler::sweep_integer_fields() {
  const Graph& g = *graph;
  const Graph::IntegerFields& fields = *g.integer_fields;
  if (generation_ == 0 || std::bit_cast<uint64_t>(beta) != table_beta_bits_) {
    table_beta_bits_ = std::bit_cast<uint64_t>(beta);
    if (++generation_ == 0) {  // wrapped: old stamps could look current
      std::fill(field_stamp_.begin(), field_stamp_.end(), 0u);
      generation_ = 1;
    }
  }
  sync_integer_fields();
  const uint64_t* offsets = g.offsets.data();
  const uint32_t* neighbours = g.neighbours.data();
  const int32_t* weights = fields.weights.data();
  int32_t* node_field = node_field_.data();
  double* p_of = field_p_.data() + fields.bound;
  uint32_t* stamp_of = field_stamp_.data() + fields.bound;
  const uint32_t generation = generation_;
  int8_t* s = spins.data();
  const HeatBathTable& table = table_;
  const Tally tally = heat_bath_sweep<int32_t>(
      g, path, rng,
      // Kept exact and current: a flip moves its neighbours' fields, and a
      // class never holds two neighbours, so the fields of a chunk read at
      // its start are the ones the one-at-a-time order sees.
      [node_field](const uint32_t* nodes, size_t count, int32_t* out) {
        for (size_t m = 0; m < count; ++m) out[m] = node_field[nodes[m]];
      },
      [&](int32_t f) {
        if (stamp_of[f] != generation) {
          stamp_of[f] = generation;
          p_of[f] = table.formula(std::ldexp(static_cast<double>(f), -fields.scale));
        }
        return p_of[f];
      },
      // Captures by value: stores through the int8 spins may alias anything
      // reached through a reference.
      [s, offsets, neighbours, weights, node_field](uint32_t v, int32_t f, uint8_t up, Tally& t) {
        const int8_t next = static_cast<int8_t>(2 * up - 1);
        const int32_t change = next - s[v];
        if constexpr (Branchless) {
          // Adding zero where nothing flipped costs less than a guessed
          // branch when flips are frequent.
          s[v] = next;
          t.flips += change != 0;
        } else {
          if (change == 0) return;  // the common case at low temperature: O(1)
          s[v] = next;
          ++t.flips;
        }
        t.energy -= int64_t{change} * f;
        for (uint64_t k = offsets[v]; k < offsets[v + 1]; ++k) node_field[neighbours[k]] += change * weights[k];
      });
  energy_units_ += tally.energy;
  // Worth it only while flips are common (one update in eight) and each
  // costs few neighbour writes.
  branchless_ = small_degree_ && tally.flips * 8 > g.n;
  std::copy(spins.begin(), spins.end(), shadow_.begin());
}

template <bool Memoise>
void Sampler::sweep_classes() {
  const Graph& g = *graph;
  int8_t* s = spins.data();
  HeatBathTable& table = table_;
  uint64_t misses = 0;
  const auto probability_of = [&](double f) { return Memoise ? table.probability(f, misses) : table.formula(f); };
  const auto write = [s](uint32_t v, double, uint8_t up, Tally&) { s[v] = static_cast<int8_t>(2 * up - 1); };
  // Grouping and fetching ahead pay once the adjacency outgrows the caches;
  // below that, the plain loop was measured faster.
  if (g.neighbours.size() >= kBatchedSlots) {
    heat_bath_sweep<double>(
        g, path, rng,
        [&g, s](const uint32_t* nodes, size_t count, double* out) { real_fields(g, s, nodes, count, out); },
        probability_of, write);
  } else {
    const uint64_t* offsets = g.offsets.data();
    const uint32_t* neighbours = g.neighbours.data();
    const double* weights = g.weights.data();
    const double* h = g.h.data();
    heat_bath_sweep<double>(
        g, path, rng,
        [&](const uint32_t* nodes, size_t count, double* out) {
          for (size_t m = 0; m < count; ++m) {
            const uint32_t v = nodes[m];
            double f = h[v];
            for (uint64_t k = offsets[v]; k < offsets[v + 1]; ++k) f = f + s[neighbours[k]] * weights[k];
            out[m] = f;
          }
        },
        probability_of, write);
  }
  if (Memoise && misses * 2 > g.n) memoise_ = false;
}

void Sampler::sweep(uint64_t* ledger) {
  table_.set_beta(beta);
  if (graph->integer_fields) {
    if (branchless_) {
      sweep_integer_fields<true>();
    } else {
      sweep_integer_fields<false>();
    }
  } else if (memoise_) {
    sweep_classes<true>();
  } else {
    sweep_classes<false>();
  }
  if (ledger) *ledger += graph->n;
}

double Sampler::energy() {
  if (!graph->integer_fields) return graph->energy(spins);
  sync_integer_fields();
  // Exact: |energy| stays below 2^52 units, and so does every partial sum of
  // the graph's own summation, which therefore gives this same value.
  return std::ldexp(static_cast<double>(energy_units_), -graph->integer_fields->scale);
}

}  // namespace kv
