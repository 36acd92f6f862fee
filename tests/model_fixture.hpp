// Spin patterns of encoded values and slot layouts for the modelling tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "compiled.hpp"
#include "encode.hpp"
#include "model.hpp"

namespace kv::testing {

// Why the model does not compile, or "(compiled)" when it does.
inline std::string failure(const Model& model) {
  Compiling<Compiled> result = model.compile();
  if (!std::holds_alternative<CompileError>(result)) return "(compiled)";
  return std::get<CompileError>(result).text();
}

// The compiled model; a model that does not compile fails the test.
inline Compiled compiled(const Model& model) {
  Compiling<Compiled> result = model.compile();
  if (auto* error = std::get_if<CompileError>(&result)) {
    ADD_FAILURE() << error->text();
    return {};
  }
  return std::move(std::get<Compiled>(result));
}

// Writes the pattern of value index v into the slot's spins, straight from
// the encoding tables.
inline void write_pattern(const Slot& slot, uint64_t v, std::vector<int8_t>& spins) {
  const uint64_t w = slot.width();
  for (uint64_t j = 0; j < w; ++j) {
    bool up = false;
    switch (slot.encoding) {
      case Encoding::OneHot:
        up = j == v;
        break;
      case Encoding::DomainWall:
        up = j < v;
        break;
      case Encoding::Binary:
        up = ((v >> j) & 1) != 0;
        break;
    }
    spins[slot.start + j] = up ? 1 : -1;
  }
}

// Slots of the declared variables back to back from spin 0.
inline std::vector<Slot> lay_out(const Model& model) {
  std::vector<Slot> slots;
  uint64_t next = 0;
  for (const Decl& d : model.decls) {
    slots.push_back(Slot{next, d.domain.size(), d.encoding});
    next += slots.back().width();
  }
  return slots;
}

inline uint64_t spins_after(const std::vector<Slot>& slots) {
  return slots.empty() ? 0 : slots.back().start + slots.back().width();
}

// Energy of the graph plus the higher-order monomials.
inline double total_energy(const Graph& g, const HigherOrder& higher, const std::vector<int8_t>& spins) {
  double e = g.energy(spins);
  for (const HigherOrderTerm& t : higher) {
    double product = t.coef;
    for (const uint64_t s : t.spins) product *= spins[s];
    e += product;
  }
  return e;
}

}  // namespace kv::testing
