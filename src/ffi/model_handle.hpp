// The model handle: a model under construction, its literal buffer and the
// text of the last error, plus what later stages compute from it.
#pragma once

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "certify.hpp"
#include "ffi/frame.hpp"
#include "compiled.hpp"
#include "kelvarin.h"
#include "model.hpp"
#include "stop.hpp"

namespace kv {

struct ModelHandle {
  Model model;
  // The last successful compilation; a failed one clears it.
  std::optional<Compiled> compiled;
  // What that compilation keeps for a cheap recompile after a penalty change;
  // present exactly when compiled is.
  std::optional<CompileCache> compile_cache;
  // The answer of the last successful solve; compiling leaves it alone.
  std::optional<Solution> solution;
  // The fuller report of that answer, made with it.
  std::optional<Report> report;
  // The last assignment checked by kv_model_evaluate.
  std::optional<Evaluation> evaluation;
  // UTF-8; the most recent message. Mutable so that a reading export that runs
  // out of memory can still say so rather than leave an older, unrelated text.
  mutable std::string error;
  // Staging area for the literals of counting constraints and products.
  std::vector<Lit> lits;
  // The linear expression being built for a linear constraint or objective.
  LinearExpr linear;
  // The last certification of the sampler on the compiled graph, and the
  // verdict on the same draws; compiling neither clears nor replaces them.
  std::optional<certify::Certificate> certificate;
  std::optional<certify::Verdict> verdict;
  // Set by kv_model_stop from any thread or a signal handler; solving looks
  // at it between sweeps. Cleared by kv_model_stop_clear alone.
  StopFlag stop{false};
  // Tries begun by the last successful solve.
  uint64_t solve_tries = 0;
};

// For a declared variable: whether value lies in its domain. When it does
// not, error becomes "'{name}' takes {describe}; {value} is not one of them".
bool check_value(ModelHandle& handle, uint64_t var, int64_t value);

// The counting kinds of close_counting, by code.
enum class CountingKind : uint32_t {
  Exactly = KV_COUNT_EXACTLY,
  AtMost = KV_COUNT_AT_MOST,
  AtLeast = KV_COUNT_AT_LEAST,
  ExactlyOne = KV_COUNT_EXACTLY_ONE,
  AtMostOne = KV_COUNT_AT_MOST_ONE,
  AllDifferent = KV_COUNT_ALL_DIFFERENT,
};

// The header's encoding codes are the model's own.
static_assert(static_cast<uint32_t>(Encoding::OneHot) == KV_ENCODING_ONE_HOT);
static_assert(static_cast<uint32_t>(Encoding::Binary) == KV_ENCODING_BINARY);
static_assert(static_cast<uint32_t>(Encoding::DomainWall) == KV_ENCODING_DOMAIN_WALL);

// Turns the whole literal buffer into one counting constraint (hard, or soft
// with price). The buffer is empty afterwards whatever the outcome. Returns 1
// on success, 0 with a message in error otherwise.
int32_t close_counting(ModelHandle& handle, uint32_t kind, uint32_t k, bool soft, double price);

}  // namespace kv

struct kv_model : kv::ModelHandle {};

namespace kv::ffi {

// The model family's guard: memory exhaustion leaves its message in the handle's error text.
template <class R, class Body>
R guard_model(const ModelHandle& handle, const char* doing, R failure, Body&& body) noexcept {
  return guard_noting(handle.error, doing, failure, std::forward<Body>(body));
}

}  // namespace kv::ffi
