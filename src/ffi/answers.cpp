// Solving a compiled model and reading the stored answer.
#include <cmath>
#include <limits>
#include <utility>

#include "ffi/frame.hpp"
#include "ffi/model_handle.hpp"

using kv::ffi::guard;
using kv::ffi::kNaN;

namespace {

constexpr int64_t kNoValue = KV_NO_VALUE;

const kv::Violation* violation_at(const kv_model* handle, uint32_t index) {
  if (handle == nullptr || !handle->solution || index >= handle->solution->violations.size()) return nullptr;
  return &handle->solution->violations[index];
}

}  // namespace

extern "C" {

int32_t kv_model_solve(kv_model* handle, uint32_t tries) {
  if (handle == nullptr || !handle->compiled) return 0;
  return kv::ffi::guard_model(*handle, "solving", 0, [&] {
    kv::Solution answer = handle->compiled->solve_best_of(tries > 0 ? tries : 1);
    kv::Report report = handle->compiled->report(answer);
    handle->solution = std::move(answer);
    handle->report = std::move(report);
    return 1;
  });
}

int32_t kv_model_solve_with(kv_model* handle, uint32_t tries, uint32_t rungs, uint32_t sweeps, double beta_min,
                            double beta_max) {
  if (handle == nullptr || std::isnan(beta_min) || std::isnan(beta_max) || !handle->compiled) return 0;
  const double lo = beta_min > 0.0 ? beta_min : 0.05;
  const double hi = beta_max > 0.0 ? beta_max : 8.0;
  if (lo >= hi || std::isinf(lo) || std::isinf(hi)) return 0;
  const uint64_t rung_count = rungs > 0 ? rungs : 120;
  const uint64_t sweep_count = sweeps > 0 ? sweeps : 40;
  // A geometric ladder needs two ends; one rung cannot be built.
  if (rung_count < 2) return 0;
  return kv::ffi::guard_model(*handle, "solving", 0, [&] {
    const kv::Schedule ladder = kv::Schedule::geometric(rung_count, sweep_count, lo, hi);
    kv::Solution answer = handle->compiled->solve_best_with(ladder, tries > 0 ? tries : 1);
    kv::Report report = handle->compiled->report(answer);
    handle->solution = std::move(answer);
    handle->report = std::move(report);
    return 1;
  });
}

int64_t kv_model_value(const kv_model* handle, uint32_t var) {
  if (handle == nullptr || !handle->solution || var >= handle->model.decls.size()) return kNoValue;
  // By the name the variable has now: a renamed variable has no stored value.
  const auto& assignment = handle->solution->assignment;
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
  if (handle == nullptr || !handle->solution) return 0.0;
  return handle->solution->soft_cost();
}

}  // extern "C"
