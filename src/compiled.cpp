// Reading answers back from spins, checking them against the constraints,
// and the annealing runs that produce them.
#include <algorithm>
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

Schedule default_solve_ladder() { return Schedule::geometric(120, 40, 0.05, 8.0); }

Schedule compiled_program_ladder() { return Schedule::geometric(80, 40, 0.05, 6.0); }

bool Solution::feasible() const {
  if (!undecoded.empty()) return false;
  return std::none_of(violations.begin(), violations.end(), [](const Violation& v) { return v.hard; });
}

double Solution::soft_cost() const {
  double total = 0.0;
  for (const Violation& v : violations)
    if (!v.hard) total += v.cost;
  return total;
}

Solution Compiled::decode(std::span<const int8_t> spins) const {
  if (spins.size() != graph.n) invariant_failure("an answer is read from spins of the compiled graph");
  Solution out;
  for (size_t v = 0; v < slots.size(); ++v) {
    if (const std::optional<uint64_t> index = slots[v].decode(spins)) {
      out.assignment.emplace(names[v], domains[v].value(*index));
    } else {
      out.undecoded.push_back(names[v]);
    }
  }
  // A variable without a value makes every constraint on it meaningless.
  if (out.undecoded.empty()) out.violations = check(out.assignment);
  out.energy = graph.energy(spins);
  return out;
}

