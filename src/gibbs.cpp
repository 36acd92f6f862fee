#include "gibbs.hpp"

#include <bit>
#include <cmath>

namespace kv {

namespace {

inline double heat_bath(double beta, double field) { return 1.0 / (std::exp((beta * -2.0) * field) + 1.0); }

inline unsigned slot_of(uint64_t key, unsigned bits) {
  return static_cast<unsigned>((key * 0x9E3779B97F4A7C15ULL) >> (64 - bits));
}

}  // namespace

void HeatBathTable::reset(double beta) {
  beta_bits_ = std::bit_cast<uint64_t>(beta);
  ready_ = true;
  // Every slot starts valid for field 0.0, so lookups need no empty marker.
  const double zero_p = heat_bath(beta, 0.0);
  for (unsigned s = 0; s < (1u << kBits); ++s) {
    keys_[s] = 0;
    values_[s] = zero_p;
  }
}

double HeatBathTable::probability(double beta, double field) {
  if (!ready_ || std::bit_cast<uint64_t>(beta) != beta_bits_) reset(beta);
  const uint64_t key = std::bit_cast<uint64_t>(field);
  const unsigned s = slot_of(key, kBits);
  if (keys_[s] == key) return values_[s];
  const double p = heat_bath(beta, field);
  keys_[s] = key;
  values_[s] = p;
  return p;
}

Sampler::Sampler(const Graph& g, uint64_t seed_, double beta_)
    : spins(g.n), graph(&g), beta(beta_), rng(seed_, kStreamGibbs), seed(seed_) {
  for (auto& s : spins) s = rng.spin();
}

void Sampler::sweep(uint64_t* ledger) {
  const Graph& g = *graph;
  const uint64_t* offsets = g.offsets.data();
  const uint32_t* neighbours = g.neighbours.data();
  const double* weights = g.weights.data();
  const double* h = g.h.data();
  int8_t* s = spins.data();
  for (const auto& cls : g.classes) {
    for (const uint32_t v : cls) {
      double f = h[v];
      for (uint64_t k = offsets[v]; k < offsets[v + 1]; ++k) f = f + s[neighbours[k]] * weights[k];
      const double u = rng.next_f64();
      const double p = table_.probability(beta, f);
      // Branch-free write: the outcome is a coin flip the predictor cannot learn.
      s[v] = static_cast<int8_t>(2 * static_cast<int>(u < p) - 1);
    }
  }
  if (ledger) *ledger += g.n;
}

}  // namespace kv
