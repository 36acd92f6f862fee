// Tabu search on a simulation handle.
#include <algorithm>

#include "ffi/frame.hpp"
#include "tabu.hpp"

using kv::ffi::kNaN;

namespace {

double run_tabu(kv_sim* handle, uint32_t iterations, uint32_t tenure, uint32_t restart_after, uint64_t seed,
                uint64_t elites = 0) {
  if (handle == nullptr) return kNaN;
  return kv::ffi::guard_sim("searching", kNaN, [&] {
    kv::tabu::Params params;
    // At least one iteration runs. Zero is raised to 1.
    params.iterations = std::max<uint64_t>(iterations, 1);
    params.tenure = tenure;
    // 0 keeps the default restart_after from Params rather than setting it to zero.
    if (restart_after != 0) params.restart_after = restart_after;
    params.elites = elites;
    uint64_t updates = 0;
    kv::tabu::Result result = kv::tabu::search_metered(handle->graph, params, seed, &updates, &handle->stop);
    // Dropped because the search result overwrites the handle's spins, which the cached sampler
    // holds.
    handle->forget_sweeper();
    std::copy(result.spins.begin(), result.spins.end(), handle->spins.begin());
    handle->ledger.updates += updates;
    // Replaces the previous tabu result, which kv_tabu_iterations reads.
    handle->tabu = std::move(result);
    return handle->tabu->energy;
  });
}

}  // namespace

extern "C" {

double kv_tabu(kv_sim* handle, uint32_t iterations, uint32_t tenure, uint32_t restart_after) {
  // The plain seed: repeating the call repeats the result.
  return run_tabu(handle, iterations, tenure, restart_after, handle ? handle->seed : 0);
}

double kv_tabu_seeded(kv_sim* handle, uint32_t iterations, uint32_t tenure, uint32_t restart_after, uint64_t seed) {
  return run_tabu(handle, iterations, tenure, restart_after, seed);
}

double kv_tabu_multistart(kv_sim* handle, uint32_t iterations, uint32_t tenure, uint32_t restart_after,
                          uint64_t seed) {
  // kv::tabu::kElites switches on the multistart's elite set. The other two entry points leave
  // elites at 0.
  return run_tabu(handle, iterations, tenure, restart_after, seed, kv::tabu::kElites);
}

uint64_t kv_tabu_iterations(const kv_sim* handle) {
  return handle && handle->tabu ? handle->tabu->iterations : 0;
}

}  // extern "C"
