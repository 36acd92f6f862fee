// Branch-and-bound exports: the result is cached in the handle.
#include <algorithm>

#include "branch.hpp"
#include "ffi/frame.hpp"

using kv::ffi::kNaN;

extern "C" {

// Seeds the search with the handle's current spins as the incumbent, writes the best spins back
// into the handle, and caches the whole result for kv_branch_nodes and kv_branch_proved. Returns
// NaN for a null handle or a caught failure.
double kv_branch(kv_sim* handle, uint64_t node_limit) {
  if (handle == nullptr) return kNaN;
  return kv::ffi::guard_sim("branching", kNaN, [&] {
    kv::branch::Params params;
    params.incumbent = handle->spins;
    params.node_limit = std::max<uint64_t>(node_limit, 1);
    kv::BranchResult result = kv::branch::solve(handle->graph, params);
    handle->forget_sweeper();
    std::copy(result.spins.begin(), result.spins.end(), handle->spins.begin());
    const double energy = result.energy;
    handle->branch = std::move(result);
    return energy;
  });
}

uint64_t kv_branch_nodes(const kv_sim* handle) { return handle && handle->branch ? handle->branch->nodes : 0; }

int32_t kv_branch_proved(const kv_sim* handle) {
  return handle && handle->branch && handle->branch->proved ? 1 : 0;
}

}  // extern "C"
