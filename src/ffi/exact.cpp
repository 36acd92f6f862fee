// Exact ground energy, ground state, ln Z and elimination width of a handle's graph.
#include <string>
#include <variant>

#include "exact.hpp"
#include "ffi/frame.hpp"

using kv::ffi::kNaN;

namespace {

// Inside the library the limit is 24 wherever the caller does not choose one.
constexpr size_t kDefaultLimit = 24;

// The outcome, or null with the refusal in the thread's error text.
const kv::exact::ExactOutcome* outcome_of(const kv::exact::ExactResult& result) {
  // A TooWide refusal records its text and yields null. The returned pointer points into result
  // and is valid only while result lives.
  if (const auto* refusal = std::get_if<kv::exact::TooWide>(&result)) kv::ffi::fail(refusal->text());
  return std::get_if<kv::exact::ExactOutcome>(&result);
}

}  // namespace

extern "C" {

double kv_exact_ground(const kv_sim* handle, uint32_t max_width) {
  if (handle == nullptr) return kNaN;
  return kv::ffi::guard_sim("finding the ground energy", kNaN, [&] {
    // The ground-energy and ground-state calls pass true and beta 1.0. kv_exact_log_z passes false
    // with the caller's beta.
    const auto result = kv::exact::Elimination{max_width}.run(handle->graph, true, 1.0);
    const auto* outcome = outcome_of(result);
    return outcome ? *outcome->ground_energy : kNaN;
  });
}

int32_t kv_exact_ground_state(const kv_sim* handle, uint32_t max_width, int8_t* out, uint32_t len) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_sim<int32_t>("finding a ground state", 0, [&] {
    // The array must hold exactly one entry per spin; a shorter or longer length is refused with
    // its own message.
    if (out == nullptr || len != handle->graph.n) {
      kv::ffi::fail(out == nullptr ? "no output array was given"
                                   : "the output array holds " + std::to_string(len) + " spins, not the graph's " +
                                         std::to_string(handle->graph.n));
      return 0;
    }
    const auto result = kv::exact::Elimination{max_width}.run(handle->graph, true, 1.0);
    const auto* outcome = outcome_of(result);
    if (outcome == nullptr) return 0;
    // Copies the n spins of the ground state; out is written only when elimination succeeded.
    std::copy(outcome->ground_state->begin(), outcome->ground_state->end(), out);
    return 1;
  });
}

double kv_exact_log_z(const kv_sim* handle, uint32_t max_width, double beta) {
  if (handle == nullptr) return kNaN;
  return kv::ffi::guard_sim("computing ln Z", kNaN, [&] {
    const auto result = kv::exact::Elimination{max_width}.run(handle->graph, false, beta);
    const auto* outcome = outcome_of(result);
    return outcome ? *outcome->log_z : kNaN;
  });
}

uint64_t kv_exact_width(const kv_sim* handle) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_sim<uint64_t>("computing the elimination width", 0, [&] {
    // The width is computed with the default limit of 24, since this export takes no limit from
    // the caller.
    return kv::exact::Elimination{kDefaultLimit}.width(handle->graph);
  });
}

}  // extern "C"
