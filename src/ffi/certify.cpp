// Sampler certification on a simulation handle's own chain, and the readers
// of the stored certificate.
#include <cstddef>
#include <string>
#include <vector>

#include "certify.hpp"
#include "ffi/frame.hpp"
#include "ffi/model_handle.hpp"
#include "gibbs.hpp"

using kv::ffi::guard;
using kv::ffi::kNaN;

namespace {

// Both handle families keep an optional certificate under the same name.
template <class Handle>
const kv::certify::Certificate* stored(const Handle* handle) {
  // A null handle and a handle that holds no certificate are treated alike, so each reader below
  // falls back to its empty value in both cases.
  return handle && handle->certificate ? &*handle->certificate : nullptr;
}

// Applies read to the stored certificate. With no certificate it returns NaN, the same value
// optional_real gives for an absent field, so a NaN result does not say which of the two happened.
template <class Handle, class Read>
double read_real(const Handle* handle, Read read) {
  const auto* cert = stored(handle);
  return cert ? read(*cert) : kNaN;
}

// An absent value reads as NaN rather than as 0, so it cannot be mistaken for a real measurement
// of zero.
double optional_real(const std::optional<double>& value) { return value ? *value : kNaN; }

template <class Handle>
uint32_t finding_count(const Handle* handle) {
  const auto* cert = stored(handle);
  // With no certificate the count is 0. A caller looping from 0 to the count therefore never calls
  // finding_text with an index it will refuse.
  return cert ? static_cast<uint32_t>(cert->findings.size()) : 0;
}

template <class Handle>
size_t finding_text(const Handle* handle, uint32_t index, uint8_t* dst, uint32_t cap) {
  const auto* cert = stored(handle);
  // An index at or past the count, or no certificate, returns 0 and leaves dst untouched.
  if (cert == nullptr || index >= cert->findings.size()) return 0;
  // Findings are stored as structured values and turned into text on each call. That building runs
  // under guard with 0 as its fallback result. reason_text copies an already stored string and so
  // has no such step.
  return guard<size_t>(0, [&] {
    return kv::ffi::copy_out<size_t>(kv::certify::text(cert->findings[index]), dst, size_t{cap});
  });
}

template <class Handle>
const kv::certify::Verdict* judged(const Handle* handle) {
  // The verdict is kept in its own optional beside the certificate, and it is read through this
  // separate accessor.
  return handle && handle->verdict ? &*handle->verdict : nullptr;
}

template <class Handle>
uint32_t verdict_code(const Handle* handle) {
  const auto* v = judged(handle);
  // KV_VERDICT_NONE means no verdict is stored, including for a null handle.
  if (v == nullptr) return KV_VERDICT_NONE;
  switch (v->outcome) {
    case kv::certify::Outcome::passed:
      return KV_VERDICT_PASSED;
    case kv::certify::Outcome::failed:
      return KV_VERDICT_FAILED;
    case kv::certify::Outcome::inconclusive:
      return KV_VERDICT_INCONCLUSIVE;
  }
  // Reached only if outcome holds a value outside the three enumerators handled above. Such a
  // value reads as no verdict.
  return KV_VERDICT_NONE;
}

template <class Handle>
double verdict_score_z(const Handle* handle) {
  const auto* v = judged(handle);
  return v ? v->score_z : kNaN;
}

template <class Handle>
double verdict_p_value(const Handle* handle) {
  const auto* v = judged(handle);
  // NaN comes back both when there is no verdict and when the verdict carries no p-value.
  return v ? optional_real(v->p_value) : kNaN;
}

template <class Handle>
uint32_t reason_count(const Handle* handle) {
  const auto* v = judged(handle);
  return v ? static_cast<uint32_t>(v->reasons.size()) : 0;
}

template <class Handle>
uint32_t reason_text(const Handle* handle, uint32_t index, uint8_t* dst, uint32_t cap) {
  const auto* v = judged(handle);
  if (v == nullptr || index >= v->reasons.size()) return 0;
  // Unlike finding_text, there is no guard here: the stored string is copied out as it is.
  return kv::ffi::copy_out<uint32_t>(v->reasons[index], dst, cap);
}

// Up to 16 bytes per spin of every draw are held at once (spins, fields,
// fit data); a request beyond what any vector can index is refused up front.
bool fits_in_memory(uint64_t draws, uint64_t n) {
  // Dividing the limit, rather than multiplying draws by 16·n, cannot overflow, and n == 0 is
  // settled before any division by zero. For example, with a 64-bit PTRDIFF_MAX the limit is
  // (2^63−1)/16 = 2^59−1. For n = 2^30 that allows at most 2^29−1 = 536,870,911 draws.
  return n == 0 || draws <= static_cast<uint64_t>(PTRDIFF_MAX) / 16 / n;
}

}  // namespace

