// Model::compile: validation, slack variables, slot layout, penalties,
// constraint and objective energies, and the higher-order reduction; and
// recompiling after a change of the penalty weight or factors alone, which
// re-weighs the last result on its own structure.
#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "compiled.hpp"
#include "factor.hpp"
#include "invariant.hpp"
#include "linear.hpp"
#include "numtext.hpp"
#include "overloaded.hpp"
#include "reduce.hpp"

namespace kv {

namespace {

constexpr u128 kWidestDomain = u128{1} << 32;

// At most `enough` distinct values of the variables' domains, in the order
// of first appearance. Feasibility of an all-different only asks whether
// there are as many values as variables, so the walk may stop there.
uint64_t distinct_up_to(const Model& model, std::span<const uint64_t> vars, uint64_t enough) {
  std::set<int64_t> seen;
  for (const uint64_t var : vars) {
    const Domain& domain = model.var_at(var).domain;
    const uint64_t count = domain.size();
    for (uint64_t i = 0; i < count && seen.size() < enough; ++i) seen.insert(domain.value(i));
    if (seen.size() >= enough) break;
  }
  return seen.size();
}

// The slack domain size of a counting constraint, or 1 when it needs none:
// k + 1 for at-most, n - k + 1 for at-least.
uint64_t slack_values(const Constraint& constraint) {
  if (const auto* c = std::get_if<Constraint::AtMost>(&constraint.kind)) return c->k + 1;
  if (const auto* c = std::get_if<Constraint::AtLeast>(&constraint.kind)) {
    const uint64_t n = c->lits.size();
    return n <= c->k ? 1 : n - c->k + 1;
  }
  return 1;
}

std::optional<std::string> counting_caveat(const PricedConstraint& priced) {
  if (!priced.hard) return std::nullopt;
  if (const auto* c = std::get_if<Constraint::AtLeast>(&priced.constraint.kind)) {
    if (c->k != 0) return std::nullopt;
    return "at_least over " + integer_text(uint64_t{c->lits.size()}) +
           " literals with k = 0 constrains nothing -- zero of them holding already satisfies it -- and still pays "
           "for a slack variable.";
  }
  if (const auto* c = std::get_if<Constraint::AtMost>(&priced.constraint.kind)) {
    const uint64_t n = c->lits.size();
    if (c->k == 1 && n >= 2) {
      return "at_most over " + integer_text(n) +
             " literals with k = 1 costs a slack variable: measured at 12 spins and 26 factors where at_most_one is "
             "10 and 15. An inequality has to become an equality the sampler can square, and at k = 1 the pairwise "
             "exclusion says the same thing for free. Use at_most_one.";
    }
    if (c->k >= n) {
      const std::string k = integer_text(c->k);
      return "at_most over " + integer_text(n) + " literals with k = " + k + " constrains nothing -- " + k + " of " +
             integer_text(n) +
             " can always hold -- and still pays for a slack variable and its factors. This is usually a k that was "
             "meant to be smaller.";
    }
  }
  return std::nullopt;
}

std::string spare_codewords_caveat(const std::string& name, const Slot& slot) {
  const uint64_t width = slot.width();
  const uint64_t codewords = uint64_t{1} << width;  // width <= 32 for every admitted domain
  return "'" + name + "' is " + std::string(encoding_text(slot.encoding)) + "-encoded over " + integer_text(slot.k) +
         " values in " + integer_text(width) + " spins, which spell " + integer_text(codewords) + " codewords. The " +
         integer_text(codewords - slot.k) +
         " spare one(s) decode to nothing and NO penalty removes them -- an invalid state costs exactly what a valid "
         "one costs, so the sampler has no reason to prefer an answer. Use one-hot or domain-wall for an exact "
         "encoding, or a k that is a power of two.";
}

// The first bias or coupling that is not finite, node by node: bias first,
// then couplings to higher neighbours. Finite, validated input can still
// overflow on the way (a price near the double limit doubled, sums of large
// terms), and such a graph can neither be sampled nor handed over.
std::optional<double> first_non_finite(const Graph& graph) {
  for (uint64_t i = 0; i < graph.n; ++i) {
    if (!std::isfinite(graph.h[i])) return graph.h[i];
    for (uint64_t k = graph.upper[i]; k < graph.offsets[i + 1]; ++k)
      if (!std::isfinite(graph.weights[k])) return graph.weights[k];
  }
  return std::nullopt;
}

CompileError non_finite(const char* what, double value) {
  return CompileError{CompileError::NonFinite{what, value}};
}

CompileError higher_order(uint64_t degree) { return CompileError{CompileError::HigherOrder{degree}}; }

// Where the slack variables of a validated model went, and the plan of each
// linear constraint, made once for the whole compile.
struct Layout {
  std::vector<std::optional<size_t>> slack_of;  // each constraint's slack slot
  std::vector<size_t> slack_owner;              // each slack's constraint
  LinearPlans plans;
  uint64_t spins = 0;
};

// Everything the weights do not touch: validation in a fixed order (the
// first failure is the one reported), then the slots back to back --
// declared variables, then slacks -- into out.all_slots.
Compiling<Layout> lay_out(const Model& model, Compiled& out) {
  const auto& decls = model.decls;
  const auto& constraints = model.constraints;
  if (decls.empty()) return CompileError{CompileError::NoVariables{}};
  {
    std::set<std::string_view> seen;
    for (const Decl& decl : decls)
      if (!seen.insert(decl.name).second) return CompileError{CompileError::DuplicateName{decl.name}};
  }
  for (const Decl& decl : decls) {
    const u128 size = decl.domain.exact_size();
    if (size >= kWidestDomain) return CompileError{CompileError::DomainTooWide{decl.name, size}};
  }
  if (!std::isfinite(model.constant)) return non_finite("objective constant", model.constant);
  for (const Term& term : model.terms)
    if (!std::isfinite(term.coef)) return non_finite("objective coefficient", term.coef);
  for (const PricedConstraint& priced : constraints)
    if (!priced.hard && !std::isfinite(priced.price)) return non_finite("soft constraint weight", priced.price);
  for (const PricedConstraint& priced : constraints) {
    const auto* all = std::get_if<Constraint::AllDifferent>(&priced.constraint.kind);
    if (!all || !priced.hard) continue;
    const uint64_t variables = all->vars.size();
    const uint64_t distinct = distinct_up_to(model, all->vars, variables);
    if (distinct < variables) return CompileError{CompileError::AllDifferentInfeasible{variables, distinct}};
  }
  Compiling<LinearPlans> plans = plan_model(model);
  if (auto* error = std::get_if<CompileError>(&plans)) return std::move(*error);

  // Slack variables turn inequalities into equalities the sampler can square.
  // Counting constraints get a one-hot slack, linear ones a binary one.
  Layout layout;
  layout.plans = std::move(std::get<LinearPlans>(plans));
  std::vector<uint64_t> slack_sizes;
  layout.slack_of.resize(constraints.size());
  for (size_t c = 0; c < constraints.size(); ++c) {
    const std::optional<LinearPlan>& plan = layout.plans[c];
    const uint64_t m = plan ? plan->slack_values : slack_values(constraints[c].constraint);
    if (m < 2) continue;
    layout.slack_of[c] = decls.size() + slack_sizes.size();
    slack_sizes.push_back(m);
    layout.slack_owner.push_back(c);
  }

  out.all_slots.reserve(decls.size() + slack_sizes.size());
  uint64_t next = 0;
  const auto lay = [&](uint64_t k, Encoding encoding) {
    out.all_slots.push_back(Slot{next, k, encoding});
    next += out.all_slots.back().width();
  };
  for (const Decl& decl : decls) lay(decl.domain.size(), decl.encoding);
  for (size_t j = 0; j < slack_sizes.size(); ++j) {
    const bool linear =
        std::holds_alternative<Constraint::Linear>(constraints[layout.slack_owner[j]].constraint.kind);
    lay(slack_sizes[j], linear ? Encoding::Binary : Encoding::OneHot);
  }
  layout.spins = next;
  return layout;
}

// The caveats of the constraints and of the slots, in that order.
void layout_caveats(const Model& model, const Layout& layout, Compiled& out) {
  for (size_t c = 0; c < model.constraints.size(); ++c) {
    const PricedConstraint& priced = model.constraints[c];
    if (std::optional<std::string> caveat = counting_caveat(priced)) out.caveats.push_back(std::move(*caveat));
    const auto* linear = std::get_if<Constraint::Linear>(&priced.constraint.kind);
    if (linear && priced.hard)
      if (std::optional<std::string> caveat = linear_caveat(model, *linear, *layout.plans[c]))
        out.caveats.push_back(std::move(*caveat));
  }
  for (size_t i = 0; i < out.all_slots.size(); ++i) {
    const Slot& slot = out.all_slots[i];
    if (slot.exact()) continue;
    if (i < model.decls.size()) {
      out.caveats.push_back(spare_codewords_caveat(model.decls[i].name, slot));
      continue;
    }
    const size_t owner = layout.slack_owner[i - model.decls.size()];
    const auto* linear = std::get_if<Constraint::Linear>(&model.constraints[owner].constraint.kind);
    if (!linear) invariant_failure("a counting slack is one-hot and always exact");
    out.caveats.push_back(linear_slack_caveat(model, *linear, *layout.plans[owner], slot));
  }
}

// Every energy in the one order both a full compile and a re-weighing use:
// encoding penalties slot by slot, constraints, objective terms, the linear
// objective.
std::optional<CompileError> add_energies(const Model& model, std::span<const Slot> all_slots,
                                         std::span<const std::optional<size_t>> slack_of, const LinearPlans& plans,
                                         double P, GraphBuilder& builder, HigherOrder& higher) {
  for (const Slot& slot : all_slots) slot.add_penalty(builder, P);
  for (size_t c = 0; c < model.constraints.size(); ++c) {
    const PricedConstraint& priced = model.constraints[c];
    const double w = Model::constraint_weight(priced, P);
    const Slot* slack = slack_of[c] ? &all_slots[*slack_of[c]] : nullptr;
    if (const auto* linear = std::get_if<Constraint::Linear>(&priced.constraint.kind)) {
      if (auto error = add_linear_energy(model, all_slots, *linear, *plans[c], w, slack, builder)) return error;
    } else if (auto error = model.add_constraint_energy(all_slots, priced.constraint, w, slack, builder, higher)) {
      return error;
    }
  }
  for (const Term& term : model.terms)
    if (auto error = model.add_term_energy(all_slots, term, builder, higher)) return error;
  add_linear_objective(model, all_slots, builder);
  return std::nullopt;
}

// ---------------------------------------------------------------- notes

// A reduction whose ancillas are held by a strength this many times the
// model's own largest coefficient leaves the model's terms unresolved at the
// temperatures where the ancillas settle.
constexpr double kStrengthNoted = 100.0;
// A penalty weight this many times what the objective gains per unit of a
// hard constraint is noted as far above it.
constexpr double kPenaltyNoted = 4.0;

std::optional<std::string> reduction_note(const Graph& graph, const HigherOrder& higher,
                                          const reduce::Reduction& reduction) {
  double largest = 0.0;
  for (const double h : graph.h) largest = std::max(largest, std::fabs(h));
  for (const double w : graph.weights) largest = std::max(largest, std::fabs(w));
  for (const HigherOrderTerm& t : higher) largest = std::max(largest, std::fabs(t.coef));
  if (!(largest > 0.0) || !(reduction.strength > kStrengthNoted * largest)) return std::nullopt;
  std::string text = "the higher-order reduction added " + integer_text(reduction.ancillas) +
                     " ancilla spin(s), each tied to its pair by a penalty of " + number_text(reduction.strength) +
                     ", ";
  append_fixed(text, reduction.strength / largest, 0);
  text += " times the largest coefficient of the model's own terms (" + number_text(largest) +
          "): an anneal on the ancillas' scale barely sees the objective and the constraints, so its answers are "
          "rarely feasible and rarely good. Products of three or more spins come from objective products of three "
          "or more literals and from not_equal and equal over domain-wall variables (four spins per shared value); "
          "with one-hot variables, or binaries on one spin, those stay pairwise.";
  return text;
}

// What the objective can gain per unit of a hard constraint: over every hard
// constraint and every variable in it that the objective also weighs, the
// objective's largest coefficient on that variable (for a product, times the
// other side's span) over the constraint's coefficient on it (1 for counting
// and pairwise constraints). Nothing when no such variable exists.
std::optional<double> objective_per_unit(const Model& model) {
  std::vector<double> weight(model.decls.size(), 0.0);
  const auto see = [&](uint64_t var, double coef) {
    if (var < weight.size()) weight[var] = std::max(weight[var], std::fabs(coef));
  };
  for (const Term& term : model.terms)
    for (const Lit& lit : term.lits) see(lit.var, term.coef);
  for (const LinearTerm& term : model.linear_objective) see(term.var, term.coef);
  // A product moves by its coefficient times the other side's span per unit of one side.
  const auto span = [&](const Atom& atom) {
    return atom.value ? 1.0 : static_cast<double>(model.var_at(atom.var).domain.size() - 1);
  };
  for (const ProductTerm& p : model.product_objective) {
    see(p.a.var, p.coef * span(p.b));
    see(p.b.var, p.coef * span(p.a));
  }
  std::optional<double> most;
  const auto ratio = [&](uint64_t var, double coef) {
    if (var >= weight.size() || !(weight[var] > 0.0) || !(std::fabs(coef) > 0.0)) return;
    const double r = weight[var] / std::fabs(coef);
    if (!most || r > *most) most = r;
  };
  for (const PricedConstraint& priced : model.constraints) {
    if (!priced.hard) continue;
    std::visit(Overloaded{
                   [&](const Constraint::NotEqual& c) {
                     ratio(c.a, 1.0);
                     ratio(c.b, 1.0);
                   },
                   [&](const Constraint::Equal& c) {
                     ratio(c.a, 1.0);
                     ratio(c.b, 1.0);
                   },
                   [&](const Constraint::Fix& c) { ratio(c.var, 1.0); },
                   [&](const Constraint::AllDifferent& c) {
                     for (const uint64_t v : c.vars) ratio(v, 1.0);
                   },
                   [&](const Constraint::Linear& c) {
                     for (const LinearTerm& t : c.expr.terms) ratio(t.var, t.coef);
                     for (const ProductTerm& p : c.expr.products) {
                       ratio(p.a.var, p.coef);
                       ratio(p.b.var, p.coef);
                     }
                   },
                   [&](const auto& c) {
                     for (const Lit& lit : c.lits) ratio(lit.var, 1.0);
                   },
               },
               priced.constraint.kind);
  }
  return most;
}

std::optional<std::string> penalty_note(const Model& model, double P) {
  const std::optional<double> needed = objective_per_unit(model);
  if (!needed || !(P > kPenaltyNoted * *needed)) return std::nullopt;
  std::string text = "the penalty weight P = " + number_text(P) + " is ";
  append_fixed(text, P / *needed, 1);
  text += " times what the objective gains per unit of a hard constraint (" + number_text(*needed) +
          ", the largest ratio of an objective coefficient to the constraint's coefficient on the same variable): "
          "the constraints then shape the landscape far more steeply than the objective, and annealing settles for "
          "feasible answers of a worse objective. About twice that is usually enough; a penalty sweep "
          "(kv_model_fixed_penalty, recompiled cheaply) shows which weight works.";
  return text;
}

// From the pairwise graph of the energies to the compiled graph and program:
// the finiteness check, the higher-order reduction when there are monomials
// of degree three or more, the coefficient-span caveat. unreduced, when
// given, receives the graph as it was before a reduction.
std::optional<CompileError> finish(const Model& model, Graph graph, const HigherOrder& higher, Compiled& out,
                                   std::optional<Graph>* unreduced) {
  if (const auto bad = first_non_finite(graph)) return non_finite("compiled coefficient", *bad);
  const Schedule ladder = compiled_program_ladder();
  out.ancillas = 0;

  if (!higher.empty()) {
    Program p0 = Program::from_graph(graph, ladder);
    p0.factors.reserve(p0.factors.size() + higher.size());
    for (const HigherOrderTerm& monomial : higher) {
      // A factor of weight -c contributes c times the product of its spins.
      FactorResult factor = Factor::make(monomial.spins, graph.n, -monomial.coef);
      if (std::holds_alternative<FactorError>(factor)) return higher_order(monomial.spins.size());
      p0.factors.push_back(std::move(std::get<Factor>(factor)));
    }
    reduce::ReduceResult reduced = reduce::to_pairwise(p0);
    if (std::holds_alternative<reduce::ReduceError>(reduced)) {
      uint64_t widest = 0;
      for (const Term& term : model.terms) widest = std::max<uint64_t>(widest, term.lits.size());
      return higher_order(widest);
    }
    reduce::Reduction& reduction = std::get<reduce::Reduction>(reduced);
    GraphResult lowered = reduction.program.to_graph();
    if (std::holds_alternative<ParseError>(lowered)) return higher_order(3);
    if (std::optional<std::string> note = reduction_note(graph, higher, reduction))
      out.notes.push_back(std::move(*note));
    if (unreduced) *unreduced = std::move(graph);
    graph = std::move(std::get<Graph>(lowered));
    if (const auto bad = first_non_finite(graph)) return non_finite("compiled coefficient", *bad);
    out.ancillas = reduction.ancillas;
  }

  if (model.uses_linear())
    if (std::optional<std::string> caveat = coefficient_span_caveat(graph)) out.caveats.push_back(std::move(*caveat));

  out.program = Program::from_graph(graph, ladder);
  out.program.encoded.reserve(out.all_slots.size());
  for (const Slot& slot : out.all_slots)
    out.program.encoded.push_back(EncodedVar{slot.start, slot.k, slot.encoding});
  out.graph = std::move(graph);
  return std::nullopt;
}

Compiling<Compiled> compile_full(const Model& model, CompileCache* keep) {
  Compiled out;
  Compiling<Layout> laid = lay_out(model, out);
  if (auto* error = std::get_if<CompileError>(&laid)) return std::move(*error);
  Layout& layout = std::get<Layout>(laid);

  const double P = model.penalty_weight();
  if (!std::isfinite(P)) return non_finite("penalty weight", P);
  layout_caveats(model, layout, out);
  const size_t caveats = out.caveats.size();

  GraphBuilder builder(layout.spins);
  HigherOrder higher;
  if (auto error = add_energies(model, out.all_slots, layout.slack_of, layout.plans, P, builder, higher))
    return *error;
  std::optional<Graph> unreduced;
  if (std::optional<std::string> note = penalty_note(model, P)) out.notes.push_back(std::move(*note));
  if (auto error = finish(model, std::move(builder).build(), higher, out, keep ? &unreduced : nullptr)) return *error;

  out.slots.assign(out.all_slots.begin(), out.all_slots.begin() + static_cast<std::ptrdiff_t>(model.decls.size()));
  out.names.reserve(model.decls.size());
  out.domains.reserve(model.decls.size());
  for (const Decl& decl : model.decls) {
    out.names.push_back(decl.name);
    out.domains.push_back(decl.domain);
  }
  out.constraints.reserve(model.constraints.size());
  for (uint64_t c = 0; c < model.constraints.size(); ++c) {
    const PricedConstraint& priced = model.constraints[c];
    out.constraints.push_back(CompiledConstraint{priced.constraint, priced.hard, Model::constraint_weight(priced, P),
                                                 model.constraint_name(c), layout.plans[c]});
  }
  out.objective = CompiledObjective{model.terms, model.linear_objective, model.product_objective, model.constant,
                                    model.maximise};
  if (keep) {
    keep->model = model;
    keep->slack_of = std::move(layout.slack_of);
    keep->plans = std::move(layout.plans);
    keep->layout_caveats = caveats;
    keep->unreduced = std::move(unreduced);
    keep->reuses = 0;
  }
  return out;
}

// ---------------------------------------------------------------- recompiling

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

bool same(const LinearTerm& a, const LinearTerm& b) {
  return a.var == b.var && same_bits(a.coef, b.coef) && a.value == b.value;
}
bool same(const ProductTerm& a, const ProductTerm& b) { return a.a == b.a && a.b == b.b && same_bits(a.coef, b.coef); }
bool same(const Term& a, const Term& b) { return a.lits == b.lits && same_bits(a.coef, b.coef); }
bool same(const Decl& a, const Decl& b) {
  return a.domain == b.domain && a.name == b.name && a.encoding == b.encoding;
}

template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b);

bool same(const Constraint& a, const Constraint& b) {
  if (a.tag() != b.tag()) return false;
  return std::visit(
      [&](const auto& x) {
        using Kind = std::decay_t<decltype(x)>;
        const Kind& y = std::get<Kind>(b.kind);
        if constexpr (std::is_same_v<Kind, Constraint::NotEqual> || std::is_same_v<Kind, Constraint::Equal>) {
          return x.a == y.a && x.b == y.b;
        } else if constexpr (std::is_same_v<Kind, Constraint::ExactlyOne> ||
                             std::is_same_v<Kind, Constraint::AtMostOne>) {
          return x.lits == y.lits;
        } else if constexpr (std::is_same_v<Kind, Constraint::Fix>) {
          return x.var == y.var && x.value == y.value;
        } else if constexpr (std::is_same_v<Kind, Constraint::AllDifferent>) {
          return x.vars == y.vars;
        } else if constexpr (std::is_same_v<Kind, Constraint::Linear>) {
          return same(x.expr.terms, y.expr.terms) && same(x.expr.products, y.expr.products) &&
                 same_bits(x.expr.constant, y.expr.constant) && x.sense == y.sense && same_bits(x.bound, y.bound);
        } else {
          return x.k == y.k && x.lits == y.lits;
        }
      },
      a.kind);
}

// Everything but the penalty weight and the factors, which only scale the
// weights the energies are built with. Reals compare bit for bit: a -0.0
// for a 0.0 is a different model.
bool same(const PricedConstraint& a, const PricedConstraint& b) {
  return a.hard == b.hard && same_bits(a.price, b.price) && a.name == b.name && same(a.constraint, b.constraint);
}

template <class T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (!same(a[i], b[i])) return false;
  return true;
}

