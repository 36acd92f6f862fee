// Constraint names, the fuller report of the stored answer, checking any
// assignment against the model, and the coefficient-scaled annealing range.
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/model_handle.hpp"
#include "numtext.hpp"
#include "schedule.hpp"
#include "utf8.hpp"

using kv::ffi::kNaN;

namespace {

constexpr uint32_t kNoIndex = KV_NO_INDEX;

// The breaches of a report, or nothing for an unknown one or one not made yet.
const std::vector<kv::Breach>* breaches_of(const kv_model* handle, uint32_t report) {
  // Both reports stay absent until made: the stored answer's report, and the evaluation that
  // kv_model_evaluate sets. Any other report number also yields nothing.
  if (handle == nullptr) return nullptr;
  if (report == KV_REPORT_ANSWER) return handle->report ? &handle->report->breaches : nullptr;
  if (report == KV_REPORT_EVALUATION) return handle->evaluation ? &handle->evaluation->breaches : nullptr;
  return nullptr;
}

const kv::Breach* breach_at(const kv_model* handle, uint32_t report, uint32_t index) {
  const std::vector<kv::Breach>* breaches = breaches_of(handle, report);
  // A report that exists but has no breaches fails here in the same way as an absent report.
  if (breaches == nullptr || index >= breaches->size()) return nullptr;
  return &(*breaches)[index];
}

}  // namespace

extern "C" {

int32_t kv_model_constraint_name(kv_model* handle, const uint8_t* name, uint32_t len) {
  if (handle == nullptr || name == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "naming a constraint", 0, [&] {
    if (!kv::utf8::valid(std::string_view(reinterpret_cast<const char*>(name), len))) {
      // The bytes are checked as UTF-8 over exactly len bytes, with no terminator needed. Invalid
      // text sets the handle's error and leaves the name unchanged.
      handle->error = "a constraint name must be UTF-8";
      return 0;
    }
    if (handle->model.constraints.empty()) {
      handle->error = "there is no constraint to name yet";
      return 0;
    }
    // Names the most recently added constraint only. Adding a new constraint moves the target of
    // the next call.
    handle->model.constraints.back().name = std::string(reinterpret_cast<const char*>(name), len);
    return 1;
  });
}

int32_t kv_model_constraint_factor(kv_model* handle, uint32_t index, double factor) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "setting a penalty factor", 0, [&] {
    // isfinite refuses NaN and infinities, and !(factor > 0.0) refuses zero and negatives.
    // Together they leave only finite positive factors.
    if (!std::isfinite(factor) || !(factor > 0.0)) {
      handle->error = "a penalty factor must be a positive number, not " + kv::number_text(factor);
      return 0;
    }
    auto& constraints = handle->model.constraints;
    if (index >= constraints.size()) {
      handle->error = "no constraint " + kv::integer_text(uint64_t{index}) + "; " +
                      kv::integer_text(uint64_t{constraints.size()}) + " exist";
      return 0;
    }
    // A soft constraint is refused even when the index and factor are valid. Its cost is set by
    // its weight instead.
    if (!constraints[index].hard) {
      handle->error = "constraint " + kv::integer_text(uint64_t{index}) +
                      " is soft: its price is its weight, and a penalty factor applies to hard constraints only";
      return 0;
    }
    constraints[index].factor = factor;
    return 1;
  });
}

uint32_t kv_model_constraints(const kv_model* handle) {
  return handle ? static_cast<uint32_t>(handle->model.constraints.size()) : 0;
}

uint32_t kv_model_constraint_name_of(const kv_model* handle, uint32_t index, uint8_t* dst, uint32_t cap) {
  if (handle == nullptr || index >= handle->model.constraints.size()) return 0;
  return kv::ffi::guard_model(*handle, "naming a constraint", uint32_t{0}, [&] {
    // The name comes from the model's constraint_name, not the stored field. This may differ when
    // no name was set with kv_model_constraint_name.
    return kv::ffi::copy_out<uint32_t>(handle->model.constraint_name(index), dst, cap);
  });
}

uint32_t kv_model_var_name(const kv_model* handle, uint32_t var, uint8_t* dst, uint32_t cap) {
  if (handle == nullptr || var >= handle->model.decls.size()) return 0;
  return kv::ffi::copy_out<uint32_t>(handle->model.decls[var].name, dst, cap);
}

uint32_t kv_model_variables(const kv_model* handle) {
  return handle == nullptr ? 0 : static_cast<uint32_t>(handle->model.decls.size());
}

