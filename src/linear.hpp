// Linear expressions over the numeric values of a model's variables: the
// range they take over the domains, the slack an inequality needs, the
// energy of a linear constraint or objective, and checking an answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "encode.hpp"
#include "graph.hpp"
#include "model.hpp"

namespace kv {

// How one linear constraint compiles. A whole constraint has coefficients and
// a constant that are whole numbers once scaled by 2^shift; its range and
// bound are then exact integers in those scaled units. Any other constraint
// is an equality with real coefficients, compiled as given.
struct LinearPlan {
  bool whole = false;
  int shift = 0;
  i128 lo = 0;  // the scaled expression's range over the domains
  i128 hi = 0;
  // The scaled expression takes values lo + n * step only: step is the
  // greatest common divisor of its coefficients (1 when it has none).
  i128 step = 1;
  i128 bound = 0;             // the bound moved onto that grid: down for at-most, up for at-least
  // An equality's bound is on the grid.
  bool on_grid = true;
  bool holds_always = false;  // no assignment breaks it: it compiles to nothing
  bool never_holds = false;   // no assignment satisfies it
  bool bound_wide = false;    // one that never holds, with a bound beyond 2^53
  uint64_t slack_values = 0;  // R + 1 for a binary slack of 0..R steps; 0 when it needs none
};

// The plan of a constraint of the model whose numbers are finite and whose
// indicator values lie in their domains; LinearNotWhole or LinearTooWide
// when it has none.
Compiling<LinearPlan> plan_linear(const Constraint::Linear& c, const Model& model);

// A plan per constraint of a model, by index: present for the linear ones.
using LinearPlans = std::vector<std::optional<LinearPlan>>;

// Every linear constraint in order, then the linear objective: numbers finite,
// indicator values in their domains and not of binary-encoded variables, a
// plan, and no hard constraint that can never hold. The plans, or the first
// failure. Each constraint is planned once here, and the compile reads the
// plans from then on.
Compiling<LinearPlans> plan_model(const Model& model);

// The caveat of a hard linear constraint that holds for every assignment.
std::optional<std::string> linear_caveat(const Model& model, const Constraint::Linear& c, const LinearPlan& plan);
// The caveat of a slack whose binary digits spell codes above its range.
std::string linear_slack_caveat(const Model& model, const Constraint::Linear& c, const LinearPlan& plan,
                                const Slot& slack);
// The caveat of compiled coefficients that span more than 10^6.
std::optional<std::string> coefficient_span_caveat(const Graph& graph);

// w (expr + slack - bound)^2 for at-most, w (expr - slack - bound)^2 for
// at-least, w (expr - bound)^2 for equal; nothing for one that always holds.
// Constants are dropped. An expression with products is squared over its
// spins: ProductNotPairwise when the square keeps terms of three or more.
std::optional<CompileError> add_linear_energy(const Model& model, std::span<const Slot> slots,
                                              const Constraint::Linear& c, const LinearPlan& plan, double w,
                                              const Slot* slack, GraphBuilder& builder);
// The model's linear objective terms as biases, and its products of values
// as biases and couplings; constants are dropped.
void add_linear_objective(const Model& model, std::span<const Slot> slots, GraphBuilder& builder);

// The message and amount of a broken linear constraint under value_of;
// nothing when it holds. plan is the constraint's plan, or null for one that
// has none (an inequality no power of two makes whole, one too wide to
// compile), which is then judged in doubles like a real equality.
std::optional<std::pair<std::string, double>> linear_violation(const Constraint::Linear& c, const LinearPlan* plan,
                                                               const Names& names,
                                                               const std::function<int64_t(uint64_t)>& value_of);

}  // namespace kv
