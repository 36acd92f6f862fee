// Builder exports: accumulate biases and couplings, then build a handle.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

#include "ffi/frame.hpp"
#include "formats.hpp"
#include "numtext.hpp"

// The opaque builder handed to C: a GraphBuilder plus two flags. At most one flag ever turns true,
// since refuse_mixing rejects the other kind. Both stay false until an add that takes at least one
// entry succeeds.
struct kv_builder : kv::GraphBuilder {
  using kv::GraphBuilder::GraphBuilder;
  // Which kind of entries it holds: spin biases and couplings, or the terms
  // of a QUBO (its biases then hold the linear terms, its couplings -v/4).
  bool spins = false;
  bool qubo = false;
};

namespace {

// A builder takes one kind of entries; mixing them would mix two energies.
bool refuse_mixing(const kv_builder* builder, bool qubo) {
  // Refuses only when the builder already holds the other kind: a QUBO add fails once spins is
  // set, and a spin add fails once qubo is set. A fresh builder takes either.
  if (qubo ? !builder->spins : !builder->qubo) return false;
  kv::ffi::fail(qubo ? "this builder holds spin biases and couplings; a QUBO needs a builder of its own"
                     : "this builder holds a QUBO; add its entries with kv_builder_qubo");
  return true;
}

}  // namespace


extern "C" {

kv_builder* kv_builder_new(uint32_t n) {
  // Zero spins is refused with a message and a null result; a builder that is made ends either in
  // kv_builder_build or in kv_builder_free.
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
    if (refuse_mixing(builder, false)) return 0;
    // The sum is checked before adding, so a refused bias leaves h[i] unchanged. For example, h[i]
    // = 1e308 plus a value of 1e308 overflows to infinity and is refused.
    if (const double sum = builder->h[i] + value; !std::isfinite(sum)) {
      kv::ffi::fail("the biases of spin " + std::to_string(i) + " add up to " + kv::number_text(sum) +
                    "; biases must be finite");
      return 0;
    }
    builder->add_bias(i, value);
    builder->spins = true;
    return 1;
  });
}

int32_t kv_builder_couple(kv_builder* builder, uint32_t i, uint32_t j, double J) {
  if (builder == nullptr) return 0;
  return kv::ffi::guard_sim("adding a coupling", 0, [&] {
    if (i == j || !std::isfinite(J) || i >= builder->n || j >= builder->n) {
      // outside names the first out-of-range index, i before j. When both are in range it is j, so
      // the last message, the non-finite one, applies.
      const uint32_t outside = i >= builder->n ? i : j;
      kv::ffi::fail(i == j ? "a coupling needs two different spins; both are " + std::to_string(i)
                    : outside >= builder->n
                        ? "no spin " + std::to_string(outside) + " in a builder of " + std::to_string(builder->n)
                        : "the coupling of spins " + std::to_string(i) + " and " + std::to_string(j) + " is " +
                              kv::number_text(J) + "; couplings must be finite");
      return 0;
    }
    if (refuse_mixing(builder, false)) return 0;
    builder->add_coupling(i, j, J);
    builder->spins = true;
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
    // This pass checks each entry on its own and reads count entries from both arrays.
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
      // Each spin's running sum starts from its current bias, so entries are summed in the order
      // they will be added. For example, a bias of 1e308 with entries 1e308 then -1e308 fails at
      // the first entry, though the total is finite, just as two single adds would.
      const auto [it, fresh] = sums.try_emplace(i[k], builder->h[i[k]]);
      it->second += h[k];
      if (!std::isfinite(it->second)) {
        kv::ffi::fail("entry " + std::to_string(k) + ": the biases of spin " + std::to_string(i[k]) + " add up to " +
                      kv::number_text(it->second) + "; biases must be finite; nothing was added");
        return 0;
      }
    }
    // The mixing check comes after validation, so a bad entry reports its own error even on a QUBO
    // builder. An empty batch is never refused and sets no flag.
    if (count > 0 && refuse_mixing(builder, false)) return 0;
    for (uint64_t k = 0; k < count; ++k) builder->add_bias(i[k], h[k]);
    builder->spins = builder->spins || count > 0;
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
    if (count > 0 && refuse_mixing(builder, false)) return 0;
    for (uint64_t k = 0; k < count; ++k) builder->add_coupling(i[k], j[k], J[k]);
    builder->spins = builder->spins || count > 0;
    return 1;
  });
}

