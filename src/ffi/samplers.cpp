// Sweeps, annealing and the update rule of a simulation handle.
#include <cmath>
#include <string>

#include "ffi/frame.hpp"
#include "gibbs.hpp"
#include "numtext.hpp"
#include "schedule.hpp"
#include "tempering.hpp"

using kv::ffi::kNaN;

extern "C" {

int32_t kv_set_rule(kv_sim* handle, uint32_t rule) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_sim<int32_t>("setting the update rule", 0, [&] {
    const auto parsed = kv::ffi::rule_of(rule);
    if (!parsed) return 0;
    handle->rule = *parsed;
    return 1;
  });
}

uint32_t kv_rule(const kv_sim* handle) { return handle ? static_cast<uint32_t>(handle->rule) : UINT32_MAX; }

uint64_t kv_sweep(kv_sim* handle, uint32_t count) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_sim<uint64_t>("sweeping", 0, [&] {
    // The sampler's random start is drawn and discarded: skipped, not drawn.
    kv::Sampler& sampler = handle->sweeper(handle->derived_seed(), handle->beta);
    sampler.rule = handle->rule;
    uint64_t updates = 0;
    uint32_t done = 0;
    // The stop flag is checked before each sweep. done counts only the sweeps that were run, and
    // both the spins and the sweep total reflect that.
    for (; done < count && !kv::stop_requested(&handle->stop); ++done) sampler.sweep(&updates);
    std::copy(sampler.spins.begin(), sampler.spins.end(), handle->spins.begin());
    handle->ledger.updates += updates;
    handle->sweeps += done;
    // Returns the handle's total sweeps, not this call's count.
    return handle->sweeps;
  });
}

uint64_t kv_sweep_record(kv_sim* handle, uint32_t count, double* energy, double* magnetization) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_sim<uint64_t>("sweeping", 0, [&] {
    // The same sampler, seed and sweeps as kv_sweep; the readings only look at the spins.
    kv::Sampler& sampler = handle->sweeper(handle->derived_seed(), handle->beta);
    sampler.rule = handle->rule;
    const double n = static_cast<double>(handle->graph.n);
    uint64_t updates = 0;
    uint32_t done = 0;
    for (; done < count && !kv::stop_requested(&handle->stop); ++done) {
      sampler.sweep(&updates);
      // Index done is this sweep's slot, so each non-null array needs room for count entries.
      // Slots after a stop are left untouched.
      if (energy != nullptr) energy[done] = sampler.energy();
      if (magnetization != nullptr) {
        int64_t sum = 0;
        for (const int8_t s : sampler.spins) sum += s;
        // Mean spin: with n = 4 and spins +1, +1, +1, -1, the sum is 2 and the value is 0.5.
        magnetization[done] = static_cast<double>(sum) / n;
      }
    }
    std::copy(sampler.spins.begin(), sampler.spins.end(), handle->spins.begin());
    handle->ledger.updates += updates;
    handle->sweeps += done;
    return handle->sweeps;
  });
}

double kv_anneal(kv_sim* handle, uint32_t rungs, uint32_t sweeps, double beta_min, double beta_max) {
  if (handle == nullptr) return kNaN;
  return kv::ffi::guard_sim("annealing", kNaN, [&] {
    if (const auto refusal = kv::ffi::ladder_refusal(rungs, sweeps, beta_min, beta_max)) {
      kv::ffi::fail(*refusal);
      return kNaN;
    }
    std::vector<kv::tempering::Rung> ladder;
    for (const double beta : kv::geometric_betas(rungs, beta_min, beta_max)) ladder.push_back({beta, sweeps});
    uint64_t updates = 0;
    auto best = kv::tempering::anneal(handle->graph, ladder, handle->derived_seed(), &updates, &handle->stop, {},
                                      handle->rule);
    // The handle's spins are overwritten just below, so the cached sampler is dropped rather than
    // reused.
    handle->forget_sweeper();
    std::copy(best.spins.begin(), best.spins.end(), handle->spins.begin());
    handle->ledger.updates += updates;
    handle->sweeps += best.sweeps;
    // A walk cut short stays at the beta of its last sweep (the first rung's
    // when it ran none).
    const uint64_t total = uint64_t{rungs} * sweeps;
    // Example: rungs = 4, sweeps = 10, total = 40. If best.sweeps = 25, the index is 24 / 10 = 2,
    // so beta becomes ladder[2].beta. If best.sweeps = 0, it is ladder[0].beta, and a full walk
    // sets beta_max.
    handle->beta = best.sweeps == total ? beta_max : ladder[best.sweeps == 0 ? 0 : (best.sweeps - 1) / sweeps].beta;
    return best.energy;
  });
}

}  // extern "C"
