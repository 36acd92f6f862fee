// Handles built through the C interface for the export tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>

#include "kelvarin.h"

namespace kv::testing {

// Lets SimPtr release its handle with kv_free.
struct SimDeleter {
  void operator()(kv_sim* h) const { kv_free(h); }
};
using SimPtr = std::unique_ptr<kv_sim, SimDeleter>;

struct CEdge {
  uint32_t i, j;
  double J;
};

// Biases go to spins 0, 1, ... in order, so a shorter h leaves the later spins unbiased. The
// builder is handed to kv_builder_build and not freed here, and the return values of bias and
// couple are not checked.
inline SimPtr build_sim(uint32_t n, std::initializer_list<CEdge> edges, std::initializer_list<double> h = {},
                        uint64_t seed = 1, double beta = 1.0) {
  kv_builder* b = kv_builder_new(n);
  uint32_t i = 0;
  for (const double v : h) kv_builder_bias(b, i++, v);
  for (const auto& e : edges) kv_builder_couple(b, e.i, e.j, e.J);
  return SimPtr(kv_builder_build(b, seed, beta));
}

// Couples each site of an L by L grid to its right and lower neighbours, wrapping at the edges, so
// the lattice is periodic.
inline SimPtr lattice_sim(uint32_t L, double J, uint64_t seed, double beta) {
  kv_builder* b = kv_builder_new(L * L);
  for (uint32_t r = 0; r < L; ++r)
    for (uint32_t c = 0; c < L; ++c) {
      kv_builder_couple(b, r * L + c, r * L + (c + 1) % L, J);
      kv_builder_couple(b, r * L + c, ((r + 1) % L) * L + c, J);
    }
  return SimPtr(kv_builder_build(b, seed, beta));
}

}  // namespace kv::testing
