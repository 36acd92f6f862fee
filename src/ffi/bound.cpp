// Lower-bound exports: they read the handle's graph and change nothing.
#include <algorithm>
#include <variant>

#include "bound.hpp"
#include "ffi/frame.hpp"
#include "sdp.hpp"

using kv::ffi::kNaN;

extern "C" {

double kv_bound_decoupled(const kv_sim* handle) {
  if (handle == nullptr) return kNaN;
  return kv::bound::decoupled(handle->graph).value;
}

double kv_bound_forest(const kv_sim* handle, uint32_t iterations) {
  if (handle == nullptr) return kNaN;
  return kv::ffi::guard_sim("computing the forest bound", kNaN,
                            [&] { return kv::bound::forest(handle->graph, iterations).value; });
}

double kv_bound_odd_cycle(const kv_sim* handle, uint32_t max_length) {
  if (handle == nullptr) return kNaN;
  return kv::ffi::guard_sim("computing the odd-cycle bound", kNaN,
                            [&] { return kv::bound::odd_cycle(handle->graph, max_length).value; });
}

double kv_bound_sdp(const kv_sim* handle, uint32_t iterations, uint64_t seed) {
  if (handle == nullptr) return kNaN;
  // Running out of memory for the d x d matrices means no verified bound.
  return kv::ffi::guard_sim("computing the SDP bound", kNaN, [&] {
    kv::sdp::SdpParams params;
    params.iterations = std::max<uint32_t>(iterations, 1);
    params.lanczos_steps = 64;
    const kv::sdp::SdpBound bound = kv::sdp::certified(handle->graph, params, seed);
    // Re-checked independently: only a verified sum leaves the library.
    const auto verified = bound.certificate.verify(handle->graph);
    const double* value = std::get_if<double>(&verified);
    if (value == nullptr) kv::ffi::fail("the SDP bound's dual point could not be verified under rounding");
    return value ? *value : kNaN;
  });
}

}  // extern "C"
