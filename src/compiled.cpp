// Reading answers back from spins, checking them against the constraints,
// and the annealing runs that produce them.
#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "compiled.hpp"
#include "invariant.hpp"
#include "linear.hpp"
#include "numtext.hpp"
#include "overloaded.hpp"
#include "tempering.hpp"

namespace kv {

// Used by solve_annealed and solve_best_of, while solve_run and solve_best_with take whatever
// ladder the caller passes.
Schedule default_solve_ladder() { return Schedule::geometric(120, 40, 0.05, 8.0); }

Schedule compiled_program_ladder() { return Schedule::geometric(80, 40, 0.05, 6.0); }

// The undecoded check must come first: decode leaves violations empty whenever a variable failed
// to decode, so an empty list alone would wrongly read as feasible.
bool Solution::feasible() const {
  if (!undecoded.empty()) return false;
  return std::none_of(violations.begin(), violations.end(), [](const Violation& v) { return v.hard; });
}

// Hard entries are skipped. violation_of gives them cost 0.0 anyway, so the total equals the sum
// of every listed cost.
double Solution::soft_cost() const {
  double total = 0.0;
  for (const Violation& v : violations)
    if (!v.hard) total += v.cost;
  return total;
}

Solution Compiled::decode(std::span<const int8_t> spins) const {
  // Spins must cover the whole graph, including slack and ancilla spins. Only the declared
  // variables' slots are read into values, but every spin counts toward energy.
  if (spins.size() != graph.n) invariant_failure("an answer is read from spins of the compiled graph");
  Solution out;
  for (size_t v = 0; v < slots.size(); ++v) {
    // A slot yields an index into its variable's domain, which domains[v].value turns into the
    // value. No index means the block spells no valid pattern.
    if (const std::optional<uint64_t> index = slots[v].decode(spins)) {
      out.assignment.emplace(names[v], domains[v].value(*index));
    } else {
      out.undecoded.push_back(names[v]);
    }
  }
  // A variable without a value makes every constraint on it meaningless.
  if (out.undecoded.empty()) out.violations = check(out.assignment);
  // Energy is taken from all the spins whether or not every variable decoded, so an undecodable
  // read still has a comparable energy.
  out.energy = graph.energy(spins);
  return out;
}

namespace {

// The difference is taken in 128 bits because it may not fit in int64. For a = INT64_MAX and b =
// INT64_MIN it is 2^64 - 1, which then rounds to 2^64 as a double.
double distance(int64_t a, int64_t b) {
  const i128 d = static_cast<i128>(a) - static_cast<i128>(b);
  return static_cast<double>(d < 0 ? -d : d);
}

// Subtracting the smaller from the larger keeps the unsigned difference from wrapping.
double distance(uint64_t a, uint64_t b) { return static_cast<double>(a > b ? a - b : b - a); }

std::string count_text(uint64_t n) { return integer_text(n); }

using Broken = std::optional<std::pair<std::string, double>>;

// The Violation of a broken constraint with its hardness and weight.
Violation violation_of(std::pair<std::string, double> broken, bool hard, double weight) {
  const double amount = broken.second;
  const double cost = hard ? 0.0 : weight * amount * amount;
  return Violation{std::move(broken.first), cost, amount, hard};
}

// Calls found(index, entry, broken) for every entry of constraints in order,
// broken being the message and amount when the entry's constraint is broken
// and nothing when it holds. value_of(var) gives each variable's value and
// plan_of(index) the plan of a linear constraint, or null when it has none.
template <class Entries, class ValueOf, class PlanOf, class Found>
void check_each(const Entries& constraints, const Names& names, ValueOf value_of, PlanOf plan_of, Found found) {
  // Counts the literals whose variable takes the literal's value. With literals x=1 and y=2, and
  // values x=1 and y=0, it counts 1.
  const auto holding = [&](const std::vector<Lit>& lits) {
    uint64_t c = 0;
    for (const Lit& lit : lits)
      if (value_of(lit.var) == lit.value) ++c;
    return c;
  };

  // Constraints are visited by ascending index, which is why every caller's output comes out in
  // constraint order. The same index reaches plan_of and found.
  for (uint64_t index = 0; index < constraints.size(); ++index) {
    const auto& entry = constraints[index];
    // The message and amount of a broken constraint; nothing when it holds.
    Broken broken = std::visit(
        Overloaded{
            [&](const Constraint::NotEqual& c) -> std::optional<std::pair<std::string, double>> {
              // A NotEqual breach always has amount 1.0, whatever the shared value is.
              const int64_t v = value_of(c.a);
              if (v != value_of(c.b)) return std::nullopt;
              return std::pair{names[c.a] + " and " + names[c.b] + " must differ, and both are " + integer_text(v),
                               1.0};
            },
            [&](const Constraint::Equal& c) -> std::optional<std::pair<std::string, double>> {
              const int64_t va = value_of(c.a);
              const int64_t vb = value_of(c.b);
              if (va == vb) return std::nullopt;
              // The amount is the gap between the two values: 3 and 7 give 4.
              return std::pair{names[c.a] + " and " + names[c.b] + " must agree, and they are " + integer_text(va) +
                                   " and " + integer_text(vb),
                               distance(va, vb)};
            },
            [&](const Constraint::ExactlyOne& c) -> std::optional<std::pair<std::string, double>> {
              const uint64_t held = holding(c.lits);
              // Both too few and too many break the constraint. Zero held gives amount 1, and
              // three held gives amount 2.
              if (held == 1) return std::nullopt;
              return std::pair{"exactly one of " + count_text(c.lits.size()) + " must hold, and " + count_text(held) +
                                   " do",
                               distance(held, uint64_t{1})};
            },
            [&](const Constraint::AtMostOne& c) -> std::optional<std::pair<std::string, double>> {
              const uint64_t held = holding(c.lits);
              // Here held is at least 2, so held - 1 cannot wrap.
              if (held <= 1) return std::nullopt;
              return std::pair{"at most one of " + count_text(c.lits.size()) + " may hold, and " + count_text(held) +
                                   " do",
                               static_cast<double>(held - 1)};
            },
            [&](const Constraint::Fix& c) -> std::optional<std::pair<std::string, double>> {
              // The amount is the gap to the required value: required 4 but found 1 gives 3.
              const int64_t v = value_of(c.var);
              if (v == c.value) return std::nullopt;
              return std::pair{names[c.var] + " must be " + integer_text(c.value) + ", and it is " + integer_text(v),
                               distance(v, c.value)};
            },
            [&](const Constraint::Exactly& c) -> std::optional<std::pair<std::string, double>> {
              const uint64_t held = holding(c.lits);
              // The gap is taken in unsigned either way round: with k = 2, held 0 and held 4 both
              // give 2.
              if (held == c.k) return std::nullopt;
              return std::pair{"exactly " + count_text(c.k) + " of " + count_text(c.lits.size()) + " must hold, and " +
                                   count_text(held) + " do",
                               distance(held, c.k)};
            },
            [&](const Constraint::AtMost& c) -> std::optional<std::pair<std::string, double>> {
              const uint64_t held = holding(c.lits);
              // held exceeds k on this path, so the subtraction cannot wrap.
              if (held <= c.k) return std::nullopt;
              return std::pair{"at most " + count_text(c.k) + " of " + count_text(c.lits.size()) + " may hold, and " +
                                   count_text(held) + " do",
                               static_cast<double>(held - c.k)};
            },
            [&](const Constraint::AtLeast& c) -> std::optional<std::pair<std::string, double>> {
              const uint64_t held = holding(c.lits);
              // held is below k on this path, so k - held is positive.
              if (held >= c.k) return std::nullopt;
              return std::pair{"at least " + count_text(c.k) + " of " + count_text(c.lits.size()) +
                                   " must hold, and " + count_text(held) + " do",
                               static_cast<double>(c.k - held)};
            },
            [&](const Constraint::AllDifferent& c) -> std::optional<std::pair<std::string, double>> {
              // Groups by value, in order of each value's first appearance.
              std::map<int64_t, size_t> group_of;
              // groups[g] lists the variables sharing group_value[g]. For values a=1, b=2, c=1,
              // d=1 the groups are {a, c, d} with value 1 and {b} with value 2.
              std::vector<std::vector<uint64_t>> groups;
              std::vector<int64_t> group_value;
              for (const uint64_t var : c.vars) {
                const int64_t v = value_of(var);
                // try_emplace leaves an existing entry alone, so a repeated value reuses the index
                // of the group it first opened.
                const auto [it, fresh] = group_of.try_emplace(v, groups.size());
                if (fresh) {
                  groups.emplace_back();
                  group_value.push_back(v);
                }
                groups[it->second].push_back(var);
              }
              uint64_t excess = 0;
              std::string rendered;
              for (size_t g = 0; g < groups.size(); ++g) {
                // A lone variable breaks nothing. Each larger group adds its size minus one, so
                // {a, c, d} adds 2 and renders as "a and c and d both take 1".
                if (groups[g].size() < 2) continue;
                excess += groups[g].size() - 1;
                if (!rendered.empty()) rendered += "; ";
                for (size_t i = 0; i < groups[g].size(); ++i) {
                  if (i > 0) rendered += " and ";
                  rendered += names[groups[g][i]];
                }
                rendered += " both take ";
                rendered += integer_text(group_value[g]);
              }
              // Zero excess means every group is a singleton, which means all the values differ.
              if (excess == 0) return std::nullopt;
              return std::pair{count_text(c.vars.size()) + " must all differ, and " + rendered,
                               static_cast<double>(excess)};
            },
            [&](const Constraint::Linear& c) { return linear_violation(c, plan_of(index), names, value_of); },
        },
        entry.constraint.kind);
    // found runs for holding constraints too, with an empty broken. Callers rely on this to reset
    // per-constraint state after every entry.
    found(index, entry, std::move(broken));
  }
}

// The objective in minimise form: the coefficients of the terms whose
// literals all hold, in order from 0.0, then the linear terms, then the constant.
template <class ValueOf>
double minimised_objective(std::span<const Term> terms, std::span<const LinearTerm> linear,
                           std::span<const ProductTerm> products, double constant, ValueOf value_of) {
  double total = 0.0;
  // A term counts only when all its literals hold. A term with no literals always counts, because
  // all_of is true on an empty range.
  for (const Term& term : terms) {
    const bool held =
        std::all_of(term.lits.begin(), term.lits.end(), [&](const Lit& lit) { return value_of(lit.var) == lit.value; });
    if (held) total += term.coef;
  }
  for (const LinearTerm& term : linear) {
    const int64_t v = value_of(term.var);
    // A linear term without a value adds coef times the variable's value; one with a value adds
    // coef only when the variable equals it. For coef 2 and value 5, the first form adds 10 and
    // the second, with value 5, adds 2.
    if (!term.value)
      total += term.coef * static_cast<double>(v);
    else if (v == *term.value)
      total += term.coef;
  }
  // An atom is either the variable's value or a 0/1 indicator, and a product term multiplies two
  // atoms by the coefficient.
  const auto atom = [&](const Atom& a) {
    const int64_t v = value_of(a.var);
    return a.value ? (v == *a.value ? 1.0 : 0.0) : static_cast<double>(v);
  };
  for (const ProductTerm& p : products) total += p.coef * atom(p.a) * atom(p.b);
  // The constant is added last. objective_value and evaluate both sum through here, so their
  // totals agree for the same values.
  return total + constant;
}

// The plans a compile made of its linear constraints.
auto compiled_plan(const std::vector<CompiledConstraint>& constraints) {
  // The lambda holds a reference to constraints, so that vector must outlive it. It returns a
  // pointer into the stored optional, or null when there is no plan.
  return [&constraints](uint64_t index) -> const LinearPlan* {
    const std::optional<LinearPlan>& plan = constraints[index].plan;
    return plan ? &*plan : nullptr;
  };
}

}  // namespace

std::vector<Violation> Compiled::check(const std::map<std::string, int64_t>& assignment) const {
  // Any declared name absent from the assignment stops the program. This is why decode calls check
  // only when nothing is undecoded.
  const auto value_of = [&](uint64_t var) -> int64_t {
    if (var >= names.size()) invariant_failure("a constraint names an undeclared variable");
    const auto it = assignment.find(names[var]);
    if (it == assignment.end()) invariant_failure("checking needs every variable decoded");
    return it->second;
  };
  std::vector<Violation> out;
  check_each(constraints, Names(names), value_of, compiled_plan(constraints),
             [&](uint64_t, const CompiledConstraint& entry, Broken broken) {
    if (broken) out.push_back(violation_of(std::move(*broken), entry.hard, entry.weight));
  });
  return out;
}

Report Compiled::report(const Solution& answer) const {
  Report out;
  // Scanning v upward leaves the undecoded indices in ascending order.
  for (uint64_t v = 0; v < names.size(); ++v)
    if (!answer.assignment.contains(names[v])) out.undecoded.push_back(v);
  // A constraint over a variable without a value cannot be judged: its
  // verdict is dropped, whatever the stand-in value made of it.
  bool missing = false;
  // An absent variable reads as 0 so that the check can run to the end, and it raises missing for
  // the constraint now being checked.
  const auto value_of = [&](uint64_t var) -> int64_t {
    if (var >= names.size()) invariant_failure("a constraint names an undeclared variable");
    const auto it = answer.assignment.find(names[var]);
    if (it != answer.assignment.end()) return it->second;
    missing = true;
    return 0;
  };
  check_each(constraints, Names(names), value_of, compiled_plan(constraints),
             [&](uint64_t index, const CompiledConstraint& entry, Broken broken) {
    // A verdict is kept only when every variable the constraint named had a value. Resetting
    // missing after each entry keeps one constraint's gap from suppressing the next.
    if (broken && !missing)
      out.breaches.push_back(Breach{index, entry.name, violation_of(std::move(*broken), entry.hard, entry.weight)});
    missing = false;
  });
  // With no undecoded variable, at() finds every name, and the objective is taken in the model's
  // sense.
  if (out.undecoded.empty()) {
    std::vector<int64_t> values;
    values.reserve(names.size());
    for (const std::string& name : names) values.push_back(answer.assignment.at(name));
    out.objective = objective_value(values);
  }
  return out;
}

ReadVerdict Compiled::judge(std::span<const int8_t> spins, std::span<int64_t> values,
                            std::span<double> amounts) const {
  if (spins.size() != graph.n) invariant_failure("a read is judged from spins of the compiled graph");
  // values and amounts are written in place, so the caller can reuse one buffer pair across many
  // reads.
  if (values.size() != slots.size() || amounts.size() != constraints.size())
    invariant_failure("a read is judged into one value per variable and one amount per constraint");
  ReadVerdict out;
  out.decoded = true;
  // Marked apart from the values: a domain may hold the least i64 itself.
  std::vector<char> has(slots.size(), 0);
  for (size_t v = 0; v < slots.size(); ++v) {
    const std::optional<uint64_t> index = slots[v].decode(spins);
    values[v] = index ? domains[v].value(*index) : kNoValue;
    has[v] = index.has_value();
    // decoded stays true only while every slot decodes; with no slots at all it stays true.
    out.decoded = out.decoded && index.has_value();
  }
  // A constraint naming a variable without a value is not judged.
  bool missing = false;
  const auto value_of = [&](uint64_t var) -> int64_t {
    if (var >= values.size()) invariant_failure("a constraint names an undeclared variable");
    if (has[var]) return values[var];
    missing = true;
    return 0;
  };
  bool hard_broken = false;
  check_each(constraints, Names(names), value_of, compiled_plan(constraints),
             [&](uint64_t index, const CompiledConstraint& entry, Broken broken) {
    // A constraint that could not be judged gets NaN as its amount. It adds nothing to soft_cost
    // and cannot mark the read infeasible.
    if (missing) {
      amounts[index] = std::numeric_limits<double>::quiet_NaN();
    } else if (broken) {
      const Violation v = violation_of(std::move(*broken), entry.hard, entry.weight);
      amounts[index] = v.amount;
      // A hard breach decides feasibility alone. Its amount is still recorded, but it never adds
      // to soft_cost.
      if (v.hard) hard_broken = true;
      else out.soft_cost += v.cost;
    } else {
      amounts[index] = 0.0;
    }
    missing = false;
  });
  // An undecoded read is never feasible, even when no judged constraint broke.
  out.feasible = out.decoded && !hard_broken;
  // kNoValue never reaches the objective, because an undecoded read gets NaN instead.
  out.objective = out.decoded ? objective_value(values) : std::numeric_limits<double>::quiet_NaN();
  return out;
}

bool Evaluation::feasible() const {
  // There is no undecoded case here, since evaluate demands one value per declared variable.
  return std::none_of(breaches.begin(), breaches.end(), [](const Breach& b) { return b.violation.hard; });
}

double Evaluation::soft_cost() const {
  double total = 0.0;
  for (const Breach& b : breaches)
    if (!b.violation.hard) total += b.violation.cost;
  return total;
}

Evaluation evaluate(const Model& model, std::span<const int64_t> values) {
  if (values.size() != model.decls.size()) invariant_failure("an assignment gives every variable a value");
  // An uncompiled model may hold a linear constraint that has no plan (one
  // the compile would refuse): it is judged in doubles.
  LinearPlans plans(model.constraints.size());
  // plans is indexed by constraint. Only a linear constraint for which plan_linear yields a
  // LinearPlan gets an entry, so any other leaves plan_of returning null.
  for (size_t c = 0; c < model.constraints.size(); ++c)
    if (const auto* linear = std::get_if<Constraint::Linear>(&model.constraints[c].constraint.kind))
      if (Compiling<LinearPlan> plan = plan_linear(*linear, model); std::holds_alternative<LinearPlan>(plan))
        plans[c] = std::get<LinearPlan>(std::move(plan));
  const auto value_of = [&](uint64_t var) -> int64_t {
    if (var >= values.size()) invariant_failure("a constraint names an undeclared variable");
    return values[var];
  };
  Evaluation out;
  const auto plan_of = [&](uint64_t index) -> const LinearPlan* { return plans[index] ? &*plans[index] : nullptr; };
  // The soft weight here is the constraint's price, not a compiled weight.
  check_each(model.constraints, Names(model.decls), value_of, plan_of,
             [&](uint64_t index, const PricedConstraint& entry, Broken broken) {
    // A hard constraint's price is NaN, but its cost is 0.0 whatever the weight.
    if (broken)
      out.breaches.push_back(
          Breach{index, model.constraint_name(index), violation_of(std::move(*broken), entry.hard, entry.price)});
  });
  // This is left in minimise form even for a maximised model, unlike Compiled::objective_value.
  out.objective =
      minimised_objective(model.terms, model.linear_objective, model.product_objective, model.constant, value_of);
  return out;
}

double Compiled::objective_value(std::span<const int64_t> values) const {
  if (values.size() != names.size()) invariant_failure("an assignment gives every variable a value");
  const auto value_of = [&](uint64_t var) -> int64_t {
    if (var >= values.size()) invariant_failure("an objective term names an undeclared variable");
    return values[var];
  };
  const double total =
      minimised_objective(objective.terms, objective.linear, objective.products, objective.constant, value_of);
  // A minimise-form total of 5 is reported as -5 when the model maximises.
  return objective.maximise ? -total : total;
}

Solution Compiled::solve_run(const Schedule& ladder, uint64_t seed, const StopFlag* stop) const {
  // The returned spins are the best state the run saw, and decode turns them into a Solution with
  // energy and checks.
  tempering::Annealed best = tempering::anneal_scheduled(graph, ladder, seed, nullptr, stop);
  return decode(best.spins);
}

Solution Compiled::solve_annealed(uint64_t seed) const { return solve_run(default_solve_ladder(), seed); }

Solution Compiled::solve_best_of(uint64_t tries) const { return solve_best_with(default_solve_ladder(), tries); }

Solution Compiled::solve_best_with(const Schedule& ladder, uint64_t tries) const {
  // Empty limits mean no stop flag and no target, so every try runs.
  return solve_best_within(ladder, tries, {}).best;
}

Compiled::SolveOutcome Compiled::solve_best_within(const Schedule& ladder, uint64_t tries,
                                                   const SolveLimits& limits) const {
  std::optional<Solution> best;
  uint64_t t = 0;
  // At least one try runs even when tries is 0, so best is always set when it is moved out at the
  // end.
  for (; t < std::max<uint64_t>(tries, 1); ++t) {
    // The stop flag is checked only before tries after the first, which is why try 0 always
    // starts.
    if (t > 0 && stop_requested(limits.stop)) break;
    // The try number itself is the seed, so a given count of tries reproduces the same runs.
    Solution candidate = solve_run(ladder, t, limits.stop);
    // Meeting the target needs a target set, a feasible answer and energy no higher than the
    // target.
    const bool met = limits.target && candidate.feasible() && candidate.energy <= *limits.target;
    // A NaN energy compares false either way, so it never displaces a winner.
    const bool wins = !best || (candidate.feasible() && !best->feasible()) ||
                      (candidate.feasible() == best->feasible() && best->energy > candidate.energy);
    if (wins) best = std::move(candidate);
    if (met) {
      // The try that met the target is counted before leaving, so tries reports every try begun.
      ++t;
      break;
    }
  }
  return SolveOutcome{std::move(*best), t};
}

}  // namespace kv
