// Solving a compiled model and reading the stored answer.
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "ffi/frame.hpp"
#include "ffi/model_handle.hpp"

using kv::ffi::guard;
using kv::ffi::kNaN;

namespace {

// Sentinel that kv_model_value returns for a null handle, no stored solution, a variable index
// past the declarations, or a name with no stored value.
constexpr int64_t kNoValue = KV_NO_VALUE;

// Returns null for a null handle, no stored solution or an index past the violations, so the three
// violation readers share one bounds check and each picks its own fallback.
const kv::Violation* violation_at(const kv_model* handle, uint32_t index) {
  if (handle == nullptr || !handle->solution || index >= handle->solution->violations.size()) return nullptr;
  return &handle->solution->violations[index];
}

// Solves within the handle's stop flag and target, and stores the answer,
// its report and the tries begun.
void solve_and_store(kv_model& handle, const kv::Schedule& ladder, uint32_t tries, std::optional<double> target) {
  // Zero tries is raised to one. The report is built from outcome.best before that answer is moved
  // into the handle.
  kv::Compiled::SolveOutcome outcome =
      handle.compiled->solve_best_within(ladder, tries > 0 ? tries : 1, {&handle.stop, target});
  kv::Report report = handle.compiled->report(outcome.best);
  handle.solution = std::move(outcome.best);
  handle.report = std::move(report);
  handle.solve_tries = outcome.tries;
}

}  // namespace

extern "C" {

// Returns 1 on success, and 0 for a null handle, a model with no compiled form, or a failure
// caught by guard_model.
int32_t kv_model_solve(kv_model* handle, uint32_t tries) {
  if (handle == nullptr || !handle->compiled) return 0;
  return kv::ffi::guard_model(*handle, "solving", 0, [&] {
    solve_and_store(*handle, kv::default_solve_ladder(), tries, std::nullopt);
    return 1;
  });
}

int32_t kv_model_solve_with(kv_model* handle, uint32_t tries, uint32_t rungs, uint32_t sweeps, double beta_min,
                            double beta_max) {
  // A NaN target means no target, so this is kv_model_solve_until without one.
  return kv_model_solve_until(handle, tries, rungs, sweeps, beta_min, beta_max, kNaN);
}

int32_t kv_model_solve_until(kv_model* handle, uint32_t tries, uint32_t rungs, uint32_t sweeps, double beta_min,
                             double beta_max, double target) {
  if (handle == nullptr || std::isnan(beta_min) || std::isnan(beta_max) || !handle->compiled) return 0;
  // Non-positive betas fall back to 0.05 and 8.0: beta_min 0 with beta_max 4 gives 0.05 to 4,
  // while beta_min 5 with beta_max 0 gives 5 to 8, and beta_min 10 with beta_max 0 is refused
  // because 10 >= 8.
  const double lo = beta_min > 0.0 ? beta_min : 0.05;
  const double hi = beta_max > 0.0 ? beta_max : 8.0;
  if (lo >= hi || std::isinf(lo) || std::isinf(hi)) return 0;
  // Zero rungs or sweeps mean the defaults 120 and 40, so the check below rejects only rungs == 1.
  const uint64_t rung_count = rungs > 0 ? rungs : 120;
  const uint64_t sweep_count = sweeps > 0 ? sweeps : 40;
  // A geometric ladder needs two ends; one rung cannot be built.
  if (rung_count < 2) return 0;
  return kv::ffi::guard_model(*handle, "solving", 0, [&] {
    const kv::Schedule ladder = kv::Schedule::geometric(rung_count, sweep_count, lo, hi);
    // A NaN target becomes no target; any other value, infinities included, is passed on.
    solve_and_store(*handle, ladder, tries, std::isnan(target) ? std::nullopt : std::optional{target});
    return 1;
  });
}

uint32_t kv_model_solve_tries(const kv_model* handle) {
  return handle ? static_cast<uint32_t>(handle->solve_tries) : 0;
}

void kv_model_stop(kv_model* handle) {
  // A lock-free store and nothing else: safe in a signal handler.
  if (handle) handle->stop.store(true, std::memory_order_relaxed);
}

void kv_model_stop_clear(kv_model* handle) {
  if (handle) handle->stop.store(false, std::memory_order_relaxed);
}

int32_t kv_model_stopped(const kv_model* handle) { return handle && kv::stop_requested(&handle->stop) ? 1 : 0; }

int64_t kv_model_value(const kv_model* handle, uint32_t var) {
  if (handle == nullptr || !handle->solution || var >= handle->model.decls.size()) return kNoValue;
  // By the name the variable has now: a renamed variable has no stored value.
  const auto& assignment = handle->solution->assignment;
  // The assignment is keyed by name, not by index.
  const auto it = assignment.find(handle->model.decls[var].name);
  return it == assignment.end() ? kNoValue : it->second;
}

uint32_t kv_model_violations(const kv_model* handle) {
  if (handle == nullptr || !handle->solution) return 0;
  return static_cast<uint32_t>(handle->solution->violations.size());
}

uint64_t kv_model_violation(const kv_model* handle, uint32_t index, uint8_t* dst, uint32_t cap) {
  const kv::Violation* v = violation_at(handle, index);
  return v ? kv::ffi::copy_out<uint64_t>(v->message, dst, cap) : 0;
}

double kv_model_violation_amount(const kv_model* handle, uint32_t index) {
  const kv::Violation* v = violation_at(handle, index);
  return v ? v->amount : kNaN;
}

int32_t kv_model_violation_is_hard(const kv_model* handle, uint32_t index) {
  const kv::Violation* v = violation_at(handle, index);
  // When there is no such violation, this reports 1, the same answer a hard violation gives.
  return v ? (v->hard ? 1 : 0) : 1;
}

double kv_model_energy(const kv_model* handle) {
  if (handle == nullptr || !handle->solution) return kNaN;
  return handle->solution->energy;
}

int32_t kv_model_feasible(const kv_model* handle) {
  if (handle == nullptr || !handle->solution) return 0;
  return handle->solution->feasible() ? 1 : 0;
}

double kv_model_answer_objective(const kv_model* handle) {
  if (handle == nullptr || !handle->report || !handle->report->objective) return kNaN;
  return *handle->report->objective;
}

double kv_model_soft_cost(const kv_model* handle) {
  // With no solution the soft cost reads 0.0, whereas the energy reads NaN.
  if (handle == nullptr || !handle->solution) return 0.0;
  return handle->solution->soft_cost();
}

}  // extern "C"
