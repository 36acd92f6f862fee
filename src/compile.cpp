// Model::compile: validation, slack variables, slot layout, penalties,
// constraint and objective energies, and the higher-order reduction.
#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "compiled.hpp"
#include "factor.hpp"
#include "invariant.hpp"
#include "linear.hpp"
#include "numtext.hpp"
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

}  // namespace

Compiling<Compiled> Model::compile() const {
  // Validation, in a fixed order: the first failure is the one reported.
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
  if (!std::isfinite(constant)) return non_finite("objective constant", constant);
  for (const Term& term : terms)
    if (!std::isfinite(term.coef)) return non_finite("objective coefficient", term.coef);
  for (const PricedConstraint& priced : constraints)
    if (!priced.hard && !std::isfinite(priced.price)) return non_finite("soft constraint weight", priced.price);
  for (const PricedConstraint& priced : constraints) {
    const auto* all = std::get_if<Constraint::AllDifferent>(&priced.constraint.kind);
    if (!all || !priced.hard) continue;
    const uint64_t variables = all->vars.size();
    const uint64_t distinct = distinct_up_to(*this, all->vars, variables);
    if (distinct < variables) return CompileError{CompileError::AllDifferentInfeasible{variables, distinct}};
  }
  if (auto error = validate_linear(*this)) return *error;

  // Slack variables turn inequalities into equalities the sampler can square.
  // Counting constraints get a one-hot slack, linear ones a binary one.
  std::vector<uint64_t> slack_sizes;
  std::vector<size_t> slack_owner;
  std::vector<std::optional<size_t>> slack_of(constraints.size());
  for (size_t c = 0; c < constraints.size(); ++c) {
    const auto* linear = std::get_if<Constraint::Linear>(&constraints[c].constraint.kind);
    const uint64_t m = linear ? linear_slack_values(*this, *linear) : slack_values(constraints[c].constraint);
    if (m < 2) continue;
    slack_of[c] = decls.size() + slack_sizes.size();
    slack_sizes.push_back(m);
    slack_owner.push_back(c);
  }

  // Slots back to back: declared variables, then slacks.
  Compiled out;
  out.all_slots.reserve(decls.size() + slack_sizes.size());
  uint64_t next = 0;
  const auto lay = [&](uint64_t k, Encoding encoding) {
    out.all_slots.push_back(Slot{next, k, encoding});
    next += out.all_slots.back().width();
  };
  for (const Decl& decl : decls) lay(decl.domain.size(), decl.encoding);
  for (size_t j = 0; j < slack_sizes.size(); ++j) {
    const bool linear = std::holds_alternative<Constraint::Linear>(constraints[slack_owner[j]].constraint.kind);
    lay(slack_sizes[j], linear ? Encoding::Binary : Encoding::OneHot);
  }
  const uint64_t spins = next;
  GraphBuilder builder(spins);

  const double P = penalty_weight();
  if (!std::isfinite(P)) return non_finite("penalty weight", P);

  for (const PricedConstraint& priced : constraints) {
    if (std::optional<std::string> caveat = counting_caveat(priced)) out.caveats.push_back(std::move(*caveat));
    if (std::optional<std::string> caveat = linear_caveat(*this, priced)) out.caveats.push_back(std::move(*caveat));
  }

  for (size_t i = 0; i < out.all_slots.size(); ++i) {
    const Slot& slot = out.all_slots[i];
    if (slot.add_penalty(builder, P)) continue;
    if (i < decls.size()) {
      out.caveats.push_back(spare_codewords_caveat(decls[i].name, slot));
      continue;
    }
    const auto* linear = std::get_if<Constraint::Linear>(&constraints[slack_owner[i - decls.size()]].constraint.kind);
    if (!linear) invariant_failure("a counting slack is one-hot and always exact");
    out.caveats.push_back(linear_slack_caveat(*this, *linear, slot));
  }

  HigherOrder higher;
  for (size_t c = 0; c < constraints.size(); ++c) {
    const PricedConstraint& priced = constraints[c];
    const double w = constraint_weight(priced, P);
    const Slot* slack = slack_of[c] ? &out.all_slots[*slack_of[c]] : nullptr;
    if (auto error = add_constraint_energy(out.all_slots, priced.constraint, w, slack, builder, higher)) return *error;
  }
  for (const Term& term : terms)
    if (auto error = add_term_energy(out.all_slots, term, builder, higher)) return *error;
  add_linear_objective(*this, out.all_slots, builder);

  Graph graph = std::move(builder).build();
  if (const auto bad = first_non_finite(graph)) return non_finite("compiled coefficient", *bad);
  const Schedule ladder = compiled_program_ladder();

  if (!higher.empty()) {
    Program p0 = Program::from_graph(graph, ladder);
    p0.factors.reserve(p0.factors.size() + higher.size());
    for (const HigherOrderTerm& monomial : higher) {
      // A factor of weight -c contributes c times the product of its spins.
      FactorResult factor = Factor::make(monomial.spins, spins, -monomial.coef);
      if (std::holds_alternative<FactorError>(factor)) return higher_order(monomial.spins.size());
      p0.factors.push_back(std::move(std::get<Factor>(factor)));
    }
    reduce::ReduceResult reduced = reduce::to_pairwise(p0);
    if (std::holds_alternative<reduce::ReduceError>(reduced)) {
      uint64_t widest = 0;
      for (const Term& term : terms) widest = std::max<uint64_t>(widest, term.lits.size());
      return higher_order(widest);
    }
    reduce::Reduction& reduction = std::get<reduce::Reduction>(reduced);
    GraphResult lowered = reduction.program.to_graph();
    if (std::holds_alternative<ParseError>(lowered)) return higher_order(3);
    graph = std::move(std::get<Graph>(lowered));
    if (const auto bad = first_non_finite(graph)) return non_finite("compiled coefficient", *bad);
    out.ancillas = reduction.ancillas;
  }

  if (uses_linear())
    if (std::optional<std::string> caveat = coefficient_span_caveat(graph)) out.caveats.push_back(std::move(*caveat));

  out.program = Program::from_graph(graph, ladder);
  out.program.encoded.reserve(out.all_slots.size());
  for (const Slot& slot : out.all_slots)
    out.program.encoded.push_back(EncodedVar{slot.start, slot.k, slot.encoding});
  out.graph = std::move(graph);
  out.slots.assign(out.all_slots.begin(), out.all_slots.begin() + static_cast<std::ptrdiff_t>(decls.size()));
  out.names.reserve(decls.size());
  out.domains.reserve(decls.size());
  for (const Decl& decl : decls) {
    out.names.push_back(decl.name);
    out.domains.push_back(decl.domain);
  }
  out.constraints.reserve(constraints.size());
  for (const PricedConstraint& priced : constraints)
    out.constraints.push_back(CompiledConstraint{priced.constraint, priced.hard, constraint_weight(priced, P)});
  for (uint64_t c = 0; c < out.constraints.size(); ++c) out.constraints[c].name = constraint_name(c);
  return out;
}

}  // namespace kv
