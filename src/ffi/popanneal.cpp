// Population annealing on a simulation handle.
#include <algorithm>
#include <cmath>
#include <optional>

#include "ffi/frame.hpp"
#include "numtext.hpp"
#include "popanneal.hpp"

using kv::ffi::kNaN;

namespace {

// The handle takes the run's best spins and its result so far, and keeps the
// run while it has rungs left.
void adopt(kv_sim* handle, kv::popanneal::Run&& run) {
  // The result is taken while the run is still whole, before it is moved away below.
  kv::popanneal::Result result = run.result();
  handle->forget_sweeper();
  // The best spins overwrite the handle's own spins, so later reads of the handle see them.
  std::copy(result.spins.begin(), result.spins.end(), handle->spins.begin());
  handle->popanneal = std::move(result);
  // Once no rungs are left, the saved state is dropped. kv_popanneal_rungs_left then returns 0 and
  // kv_popanneal_advance refuses.
  if (run.finished())
    handle->popanneal_run.reset();
  else
    handle->popanneal_run = std::move(run).release();
}

// Refuses NaN, infinite and negative beta with a message via fail. Zero counts for population,
// sweeps and steps are raised to 1 instead of refused.
std::optional<kv::popanneal::Params> params_of(uint32_t population, uint32_t sweeps, uint32_t steps, double beta) {
  if (!std::isfinite(beta) || beta < 0.0) {
    kv::ffi::fail("population annealing needs a finite beta >= 0, not " + kv::number_text(beta));
    return std::nullopt;
  }
  // The beta ladder comes from linear_from_zero with beta and at least one step.
  kv::popanneal::Params params = kv::popanneal::Params::linear_from_zero(beta, std::max<uint32_t>(steps, 1));
  params.population = std::max<uint32_t>(population, 1);
  params.sweeps = std::max<uint32_t>(sweeps, 1);
  return params;
}

// Runs every rung in one call and returns the result's energy. It returns NaN for a missing
// handle, refused parameters or exhausted memory.
double run_popanneal(kv_sim* handle, uint32_t population, uint32_t sweeps, uint32_t steps, double beta,
                     uint64_t seed) {
  if (handle == nullptr) return kNaN;
  return kv::ffi::guard_sim("annealing the population", kNaN, [&] {
    std::optional<kv::popanneal::Params> params = params_of(population, sweeps, steps, beta);
    if (!params) return kNaN;
    kv::popanneal::Run run(handle->graph, std::move(*params), seed);
    // UINT64_MAX asks for all rungs, but the handle's stop flag can end the run sooner, and the
    // state is then kept for kv_popanneal_advance.
    run.advance(UINT64_MAX, &handle->stop);
    adopt(handle, std::move(run));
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

// NaN means no result yet or an ln Z the result marks invalid.
double kv_popanneal_ln_z(const kv_sim* handle) {
  return handle && handle->popanneal && handle->popanneal->ln_z_valid ? handle->popanneal->ln_z : kNaN;
}

double kv_popanneal_rho(const kv_sim* handle) {
  return handle && handle->popanneal ? handle->popanneal->rho : kNaN;
}

// This is the length of the rho history in the last result, and 0 when there is none.
uint32_t kv_popanneal_steps(const kv_sim* handle) {
  return handle && handle->popanneal ? static_cast<uint32_t>(handle->popanneal->rho_history.size()) : 0;
}

// Advances no rungs: adopt stores the starting state and an initial result so that
// kv_popanneal_advance can continue.
int32_t kv_popanneal_begin(kv_sim* handle, uint32_t population, uint32_t sweeps, uint32_t steps, double beta,
                           uint64_t seed) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_sim("annealing the population", int32_t{0}, [&]() -> int32_t {
    std::optional<kv::popanneal::Params> params = params_of(population, sweeps, steps, beta);
    if (!params) return 0;
    adopt(handle, kv::popanneal::Run(handle->graph, std::move(*params), seed));
    return 1;
  });
}

// Returns the rungs done in this call, which can be fewer than asked when the run finishes or a
// stop is requested.
uint32_t kv_popanneal_advance(kv_sim* handle, uint32_t rungs) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_sim("annealing the population", uint32_t{0}, [&]() -> uint32_t {
    if (!handle->popanneal_run) {
      kv::ffi::fail("no population annealing run has rungs left on this handle; begin one with kv_popanneal_begin");
      return 0;
    }
    // The saved state is moved into a live run, and the slot is reset before advancing so that it
    // never holds a moved-from state.
    kv::popanneal::Run run(handle->graph, std::move(*handle->popanneal_run));
    handle->popanneal_run.reset();
    const uint64_t done = run.advance(rungs, &handle->stop);
    adopt(handle, std::move(run));
    return static_cast<uint32_t>(done);
  });
}

uint32_t kv_popanneal_rungs_left(const kv_sim* handle) {
  if (handle == nullptr || !handle->popanneal_run) return 0;
  const kv::popanneal::State& s = *handle->popanneal_run;
  // A rung counts as done once every member of the population has passed it. With 10 betas, rung 3
  // and next equal to the population, 4 are done and 6 remain.
  const uint64_t done = s.next == s.population() ? s.rung + 1 : s.rung;
  return static_cast<uint32_t>(s.params.betas.size() - done);
}

// A null out returns the full history length. Otherwise it copies min(cap, length) values. It
// returns 0 when ln Z is not valid.
uint32_t kv_popanneal_ln_zs(const kv_sim* handle, double* out, uint32_t cap) {
  if (handle == nullptr || !handle->popanneal || !handle->popanneal->ln_z_valid) return 0;
  const std::vector<double>& history = handle->popanneal->ln_z_history;
  if (out == nullptr) return static_cast<uint32_t>(history.size());
  const size_t count = std::min<size_t>(cap, history.size());
  std::copy(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(count), out);
  return static_cast<uint32_t>(count);
}

}  // extern "C"