namespace {

double distance(int64_t a, int64_t b) {
  const i128 d = static_cast<i128>(a) - static_cast<i128>(b);
  return static_cast<double>(d < 0 ? -d : d);
}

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
// domains[var] its domain.
template <class Entries, class ValueOf, class Found>
void check_each(const Entries& constraints, const std::vector<std::string>& names, std::span<const Domain> domains,
                ValueOf value_of, Found found) {
  const auto holding = [&](const std::vector<Lit>& lits) {
    uint64_t c = 0;
    for (const Lit& lit : lits)
      if (value_of(lit.var) == lit.value) ++c;
    return c;
  };

  for (uint64_t index = 0; index < constraints.size(); ++index) {
    const auto& entry = constraints[index];
    // The message and amount of a broken constraint; nothing when it holds.
    Broken broken = std::visit(
        Overloaded{
            [&](const Constraint::NotEqual& c) -> std::optional<std::pair<std::string, double>> {
              const int64_t v = value_of(c.a);
              if (v != value_of(c.b)) return std::nullopt;
              return std::pair{names[c.a] + " and " + names[c.b] + " must differ, and both are " + integer_text(v),
                               1.0};
            },
            [&](const Constraint::Equal& c) -> std::optional<std::pair<std::string, double>> {
              const int64_t va = value_of(c.a);
              const int64_t vb = value_of(c.b);
              if (va == vb) return std::nullopt;
              return std::pair{names[c.a] + " and " + names[c.b] + " must agree, and they are " + integer_text(va) +
                                   " and " + integer_text(vb),
                               distance(va, vb)};
            },
            [&](const Constraint::ExactlyOne& c) -> std::optional<std::pair<std::string, double>> {
              const uint64_t held = holding(c.lits);
              if (held == 1) return std::nullopt;
              return std::pair{"exactly one of " + count_text(c.lits.size()) + " must hold, and " + count_text(held) +
                                   " do",
                               distance(held, uint64_t{1})};
            },
            [&](const Constraint::AtMostOne& c) -> std::optional<std::pair<std::string, double>> {
              const uint64_t held = holding(c.lits);
              if (held <= 1) return std::nullopt;
              return std::pair{"at most one of " + count_text(c.lits.size()) + " may hold, and " + count_text(held) +
                                   " do",
                               static_cast<double>(held - 1)};
            },
            [&](const Constraint::Fix& c) -> std::optional<std::pair<std::string, double>> {
              const int64_t v = value_of(c.var);
              if (v == c.value) return std::nullopt;
              return std::pair{names[c.var] + " must be " + integer_text(c.value) + ", and it is " + integer_text(v),
                               distance(v, c.value)};
            },
            [&](const Constraint::Exactly& c) -> std::optional<std::pair<std::string, double>> {
              const uint64_t held = holding(c.lits);
              if (held == c.k) return std::nullopt;
              return std::pair{"exactly " + count_text(c.k) + " of " + count_text(c.lits.size()) + " must hold, and " +
                                   count_text(held) + " do",
                               distance(held, c.k)};
            },
            [&](const Constraint::AtMost& c) -> std::optional<std::pair<std::string, double>> {
              const uint64_t held = holding(c.lits);
              if (held <= c.k) return std::nullopt;
              return std::pair{"at most " + count_text(c.k) + " of " + count_text(c.lits.size()) + " may hold, and " +
                                   count_text(held) + " do",
                               static_cast<double>(held - c.k)};
            },
            [&](const Constraint::AtLeast& c) -> std::optional<std::pair<std::string, double>> {
              const uint64_t held = holding(c.lits);
              if (held >= c.k) return std::nullopt;
              return std::pair{"at least " + count_text(c.k) + " of " + count_text(c.lits.size()) +
                                   " must hold, and " + count_text(held) + " do",
                               static_cast<double>(c.k - held)};
            },
            [&](const Constraint::AllDifferent& c) -> std::optional<std::pair<std::string, double>> {
              // Groups by value, in order of each value's first appearance.
              std::map<int64_t, size_t> group_of;
              std::vector<std::vector<uint64_t>> groups;
              std::vector<int64_t> group_value;
              for (const uint64_t var : c.vars) {
                const int64_t v = value_of(var);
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
              if (excess == 0) return std::nullopt;
              return std::pair{count_text(c.vars.size()) + " must all differ, and " + rendered,
                               static_cast<double>(excess)};
            },
            [&](const Constraint::Linear& c) { return linear_violation(c, names, domains, value_of); },
        },
        entry.constraint.kind);
    found(index, entry, std::move(broken));
  }
}

}  // namespace

std::vector<Violation> Compiled::check(const std::map<std::string, int64_t>& assignment) const {
  const auto value_of = [&](uint64_t var) -> int64_t {
    if (var >= names.size()) invariant_failure("a constraint names an undeclared variable");
    const auto it = assignment.find(names[var]);
    if (it == assignment.end()) invariant_failure("checking needs every variable decoded");
    return it->second;
  };
  std::vector<Violation> out;
  check_each(constraints, names, domains, value_of, [&](uint64_t, const CompiledConstraint& entry, Broken broken) {
    if (broken) out.push_back(violation_of(std::move(*broken), entry.hard, entry.weight));
  });
  return out;
}

Report Compiled::report(const Solution& answer) const {
  Report out;
  for (uint64_t v = 0; v < names.size(); ++v)
    if (!answer.assignment.contains(names[v])) out.undecoded.push_back(v);
  // A constraint over a variable without a value cannot be judged: its
  // verdict is dropped, whatever the stand-in value made of it.
  bool missing = false;
  const auto value_of = [&](uint64_t var) -> int64_t {
    if (var >= names.size()) invariant_failure("a constraint names an undeclared variable");
    const auto it = answer.assignment.find(names[var]);
    if (it != answer.assignment.end()) return it->second;
    missing = true;
    return 0;
  };
  check_each(constraints, names, domains, value_of,
             [&](uint64_t index, const CompiledConstraint& entry, Broken broken) {
    if (broken && !missing)
      out.breaches.push_back(Breach{index, entry.name, violation_of(std::move(*broken), entry.hard, entry.weight)});
    missing = false;
  });
  return out;
}

bool Evaluation::feasible() const {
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
  std::vector<std::string> names;
  names.reserve(model.decls.size());
  std::vector<Domain> domains;
  domains.reserve(model.decls.size());
  for (const Decl& decl : model.decls) {
    names.push_back(decl.name);
    domains.push_back(decl.domain);
  }
  const auto value_of = [&](uint64_t var) -> int64_t {
    if (var >= values.size()) invariant_failure("a constraint names an undeclared variable");
    return values[var];
  };
  Evaluation out;
  check_each(model.constraints, names, domains, value_of,
             [&](uint64_t index, const PricedConstraint& entry, Broken broken) {
    // A hard constraint's price is NaN, but its cost is 0.0 whatever the weight.
    if (broken)
      out.breaches.push_back(
          Breach{index, model.constraint_name(index), violation_of(std::move(*broken), entry.hard, entry.price)});
  });
  double total = 0.0;
  for (const Term& term : model.terms) {
    const bool held =
        std::all_of(term.lits.begin(), term.lits.end(), [&](const Lit& lit) { return value_of(lit.var) == lit.value; });
    if (held) total += term.coef;
  }
  for (const LinearTerm& term : model.linear_objective) {
    const int64_t v = value_of(term.var);
    if (!term.value)
      total += term.coef * static_cast<double>(v);
    else if (v == *term.value)
      total += term.coef;
  }
  out.objective = total + model.constant;
  return out;
}

Solution Compiled::solve_run(const Schedule& ladder, uint64_t seed, const StopFlag* stop) const {
  tempering::Annealed best = tempering::anneal_scheduled(graph, ladder, seed, nullptr, stop);
  return decode(best.spins);
}

Solution Compiled::solve_annealed(uint64_t seed) const { return solve_run(default_solve_ladder(), seed); }

Solution Compiled::solve_best_of(uint64_t tries) const { return solve_best_with(default_solve_ladder(), tries); }

Solution Compiled::solve_best_with(const Schedule& ladder, uint64_t tries) const {
  return solve_best_within(ladder, tries, {}).best;
}

Compiled::SolveOutcome Compiled::solve_best_within(const Schedule& ladder, uint64_t tries,
                                                   const SolveLimits& limits) const {
  std::optional<Solution> best;
  uint64_t t = 0;
  for (; t < std::max<uint64_t>(tries, 1); ++t) {
    if (t > 0 && stop_requested(limits.stop)) break;
    Solution candidate = solve_run(ladder, t, limits.stop);
    const bool met = limits.target && candidate.feasible() && candidate.energy <= *limits.target;
    // A NaN energy compares false either way, so it never displaces a winner.
    const bool wins = !best || (candidate.feasible() && !best->feasible()) ||
                      (candidate.feasible() == best->feasible() && best->energy > candidate.energy);
    if (wins) best = std::move(candidate);
    if (met) {
      ++t;
      break;
    }
  }
  return SolveOutcome{std::move(*best), t};
}

}  // namespace kv
