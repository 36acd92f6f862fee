// Instance generators: planted instances with a known ground energy, the
// periodic square lattice and Onsager's reference magnetisation.
#include <cmath>

#include "ffi/frame.hpp"
#include "ising.hpp"
#include "planted.hpp"

using kv::ffi::guard;

namespace {

kv_sim* planted_handle(kv::planted::Instance instance, uint64_t seed, double beta) {
  auto* handle = new kv_sim(std::move(instance.graph), seed, beta);
  handle->ground = instance.ground;
  return handle;
}

}  // namespace

extern "C" {

kv_sim* kv_planted_frustrated(uint32_t L, uint32_t loops, uint64_t seed, double beta) {
  // Node indices are 32-bit: L above 65535 cannot be laid out.
  if (L < 3 || loops == 0 || uint64_t{L} * L > UINT32_MAX) return nullptr;
  return guard<kv_sim*>(nullptr, [&] { return planted_handle(kv::planted::frustrated_loops(L, loops, seed), seed, beta); });
}

kv_sim* kv_planted_wishart(uint32_t n, uint64_t seed, double alpha, double beta) {
  if (n < 3 || !std::isfinite(alpha) || !(alpha > 0.0)) return nullptr;
  return guard<kv_sim*>(nullptr, [&] { return planted_handle(kv::planted::wishart(n, seed, alpha), seed, beta); });
}

kv_sim* kv_ising2d_new(uint32_t L, uint64_t seed, double J, double beta) {
  if (uint64_t{L} * L > UINT32_MAX) return nullptr;
  return guard<kv_sim*>(nullptr, [&] { return new kv_sim(kv::ising::lattice2d(L, J), seed, beta); });
}

double kv_onsager(double beta) { return kv::ising::onsager(beta); }

}  // extern "C"
