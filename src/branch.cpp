/*
 * Finds a lowest-energy spin assignment by depth-first branch and bound. solve builds a Search
 * whose constructor fixes a degree-descending variable order, the incumbent and the starting slack
 * sums; descend then walks the tree through an explicit frame stack. enter checks the budget, the
 * leaf and the bound, and pushes a frame. assign fixes a spin and folds its couplings into the
 * effective fields of its unassigned neighbours, logging each old value; unassign replays that log
 * backwards and restores the slacks saved in the frame.
 */
#include "branch.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kv::branch {

namespace {

// Accepts only an incumbent of exactly n entries, each -1 or +1; anything else makes the search
// start from all +1 instead.
bool valid_incumbent(const std::optional<std::vector<int8_t>>& incumbent, uint64_t n) {
  if (!incumbent || incumbent->size() != n) return false;
  return std::all_of(incumbent->begin(), incumbent->end(), [](int8_t s) { return s == 1 || s == -1; });
}

}  // namespace

Search::Search(const Graph& graph, const Params& params) : graph_(graph), node_limit_(params.node_limit) {
  const uint64_t n = graph.n;
  // High-degree nodes first make the field bound tight early.
  order_.resize(n);
  std::iota(order_.begin(), order_.end(), 0u);
  std::stable_sort(order_.begin(), order_.end(),
                   [&](uint32_t a, uint32_t b) { return graph.degree(a) > graph.degree(b); });

  best_ = valid_incumbent(params.incumbent, n) ? *params.incumbent : std::vector<int8_t>(n, 1);
  best_energy_ = graph.energy(best_);

  double slot_sum = 0.0;
  for (const double J : graph.weights) slot_sum = slot_sum + std::fabs(J);
  double field_sum = 0.0;
  for (const double h : graph.h) field_sum = field_sum + std::fabs(h);
  // Absorbs the rounding of the incrementally updated sums.
  const double tolerance = static_cast<double>(n) * (slot_sum + field_sum) * 0x1p-52 * 8.0;
  tolerance_ = std::isnan(tolerance) ? 1e-12 : std::fmax(tolerance, 1e-12);

  h_eff_ = graph.h;
  field_slack_ = field_sum;
  coupling_slack_ = 0.0;
  // Each coupling is counted once, from its upper slot: the allowance for couplings whose two ends
  // are both still unassigned.
  for (uint64_t i = 0; i < n; ++i)
    for (uint64_t k = graph.upper[i]; k < graph.offsets[i + 1]; ++k)
      coupling_slack_ = coupling_slack_ + std::fabs(graph.weights[k]);
  biases_all_zero_ = std::all_of(graph.h.begin(), graph.h.end(), [](double h) { return h == 0.0; });

  assignment_.assign(n, 0);
  log_.reserve(n + 2 * graph.edges);
  stack_.reserve(n + 1);
}

bool Search::enter(size_t depth, double x) {
  if (out_of_budget_) return false;
  // Counted before the leaf test, so leaves spend budget too.
  if (++nodes_ > node_limit_) {
    out_of_budget_ = true;
    return false;
  }
  if (depth == graph_.n) {
    const double e = graph_.energy(assignment_);
    if (e < best_energy_) {
      best_energy_ = e;
      best_ = assignment_;
    }
    return false;
  }
  // No completion can go below x minus every remaining |h_eff| and every coupling between
  // unassigned spins, so a bound at or above the incumbent cannot improve on it strictly.
  if (x - field_slack_ - coupling_slack_ - tolerance_ >= best_energy_) {
    ++pruned_;
    return false;
  }
  const uint32_t v = order_[depth];
  // The value the field prefers first; a NaN field gives -1.
  const int8_t first = h_eff_[v] >= 0.0 ? 1 : -1;
  // With every bias 0 the energy is symmetric under a global flip.
  const uint8_t values = depth == 0 && biases_all_zero_ ? 1 : 2;
  stack_.push_back(Frame{depth, x, 0.0, 0.0, 0, first, values, 0});
  return true;
}

double Search::assign(Frame& frame, int8_t m) {
  frame.field_slack = field_slack_;
  frame.coupling_slack = coupling_slack_;
  frame.log_length = log_.size();
  const uint32_t v = order_[frame.depth];
  assignment_[v] = m;
  // v's effective field is spent here: -h_eff[v] * m already includes v's couplings to every
  // assigned neighbour.
  field_slack_ -= std::fabs(h_eff_[v]);
  const double x = frame.x - h_eff_[v] * m;
  const double spin = m;
  for (uint64_t k = graph_.offsets[v]; k < graph_.offsets[v + 1]; ++k) {
    const uint32_t u = graph_.neighbours[k];
    if (assignment_[u] != 0) continue;
    const double J = graph_.weights[k];
    // A coupling to an unassigned neighbour leaves the coupling slack and moves into u's effective
    // field, so the field slack swaps u's old |h_eff| for its new one.
    coupling_slack_ -= std::fabs(J);
    log_.push_back(Undo{u, h_eff_[u]});
    field_slack_ -= std::fabs(h_eff_[u]);
    h_eff_[u] = J * spin + h_eff_[u];
    field_slack_ += std::fabs(h_eff_[u]);
  }
  return x;
}

void Search::unassign(const Frame& frame) {
  // Popping in reverse order leaves a node that was logged more than once at its oldest value.
  while (log_.size() > frame.log_length) {
    h_eff_[log_.back().node] = log_.back().h_eff;
    log_.pop_back();
  }
  field_slack_ = frame.field_slack;
  coupling_slack_ = frame.coupling_slack;
  assignment_[order_[frame.depth]] = 0;
}

void Search::descend(size_t depth, double x) {
  const size_t base = stack_.size();
  if (!enter(depth, x)) return;
  while (stack_.size() > base) {
    Frame& frame = stack_.back();
    if (frame.tried > 0) {
      // Back from the child of the value tried last.
      unassign(frame);
      // Once the budget is spent, frames unwind without trying their second value.
      if (out_of_budget_ || frame.tried == frame.values) {
        stack_.pop_back();
        continue;
      }
    }
    const int8_t m = frame.tried == 0 ? frame.first : static_cast<int8_t>(-frame.first);
    ++frame.tried;
    const size_t child = frame.depth + 1;
    const double child_x = assign(frame, m);
    enter(child, child_x);  // may push the child's frame; `frame` is not used after this
  }
}

BranchResult Search::result() && {
  BranchResult r;
  r.energy = graph_.energy(best_);
  r.spins = std::move(best_);
  r.nodes = nodes_;
  r.pruned = pruned_;
  r.tolerance = tolerance_;
  r.proved = !out_of_budget_;
  r.truncated = out_of_budget_;
  return r;
}

BranchResult solve(const Graph& graph, const Params& params) {
  // An empty graph is proved at once, with energy 0 and no nodes.
  if (graph.n == 0) return BranchResult{{}, 0.0, 0, 0, 0.0, true, false};
  Search search(graph, params);
  search.descend(0, 0.0);
  return std::move(search).result();
}

}  // namespace kv::branch
