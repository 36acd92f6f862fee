/*
 * Implements variable domains, the text of names, expressions and compile errors, the model's
 * declarations, constraints and objectives, and the build of their spin energies. A literal [var =
 * value] becomes a linear form over spins through the variable's Slot: linearise gives one form,
 * factors gives the forms whose product is the indicator. expand_product multiplies such forms
 * into monomials with squared spins removed, and emit passes degree one and two to the
 * GraphBuilder and keeps higher degrees in HigherOrder. add_constraint_energy and add_term_energy
 * pick a formula by constraint or term kind, while a linear constraint must be compiled from its
 * plan elsewhere. Biases go to the builder negated, so an energy of c times a form is written as
 * its subtraction.
 */
#include "model.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>
#include <utility>

#include "invariant.hpp"
#include "numtext.hpp"
#include "overloaded.hpp"

namespace kv {

// Collects decimal digits least significant first and then reverses them, so 120 is built as "021"
// and returned as "120"; zero is answered up front because the loop would leave the string empty.
std::string u128_text(u128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

// ---------------------------------------------------------------- Domain

uint64_t Domain::size() const {
  switch (kind) {
    case Kind::Binary:
      return 2;
    case Kind::Values:
      return n;
    case Kind::Integers: {
      if (hi < lo) return 1;
      // The difference is taken in 128 bits, so a range from -2^63 to 2^63-1 gives 2^64-1 instead
      // of overflowing 64 bits.
      const u128 span = static_cast<u128>(static_cast<i128>(hi) - static_cast<i128>(lo));
      constexpr u128 kLargest = ~uint64_t{0};
      // Saturates at 2^64-1: the full 64-bit range has span 2^64-1, and span + 1 would not fit, so
      // both that span and 2^64-2 answer the largest u64.
      return span >= kLargest - 1 ? static_cast<uint64_t>(kLargest) : static_cast<uint64_t>(span + 1);
    }
  }
  // Reached only when kind holds a value outside its three enumerators, since every listed case
  // returns.
  invariant_failure("domain kind out of range");
}

// Unlike size(), this does not saturate: the full 64-bit integer range counts as exactly 2^64,
// which the u128 result can carry for a width check.
u128 Domain::exact_size() const {
  if (kind != Kind::Integers) return size();
  if (hi < lo) return 1;
  return static_cast<u128>(static_cast<i128>(hi) - static_cast<i128>(lo)) + 1;
}

std::string Domain::describe() const {
  switch (kind) {
    case Kind::Binary:
      return "0 or 1";
    case Kind::Values:
      // A Values domain is 0..n-1, so n = 3 reads "the 3 values 0..2".
      return "the " + integer_text(n) + " values 0.." + integer_text(n - 1);
    case Kind::Integers:
      return "the integers " + integer_text(lo) + "..=" + integer_text(hi);
  }
  invariant_failure("domain kind out of range");
}

int64_t Domain::value(uint64_t i) const {
  // offset + i fits in i64 for every index below size(); the sum is formed
  // in unsigned arithmetic so no intermediate overflows.
  return static_cast<int64_t>(static_cast<uint64_t>(offset()) + i);
}

std::vector<int64_t> Domain::values() const {
  std::vector<int64_t> out;
  const uint64_t count = size();
  out.reserve(count);
  // Calls value(i) once per index, so the result is ordered by index and is size() long; a
  // saturated domain gives 2^64-1 entries.
  for (uint64_t i = 0; i < count; ++i) out.push_back(value(i));
  return out;
}

std::optional<uint64_t> Domain::index_of(int64_t v) const {
  // The difference is formed in 128 bits so v - offset cannot overflow; with offset -3 and v = 2
  // it is 5, found only when size() is above 5.
  const i128 d = static_cast<i128>(v) - static_cast<i128>(offset());
  if (d < 0 || static_cast<u128>(d) >= size()) return std::nullopt;
  return static_cast<uint64_t>(d);
}

// ---------------------------------------------------------------- texts

std::string default_name(uint64_t index) {
  std::string name = "v";
  // Index 7 gives "v7".
  name += integer_text(index);
  return name;
}

std::string outside_domain_text(std::string_view name, const Domain& domain, int64_t value) {
  // Reads as, for example, "'x' takes the integers 1..=5; 9 is not one of them".
  std::string text = "'";
  text += name;
  text += "' takes ";
  text += domain.describe();
  text += "; ";
  text += integer_text(value);
  text += " is not one of them";
  return text;
}

const std::string& Names::operator[](uint64_t var) const {
  // Names have two backings: the declarations when there are any, and otherwise the plain name
  // list.
  if (var >= size()) invariant_failure("no variable " + integer_text(var) + " to name");
  return decls_.empty() ? names_[var] : decls_[var].name;
}

namespace {

// Terms shown before a long sum is cut.
constexpr size_t kShownTerms = 8;

std::string atom_text(const LinearTerm& t, const Names& names) {
  // A term without a value stands for the variable's value; one with a value is its indicator,
  // shown in brackets.
  if (!t.value) return names[t.var];
  return "[" + names[t.var] + " = " + integer_text(*t.value) + "]";
}

const char* sense_text(Sense sense) {
  switch (sense) {
    case Sense::AtMost:
      return " <= ";
    case Sense::Equal:
      return " = ";
    case Sense::AtLeast:
      return " >= ";
  }
  invariant_failure("linear sense out of range");
}

}  // namespace

std::string linear_text(const LinearExpr& expr, const Names& names) {
  std::string out;
  // Plain terms come first, then products, counted together against the eight-term limit.
  const size_t count = expr.terms.size() + expr.products.size();
  const size_t shown = std::min(count, kShownTerms);
  for (size_t i = 0; i < shown; ++i) {
    const bool product = i >= expr.terms.size();
    double coef = product ? expr.products[i - expr.terms.size()].coef : expr.terms[i].coef;
    // After the first item the sign moves into the joiner and the coefficient becomes its
    // magnitude, so 2x and -3y read "2*x - 3*y"; only the first item can still be exactly -1 and
    // print as a bare minus.
    if (i > 0) {
      out += std::signbit(coef) ? " - " : " + ";
      coef = std::fabs(coef);
    }
    if (coef == -1.0) {
      out += '-';
    } else if (coef != 1.0) {
      append_number(out, coef);
      out += '*';
    }
    if (!product) {
      out += atom_text(expr.terms[i], names);
      continue;
    }
    const ProductTerm& p = expr.products[i - expr.terms.size()];
    out += atom_text(LinearTerm{p.a.var, 1.0, p.a.value}, names) + '*' +
           atom_text(LinearTerm{p.b.var, 1.0, p.b.value}, names);
  }
  // Ten items show eight of them, then " + ... (10 terms)".
  if (shown < count) out += " + ... (" + integer_text(uint64_t{count}) + " terms)";
  // An empty expression prints just its constant; otherwise a zero constant is left out and any
  // other is appended with its sign split off.
  if (count == 0) {
    out += number_text(expr.constant);
  } else if (expr.constant != 0.0) {
    out += expr.constant < 0.0 ? " - " : " + ";
    out += number_text(std::fabs(expr.constant));
  }
  return out;
}

std::string linear_constraint_text(const Constraint::Linear& c, const Names& names) {
  // Expression, sense, bound; the bound is printed on its own, not moved across.
  return linear_text(c.expr, names) + sense_text(c.sense) + number_text(c.bound);
}

std::string CompileError::text() const {
  // Each error kind gets its own message; several report the offending constraint through a text
  // the caller already rendered.
  return std::visit(
      Overloaded{
          [](const EncodedInExpression& e) {
            return "'" + e.name + "' is " + std::string(encoding_text(e.encoding)) +
                   "-encoded and appears in an expression. A one-hot indicator is linear in spins, so a product of "
                   "two is quadratic and fits pairwise hardware; a domain-wall indicator is already a product, so a "
                   "product of two is quartic. Use Encoding::OneHot for variables that appear in an objective, or "
                   "keep this one to constraints only";
          },
          [](const HigherOrder& e) {
            return "a term of degree " + integer_text(e.degree) +
                   " needs a higher-order reduction with ancillas, which is a separate pass and is not applied "
                   "silently";
          },
          [](const ValueOutsideDomain& e) { return outside_domain_text(e.name, e.domain, e.value); },
          [](const NoVariables&) { return std::string("a model with no variables compiles to nothing"); },
          [](const DuplicateName& e) {
            return "two variables are both called '" + e.name +
                   "'. An answer is keyed by name, so a second one does not shadow the first -- it replaces it, and "
                   "one of the two silently disappears from the result";
          },
          [](const DomainTooWide& e) {
            return "'" + e.name + "' spans " + u128_text(e.size) +
                   " values, and spin indices are u32 so at most 4294967295 can be addressed. Narrow the range: a "
                   "domain this size cannot be laid out, let alone annealed";
          },
          [](const NonFinite& e) {
            // NaN and infinity get different explanations, chosen by whether the stored value is
            // NaN.
            const char* why =
                std::isnan(e.value)
                    ? "every comparison against NaN is false, so a sampler carrying one silently stops improving and "
                      "returns a feasible-looking answer that ignores every preference in the model"
                    : "an infinite coefficient makes every state's energy infinite, so no state compares better than "
                      "any other and the search degenerates to its first sample";
            return "a " + e.what + " is " + number_text(e.value) + ", which is not a finite number: " + why +
                   ". (Coefficients are stored as 'minimise this', so a maximised term appears here negated.)";
          },
          [](const AllDifferentInfeasible& e) {
            return "all_different over " + integer_text(e.variables) +
                   " variables, but between them their domains hold only " + integer_text(e.distinct) +
                   " distinct value(s). No assignment can satisfy that, so this is refused rather than annealed: a "
                   "model with no answer returns infeasible for a reason no penalty and no longer ladder will fix.";
          },
          [](const LinearIndicatorOfBinary& e) {
            return "'" + e.name + "' is Binary-encoded, so [" + e.name + " = " + integer_text(e.value) +
                   "] is a product of its digits, not a linear term. A linear expression can use its value, which is "
                   "linear under every encoding, or the indicators of one-hot and domain-wall variables";
          },
          [](const LinearNotWhole& e) {
            return "the inequality " + e.constraint + " has the coefficient " + number_text(e.coef) +
                   ", which no power of two up to 2^30 makes a whole number. Its slack counts in whole steps, so a "
                   "feasible answer would still pay for the fraction left over; scale the constraint to whole "
                   "coefficients (binary fractions such as 0.25 are fine) or state it as an equality";
          },
          [](const LinearTooWide& e) {
            return "the linear constraint " + e.constraint +
                   " reaches beyond 2^53 = 9007199254740992, where doubles stop counting every whole number, so its "
                   "penalty cannot be compiled exactly. Narrow the domains or scale the coefficients down";
          },
          [](const ProductNotPairwise& e) {
            // A degree of zero marks the hard-constraint case, where no degree is reported.
            if (e.degree == 0)
              return "the constraint " + e.constraint +
                     " multiplies values, and a hard constraint over products is not compiled: its penalty, the "
                     "square of its expression, holds terms of three and four spins that a pairwise model has no "
                     "place for. Make it soft with a price (it compiles when its square stays pairwise, as a single "
                     "product of 0/1 values does), or state it over linear expressions";
            return "the soft constraint " + e.constraint +
                   " is priced by the square of its expression, and that square holds terms of " +
                   integer_text(e.degree) +
                   " spins (a product times another variable, or times another product), which a pairwise model has "
                   "no place for. A product of two 0/1 values squares to itself, so such a constraint alone "
                   "compiles; otherwise state it over linear expressions, or price its expression in the objective";
          },
          [](const LinearInfeasible& e) {
            std::string why = "its expression takes values from " + number_text(e.lo) + " to " + number_text(e.hi);
            if (e.step) why += " in steps of " + number_text(*e.step) + ", and the bound falls between two of them";
            return "the linear constraint " + e.constraint + " can never hold: " + why +
                   ". No assignment can satisfy that, so this is refused rather than annealed: a model with no answer "
                   "returns infeasible for a reason no penalty and no longer ladder will fix.";
          },
      },
      kind);
}

// ---------------------------------------------------------------- Model

uint64_t Model::declare(std::string name, Domain domain, Encoding encoding) {
  // The returned index is the declaration's position; duplicate names are not checked here.
  decls.push_back(Decl{domain, std::move(name), encoding});
  return decls.size() - 1;
}

void Model::rename(uint64_t index, std::string name) {
  // Called only for its bounds check, which fails for an index with no declaration.
  var_at(index);
  decls[index].name = std::move(name);
}

const Decl& Model::var_at(uint64_t index) const {
  if (index >= decls.size()) invariant_failure("no variable at index " + integer_text(index));
  return decls[index];
}

void Model::constrain(Constraint constraint) {
  // A hard constraint stores a quiet NaN in its price slot and true for hard; constraint_weight
  // reads P and the factor for a hard one and never this price.
  constraints.push_back(PricedConstraint{std::move(constraint), std::bit_cast<double>(0x7FF8000000000000ULL), true});
}

void Model::soft(Constraint constraint, double price) {
  // The negated comparison also rejects NaN, so only finite prices above zero pass.
  if (!std::isfinite(price) || !(price > 0.0)) invariant_failure("a soft constraint needs a positive price");
  constraints.push_back(PricedConstraint{std::move(constraint), price, false});
}

namespace {

// A default name spells out at most this many items of a list.
constexpr size_t kNamedItems = 4;

}  // namespace

std::string Model::constraint_name(uint64_t index) const {
  if (index >= constraints.size()) invariant_failure("no constraint at index " + integer_text(index));
  const PricedConstraint& priced = constraints[index];
  // An explicit name wins; the rest build one from the constraint's kind and operands.
  if (priced.name) return *priced.name;
  // An index beyond the declarations falls back to its default name instead of failing.
  const auto var = [&](uint64_t v) { return v < decls.size() ? decls[v].name : default_name(v); };
  const auto lit = [&](const Lit& l) { return var(l.var) + " = " + integer_text(l.value); };
  // A long list would make the name a wall of text: its first items and its length.
  const auto list = [&](const auto& items, const auto& spell) {
    std::string text;
    const size_t shown = std::min(items.size(), kNamedItems);
    for (size_t i = 0; i < shown; ++i) {
      if (i > 0) text += ", ";
      text += spell(items[i]);
    }
    // Six items show four, then ", ... 6 in all".
    if (items.size() > shown) text += ", ... " + integer_text(uint64_t{items.size()}) + " in all";
    return text;
  };
  const auto counted = [&](const char* kind, uint64_t k, const std::vector<Lit>& lits) {
    return std::string(kind) + "(" + integer_text(k) + "; " + list(lits, lit) + ")";
  };
  return std::visit(
      Overloaded{
          [&](const Constraint::NotEqual& c) { return "not_equal(" + var(c.a) + ", " + var(c.b) + ")"; },
          [&](const Constraint::Equal& c) { return "equal(" + var(c.a) + ", " + var(c.b) + ")"; },
          [&](const Constraint::ExactlyOne& c) { return "exactly_one(" + list(c.lits, lit) + ")"; },
          [&](const Constraint::AtMostOne& c) { return "at_most_one(" + list(c.lits, lit) + ")"; },
          [&](const Constraint::Fix& c) { return "fix(" + var(c.var) + " = " + integer_text(c.value) + ")"; },
          [&](const Constraint::Exactly& c) { return counted("exactly", c.k, c.lits); },
          [&](const Constraint::AtMost& c) { return counted("at_most", c.k, c.lits); },
          [&](const Constraint::AtLeast& c) { return counted("at_least", c.k, c.lits); },
          [&](const Constraint::AllDifferent& c) { return "all_different(" + list(c.vars, var) + ")"; },
          [&](const Constraint::Linear& c) { return linear_constraint_text(c, Names(decls)); },
      },
      priced.constraint.kind);
}

void Model::objective(bool maximise, Expr expr) {
  // No exact reserve here: declaring term by term would then reallocate on
  // every call and cost quadratic time; push_back grows geometrically.
  for (Term& term : expr.terms) {
    // Everything is stored as "minimise this": maximising negates each coefficient and the
    // constant, and repeated calls accumulate terms.
    if (maximise) term.coef = -term.coef;
    terms.push_back(std::move(term));
  }
  constant = constant + (maximise ? -expr.constant : expr.constant);
}

void Model::objective_linear(bool maximise, LinearExpr expr) {
  // Same sign rule as objective, applied to plain linear terms and to products of values
  // separately.
  for (LinearTerm& term : expr.terms) {
    if (maximise) term.coef = -term.coef;
    linear_objective.push_back(term);
  }
  for (ProductTerm& product : expr.products) {
    if (maximise) product.coef = -product.coef;
    product_objective.push_back(product);
  }
  constant = constant + (maximise ? -expr.constant : expr.constant);
}

bool Model::uses_linear() const {
  if (!linear_objective.empty() || !product_objective.empty()) return true;
  // True when any objective uses linear or product terms, or any constraint is linear.
  return std::any_of(constraints.begin(), constraints.end(), [](const PricedConstraint& priced) {
    return std::holds_alternative<Constraint::Linear>(priced.constraint.kind);
  });
}

double Model::constraint_weight(const PricedConstraint& priced, double P) {
  // A factor of 1 leaves P exactly as it is.
  return priced.hard ? P * priced.factor : priced.price;
}

double Model::penalty_weight() const {
  // With automatic choice off, the configured penalty is used as is.
  if (!auto_penalty) return penalty;
  double largest = 0.0;
  for (const Term& term : terms) {
    // A NaN never compares greater, so it cannot become the maximum.
    const double magnitude = std::fabs(term.coef);
    if (magnitude > largest) largest = magnitude;
  }
  // What one variable changing its value can move a side by.
  const auto span = [&](uint64_t var, const std::optional<int64_t>& value) {
    // An indicator moves by at most 1; a value moves by at most size - 1, from its lowest to its
    // highest.
    return value ? 1.0 : static_cast<double>(var_at(var).domain.size() - 1);
  };
  for (const LinearTerm& term : linear_objective) {
    const double magnitude = std::fabs(term.coef) * span(term.var, term.value);
    if (magnitude > largest) largest = magnitude;
  }
  for (const ProductTerm& p : product_objective) {
    // A product's swing is its coefficient times both spans: coefficient 2 on an indicator times a
    // value over three values gives 2 * 1 * 2 = 4.
    const double magnitude = std::fabs(p.coef) * span(p.a.var, p.a.value) * span(p.b.var, p.b.value);
    if (magnitude > largest) largest = magnitude;
  }
  // With a largest swing of 12 (coefficient 3 on a value over five values), the weight is at least
  // 24, and never below the configured penalty.
  return std::max(penalty, 2.0 * largest);
}

std::vector<int64_t> Model::shared_values(uint64_t a, uint64_t b) const {
  const Domain& da = var_at(a).domain;
  const Domain& db = var_at(b).domain;
  std::vector<int64_t> out;
  const uint64_t count = da.size();
  // Walks a's domain in order and keeps each value b can also take, so the cost grows with a's
  // size, not b's.
  for (uint64_t i = 0; i < count; ++i)
    if (db.index_of(da.value(i))) out.push_back(da.value(i));
  return out;
}

std::vector<int64_t> Model::distinct_values(std::span<const uint64_t> vars) const {
  // A set stands in for scanning the values kept so far; the order kept is
  // the order of first appearance either way.
  std::vector<int64_t> out;
  // The set only detects repeats; out keeps the order in which values first appear across the
  // variables.
  std::set<int64_t> seen;
  for (const uint64_t var : vars) {
    const Domain& domain = var_at(var).domain;
    const uint64_t count = domain.size();
    for (uint64_t i = 0; i < count; ++i)
      if (seen.insert(domain.value(i)).second) out.push_back(domain.value(i));
  }
  return out;
}

// ---------------------------------------------------------------- indicators

namespace {

const Slot& slot_of(std::span<const Slot> slots, uint64_t var) {
  // Slots are indexed by variable, so there must be one per declared variable.
  if (var >= slots.size()) invariant_failure("no slot for variable " + integer_text(var));
  return slots[var];
}

}  // namespace

Compiling<LinSpin> Model::linearise(std::span<const Slot> slots, const Lit& lit) const {
  const Decl& decl = var_at(lit.var);
  const Slot& slot = slot_of(slots, lit.var);
  // The domain check comes first, so an out-of-range value is reported before any encoding
  // problem.
  const std::optional<uint64_t> v = decl.domain.index_of(lit.value);
  if (!v) return CompileError{CompileError::ValueOutsideDomain{decl.domain, decl.name, lit.value}};
  // A one-spin variable's indicator is one spin's state; a one-hot indicator is its own spin; any
  // other encoding spanning several spins has no linear indicator and is refused.
  if (decl.one_spin()) return spin_indicator(slot, *v);
  if (decl.encoding != Encoding::OneHot) return CompileError{CompileError::EncodedInExpression{decl.name, decl.encoding}};
  return one_hot_indicator(slot, *v);
}

Compiling<std::vector<LinSpin>> Model::factors(std::span<const Slot> slots, const Lit& lit) const {
  const Decl& decl = var_at(lit.var);
  const Slot& slot = slot_of(slots, lit.var);
  // A Binary variable with several spins is refused before the value is checked, since its
  // indicator is a product of digits.
  if (decl.encoding == Encoding::Binary && !decl.one_spin())
    return CompileError{CompileError::EncodedInExpression{decl.name, decl.encoding}};
  const std::optional<uint64_t> v = decl.domain.index_of(lit.value);
  if (!v) return CompileError{CompileError::ValueOutsideDomain{decl.domain, decl.name, lit.value}};
  if (decl.one_spin()) return std::vector<LinSpin>{spin_indicator(slot, *v)};
  if (decl.encoding == Encoding::OneHot) return std::vector<LinSpin>{one_hot_indicator(slot, *v)};
  // Domain-wall: the value is v exactly when the wall sits between spins
  // v - 1 (+1) and v (-1); the ends need only one of the two.
  const uint64_t m = slot.width();
  const uint64_t t = slot.start;
  if (*v == 0) return std::vector<LinSpin>{LinSpin{{{t, -0.5}}, 0.5}};
  if (*v == m) return std::vector<LinSpin>{LinSpin{{{t + m - 1, 0.5}}, 0.5}};
  return std::vector<LinSpin>{LinSpin{{{t + *v - 1, 0.5}}, 0.5}, LinSpin{{{t + *v, -0.5}}, 0.5}};
}

std::map<std::vector<uint64_t>, double> Model::expand_product(std::span<const LinSpin> factors, double w) {
  // One branch of the expansion: spins picked so far, the next factor to expand, and the running
  // coefficient.
  struct Partial {
    std::vector<uint64_t> spins;
    size_t next;
    double coef;
  };
  std::map<std::vector<uint64_t>, double> monomials;
  std::vector<Partial> stack;
  // Depth-first over every choice of the offset or one spin term from each factor, so a product of
  // f forms with k spin terms each can reach (k + 1)^f branches.
  stack.push_back({{}, 0, w});
  while (!stack.empty()) {
    Partial top = std::move(stack.back());
    stack.pop_back();
    // A zero coefficient prunes its branch and everything below it.
    if (top.coef == 0.0) continue;
    if (top.next == factors.size()) {
      // s^2 = 1: a spin occurring an even number of times drops out.
      std::sort(top.spins.begin(), top.spins.end());
      std::vector<uint64_t> key;
      for (size_t i = 0; i < top.spins.size();) {
        size_t j = i;
        while (j < top.spins.size() && top.spins[j] == top.spins[i]) ++j;
        // A spin seen an odd number of times stays once; an even count cancels, so (0.5 + 0.5
        // s)(0.5 - 0.5 s) sums to zero in both the constant and the s monomial.
        if ((j - i) % 2 == 1) key.push_back(top.spins[i]);
        i = j;
      }
      // Branches reaching the same spin set add into one monomial; the empty key holds the
      // constant.
      auto [it, fresh] = monomials.try_emplace(std::move(key), 0.0);
      it->second += top.coef;
      continue;
    }
    const LinSpin& f = factors[top.next];
    if (f.offset != 0.0) stack.push_back({top.spins, top.next + 1, f.offset * top.coef});
    for (const auto& [s, a] : f.coeffs) {
      std::vector<uint64_t> spins = top.spins;
      spins.push_back(s);
      stack.push_back({std::move(spins), top.next + 1, a * top.coef});
    }
  }
  return monomials;
}

void Model::emit(GraphBuilder& builder, HigherOrder& higher, std::span<const LinSpin> factors, double w) {
  for (const auto& [spins, c] : expand_product(factors, w)) {
    // The constant and monomials that cancelled to zero are dropped.
    if (c == 0.0 || spins.empty()) continue;
    if (spins.size() == 1) {
      // One and two spins go to the builder with the negated coefficient; three or more are kept
      // in higher with the coefficient as computed.
      add_checked_bias(builder, spins[0], -c);
    } else if (spins.size() == 2) {
      add_checked_coupling(builder, spins[0], spins[1], -c);
    } else {
      higher.push_back(HigherOrderTerm{spins, c});
    }
  }
}

// ---------------------------------------------------------------- energies

namespace {

// Linear forms of every literal, in order; the first failing literal is the
// error.
std::optional<CompileError> linearise_all(const Model& model, std::span<const Slot> slots,
                                          std::span<const Lit> lits, std::vector<LinSpin>& out) {
  // On a failure out keeps the forms made before it, and the first failing literal's error is
  // returned.
  out.reserve(lits.size());
  for (const Lit& lit : lits) {
    Compiling<LinSpin> x = model.linearise(slots, lit);
    if (auto* error = std::get_if<CompileError>(&x)) return std::move(*error);
    out.push_back(std::move(std::get<LinSpin>(x)));
  }
  return std::nullopt;
}

// h_s += a * scale for every term of the form.
void add_linear(GraphBuilder& builder, const LinSpin& x, double scale) {
  for (const auto& [s, a] : x.coeffs) add_checked_bias(builder, s, a * scale);
}

// h_s -= a * scale for every term of the form (energy scale * x up to a constant).
void subtract_linear(GraphBuilder& builder, const LinSpin& x, double scale) {
  for (const auto& [s, a] : x.coeffs) add_checked_bias(builder, s, -(a * scale));
}

// 2w for every pair of forms, i < j.
void add_pairs(GraphBuilder& builder, const std::vector<LinSpin>& xs, size_t i, double two_w) {
  // These are the cross terms of a squared sum: (sum x)^2 is sum x plus 2 times each pair, because
  // an indicator squares to itself.
  for (size_t j = i + 1; j < xs.size(); ++j) add_product(builder, xs[i], xs[j], two_w);
}

// w (sum_t c_t y_t - k)^2 over the literals (c = 1) and the slack's
// indicators (c = b for at-most, -b for at-least).
std::optional<CompileError> add_slacked_count(const Model& model, std::span<const Slot> slots,
                                              std::span<const Lit> lits, uint64_t k, bool at_most, double w,
                                              const Slot* slack, GraphBuilder& builder) {
  const uint64_t n = lits.size();
  // At most k: count + b = k with b in 0..k, so k + 1 slack values. At least k: count - b = k with
  // b in 0..n-k; n = 5, k = 2 gives 4, and n <= k gives 1, with no slack.
  const uint64_t m = at_most ? k + 1 : (n <= k ? 1 : n - k + 1);
  // A slack must exist exactly when there are two or more values, and be one-hot with one state
  // per value.
  if ((m >= 2) != (slack != nullptr) || (slack && (slack->k != m || slack->encoding != Encoding::OneHot))) {
    invariant_failure("the slack of a counting constraint does not match its bound");
  }
  std::vector<LinSpin> ys;
  if (auto error = linearise_all(model, slots, lits, ys)) return error;
  std::vector<double> cs(ys.size(), 1.0);
  if (slack) {
    for (uint64_t b = 0; b < m; ++b) {
      ys.push_back(one_hot_indicator(*slack, b));
      const double value = static_cast<double>(b);
      cs.push_back(at_most ? value : -value);
    }
  }
  // Expanding w (sum c y - k)^2 with y^2 = y gives w c (c - 2k) per item and 2w c c' per pair; the
  // constant w k^2 is dropped. At most one with c = 1 gives -w per literal.
  const double two_k = 2.0 * static_cast<double>(k);
  const double two_w = 2.0 * w;
  for (size_t t = 0; t < ys.size(); ++t) {
    subtract_linear(builder, ys[t], (cs[t] - two_k) * (w * cs[t]));
    // Pairs with the b = 0 slack item weigh zero but still lay their edges.
    for (size_t u = t + 1; u < ys.size(); ++u) add_product(builder, ys[t], ys[u], cs[u] * (cs[t] * two_w));
  }
  return std::nullopt;
}

}  // namespace

std::optional<CompileError> Model::add_constraint_energy(std::span<const Slot> slots, const Constraint& constraint,
                                                         double w, const Slot* slack, GraphBuilder& builder,
                                                         HigherOrder& higher) const {
  const double two_w = 2.0 * w;
  // Only at-most, at-least and linear constraints carry a slack.
  if (slack && !std::holds_alternative<Constraint::AtMost>(constraint.kind) &&
      !std::holds_alternative<Constraint::AtLeast>(constraint.kind) &&
      !std::holds_alternative<Constraint::Linear>(constraint.kind)) {
    invariant_failure("only at-most, at-least and linear constraints have a slack");
  }

  // Both variables on the same shared value, weighted by w.
  auto same_value = [&](uint64_t a, uint64_t b, double weight) -> std::optional<CompileError> {
    // Values only one of the two can take are skipped, since the two can never be equal there.
    for (const int64_t v : shared_values(a, b)) {
      Compiling<std::vector<LinSpin>> fa = factors(slots, Lit{a, v});
      if (auto* error = std::get_if<CompileError>(&fa)) return std::move(*error);
      Compiling<std::vector<LinSpin>> fb = factors(slots, Lit{b, v});
      if (auto* error = std::get_if<CompileError>(&fb)) return std::move(*error);
      std::vector<LinSpin> product = std::move(std::get<0>(fa));
      for (LinSpin& f : std::get<0>(fb)) product.push_back(std::move(f));
      emit(builder, higher, product, weight);
    }
    return std::nullopt;
  };

  return std::visit(
      Overloaded{
          [&](const Constraint::NotEqual& c) { return same_value(c.a, c.b, w); },
          [&](const Constraint::Equal& c) { return same_value(c.a, c.b, -w); },
          [&](const Constraint::ExactlyOne& c) -> std::optional<CompileError> {
            std::vector<LinSpin> xs;
            if (auto error = linearise_all(*this, slots, c.lits, xs)) return error;
            for (size_t i = 0; i < xs.size(); ++i) {
              // w (sum x - 1)^2 is w(-sum x + 2 sum of pairs) plus a constant; adding w to the
              // field is that -w energy per literal.
              add_linear(builder, xs[i], w);
              add_pairs(builder, xs, i, two_w);
            }
            return std::nullopt;
          },
          [&](const Constraint::AtMostOne& c) -> std::optional<CompileError> {
            std::vector<LinSpin> xs;
            if (auto error = linearise_all(*this, slots, c.lits, xs)) return error;
            // Only the pair terms: zero while at most one literal is true, 2w for each true pair
            // beyond that.
            for (size_t i = 0; i < xs.size(); ++i) add_pairs(builder, xs, i, two_w);
            return std::nullopt;
          },
          [&](const Constraint::Fix& c) -> std::optional<CompileError> {
            Compiling<std::vector<LinSpin>> f = factors(slots, Lit{c.var, c.value});
            if (auto* error = std::get_if<CompileError>(&f)) return std::move(*error);
            // Holding the fixed value earns -w, so any other value costs w relative to it.
            emit(builder, higher, std::get<0>(f), -w);
            return std::nullopt;
          },
          [&](const Constraint::Exactly& c) -> std::optional<CompileError> {
            std::vector<LinSpin> xs;
            if (auto error = linearise_all(*this, slots, c.lits, xs)) return error;
            // w (sum x - k)^2 gives (1 - 2k) w per literal, so k = 2 gives -3w, plus the pair
            // terms.
            const double linear = (1.0 - 2.0 * static_cast<double>(c.k)) * w;
            for (size_t i = 0; i < xs.size(); ++i) {
              subtract_linear(builder, xs[i], linear);
              add_pairs(builder, xs, i, two_w);
            }
            return std::nullopt;
          },
          [&](const Constraint::AtMost& c) {
            return add_slacked_count(*this, slots, c.lits, c.k, true, w, slack, builder);
          },
          [&](const Constraint::AtLeast& c) {
            return add_slacked_count(*this, slots, c.lits, c.k, false, w, slack, builder);
          },
          [&](const Constraint::AllDifferent& c) -> std::optional<CompileError> {
            // For each value any variable can take, each pair that both take it costs 2w;
            // variables whose domain lacks it are skipped before linearise, which would refuse
            // them.
            for (const int64_t v : distinct_values(c.vars)) {
              std::vector<LinSpin> ys;
              for (const uint64_t var : c.vars) {
                if (!var_at(var).domain.index_of(v)) continue;
                Compiling<LinSpin> y = linearise(slots, Lit{var, v});
                if (auto* error = std::get_if<CompileError>(&y)) return std::move(*error);
                ys.push_back(std::move(std::get<LinSpin>(y)));
              }
              for (size_t i = 0; i < ys.size(); ++i) add_pairs(builder, ys, i, two_w);
            }
            return std::nullopt;
          },
          [&](const Constraint::Linear&) -> std::optional<CompileError> {
            invariant_failure("a linear constraint's energy is built from its plan, by the compiler");
          },
      },
      constraint.kind);
}

std::optional<CompileError> Model::add_term_energy(std::span<const Slot> slots, const Term& term,
                                                   GraphBuilder& builder, HigherOrder& higher) const {
  std::vector<LinSpin> xs;
  if (auto error = linearise_all(*this, slots, term.lits, xs)) return error;
  constexpr size_t kWidestProduct = 20;
  const double c = term.coef;
  // No literals is a constant and is dropped; one is an energy of c times the indicator; two is
  // their product.
  switch (xs.size()) {
    case 0:
      break;
    case 1:
      subtract_linear(builder, xs[0], c);
      break;
    case 2:
      add_product(builder, xs[0], xs[1], c);
      break;
    default:
      // Three or more are expanded only up to 20 factors, since the expansion branches on every
      // factor; beyond that the term is refused with its degree.
      if (xs.size() > kWidestProduct) return CompileError{CompileError::HigherOrder{xs.size()}};
      emit(builder, higher, xs, c);
  }
  return std::nullopt;
}

}  // namespace kv
