// Cheap lower bounds on the ground energy of a graph, each naming the method
// that produced it so a host can say how the number was obtained.
#pragma once

#include <cstddef>
#include <string_view>

#include "graph.hpp"

namespace kv::bound {

inline constexpr std::string_view kMethodDecoupled = "decoupled: every term at its own minimum";
inline constexpr std::string_view kMethodFieldOnly = "no couplings: the field-only optimum, which is exact";
inline constexpr std::string_view kMethodForest =
    "forest decomposition, tightened by subgradient ascent on the field split";
inline constexpr std::string_view kMethodOddCycle =
    "decoupled floor plus 2*min|J| per edge-disjoint frustrated cycle";

struct LowerBound {
  std::string_view method;
  double value = 0.0;
  size_t parts = 0;       // decoupled: 1; forest: forests; odd cycle: cycles counted
  size_t iterations = 0;  // forest: index of the last evaluation
  size_t best_at = 0;     // forest: index of the evaluation that gave value
};

// Every bias and coupling at its own minimum, independently.
LowerBound decoupled(const Graph& graph);

// Lagrangian decomposition into spanning forests, each solved exactly, with
// the biases split among them and the split tightened by subgradient ascent
// over evaluations 0..iterations.
LowerBound forest(const Graph& graph, size_t iterations);

// The decoupled bound plus 2 min|J| for each frustrated cycle of at most
// max_length edges in an edge-disjoint family found by breadth-first search.
LowerBound odd_cycle(const Graph& graph, size_t max_length);

}  // namespace kv::bound
