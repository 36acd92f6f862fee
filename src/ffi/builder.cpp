// Builder exports: accumulate biases and couplings, then build a handle.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "ffi/frame.hpp"
#include "formats.hpp"
#include "numtext.hpp"

struct kv_builder : kv::GraphBuilder {
  using kv::GraphBuilder::GraphBuilder;
};


extern "C" {

kv_builder* kv_builder_new(uint32_t n) {
  return kv::ffi::guard_sim<kv_builder*>("creating a builder", nullptr, [&]() -> kv_builder* {
    if (n == 0) {
      kv::ffi::fail("a model needs at least one spin");
      return nullptr;
    }
    return new kv_builder(n);
  });
}

int32_t kv_builder_bias(kv_builder* builder, uint32_t i, double value) {
  if (builder == nullptr) return 0;
  return kv::ffi::guard_sim("adding a bias", 0, [&] {
    if (!std::isfinite(value) || i >= builder->n) {
      kv::ffi::fail(i >= builder->n ? "no spin " + std::to_string(i) + " in a builder of " + std::to_string(builder->n)
                                    : "the bias of spin " + std::to_string(i) + " is " + kv::number_text(value) +
                                          "; biases must be finite");
      return 0;
    }
    if (const double sum = builder->h[i] + value; !std::isfinite(sum)) {
      kv::ffi::fail("the biases of spin " + std::to_string(i) + " add up to " + kv::number_text(sum) +
                    "; biases must be finite");
      return 0;
    }
    builder->add_bias(i, value);
    return 1;
  });
}

int32_t kv_builder_couple(kv_builder* builder, uint32_t i, uint32_t j, double J) {
  if (builder == nullptr) return 0;
  return kv::ffi::guard_sim("adding a coupling", 0, [&] {
    if (i == j || !std::isfinite(J) || i >= builder->n || j >= builder->n) {
      const uint32_t outside = i >= builder->n ? i : j;
      kv::ffi::fail(i == j ? "a coupling needs two different spins; both are " + std::to_string(i)
                    : outside >= builder->n
                        ? "no spin " + std::to_string(outside) + " in a builder of " + std::to_string(builder->n)
                        : "the coupling of spins " + std::to_string(i) + " and " + std::to_string(j) + " is " +
                              kv::number_text(J) + "; couplings must be finite");
      return 0;
    }
    builder->add_coupling(i, j, J);
    return 1;
  });
}

// The batch forms check every entry before adding any, so a refusal leaves the
// builder as it was, and then add them in order exactly as the single forms do.
int32_t kv_builder_biases(kv_builder* builder, const uint32_t* i, const double* h, uint64_t count) {
  if (builder == nullptr) return 0;
  return kv::ffi::guard_sim("adding biases", 0, [&] {
    if (count > 0 && (i == nullptr || h == nullptr)) {
      kv::ffi::fail("no arrays were given for " + std::to_string(count) + " biases");
      return 0;
    }
    for (uint64_t k = 0; k < count; ++k) {
      if (!std::isfinite(h[k]) || i[k] >= builder->n) {
        kv::ffi::fail("entry " + std::to_string(k) + ": " +
                      (i[k] >= builder->n ? "no spin " + std::to_string(i[k]) + " in a builder of " +
                                                std::to_string(builder->n)
                                          : "the bias of spin " + std::to_string(i[k]) + " is " +
                                                kv::number_text(h[k]) + "; biases must be finite") +
                      "; nothing was added");
        return 0;
      }
    }
    // The sums the entries make, in order, must stay finite too.
    std::unordered_map<uint32_t, double> sums;
    for (uint64_t k = 0; k < count; ++k) {
      const auto [it, fresh] = sums.try_emplace(i[k], builder->h[i[k]]);
      it->second += h[k];
      if (!std::isfinite(it->second)) {
        kv::ffi::fail("entry " + std::to_string(k) + ": the biases of spin " + std::to_string(i[k]) + " add up to " +
                      kv::number_text(it->second) + "; biases must be finite; nothing was added");
        return 0;
      }
    }
    for (uint64_t k = 0; k < count; ++k) builder->add_bias(i[k], h[k]);
    return 1;
  });
}

int32_t kv_builder_couplings(kv_builder* builder, const uint32_t* i, const uint32_t* j, const double* J,
                             uint64_t count) {
  if (builder == nullptr) return 0;
  return kv::ffi::guard_sim("adding couplings", 0, [&] {
    if (count > 0 && (i == nullptr || j == nullptr || J == nullptr)) {
      kv::ffi::fail("no arrays were given for " + std::to_string(count) + " couplings");
      return 0;
    }
    for (uint64_t k = 0; k < count; ++k) {
      if (i[k] == j[k] || !std::isfinite(J[k]) || i[k] >= builder->n || j[k] >= builder->n) {
        const uint32_t outside = i[k] >= builder->n ? i[k] : j[k];
        kv::ffi::fail("entry " + std::to_string(k) + ": " +
                      (i[k] == j[k] ? "a coupling needs two different spins; both are " + std::to_string(i[k])
                       : outside >= builder->n
                           ? "no spin " + std::to_string(outside) + " in a builder of " + std::to_string(builder->n)
                           : "the coupling of spins " + std::to_string(i[k]) + " and " + std::to_string(j[k]) +
                                 " is " + kv::number_text(J[k]) + "; couplings must be finite") +
                      "; nothing was added");
        return 0;
      }
    }
    // Reserving first means running out of memory adds nothing either.
    if (count > builder->couplings.max_size() - builder->couplings.size()) {
      kv::ffi::fail(std::to_string(count) + " more couplings do not fit in one builder");
      return 0;
    }
    auto& couplings = builder->couplings;
    const size_t needed = couplings.size() + count;
    // Geometric growth, so that many small batches stay linear overall.
    if (needed > couplings.capacity())
      couplings.reserve(std::max(needed, std::min(couplings.max_size(), 2 * couplings.capacity())));
    for (uint64_t k = 0; k < count; ++k) builder->add_coupling(i[k], j[k], J[k]);
    return 1;
  });
}

kv_sim* kv_builder_build(kv_builder* builder, uint64_t seed, double beta) {
  if (builder == nullptr) return nullptr;
  return kv::ffi::guard_sim<kv_sim*>("building the graph", nullptr, [&]() -> kv_sim* {
    // The builder is consumed even if the memory for the handle runs out.
    kv::GraphBuilder taken = std::move(*builder);
    delete builder;
    kv::Graph graph = std::move(taken).build();
    // Finite entries can still merge, or add up, to an infinity.
    if (auto reason = kv::formats::non_finite(graph, 0.0)) {
      kv::ffi::fail(*reason);
      return nullptr;
    }
    return new kv_sim(std::move(graph), seed, beta);
  });
}

void kv_builder_free(kv_builder* builder) { delete builder; }

}  // extern "C"
