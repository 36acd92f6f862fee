// Builder exports: accumulate biases and couplings, then build a handle.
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
