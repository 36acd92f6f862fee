// The portfolio's tasks, one call each, for callers that run them on threads.
#include <string>

#include "ffi/frame.hpp"
#include "portfolio.hpp"

extern "C" {

// Gives the method code that portfolio assigns to this task index.
uint32_t kv_portfolio_method(uint64_t task) { return static_cast<uint32_t>(kv::portfolio::method_of(task)); }

// elite may be null; if given, it must hold n spins of -1 or +1. spins receives n values and
// energy one value even when the task stops early. The call returns 1 only for a finished task.
int32_t kv_portfolio_task(const kv_sim* handle, uint64_t seed, uint64_t task, const int8_t* elite, int8_t* spins,
                          double* energy) {
  if (handle == nullptr) return 0;
  // Clearing first means a later refusal or failure is the only text left.
  kv::ffi::last_error().clear();
  if (spins == nullptr || energy == nullptr) {
    kv::ffi::fail("spins and energy must be given");
    return 0;
  }
  const uint64_t n = handle->graph.n;
  if (elite != nullptr)
    for (uint64_t i = 0; i < n; ++i)
      if (elite[i] != 1 && elite[i] != -1) {
        kv::ffi::fail("elite gives spin " + std::to_string(i) + " the value " + std::to_string(int{elite[i]}) +
                      "; a spin is -1 or +1");
        return 0;
      }
  return kv::ffi::guard_noting(kv::ffi::last_error(), "running a portfolio task", int32_t{0}, [&]() -> int32_t {
    // An empty span tells run that there is no elite to start from.
    const std::span<const int8_t> start = elite == nullptr ? std::span<const int8_t>() : std::span(elite, n);
    kv::portfolio::Outcome outcome = kv::portfolio::run(handle->graph, seed, task, start, &handle->stop);
    std::copy(outcome.spins.begin(), outcome.spins.end(), spins);
    *energy = outcome.energy;
    return outcome.finished ? 1 : 0;
  });
}

}  // extern "C"
