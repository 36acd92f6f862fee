// Depth-first branch and bound over spin assignments with a node budget,
// starting from an incumbent, so it can only improve on what a sampler found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "graph.hpp"

namespace kv::branch {

struct Params {
  std::optional<std::vector<int8_t>> incumbent;  // used when n entries of -1/+1
  uint64_t node_limit = 0;
};

}  // namespace kv::branch

namespace kv {

struct BranchResult {
  std::vector<int8_t> spins;
  double energy = 0.0;  // Graph::energy of spins
  uint64_t nodes = 0;   // search steps entered
  uint64_t pruned = 0;  // steps cut off by the bound
  double tolerance = 0.0;
  bool proved = false;     // finished within the budget: spins are optimal
  bool truncated = false;  // the budget ran out
};

}  // namespace kv

namespace kv::branch {

// The working state of one run. The recursion of the search is kept in an
// explicit stack of frames, so its depth (up to n) never touches the call stack.
class Search {
 public:
  Search(const Graph& graph, const Params& params);

  // Runs the search from `depth` levels assigned with energy x of the
  // assigned part, in the depth-first order of the recursive formulation.
  void descend(size_t depth, double x);

  BranchResult result() &&;

 private:
  struct Frame {
    size_t depth;
    double x;
    double field_slack;
    double coupling_slack;
    size_t log_length;
    int8_t first;
    uint8_t values;  // 1 or 2
    uint8_t tried;
  };
  struct Undo {
    uint32_t node;
    double h_eff;
  };

  // The entry part of a step: budget, leaf and bound. Returns true when the
  // step branches, leaving its frame on the stack.
  bool enter(size_t depth, double x);
  double assign(Frame& frame, int8_t value);
  void unassign(const Frame& frame);

  const Graph& graph_;
  std::vector<uint32_t> order_;
  std::vector<int8_t> assignment_;
  std::vector<double> h_eff_;
  std::vector<Undo> log_;
  std::vector<Frame> stack_;
  double field_slack_ = 0.0;
  double coupling_slack_ = 0.0;
  std::vector<int8_t> best_;
  double best_energy_ = 0.0;
  uint64_t nodes_ = 0;
  uint64_t pruned_ = 0;
  uint64_t node_limit_ = 0;
  double tolerance_ = 0.0;
  bool out_of_budget_ = false;
  bool biases_all_zero_ = false;
};

BranchResult solve(const Graph& graph, const Params& params);

}  // namespace kv::branch
