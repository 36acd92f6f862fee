// The model handle: a model under construction, its literal buffer and the
// text of the last error, plus what later stages compute from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "certify.hpp"
#include "compiled.hpp"
#include "model.hpp"

namespace kv {

struct ModelHandle {
  Model model;
  // The last successful compilation; a failed one clears it.
  std::optional<Compiled> compiled;
  // The answer of the last successful solve; compiling leaves it alone.
  std::optional<Solution> solution;
  std::string error;  // UTF-8; the most recent message
  // Staging area for the literals of counting constraints and products.
  std::vector<Lit> lits;
  // The last certification of the sampler on the compiled graph; compiling
  // neither clears nor replaces it.
  std::optional<certify::Certificate> certificate;
};

// For a declared variable: whether value lies in its domain. When it does
// not, error becomes "'{name}' takes {describe}; {value} is not one of them".
bool check_value(ModelHandle& handle, uint64_t var, int64_t value);

// The counting kinds of close_counting, by code.
enum class CountingKind : uint32_t { Exactly = 0, AtMost = 1, AtLeast = 2, ExactlyOne = 3, AtMostOne = 4, AllDifferent = 5 };

// Turns the whole literal buffer into one counting constraint (hard, or soft
// with price). The buffer is empty afterwards whatever the outcome. Returns 1
// on success, 0 with a message in error otherwise.
int32_t close_counting(ModelHandle& handle, uint32_t kind, uint32_t k, bool soft, double price);

}  // namespace kv

struct kv_model : kv::ModelHandle {};
