// Exact ground energy, ground state and ln Z by variable elimination over a
// min-fill order, refused when the order is wider than the caller's limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "graph.hpp"

namespace kv::exact {

// Entry i: the neighbours of node i in the graph's slot order, every slot
// included (a zero coupling is still an edge).
std::vector<std::vector<size_t>> adjacency(const Graph& graph);

// Greedy min-fill elimination order (ties: smaller degree, then lower index)
// and its width, the largest neighbourhood met when a node is eliminated.
// The lists must list every edge at both ends and no node as its own
// neighbour (repeats are allowed).
std::pair<std::vector<size_t>, size_t> min_fill_order(size_t n, const std::vector<std::vector<size_t>>& adjacency);

// How the order keeps its neighbour sets; every layout gives the same order.
// Automatic picks by size and density; the others exist for tests.
enum class SetLayout { automatic, dense, sparse };

// The same order, abandoned as soon as its width passes `limit`: the order is
// then incomplete and the width returned is the first one above the limit.
std::pair<std::vector<size_t>, size_t> min_fill_order(size_t n, const std::vector<std::vector<size_t>>& adjacency,
                                                      size_t limit, SetLayout layout = SetLayout::automatic);

// A function of a few spins stored densely: bit c of an index is 1 exactly
// when the spin of vars[c] is +1.
struct Table {
  std::vector<size_t> vars;
  std::vector<double> values;
};

// What eliminating `var` left behind for the reconstruction of a ground
// state: choice[j] is 1 when var = +1 is strictly better under scope
// assignment j.
struct EliminationStep {
  std::vector<size_t> scope;
  size_t var = 0;
  std::vector<uint8_t> choice;
};

struct ExactOutcome {
  std::optional<double> ground_energy;
  std::optional<double> log_z;
  std::optional<std::vector<int8_t>> ground_state;
  size_t width = 0;
};

// The refusal. Above the limit the order is abandoned where it passes it, so
// `width` is then a lower bound on the order's width (and above max_width).
// `unallocatable` marks a width within the limit whose tables cannot be
// allocated; it is refused the same way as a width above it.
struct TooWide {
  size_t width = 0;
  size_t max_width = 0;
  bool unallocatable = false;

  std::string text() const;
};

using ExactResult = std::variant<ExactOutcome, TooWide>;

struct Elimination {
  size_t max_width;

  // Width of the min-fill order of the graph; ignores max_width.
  size_t width(const Graph& graph) const;

  // Ground mode minimises beta-scaled energies (beta 1.0 gives the ground
  // energy itself); log mode computes ln Z at inverse temperature beta.
  ExactResult run(const Graph& graph, bool ground_mode, double beta) const;

  // The same with the biases h in place of the graph's own, over an order
  // already computed by min_fill_order for this graph's adjacency: one graph
  // and one order serve every split of the biases over the same couplings.
  ExactResult run(const Graph& graph, std::span<const double> h, const std::vector<size_t>& order, size_t width,
                  bool ground_mode, double beta) const;
};

}  // namespace kv::exact