bool same_but_weights(const Model& a, const Model& b) {
  return same(a.decls, b.decls) && same(a.terms, b.terms) && same_bits(a.constant, b.constant) &&
         same(a.constraints, b.constraints) && same(a.linear_objective, b.linear_objective) &&
         same(a.product_objective, b.product_objective) && a.maximise == b.maximise;
}

// Puts the builder's coefficients into a graph of the same adjacency, merged
// exactly as build() merges them: each pair summed from 0.0 in call order.
// False, with the graph's weights spoilt, when the calls do not lay out the
// same pairs: the structure moved with the weights and only a full compile
// is right. A call list equal to the cached one lands in the cached slots;
// any other is looked up pair by pair and becomes the cached one.
bool reweigh(Graph& g, GraphBuilder& builder, CompileCache& cache) {
  if (builder.n != g.n) return false;
  const std::vector<Coupling>& calls = builder.couplings;
  const auto pair_of = [](const Coupling& c) {
    return c.i < c.j ? uint64_t{c.i} << 32 | c.j : uint64_t{c.j} << 32 | c.i;
  };
  std::fill(g.weights.begin(), g.weights.end(), 0.0);
  bool known = calls.size() == cache.call_pairs.size();
  if (known) {
    for (size_t c = 0; c < calls.size() && known; ++c) known = pair_of(calls[c]) == cache.call_pairs[c];
  }
  if (known) {
    for (size_t c = 0; c < calls.size(); ++c) g.weights[cache.call_slots[c]] += calls[c].J;
  } else {
    cache.call_pairs.clear();
    cache.call_slots.clear();
    std::vector<char> laid(g.weights.size(), 0);
    uint64_t pairs = 0;
    for (const Coupling& c : calls) {
      const uint64_t pair = pair_of(c);
      const uint32_t i = static_cast<uint32_t>(pair >> 32);
      const uint32_t j = static_cast<uint32_t>(pair);
      const auto first = g.neighbours.begin() + static_cast<std::ptrdiff_t>(g.upper[i]);
      const auto last = g.neighbours.begin() + static_cast<std::ptrdiff_t>(g.offsets[i + 1]);
      const auto at = std::lower_bound(first, last, j);
      if (at == last || *at != j) return false;
      const auto k = static_cast<size_t>(at - g.neighbours.begin());
      if (!laid[k]) {
        laid[k] = 1;
        ++pairs;
      }
      g.weights[k] += c.J;
      cache.call_pairs.push_back(pair);
      cache.call_slots.push_back(k);
    }
    if (pairs != g.edges) {
      cache.call_pairs.clear();
      cache.call_slots.clear();
      return false;
    }
  }
  // Each node's smaller neighbours come in ascending order as the smaller
  // ends are walked in ascending order.
  std::vector<uint64_t> cursor(g.offsets.begin(), g.offsets.end() - 1);
  for (uint64_t i = 0; i < g.n; ++i)
    for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k) g.weights[cursor[g.neighbours[k]]++] = g.weights[k];
  g.h = std::move(builder.h);
  g.settle_sums();
  return true;
}

