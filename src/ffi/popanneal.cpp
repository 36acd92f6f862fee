// Population annealing on a simulation handle.
#include <algorithm>
#include <cmath>

#include "ffi/frame.hpp"
#include "numtext.hpp"
#include "popanneal.hpp"

using kv::ffi::kNaN;

namespace {

double run_popanneal(kv_sim* handle, uint32_t population, uint32_t sweeps, uint32_t steps, double beta,
                     uint64_t seed) {
  if (handle == nullptr) return kNaN;
  return kv::ffi::guard_sim("annealing the population", kNaN, [&] {
    if (!std::isfinite(beta) || beta < 0.0) {
      kv::ffi::fail("population annealing needs a finite beta >= 0, not " + kv::number_text(beta));
      return kNaN;
    }
    kv::popanneal::Params params = kv::popanneal::Params::linear_from_zero(beta, std::max<uint32_t>(steps, 1));
    params.population = std::max<uint32_t>(population, 1);
    params.sweeps = std::max<uint32_t>(sweeps, 1);
    kv::popanneal::Result result = kv::popanneal::run(handle->graph, params, seed, &handle->stop);
    handle->forget_sweeper();
    std::copy(result.spins.begin(), result.spins.end(), handle->spins.begin());
    handle->popanneal = std::move(result);
    return handle->popanneal->energy;
  });
}

}  // namespace

extern "C" {

double kv_popanneal(kv_sim* handle, uint32_t population, uint32_t sweeps, uint32_t steps, double beta) {
  // The plain seed: repeating the call repeats the result.
  return run_popanneal(handle, population, sweeps, steps, beta, handle ? handle->seed : 0);
}

double kv_popanneal_seeded(kv_sim* handle, uint32_t population, uint32_t sweeps, uint32_t steps, double beta,
                           uint64_t seed) {
  return run_popanneal(handle, population, sweeps, steps, beta, seed);
}

double kv_popanneal_ln_z(const kv_sim* handle) {
  return handle && handle->popanneal && handle->popanneal->ln_z_valid ? handle->popanneal->ln_z : kNaN;
}

double kv_popanneal_rho(const kv_sim* handle) {
  return handle && handle->popanneal ? handle->popanneal->rho : kNaN;
}

uint32_t kv_popanneal_steps(const kv_sim* handle) {
  return handle && handle->popanneal ? static_cast<uint32_t>(handle->popanneal->rho_history.size()) : 0;
}

}  // extern "C"
