// Builds a model from arbitrary calls (model_builder.hpp) and compiles it,
// then changes the penalty and some constraint factors and compiles again,
// which re-weighs the first compile where it can. The second compile must give
// what a full compile of the changed model gives, to the bit, or fail as it.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>
#include <vector>

#include "compiled.hpp"
#include "ffi/model_handle.hpp"
#include "kelvarin.h"
#include "model.hpp"
#include "model_builder.hpp"
#include "utf8.hpp"

namespace {

using model_fuzz::check;

// The same graph to the bit; comparing the structure costs far less than
// rendering both as text.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

bool same_graph(const kv::Graph& a, const kv::Graph& b) {
  return a.n == b.n && a.offsets == b.offsets && a.neighbours == b.neighbours && same_bits(a.weights, b.weights) &&
         same_bits(a.h, b.h);
}

void recompile_matches(kv_model* h, double factor) {
  const double P = kv_model_penalty(h);
  check(kv_model_fixed_penalty(h, P * 3.0) == 1 || !std::isfinite(P * 3.0));
  for (uint32_t c = 0; c < h->model.constraints.size(); c += 2) kv_model_constraint_factor(h, c, factor);
  const uint32_t spins = kv_model_compile(h);
  const kv::Compiling<kv::Compiled> fresh = h->model.compile();
  const auto* full = std::get_if<kv::Compiled>(&fresh);
  check((spins != 0) == (full != nullptr));
  if (!full) {
    check(h->error == std::get<kv::CompileError>(fresh).text());
    return;
  }
  check(same_graph(h->compiled->graph, full->graph) && h->compiled->caveats == full->caveats &&
        h->compiled->notes == full->notes &&
        h->compiled->ancillas == full->ancillas && h->compiled->constraints.size() == full->constraints.size());
  for (size_t c = 0; c < full->constraints.size(); ++c)
    check(std::bit_cast<uint64_t>(h->compiled->constraints[c].weight) ==
          std::bit_cast<uint64_t>(full->constraints[c].weight));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv_model* h = model_fuzz::build_model(data, size);
  if (model_fuzz::affordable(h->model)) {
    const uint32_t spins = kv_model_compile(h);
    check(kv::utf8::valid(h->error) && (spins != 0) == h->compiled.has_value());
    if (spins != 0) recompile_matches(h, 1.5 + static_cast<double>(size % 3));
  }
  kv_model_free(h);
  return 0;
}