// Diagonal entries (i == j) add v to the bias as a linear term; off-diagonal entries add a
// coupling of -v/4, so v = 2 on variables 0 and 1 adds -0.5. Only the linear sums are checked for
// overflow here. Mixing is checked before the entries, unlike the spin batches.
int32_t kv_builder_qubo(kv_builder* builder, const uint32_t* i, const uint32_t* j, const double* v, uint64_t count) {
  if (builder == nullptr) return 0;
  return kv::ffi::guard_sim("adding QUBO entries", 0, [&] {
    if (count > 0 && (i == nullptr || j == nullptr || v == nullptr)) {
      kv::ffi::fail("no arrays were given for " + std::to_string(count) + " QUBO entries");
      return 0;
    }
    if (count > 0 && refuse_mixing(builder, true)) return 0;
    std::unordered_map<uint32_t, double> sums;  // the linear terms as they add up
    for (uint64_t k = 0; k < count; ++k) {
      const uint32_t outside = i[k] >= builder->n ? i[k] : j[k];
      if (!std::isfinite(v[k]) || outside >= builder->n) {
        kv::ffi::fail("entry " + std::to_string(k) + ": " +
                      (outside >= builder->n ? "no variable " + std::to_string(outside) + " in a builder of " +
                                                   std::to_string(builder->n)
                                             : "the entry of variables " + std::to_string(i[k]) + " and " +
                                                   std::to_string(j[k]) + " is " + kv::number_text(v[k]) +
                                                   "; entries must be finite") +
                      "; nothing was added");
        return 0;
      }
      // Off-diagonal entries leave the linear sums alone.
      if (i[k] != j[k]) continue;
      const auto [it, fresh] = sums.try_emplace(i[k], builder->h[i[k]]);
      it->second += v[k];
      if (!std::isfinite(it->second)) {
        kv::ffi::fail("entry " + std::to_string(k) + ": the linear terms of variable " + std::to_string(i[k]) +
                      " add up to " + kv::number_text(it->second) + "; they must be finite; nothing was added");
        return 0;
      }
    }
    for (uint64_t k = 0; k < count; ++k) {
      if (i[k] == j[k])
        builder->add_bias(i[k], v[k]);
      else
        builder->add_coupling(i[k], j[k], -(v[k] / 4.0));
    }
    builder->qubo = builder->qubo || count > 0;
    return 1;
  });
}

// Past the null check, the builder is deleted at once, so the caller must neither reuse nor free
// it, whether a handle or null comes back. A QUBO builder goes through qubo_model with offset 0.0;
// a spin builder builds its graph directly and keeps default terms.
kv_sim* kv_builder_build(kv_builder* builder, uint64_t seed, double beta) {
  if (builder == nullptr) return nullptr;
  return kv::ffi::guard_sim<kv_sim*>("building the graph", nullptr, [&]() -> kv_sim* {
    // The builder is consumed even if the memory for the handle runs out.
    const bool qubo = builder->qubo;
    kv::GraphBuilder taken = std::move(*builder);
    delete builder;
    kv::formats::ProblemFile made;
    if (qubo)
      made = kv::formats::QuboBuilder::qubo_model(std::move(taken), 0.0);
    else
      made.graph = std::move(taken).build();
    // Finite entries can still merge, or add up, to an infinity.
    if (auto reason = kv::formats::non_finite(made.graph, made.terms.offset)) {
      kv::ffi::fail(*reason);
      return nullptr;
    }
    auto* handle = new kv_sim(std::move(made.graph), seed, beta);
    // The terms go to the handle alongside the graph.
    handle->terms = made.terms;
    return handle;
  });
}

// For a builder never passed to kv_builder_build; null is allowed, since deleting null does
// nothing.
void kv_builder_free(kv_builder* builder) { delete builder; }

}  // extern "C"