// What Program::from_graph would give for the re-weighed graph of the same
// adjacency: its couplings in the same order, its non-zero biases anew.
void reweigh_program(Program& program, const Graph& g) {
  if (program.factors.size() != g.edges) invariant_failure("a re-weighed program keeps its couplings");
  size_t f = 0;
  for (uint64_t i = 0; i < g.n; ++i)
    for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k) program.factors[f++].weight = g.weights[k];
  program.biases.clear();
  for (uint64_t i = 0; i < g.n; ++i)
    if (g.h[i] != 0.0) program.biases.push_back({i, g.h[i]});
}

// The re-weighing itself; nothing when the structure moved and only a full
// compile gives the right result.
std::optional<Compiling<Compiled>> reweighed(const Model& model, CompileCache& cache, Compiled out) {
  const double P = model.penalty_weight();
  if (!std::isfinite(P)) return Compiling<Compiled>{non_finite("penalty weight", P)};
  Graph& structure = cache.unreduced ? *cache.unreduced : out.graph;
  GraphBuilder builder(structure.n);
  // The last call list's storage: no reallocation on the way.
  builder.couplings = std::move(cache.calls);
  builder.couplings.clear();
  HigherOrder higher;
  if (auto error = add_energies(model, out.all_slots, cache.slack_of, cache.plans, P, builder, higher))
    return Compiling<Compiled>{std::move(*error)};
  // A reduction present before and absent now, or the reverse, is a change
  // of structure.
  if (higher.empty() == cache.unreduced.has_value()) return std::nullopt;
  if (!reweigh(structure, builder, cache)) return std::nullopt;
  cache.calls = std::move(builder.couplings);

  out.caveats.resize(cache.layout_caveats);
  out.notes.clear();
  if (std::optional<std::string> note = penalty_note(model, P)) out.notes.push_back(std::move(*note));
  if (cache.unreduced) {
    // The reduction's strength and its cancellations depend on every
    // coefficient: it runs again on the re-weighed graph.
    if (auto error = finish(model, structure, higher, out, nullptr)) return Compiling<Compiled>{std::move(*error)};
  } else {
    if (const auto bad = first_non_finite(out.graph)) return Compiling<Compiled>{non_finite("compiled coefficient", *bad)};
    if (model.uses_linear())
      if (std::optional<std::string> caveat = coefficient_span_caveat(out.graph))
        out.caveats.push_back(std::move(*caveat));
    reweigh_program(out.program, out.graph);
  }
  for (size_t c = 0; c < out.constraints.size(); ++c)
    out.constraints[c].weight = Model::constraint_weight(model.constraints[c], P);
  return Compiling<Compiled>{std::move(out)};
}

}  // namespace

Compiling<Compiled> Model::compile() const { return compile_full(*this, nullptr); }

Compiling<Compiled> compile_keeping(const Model& model, CompileCache& keep) { return compile_full(model, &keep); }

Compiling<Compiled> recompile(const Model& model, std::optional<CompileCache>& cache,
                              std::optional<Compiled>&& previous) {
  // Taken out first: whatever fails below leaves no cache behind.
  std::optional<CompileCache> kept = std::exchange(cache, std::nullopt);
  std::optional<Compiled> last = std::exchange(previous, std::nullopt);
  if (kept && last && same_but_weights(kept->model, model)) {
    if (std::optional<Compiling<Compiled>> result = reweighed(model, *kept, std::move(*last))) {
      if (std::holds_alternative<Compiled>(*result)) {
        ++kept->reuses;
        cache = std::move(kept);
      }
      return std::move(*result);
    }
  }
  CompileCache keep;
  Compiling<Compiled> result = compile_full(model, &keep);
  if (std::holds_alternative<Compiled>(result)) cache = std::move(keep);
  return result;
}

}  // namespace kv
