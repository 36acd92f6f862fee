#include "gibbs.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kv {

namespace {

constexpr size_t kChunk = 128;

// One sweep, class by class. Nodes of a class share no coupling, so the fields
// of a run of them can all be computed before any of them is written: the
// same values the one-at-a-time order sees. Working a chunk at a time keeps
// each phase a tight loop: fields, then uniforms from the batched generator
// (same values, same order), then probabilities (exp calls back to back),
// then branch-free writes.
template <class Field, class FieldOf, class ProbabilityOf>
void heat_bath_sweep(const Graph& g, int8_t* s, Pcg32& rng, FieldOf field_of, ProbabilityOf probability_of) {
  // A local generator: stores through the int8 spin pointer may alias any
  // object and would otherwise force the state to be reloaded.
  Pcg32 local = rng;
  Field fields[kChunk];
  double uniforms[kChunk];
  double p[kChunk];
  for (const auto& cls : g.classes) {
    for (size_t start = 0; start < cls.size(); start += kChunk) {
      const uint32_t* nodes = cls.data() + start;
      const size_t count = std::min(kChunk, cls.size() - start);
      for (size_t m = 0; m < count; ++m) fields[m] = field_of(nodes[m]);
      local.fill_uniforms(uniforms, count);
      for (size_t m = 0; m < count; ++m) p[m] = probability_of(fields[m]);
      for (size_t m = 0; m < count; ++m) s[nodes[m]] = static_cast<int8_t>(2 * static_cast<int>(uniforms[m] < p[m]) - 1);
    }
  }
  rng = local;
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
  const uint64_t* offsets = g.offsets.data();
  const uint32_t* neighbours = g.neighbours.data();
  const int32_t* weights = fields.weights.data();
  const int32_t* h = fields.h.data();
  double* p_of = field_p_.data() + fields.bound;
  uint32_t* stamp_of = field_stamp_.data() + fields.bound;
  const uint32_t generation = generation_;
  int8_t* s = spins.data();
  const HeatBathTable& table = table_;
  heat_bath_sweep<int32_t>(
      g, s, rng,
      [&](uint32_t v) {
        // Exact: the double field in slot order equals this sum times 2^-scale.
        int32_t f = h[v];
        for (uint64_t k = offsets[v]; k < offsets[v + 1]; ++k) f += s[neighbours[k]] * weights[k];
        return f;
      },
      [&](int32_t f) {
        if (stamp_of[f] != generation) {
          stamp_of[f] = generation;
          p_of[f] = table.formula(std::ldexp(static_cast<double>(f), -fields.scale));
        }
        return p_of[f];
      });
}

template <bool Memoise>
void Sampler::sweep_classes() {
  const Graph& g = *graph;
  const uint64_t* offsets = g.offsets.data();
  const uint32_t* neighbours = g.neighbours.data();
  const double* weights = g.weights.data();
  const double* h = g.h.data();
  int8_t* s = spins.data();
  HeatBathTable& table = table_;
  uint64_t misses = 0;
  heat_bath_sweep<double>(
      g, s, rng,
      [&](uint32_t v) {
        double f = h[v];
        for (uint64_t k = offsets[v]; k < offsets[v + 1]; ++k) f = f + s[neighbours[k]] * weights[k];
        return f;
      },
      [&](double f) { return Memoise ? table.probability(f, misses) : table.formula(f); });
  if (Memoise && misses * 2 > g.n) memoise_ = false;
}

void Sampler::sweep(uint64_t* ledger) {
  table_.set_beta(beta);
  if (graph->integer_fields) {
    sweep_integer_fields();
  } else if (memoise_) {
    sweep_classes<true>();
  } else {
    sweep_classes<false>();
  }
  if (ledger) *ledger += graph->n;
}

}  // namespace kv
