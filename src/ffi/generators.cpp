// Instance generators: planted instances with a known ground energy, the
// periodic square lattice and Onsager's reference magnetisation.
#include <cmath>
#include <string>

#include "ffi/frame.hpp"
#include "lattice.hpp"
#include "numtext.hpp"
#include "planted.hpp"


namespace {

// Moves the instance's graph into a new handle, then records the planted ground energy so that
// kv_ground_energy reports it instead of NaN. The caller owns the returned handle and releases it
// with kv_free.
kv_sim* planted_handle(kv::planted::Instance instance, uint64_t seed, double beta) {
  auto* handle = new kv_sim(std::move(instance.graph), seed, beta);
  handle->ground = instance.ground;
  return handle;
}

}  // namespace

extern "C" {

// Refuses L below 3, zero loops, or an L*L beyond 32 bits. L is widened to uint64_t before
// squaring so the product cannot wrap. For example, L = 65536 gives 2^32, one past UINT32_MAX, and
// is refused, while L = 65535 gives 4294836225 and passes.
kv_sim* kv_planted_frustrated(uint32_t L, uint32_t loops, uint64_t seed, double beta) {
  return kv::ffi::guard_sim<kv_sim*>("planting frustrated loops", nullptr, [&]() -> kv_sim* {
    // Node indices are 32-bit: L above 65535 cannot be laid out.
    if (L < 3 || loops == 0 || uint64_t{L} * L > UINT32_MAX) {
      // When loops is 0 and L is also out of range, only the loop message is given.
      kv::ffi::fail(loops == 0 ? "no loops were asked for"
                               : "an L x L lattice needs 3 <= L <= 65535, not " + std::to_string(L));
      return nullptr;
    }
    return planted_handle(kv::planted::frustrated_loops(L, loops, seed), seed, beta);
  });
}

kv_sim* kv_planted_wishart(uint32_t n, uint64_t seed, double alpha, double beta) {
  return kv::ffi::guard_sim<kv_sim*>("planting a Wishart instance", nullptr, [&]() -> kv_sim* {
    if (n < 3) {
      kv::ffi::fail("a Wishart instance needs at least 3 spins, not " + std::to_string(n));
      return nullptr;
    }
    // std::isfinite rejects NaN and both infinities, and the second test rejects zero and
    // negatives, so alpha = 0.0 or -1.5 is refused.
    if (!std::isfinite(alpha) || !(alpha > 0.0)) {
      kv::ffi::fail("alpha must be a positive number, not " + kv::number_text(alpha));
      return nullptr;
    }
    return planted_handle(kv::planted::wishart(n, seed, alpha), seed, beta);
  });
}

kv_sim* kv_ising2d_new(uint32_t L, uint64_t seed, double J, double beta) {
  return kv::ffi::guard_sim<kv_sim*>("building the lattice", nullptr, [&]() -> kv_sim* {
    // This is the only refusal this export checks for. The square is widened the same way as in
    // kv_planted_frustrated.
    if (uint64_t{L} * L > UINT32_MAX) {
      kv::ffi::fail("an L x L lattice of " + std::to_string(uint64_t{L} * L) + " spins needs more than 32-bit indices");
      return nullptr;
    }
    return new kv_sim(kv::ising::lattice2d(L, J), seed, beta);
  });
}

// Not guarded and takes no handle. beta goes straight to kv::ising::onsager.
double kv_onsager(double beta) { return kv::ising::onsager(beta); }

}  // extern "C"
