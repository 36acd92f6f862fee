// Many reads of a compiled model: its graph as a simulation handle for the
// many-read samplers, the reads judged as answers, and the compile's notes.
#include <cmath>
#include <span>
#include <string>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/model_handle.hpp"
#include "numtext.hpp"

// The library's marker for no value must equal the C header's, so callers can test decoded values
// against KV_NO_VALUE.
static_assert(kv::kNoValue == KV_NO_VALUE);

extern "C" {

// Returns 0 when no compilation is held, which is also what a compile with no notes gives.
uint32_t kv_model_notes(const kv_model* handle) {
  if (handle == nullptr || !handle->compiled) return 0;
  return static_cast<uint32_t>(handle->compiled->notes.size());
}

// Returns 0 for a missing handle, no compilation or an index past the last note. Otherwise
// copy_out decides how much of the note lands in dst.
uint32_t kv_model_note(const kv_model* handle, uint32_t index, uint8_t* dst, uint32_t cap) {
  if (handle == nullptr || !handle->compiled || index >= handle->compiled->notes.size()) return 0;
  return kv::ffi::copy_out<uint32_t>(handle->compiled->notes[index], dst, cap);
}

// Returns -1 for a missing handle or an index out of range, 1 for a hard constraint and 0
// otherwise.
int32_t kv_model_constraint_hard(const kv_model* handle, uint32_t index) {
  if (handle == nullptr || index >= handle->model.constraints.size()) return -1;
  return handle->model.constraints[index].hard ? 1 : 0;
}

// Returns null when nothing is compiled. If memory runs out while building the simulation handle,
// it also returns null and leaves the reason in the model's error text.
kv_sim* kv_model_sim(const kv_model* handle, uint64_t seed, double beta) {
  if (handle == nullptr || !handle->compiled) return nullptr;
  return kv::ffi::guard_model<kv_sim*>(*handle, "copying the compiled graph", nullptr,
                                       [&] { return new kv_sim(handle->compiled->graph, seed, beta); });
}

// samples holds reads rows of n spins, with row r starting at samples + r * n. The outputs are
// laid out the same way: per read, variables values, constraints amounts, and one objective,
// feasibility flag and soft cost. Any output pointer may be null to skip that output.
uint32_t kv_model_decode_reads(kv_model* handle, uint32_t reads, const int8_t* samples, uint32_t n,
                               uint32_t variables, uint32_t constraints, int64_t* values, double* amounts,
                               double* objectives, int32_t* feasible, double* soft_costs) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "judging reads", uint32_t{0}, [&]() -> uint32_t {
    if (!handle->compiled) {
      handle->error = "reads are judged against a compiled model; compile the model first";
      return 0;
    }
    const kv::Compiled& compiled = *handle->compiled;
    // A null samples pointer is allowed only when there are no reads.
    if (samples == nullptr && reads > 0) {
      handle->error = "no samples were given";
      return 0;
    }
    // The caller restates the shape so that the sizes of its output rows are checked against the
    // compilation rather than assumed.
    if (n != compiled.graph.n || variables != compiled.slots.size() || constraints != compiled.constraints.size()) {
      handle->error = "the compiled model has " + kv::integer_text(uint64_t{compiled.graph.n}) + " spins, " +
                      kv::integer_text(uint64_t{compiled.slots.size()}) + " variables and " +
                      kv::integer_text(uint64_t{compiled.constraints.size()}) + " constraints; reads of " +
                      kv::integer_text(uint64_t{n}) + " spins were given for " +
                      kv::integer_text(uint64_t{variables}) + " variables and " +
                      kv::integer_text(uint64_t{constraints}) + " constraints";
      return 0;
    }
    // These scratch rows are reused for every read, and judge fills them for the row in hand.
    std::vector<int64_t> row_values(variables);
    std::vector<double> row_amounts(constraints);
    // r is 64-bit, so r * n and r * variables cannot wrap for large 32-bit counts. With reads 2
    // and n 3, the second row starts at samples + 3.
    for (uint64_t r = 0; r < reads; ++r) {
      const kv::ReadVerdict verdict =
          compiled.judge(std::span<const int8_t>(samples + r * n, n), row_values, row_amounts);
      if (values != nullptr) std::copy(row_values.begin(), row_values.end(), values + r * variables);
      if (amounts != nullptr) std::copy(row_amounts.begin(), row_amounts.end(), amounts + r * constraints);
      if (objectives != nullptr) objectives[r] = verdict.objective;
      if (feasible != nullptr) feasible[r] = verdict.feasible ? 1 : 0;
      if (soft_costs != nullptr) soft_costs[r] = verdict.soft_cost;
    }
    // Success returns reads, so a call with zero reads returns 0 just as a refusal does.
    return reads;
  });
}

}  // extern "C"
