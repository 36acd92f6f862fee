// Sampler certification on a simulation handle's own chain, and the readers
// of the stored certificate.
#include <cstddef>
#include <vector>

#include "certify.hpp"
#include "ffi/frame.hpp"
#include "gibbs.hpp"

using kv::ffi::guard;
using kv::ffi::kNaN;

namespace {

const kv::certify::Certificate* stored(const kv_sim* handle) {
  return handle && handle->certificate ? &*handle->certificate : nullptr;
}

// Up to 16 bytes per spin of every draw are held at once (spins, fields,
// fit data); a request beyond what any vector can index is refused up front.
bool fits_in_memory(uint64_t draws, uint64_t n) {
  return n == 0 || draws <= static_cast<uint64_t>(PTRDIFF_MAX) / 16 / n;
}

}  // namespace

extern "C" {

int32_t kv_certify(kv_sim* handle, uint32_t draws, uint32_t thin) {
  if (handle == nullptr || draws < 16) return 0;
  const uint64_t n = handle->graph.n;
  if (!fits_in_memory(draws, n)) return 0;
  return guard<int32_t>(0, [&] {
    const uint32_t t = thin == 0 ? 1 : thin;
    // Everything is built aside and committed only once nothing can fail, so
    // a request whose storage cannot be had leaves the handle as it was.
    kv::Sampler sampler(handle->graph, handle->derived_seed(), handle->beta, handle->spins);
    std::vector<int8_t> spins(uint64_t{draws} * n);
    std::vector<double> energies(draws);
    uint64_t updates = 0;
    for (uint32_t k = 0; k < draws; ++k) {
      for (uint32_t s = 0; s < t; ++s) sampler.sweep(&updates);
      std::copy(sampler.spins.begin(), sampler.spins.end(), spins.begin() + static_cast<std::ptrdiff_t>(k * n));
      energies[k] = handle->graph.energy(sampler.spins);
    }
    kv::certify::Certificate certificate = kv::certify::certify(handle->graph, spins, energies, handle->beta);
    std::copy(sampler.spins.begin(), sampler.spins.end(), handle->spins.begin());
    handle->ledger.updates += updates;
    handle->sweeps += uint64_t{t} * draws;
    handle->certificate = std::move(certificate);
    return 1;
  });
}

int32_t kv_cert_passed(const kv_sim* handle) {
  const auto* cert = stored(handle);
  return cert && cert->passed() ? 1 : 0;
}

uint32_t kv_cert_findings(const kv_sim* handle) {
  const auto* cert = stored(handle);
  return cert ? static_cast<uint32_t>(cert->findings.size()) : 0;
}

uint64_t kv_cert_finding(const kv_sim* handle, uint32_t index, uint8_t* buf, uint32_t cap) {
  const auto* cert = stored(handle);
  if (cert == nullptr || index >= cert->findings.size()) return 0;
  return guard<uint64_t>(0, [&] {
    return kv::ffi::copy_out<uint64_t>(kv::certify::text(cert->findings[index]), buf, uint64_t{cap});
  });
}

double kv_cert_tv(const kv_sim* handle) {
  const auto* cert = stored(handle);
  return cert && cert->tv ? *cert->tv : kNaN;
}

double kv_cert_floor(const kv_sim* handle) {
  const auto* cert = stored(handle);
  return cert && cert->floor ? *cert->floor : kNaN;
}

double kv_cert_beta_eff(const kv_sim* handle) {
  const auto* cert = stored(handle);
  return cert ? cert->beta_eff : kNaN;
}

double kv_cert_beta_lo(const kv_sim* handle) {
  const auto* cert = stored(handle);
  return cert ? cert->beta_lo : kNaN;
}

double kv_cert_beta_hi(const kv_sim* handle) {
  const auto* cert = stored(handle);
  return cert ? cert->beta_hi : kNaN;
}

double kv_cert_tau(const kv_sim* handle) {
  const auto* cert = stored(handle);
  return cert ? cert->tau : kNaN;
}

double kv_cert_ess(const kv_sim* handle) {
  const auto* cert = stored(handle);
  return cert ? cert->ess : kNaN;
}

}  // extern "C"