uint32_t kv_model_undecoded(const kv_model* handle) {
  if (handle == nullptr || !handle->report) return 0;
  return static_cast<uint32_t>(handle->report->undecoded.size());
}

uint32_t kv_model_undecoded_var(const kv_model* handle, uint32_t index) {
  // kNoIndex is returned for a null handle, no report, or an index past the undecoded list.
  if (handle == nullptr || !handle->report || index >= handle->report->undecoded.size()) return kNoIndex;
  return static_cast<uint32_t>(handle->report->undecoded[index]);
}

int32_t kv_model_evaluate(kv_model* handle, const int64_t* values, uint32_t count) {
  // A null values pointer is accepted only with count 0. That passes the check below only for a
  // model with no declared variables.
  if (handle == nullptr || (values == nullptr && count > 0)) return 0;
  return kv::ffi::guard_model(*handle, "evaluating an assignment", 0, [&] {
    const uint64_t declared = handle->model.decls.size();
    if (count != declared) {
      handle->error = "an assignment gives each of the " + kv::integer_text(declared) +
                      " declared variables one value, in variable order; " + kv::integer_text(uint64_t{count}) +
                      " were given";
      return 0;
    }
    for (uint32_t v = 0; v < count; ++v)
      if (!kv::check_value(*handle, v, values[v])) return 0;
    kv::Evaluation evaluation = kv::evaluate(handle->model, std::span<const int64_t>(values, count));
    // Replaces any earlier evaluation. kv_model_eval_* and the KV_REPORT_EVALUATION accessors then
    // all describe this assignment.
    handle->evaluation = std::move(evaluation);
    return 1;
  });
}

double kv_model_eval_objective(const kv_model* handle) {
  if (handle == nullptr || !handle->evaluation) return kNaN;
  return handle->evaluation->objective;
}

int32_t kv_model_eval_feasible(const kv_model* handle) {
  if (handle == nullptr || !handle->evaluation) return 0;
  return handle->evaluation->feasible() ? 1 : 0;
}

double kv_model_eval_soft_cost(const kv_model* handle) {
  if (handle == nullptr || !handle->evaluation) return kNaN;
  return handle->evaluation->soft_cost();
}

uint32_t kv_model_report_len(const kv_model* handle, uint32_t report) {
  const std::vector<kv::Breach>* breaches = breaches_of(handle, report);
  return breaches ? static_cast<uint32_t>(breaches->size()) : 0;
}

uint32_t kv_model_report_constraint(const kv_model* handle, uint32_t report, uint32_t index) {
  const kv::Breach* b = breach_at(handle, report, index);
  return b ? static_cast<uint32_t>(b->constraint) : kNoIndex;
}

uint32_t kv_model_report_name(const kv_model* handle, uint32_t report, uint32_t index, uint8_t* dst, uint32_t cap) {
  const kv::Breach* b = breach_at(handle, report, index);
  return b ? kv::ffi::copy_out<uint32_t>(b->name, dst, cap) : 0;
}

uint64_t kv_model_report_message(const kv_model* handle, uint32_t report, uint32_t index, uint8_t* dst,
                                 uint32_t cap) {
  const kv::Breach* b = breach_at(handle, report, index);
  return b ? kv::ffi::copy_out<uint64_t>(b->violation.message, dst, cap) : 0;
}

double kv_model_report_amount(const kv_model* handle, uint32_t report, uint32_t index) {
  const kv::Breach* b = breach_at(handle, report, index);
  return b ? b->violation.amount : kNaN;
}

int32_t kv_model_report_is_hard(const kv_model* handle, uint32_t report, uint32_t index) {
  const kv::Breach* b = breach_at(handle, report, index);
  // A missing report or an out-of-range index also gives 1, so callers should check
  // kv_model_report_len first.
  return b ? (b->violation.hard ? 1 : 0) : 1;
}

double kv_model_report_cost(const kv_model* handle, uint32_t report, uint32_t index) {
  const kv::Breach* b = breach_at(handle, report, index);
  return b ? b->violation.cost : kNaN;
}

int32_t kv_model_beta_range(const kv_model* handle, double* beta_min, double* beta_max) {
  // The range is taken from the compiled graph's coefficients. It fails without writing either
  // output until the model is compiled, or when coefficient_beta_range finds no range.
  if (handle == nullptr || beta_min == nullptr || beta_max == nullptr || !handle->compiled) return 0;
  const std::optional<kv::BetaRange> range = kv::coefficient_beta_range(handle->compiled->graph);
  if (!range) return 0;
  *beta_min = range->beta_min;
  *beta_max = range->beta_max;
  return 1;
}

}  // extern "C"
