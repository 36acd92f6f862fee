// Builder exports: accumulate biases and couplings, then build a handle.
#include <algorithm>
#include <cmath>

#include "ffi/frame.hpp"

struct kv_builder : kv::GraphBuilder {
  using kv::GraphBuilder::GraphBuilder;
};

using kv::ffi::guard;

extern "C" {

kv_builder* kv_builder_new(uint32_t n) {
  return guard<kv_builder*>(nullptr, [&]() -> kv_builder* { return n == 0 ? nullptr : new kv_builder(n); });
}

int32_t kv_builder_bias(kv_builder* builder, uint32_t i, double value) {
  if (builder == nullptr || !std::isfinite(value) || i >= builder->n) return 0;
  builder->add_bias(i, value);
  return 1;
}

int32_t kv_builder_couple(kv_builder* builder, uint32_t i, uint32_t j, double J) {
  if (builder == nullptr || i == j || !std::isfinite(J) || i >= builder->n || j >= builder->n) return 0;
  return guard(0, [&] {
    builder->add_coupling(i, j, J);
    return 1;
  });
}

// The batch forms check every entry before adding any, so a refusal leaves the
// builder as it was, and then add them in order exactly as the single forms do.
int32_t kv_builder_biases(kv_builder* builder, const uint32_t* i, const double* h, uint64_t count) {
  if (builder == nullptr || (count > 0 && (i == nullptr || h == nullptr))) return 0;
  for (uint64_t k = 0; k < count; ++k)
    if (!std::isfinite(h[k]) || i[k] >= builder->n) return 0;
  for (uint64_t k = 0; k < count; ++k) builder->add_bias(i[k], h[k]);
  return 1;
}

int32_t kv_builder_couplings(kv_builder* builder, const uint32_t* i, const uint32_t* j, const double* J,
                             uint64_t count) {
  if (builder == nullptr || (count > 0 && (i == nullptr || j == nullptr || J == nullptr))) return 0;
  for (uint64_t k = 0; k < count; ++k)
    if (i[k] == j[k] || !std::isfinite(J[k]) || i[k] >= builder->n || j[k] >= builder->n) return 0;
  return guard(0, [&] {
    // Reserving first means running out of memory adds nothing either.
    if (count > builder->couplings.max_size() - builder->couplings.size()) return 0;
    auto& couplings = builder->couplings;
    const size_t needed = couplings.size() + count;
    // Geometric growth, so that many small batches stay linear overall.
    if (needed > couplings.capacity()) couplings.reserve(std::max(needed, std::min(couplings.max_size(), 2 * couplings.capacity())));
    for (uint64_t k = 0; k < count; ++k) builder->add_coupling(i[k], j[k], J[k]);
    return 1;
  });
}

kv_sim* kv_builder_build(kv_builder* builder, uint64_t seed, double beta) {
  if (builder == nullptr) return nullptr;
  return guard<kv_sim*>(nullptr, [&] {
    // The builder is consumed even if the memory for the handle runs out.
    kv::GraphBuilder taken = std::move(*builder);
    delete builder;
    return new kv_sim(std::move(taken).build(), seed, beta);
  });
}

void kv_builder_free(kv_builder* builder) { delete builder; }

}  // extern "C"