extern "C" {

int32_t kv_certify(kv_sim* handle, uint32_t draws, uint32_t thin) {
  // A null handle returns 0 without setting any error text.
  if (handle == nullptr) return 0;
  return kv::ffi::guard_sim<int32_t>("certifying the sampler", 0, [&] {
    const uint64_t n = handle->graph.n;
    // Fewer than 16 draws is refused with a message, before any memory is sized.
    if (draws < 16) {
      kv::ffi::fail("a certificate needs at least 16 draws, not " + std::to_string(draws));
      return 0;
    }
    if (!fits_in_memory(draws, n)) {
      kv::ffi::fail(std::to_string(draws) + " draws of " + std::to_string(n) +
                    " spins would not fit in this process's memory");
      return 0;
    }
    // A thin of 0 is taken as 1, so every sweep is kept as a draw.
    const uint32_t t = thin == 0 ? 1 : thin;
    // Everything is built aside and committed only once nothing can fail, so
    // a request whose storage cannot be had leaves the handle as it was.
    kv::Sampler sampler(handle->graph, handle->derived_seed(), handle->beta, handle->spins);
    uint64_t updates = 0;
    // The sampler starts from the handle's current spins with the handle's derived seed. record
    // advances it and adds the number of spin updates it made into updates.
    const kv::certify::Recorded drawn = kv::certify::record(sampler, handle->graph, draws, t, &updates);
    kv::certify::Certificate certificate =
        kv::certify::certify(handle->graph, drawn.spins, drawn.energies, handle->beta);
    // certify and judge both read the same recorded spins and energies, so the certificate and the
    // verdict describe one run.
    kv::certify::Verdict verdict = kv::certify::judge(handle->graph, drawn.spins, drawn.energies, handle->beta);
    // The commit starts here, after every step that can throw. An exception from record, certify
    // or judge leaves the sweeper, the spins, the counters and the old certificate unchanged.
    handle->forget_sweeper();
    // The chain resumes where the certification run stopped. The sizes match because the sampler
    // was built from handle->spins.
    std::copy(sampler.spins.begin(), sampler.spins.end(), handle->spins.begin());
    handle->ledger.updates += updates;
    // The product is widened to 64 bits before multiplying. For example, thin 1000 with 5,000,000
    // draws is 5×10^9 sweeps, which is past UINT32_MAX.
    handle->sweeps += uint64_t{t} * draws;
    handle->certificate = std::move(certificate);
    handle->verdict = std::move(verdict);
    return 1;
  });
}

int32_t kv_cert_passed(const kv_sim* handle) {
  const auto* cert = stored(handle);
  // No certificate reads as 0, the same as a certificate that did not pass.
  return cert && cert->passed() ? 1 : 0;
}

uint32_t kv_cert_findings(const kv_sim* handle) { return finding_count(handle); }

size_t kv_cert_finding(const kv_sim* handle, uint32_t index, uint8_t* dst, uint32_t cap) {
  return finding_text(handle, index, dst, cap);
}

// tv and floor are optional in the certificate. The other real readers return plain fields and are
// NaN only when no certificate is stored.
double kv_cert_tv(const kv_sim* handle) {
  return read_real(handle, [](const auto& c) { return optional_real(c.tv); });
}
double kv_cert_floor(const kv_sim* handle) {
  return read_real(handle, [](const auto& c) { return optional_real(c.floor); });
}
double kv_cert_beta_eff(const kv_sim* handle) {
  return read_real(handle, [](const auto& c) { return c.beta_eff; });
}
double kv_cert_beta_lo(const kv_sim* handle) {
  return read_real(handle, [](const auto& c) { return c.beta_lo; });
}
double kv_cert_beta_hi(const kv_sim* handle) {
  return read_real(handle, [](const auto& c) { return c.beta_hi; });
}
double kv_cert_tau(const kv_sim* handle) {
  return read_real(handle, [](const auto& c) { return c.tau; });
}
double kv_cert_ess(const kv_sim* handle) {
  return read_real(handle, [](const auto& c) { return c.ess; });
}

uint32_t kv_cert_verdict(const kv_sim* handle) { return verdict_code(handle); }
double kv_cert_score_z(const kv_sim* handle) { return verdict_score_z(handle); }
// Reads the verdict's p_value, which is NaN when absent, as described in verdict_p_value.
double kv_cert_chi2_p(const kv_sim* handle) { return verdict_p_value(handle); }
uint32_t kv_cert_reasons(const kv_sim* handle) { return reason_count(handle); }
uint32_t kv_cert_reason(const kv_sim* handle, uint32_t index, uint8_t* dst, uint32_t cap) {
  return reason_text(handle, index, dst, cap);
}

}  // extern "C"

// The same certification on a model handle's compiled graph. A model handle
// has no chain of its own: each run starts a fresh sampler with seed 1 and a
// fixed burn-in, so the certificate depends only on the model and arguments.
namespace {

// Passed to record_fresh as its burn-in. Changing it changes every model certificate for the same
// arguments.
constexpr uint32_t kModelBurnIn = 200;

}  // namespace

extern "C" {

int32_t kv_model_certify(kv_model* handle, uint32_t draws, uint32_t thin, double beta) {
  // These refusals return 0 before guard_model runs, so unlike kv_certify they leave no message. A
  // NaN beta also fails the !(beta > 0.0) test.
  if (handle == nullptr || !handle->compiled || draws < 16 || !(beta > 0.0)) return 0;
  const kv::Graph& graph = handle->compiled->graph;
  if (!fits_in_memory(draws, graph.n)) return 0;
  return kv::ffi::guard_model<int32_t>(*handle, "certifying", 0, [&] {
    const kv::certify::Recorded drawn =
        kv::certify::record_fresh(graph, 1, beta, kModelBurnIn, draws, thin == 0 ? 1 : thin, nullptr);
    kv::certify::Certificate certificate = kv::certify::certify(graph, drawn.spins, drawn.energies, beta);
    kv::certify::Verdict verdict = kv::certify::judge(graph, drawn.spins, drawn.energies, beta);
    // Only the certificate and the verdict are replaced; nothing else in the model handle changes.
    handle->certificate = std::move(certificate);
    handle->verdict = std::move(verdict);
    return 1;
  });
}

double kv_model_cert_tv(const kv_model* handle) {
  return read_real(handle, [](const auto& c) { return optional_real(c.tv); });
}
double kv_model_cert_floor(const kv_model* handle) {
  return read_real(handle, [](const auto& c) { return optional_real(c.floor); });
}
// Reads beta_eff, as kv_cert_beta_eff does. There are no beta_lo or beta_hi readers for model
// handles.
double kv_model_cert_beta(const kv_model* handle) {
  return read_real(handle, [](const auto& c) { return c.beta_eff; });
}
double kv_model_cert_tau(const kv_model* handle) {
  return read_real(handle, [](const auto& c) { return c.tau; });
}
double kv_model_cert_ess(const kv_model* handle) {
  return read_real(handle, [](const auto& c) { return c.ess; });
}

uint32_t kv_model_cert_findings(const kv_model* handle) { return finding_count(handle); }

size_t kv_model_cert_finding(const kv_model* handle, uint32_t index, uint8_t* dst, uint32_t cap) {
  return finding_text(handle, index, dst, cap);
}

uint32_t kv_model_cert_verdict(const kv_model* handle) { return verdict_code(handle); }
double kv_model_cert_score_z(const kv_model* handle) { return verdict_score_z(handle); }
double kv_model_cert_chi2_p(const kv_model* handle) { return verdict_p_value(handle); }
uint32_t kv_model_cert_reasons(const kv_model* handle) { return reason_count(handle); }
uint32_t kv_model_cert_reason(const kv_model* handle, uint32_t index, uint8_t* dst, uint32_t cap) {
  return reason_text(handle, index, dst, cap);
}

}  // extern "C"
