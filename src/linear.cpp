/*
 * Turns a model's linear constraints into plans and then into Ising penalty terms. plan_model
 * checks each linear constraint and calls plan_linear, which finds a power-of-two shift making
 * every number whole, computes in i128 the expression's exact range and the step of the grid its
 * values lie on, and decides whether the constraint always holds, can never hold, or needs a
 * binary slack of a given number of values. add_linear_energy takes that plan with the variables'
 * slots and adds w times the squared distance from the bound as biases and couplings, handing
 * product terms to add_product_energy. linear_violation judges an assignment against the same
 * plan, and the caveat functions phrase warnings from it.
 */
#include "linear.hpp"

#include <algorithm>
#include <iterator>
#include <cmath>
#include <limits>
#include <map>
#include <vector>

#include "invariant.hpp"
#include "numtext.hpp"

namespace kv {

namespace {

// Doubles count every whole number up to here; compiled penalties stay exact
// below it.
constexpr double kExact = 9007199254740992.0;  // 2^53
// Binary fractions down to 2^-30 are scaled to whole numbers.
constexpr int kWidestShift = 30;
// A real equality holds within this fraction of the magnitudes summed.
constexpr double kRealTolerance = 1e-9;

// NaN fails the equality and infinity fails the magnitude test, so both count as not whole.
bool whole_within(double x) { return x == std::trunc(x) && std::fabs(x) <= kExact; }

// Callers use it only after whole_within held for ldexp(x, shift), so the int64_t conversion is
// exact.
i128 scaled_whole(double x, int shift) { return static_cast<i128>(static_cast<int64_t>(std::ldexp(x, shift))); }

// Exact i128 arithmetic of ranges; false on overflow.
bool add_to(i128& total, i128 x) { return !__builtin_add_overflow(total, x, &total); }
bool multiply(i128 a, i128 b, i128& out) { return !__builtin_mul_overflow(a, b, &out); }

i128 magnitude(i128 x) { return x < 0 ? -x : x; }

// Euclid on magnitudes; gcd(0, b) = |b|, so a running gcd started at 0 takes the first non-zero
// value, e.g. gcd(0, 6) = 6, then gcd(6, -4) = 2.
i128 gcd(i128 a, i128 b) {
  a = magnitude(a);
  b = magnitude(b);
  while (b != 0) {
    const i128 r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// floor(a / b) and ceil(a / b) for b > 0.
i128 floor_div(i128 a, i128 b) { return a / b - ((a % b != 0 && a < 0) ? 1 : 0); }
// Division truncates toward zero, so both adjust by one when a remainder is left: floor_div(-7, 2)
// is -3 - 1 = -4, and ceil_div(7, 2) is 3 + 1 = 4.
i128 ceil_div(i128 a, i128 b) { return a / b + ((a % b != 0 && a > 0) ? 1 : 0); }

std::string text_of(const Constraint::Linear& c, const Model& model) {
  return linear_constraint_text(c, Names(model.decls));
}

CompileError too_wide(const Constraint::Linear& c, const Model& model) {
  return CompileError{CompileError::LinearTooWide{text_of(c, model)}};
}

// The smallest and largest of coef * value + the indicator coefficients over
// one variable's domain. The linear part is extreme at the ends of the
// values no indicator marks, so the first and last t + 1 indices and the
// marked ones are enough.
bool variable_range(const Domain& domain, i128 coef, const std::vector<std::pair<uint64_t, i128>>& marks, i128& lo,
                    i128& hi) {
  const uint64_t size = domain.size();
  // With t marks, at least one of the first t + 1 indices and one of the last t + 1 is unmarked.
  // Capping at size - 1 keeps the indices in range, and duplicates are harmless. Five values and
  // one mark give 0, 4, 1, 3 and the marked index.
  const uint64_t reach = std::min<uint64_t>(marks.size(), size - 1);
  std::vector<uint64_t> candidates;
  for (uint64_t i = 0; i <= reach; ++i) {
    candidates.push_back(i);
    candidates.push_back(size - 1 - i);
  }
  for (const auto& [index, a] : marks) candidates.push_back(index);
  bool first = true;
  for (const uint64_t i : candidates) {
    i128 f = 0;
    // A mark's coefficient counts only at its own index, where the variable takes that value.
    if (!multiply(coef, static_cast<i128>(domain.value(i)), f)) return false;
    for (const auto& [index, a] : marks)
      if (index == i && !add_to(f, a)) return false;
    // The first candidate seeds both ends; later ones only widen them.
    if (first || f < lo) lo = f;
    if (first || f > hi) hi = f;
    first = false;
  }
  return true;
}

// The linear form of a term without its coefficient. A value counts from the
// domain's first value: the caller adds coef * that value to its constant.
LinSpin term_form(const Slot& slot, const Domain& domain, const LinearTerm& term) {
  LinSpin f;
  const uint64_t t = slot.start;
  if (term.value) {
    const std::optional<uint64_t> i = domain.index_of(*term.value);
    if (!i) invariant_failure("a linear indicator outside its domain");
    switch (slot.encoding) {
      case Encoding::OneHot:
        return one_hot_indicator(slot, *i);
      case Encoding::DomainWall: {
        // Valid blocks are a run of +1 then -1, so [x = v] = [x > v - 1] - [x > v].
        const uint64_t m = slot.width();
        // Index 0 needs the first spin down, (1 - t)/2; index m needs the last spin up, (1 + t)/2;
        // between, spin i - 1 up and spin i down gives (t_{i-1} - t_i)/2 = 1, while two equal
        // spins give 0.
        if (*i == 0) return LinSpin{{{t, -0.5}}, 0.5};
        if (*i == m) return LinSpin{{{t + m - 1, 0.5}}, 0.5};
        return LinSpin{{{t + *i - 1, 0.5}, {t + *i, -0.5}}, 0.0};
      }
      case Encoding::Binary:
        // Only a one-spin binary domain has a linear indicator; check_indicator refuses the other
        // binary cases before compiling.
        if (domain.kind == Domain::Kind::Binary) return spin_indicator(slot, *i);
        invariant_failure("an indicator of a binary-encoded variable is not linear");
    }
    invariant_failure("encoding code out of range");
  }
  switch (slot.encoding) {
    case Encoding::OneHot:
      // sum_j j (1 + t_j) / 2 over the one spin that is up.
      for (uint64_t j = 1; j < slot.k; ++j) f.coeffs.emplace_back(t + j, static_cast<double>(j) * 0.5);
      // The constant is the sum of j/2 for j = 1..k - 1, which is k(k - 1)/4; for k = 3 that is
      // 1.5, and index 0 needs no spin.
      f.offset = static_cast<double>(slot.k) * static_cast<double>(slot.k - 1) * 0.25;
      return f;
    case Encoding::Binary: {
      const uint64_t width = slot.width();
      for (uint64_t j = 0; j < width; ++j) f.coeffs.emplace_back(t + j, std::ldexp(1.0, static_cast<int>(j) - 1));
      // The index is sum 2^j (1 + t_j)/2, so coefficients are 2^(j-1) and the offset (2^width -
      // 1)/2; width 2 gives 0.5, 1 and 1.5, spanning 0 with both spins down to 3 with both up.
      f.offset = std::ldexp(1.0, static_cast<int>(width) - 1) - 0.5;
      return f;
    }
    case Encoding::DomainWall:
      // One per +1 spin of the leading run.
      for (uint64_t j = 0; j + 1 < slot.k; ++j) f.coeffs.emplace_back(t + j, 0.5);
      // Each of the k - 1 spins adds (1 + t)/2, so the offset is (k - 1)/2.
      f.offset = static_cast<double>(slot.k - 1) * 0.5;
      return f;
  }
  invariant_failure("encoding code out of range");
}

std::optional<CompileError> check_indicator(const Model& model, uint64_t var, const std::optional<int64_t>& value) {
  const Decl& decl = model.var_at(var);
  // A term without a value reads the variable itself and needs no check.
  if (!value) return std::nullopt;
  if (!decl.domain.index_of(*value))
    return CompileError{CompileError::ValueOutsideDomain{decl.domain, decl.name, *value}};
  // This refusal matches term_form, which has no linear indicator for a multi-spin binary
  // variable.
  if (decl.encoding == Encoding::Binary && !decl.one_spin())
    return CompileError{CompileError::LinearIndicatorOfBinary{decl.name, *value}};
  return std::nullopt;
}

std::optional<CompileError> check_indicators(const Model& model, std::span<const LinearTerm> terms) {
  for (const LinearTerm& t : terms)
    if (auto error = check_indicator(model, t.var, t.value)) return error;
  return std::nullopt;
}

std::optional<CompileError> check_products(const Model& model, std::span<const ProductTerm> products) {
  for (const ProductTerm& p : products) {
    if (auto error = check_indicator(model, p.a.var, p.a.value)) return error;
    if (auto error = check_indicator(model, p.b.var, p.b.value)) return error;
  }
  return std::nullopt;
}

// The linear form of one side of a product, its value included.
LinSpin atom_form(std::span<const Slot> slots, const Model& model, const Atom& atom) {
  if (atom.var >= slots.size()) invariant_failure("no slot for a product's variable");
  const Domain& domain = model.var_at(atom.var).domain;
  LinSpin f = term_form(slots[atom.var], domain, LinearTerm{atom.var, 1.0, atom.value});
  // term_form counts from the first value; a value side adds domain.offset() back so the form
  // gives the value itself, while an indicator side is already 0 or 1.
  if (!atom.value) f.offset += static_cast<double>(domain.offset());
  return f;
}

// The range of a * b over the variables' domains, as i128: exact for the
// values each side takes; for two sides over one variable, of what they take
// together.
void product_range(const Model& model, const ProductTerm& p, i128& lo, i128& hi) {
  // An indicator side spans 0..1, a value side the domain's first to last value.
  const auto side = [&](const Atom& atom, i128& from, i128& to) {
    const Domain& d = model.var_at(atom.var).domain;
    if (atom.value) {
      from = 0;
      to = 1;
    } else {
      from = d.value(0);
      to = d.value(d.size() - 1);
    }
  };
  i128 a0 = 0, a1 = 0, b0 = 0, b1 = 0;
  side(p.a, a0, a1);
  side(p.b, b0, b1);
  if (p.a.var == p.b.var) {
    const Atom& value_side = p.a.value ? p.b : p.a;
    const Atom& other = p.a.value ? p.a : p.b;
    if (!p.a.value && !p.b.value) {  // x * x
      // The square is 0 when the span crosses zero: [-2, 3] gives lo 0 and hi 9.
      lo = (a0 <= 0 && a1 >= 0) ? 0 : std::min(a0 * a0, a1 * a1);
      hi = std::max(a0 * a0, a1 * a1);
      return;
    }
    // Reached when exactly one side carries a value: x * [x = 3] is 0 or 3, so lo 0, hi 3; with v
    // = -2, lo -2, hi 0.
    if (!value_side.value || !other.value) {  // x * [x = v] = v [x = v]
      const i128 v = *(p.a.value ? p.a.value : p.b.value);
      lo = std::min<i128>(0, v);
      hi = std::max<i128>(0, v);
      return;
    }
    lo = 0;  // [x = u] [x = v]
    // Two indicators of one variable are both 1 only when they name the same value.
    hi = *p.a.value == *p.b.value ? 1 : 0;
    return;
  }
  // For distinct variables the product is bilinear, so its extremes sit at the corners: [-1, 2] by
  // [3, 4] gives corners -3, -4, 6, 8, so lo -4 and hi 8.
  const i128 corners[4] = {a0 * b0, a0 * b1, a1 * b0, a1 * b1};
  lo = *std::min_element(corners, corners + 4);
  hi = *std::max_element(corners, corners + 4);
}

}  // namespace

Compiling<LinearPlan> plan_linear(const Constraint::Linear& c, const Model& model) {
  const auto domain_at = [&](uint64_t var) -> const Domain& { return model.var_at(var).domain; };
  LinearPlan plan;
  const auto whole_at = [&](int shift) {
    if (!whole_within(std::ldexp(c.expr.constant, shift))) return false;
    return std::all_of(c.expr.terms.begin(), c.expr.terms.end(),
                       [&](const LinearTerm& t) { return whole_within(std::ldexp(t.coef, shift)); }) &&
           std::all_of(c.expr.products.begin(), c.expr.products.end(),
                       [&](const ProductTerm& p) { return whole_within(std::ldexp(p.coef, shift)); });
  };
  // Takes the smallest shift up to 30 at which the constant and every coefficient are whole within
  // 2^53: coefficients 0.5 and 0.25 take shift 2 and become 2 and 1.
  for (int shift = 0; shift <= kWidestShift && !plan.whole; ++shift) {
    if (!whole_at(shift)) continue;
    plan.whole = true;
    plan.shift = shift;
  }
  if (!plan.whole) {
    bool huge = std::fabs(c.expr.constant) > kExact;
    for (const LinearTerm& t : c.expr.terms) huge = huge || std::fabs(t.coef) > kExact;
    for (const ProductTerm& p : c.expr.products) huge = huge || std::fabs(p.coef) > kExact;
    if (huge) return too_wide(c, model);
    // An equality with real coefficients keeps whole false and no range; it is compiled and judged
    // in doubles.
    if (c.sense == Sense::Equal) return plan;
    std::vector<double> coefs;
    for (const LinearTerm& t : c.expr.terms) coefs.push_back(t.coef);
    for (const ProductTerm& p : c.expr.products) coefs.push_back(p.coef);
    double culprit = c.expr.constant;
    // The culprit is the first coefficient still not whole at the widest shift, else the constant.
    for (const double coef : coefs) {
      if (whole_within(std::ldexp(coef, kWidestShift))) continue;
      culprit = coef;
      break;
    }
    return CompileError{CompileError::LinearNotWhole{text_of(c, model), culprit}};
  }

  // Per variable: the value coefficient and the indicator coefficients by
  // value index, merged, variables in order of first appearance.
  struct Group {
    uint64_t var;
    i128 coef = 0;
    std::vector<std::pair<uint64_t, i128>> marks;
  };
  std::vector<Group> groups;
  std::map<uint64_t, size_t> group_of;
  bool fits = true;
  for (const LinearTerm& t : c.expr.terms) {
    const Domain& domain = domain_at(t.var);
    // try_emplace keeps a variable's first position, so repeated terms merge: 2x + 3x becomes one
    // coefficient 5, and 2[x = 1] + 3[x = 1] one mark of 5.
    const auto [it, fresh] = group_of.try_emplace(t.var, groups.size());
    if (fresh) groups.push_back(Group{t.var, 0, {}});
    Group& g = groups[it->second];
    const i128 a = scaled_whole(t.coef, plan.shift);
    if (!t.value) {
      fits = fits && add_to(g.coef, a);
      continue;
    }
    const std::optional<uint64_t> index = domain.index_of(*t.value);
    if (!index) invariant_failure("a linear indicator outside its domain");
    const auto mark = std::find_if(g.marks.begin(), g.marks.end(), [&](const auto& m) { return m.first == *index; });
    if (mark == g.marks.end()) {
      g.marks.emplace_back(*index, a);
    } else {
      fits = fits && add_to(mark->second, a);
    }
  }
  const i128 constant = scaled_whole(c.expr.constant, plan.shift);
  plan.lo = constant;
  plan.hi = constant;
  // The step is the gcd of every scaled coefficient, so the expression only takes values constant
  // + m * step: coefficients 4 and 6 give step 2. All-zero coefficients leave 0, replaced by 1 so
  // later divisions stay defined.
  i128 step = 0;
  for (const Group& g : groups) {
    step = gcd(step, g.coef);
    for (const auto& [index, a] : g.marks) step = gcd(step, a);
  }
  for (const ProductTerm& p : c.expr.products) step = gcd(step, scaled_whole(p.coef, plan.shift));
  plan.step = step == 0 ? 1 : step;
  // Variables are independent, so the sum of each one's own extremes is the exact range of the
  // linear part.
  for (const Group& g : groups) {
    i128 lo = 0;
    i128 hi = 0;
    fits = fits && variable_range(domain_at(g.var), g.coef, g.marks, lo, hi) && add_to(plan.lo, lo) &&
           add_to(plan.hi, hi);
  }
  // Products widen the range as the corners of each side's values: a range
  // that holds every value, if not always the tightest.
  for (const ProductTerm& p : c.expr.products) {
    i128 lo = 0, hi = 0;
    product_range(model, p, lo, hi);
    const i128 a = scaled_whole(p.coef, plan.shift);
    i128 x = 0, y = 0;
    fits = fits && multiply(a, lo, x) && multiply(a, hi, y) && add_to(plan.lo, std::min(x, y)) &&
           add_to(plan.hi, std::max(x, y));
  }
  // Limiting lo and hi to 2^53 makes their conversion to double below exact.
  const i128 exact = static_cast<i128>(int64_t{1} << 53);
  if (!fits || plan.lo < -exact || plan.hi > exact) return too_wide(c, model);

  const double lo = static_cast<double>(plan.lo);
  const double hi = static_cast<double>(plan.hi);
  const double bound = std::ldexp(c.bound, plan.shift);
  // The bound on the grid of the expression's values, rounded down for
  // at-most and up for at-least, once the constraint is known to need one.
  const auto set_bound = [&](double b, bool up) {
    if (std::fabs(b) > kExact) return false;
    // The magnitude test makes this int64_t conversion exact; b is already whole.
    const i128 from_constant = static_cast<i128>(static_cast<int64_t>(b)) - constant;
    const i128 steps = up ? ceil_div(from_constant, plan.step) : floor_div(from_constant, plan.step);
    plan.bound = constant + steps * plan.step;
    return true;
  };
  switch (c.sense) {
    case Sense::AtMost:
      // Even the largest value meets the bound, so nothing needs compiling.
      if (hi <= bound) {
        plan.holds_always = true;
        return plan;
      }
      // A never-holding constraint is refused when hard; a soft one still gets its energy.
      plan.never_holds = bound < lo;
      if (!set_bound(std::floor(bound), false)) {
        // A bound beyond 2^53 is tolerated here only for a never-holding constraint, and
        // plan_model still refuses it through bound_wide.
        if (!plan.never_holds) return too_wide(c, model);
        plan.bound_wide = true;
      }
      // lo lies on the grid, so the slack counts grid points from lo to bound: lo 0, bound 7, step
      // 1 gives 8 values. When bound equals lo the expression is pinned to lo and no slack is
      // needed.
      if (!plan.never_holds && plan.bound > plan.lo)
        plan.slack_values = static_cast<uint64_t>((plan.bound - plan.lo) / plan.step) + 1;
      return plan;
    case Sense::AtLeast:
      if (lo >= bound) {
        plan.holds_always = true;
        return plan;
      }
      plan.never_holds = bound > hi;
      if (!set_bound(std::ceil(bound), true)) {
        if (!plan.never_holds) return too_wide(c, model);
        plan.bound_wide = true;
      }
      // Mirrors the at-most case: the slack counts grid points from bound up to hi.
      if (!plan.never_holds && plan.hi > plan.bound)
        plan.slack_values = static_cast<uint64_t>((plan.hi - plan.bound) / plan.step) + 1;
      return plan;
    case Sense::Equal:
      plan.never_holds = bound < lo || bound > hi;
      if (!plan.never_holds) {
        // Within the range, so within 2^53.
        plan.on_grid = bound == std::trunc(bound) &&
                       (static_cast<i128>(static_cast<int64_t>(bound)) - constant) % plan.step == 0;
        // A bound off the grid can never be met: 2x + 4y = 3 has step 2 and never lands on it.
        plan.never_holds = !plan.on_grid;
        plan.bound = static_cast<i128>(static_cast<int64_t>(bound));
      } else {
        plan.bound_wide = std::fabs(bound) > kExact;
      }
      // A single-point range that contains the bound always holds.
      plan.holds_always = !plan.never_holds && lo == hi;
      return plan;
  }
  invariant_failure("linear sense out of range");
}

Compiling<LinearPlans> plan_model(const Model& model) {
  const auto non_finite = [](const char* what, double value) {
    return CompileError{CompileError::NonFinite{what, value}};
  };
  LinearPlans plans(model.constraints.size());
  for (size_t index = 0; index < model.constraints.size(); ++index) {
    const PricedConstraint& priced = model.constraints[index];
    // Other constraint kinds keep a default plan in their slot, so plans stay indexed like
    // model.constraints.
    const auto* c = std::get_if<Constraint::Linear>(&priced.constraint.kind);
    if (!c) continue;
    for (const LinearTerm& t : c->expr.terms)
      if (!std::isfinite(t.coef)) return non_finite("linear coefficient", t.coef);
    for (const ProductTerm& p : c->expr.products)
      if (!std::isfinite(p.coef)) return non_finite("linear coefficient", p.coef);
    if (!std::isfinite(c->expr.constant)) return non_finite("linear constant", c->expr.constant);
    if (!std::isfinite(c->bound)) return non_finite("linear bound", c->bound);
    if (auto error = check_indicators(model, c->expr.terms)) return std::move(*error);
    if (auto error = check_products(model, c->expr.products)) return std::move(*error);
    // A hard constraint with products is refused before planning, reported with degree 0.
    if (!c->expr.products.empty() && priced.hard)
      return CompileError{CompileError::ProductNotPairwise{text_of(*c, model), 0}};
    Compiling<LinearPlan> plan = plan_linear(*c, model);
    if (auto* error = std::get_if<CompileError>(&plan)) return std::move(*error);
    const LinearPlan& p = std::get<LinearPlan>(plan);
    if (p.never_holds && priced.hard) {
      std::optional<double> step;
      // The step is reported only when the bound missed the grid, and every value is shifted back
      // to the constraint's own units.
      if (!p.on_grid) step = std::ldexp(static_cast<double>(p.step), -p.shift);
      return CompileError{CompileError::LinearInfeasible{text_of(*c, model),
                                                         std::ldexp(static_cast<double>(p.lo), -p.shift),
                                                         std::ldexp(static_cast<double>(p.hi), -p.shift), step}};
    }
    // A soft one that can never hold still pays by its distance, measured
    // from a bound that must itself be exact.
    if (p.bound_wide) return too_wide(*c, model);
    plans[index] = p;
  }
  for (const LinearTerm& t : model.linear_objective)
    if (!std::isfinite(t.coef)) return non_finite("objective coefficient", t.coef);
  for (const ProductTerm& p : model.product_objective)
    if (!std::isfinite(p.coef)) return non_finite("objective coefficient", p.coef);
  if (auto error = check_indicators(model, model.linear_objective)) return std::move(*error);
  if (auto error = check_products(model, model.product_objective)) return std::move(*error);
  return plans;
}

std::optional<std::string> linear_caveat(const Model& model, const Constraint::Linear& c, const LinearPlan& plan) {
  // Only an always-holding constraint gets this warning; its range is shifted back to its own
  // units.
  if (!plan.holds_always) return std::nullopt;
  return "the linear constraint " + text_of(c, model) +
         " holds for every value its variables can take (its expression spans " +
         number_text(std::ldexp(static_cast<double>(plan.lo), -plan.shift)) + ".." +
         number_text(std::ldexp(static_cast<double>(plan.hi), -plan.shift)) +
         "), so it constrains nothing and compiles to nothing. This is usually a bound that was meant to be tighter.";
}

std::string linear_slack_caveat(const Model& model, const Constraint::Linear& c, const LinearPlan& plan,
                                const Slot& slack) {
  const uint64_t width = slack.width();
  // A slack of k = 5 values in width 3 spells 8 codes, 3 of them above 4.
  const uint64_t codes = uint64_t{1} << width;  // width <= 54: the range is at most 2^53
  std::string steps;
  if (plan.step != 1 || plan.shift != 0)
    steps = " steps of " + number_text(std::ldexp(static_cast<double>(plan.step), -plan.shift));
  return "the slack of " + text_of(c, model) + " counts 0.." + integer_text(slack.k - 1) + steps +
         " in " + integer_text(width) + " binary digits, which spell " + integer_text(codes) + " codes. The " +
         integer_text(codes - slack.k) + " above " + integer_text(slack.k - 1) +
         " can never balance the constraint and only add energy: harmless to the answer, but states the sampler "
         "wanders through. A bound that leaves a range of 2^k - 1 wastes none.";
}

std::optional<std::string> coefficient_span_caveat(const Graph& graph) {
  // Zeros are skipped; an all-zero graph leaves largest at 0 and gives no warning, and a NaN ratio
  // fails the negated test too.
  double largest = 0.0;
  double smallest = std::numeric_limits<double>::infinity();
  const auto see = [&](double x) {
    const double m = std::fabs(x);
    if (m == 0.0) return;
    largest = std::max(largest, m);
    smallest = std::min(smallest, m);
  };
  for (const double h : graph.h) see(h);
  for (const double w : graph.weights) see(w);
  if (largest == 0.0 || !(largest / smallest > 1e6)) return std::nullopt;
  std::string text = "the compiled coefficients span ";
  append_fixed(text, largest / smallest, 0);
  text += " to 1 (largest magnitude " + number_text(largest) + ", smallest non-zero " + number_text(smallest) +
          "), more than 10^6: at a temperature where the large ones still move, the small ones are noise, so the "
          "sampler cannot resolve them. Scale the linear constraints' coefficients and bounds down, or make them "
          "soft with smaller prices.";
  return text;
}

namespace {

// w' E^2 for an expression E with products: its linear part e and e0 (slack
// included) and the products, expanded over spins (s^2 = 1) and squared.
// Refused when the square keeps a term of more than two spins.
std::optional<CompileError> add_product_energy(const Model& model, std::span<const Slot> slots,
                                               const Constraint::Linear& c, const LinearPlan& plan, double w,
                                               const std::vector<std::pair<uint64_t, double>>& e, double e0,
                                               GraphBuilder& builder) {
  using Poly = std::map<std::vector<uint64_t>, double>;
  // Monomials are keyed by spin lists, the empty key holding the constant;
  // set_symmetric_difference below needs each key in ascending order.
  Poly expr;
  expr[{}] += e0;
  for (const auto& [s, x] : e) expr[{s}] += x;
  for (const ProductTerm& p : c.expr.products) {
    const LinSpin forms[2] = {atom_form(slots, model, p.a), atom_form(slots, model, p.b)};
    for (const auto& [spins, x] : Model::expand_product(forms, std::ldexp(p.coef, plan.shift))) expr[spins] += x;
  }
  Poly square;
  // Each ordered pair is visited, so cross terms arrive twice, giving the 2 c1 c2 of the square:
  // (a t1 + b)^2 becomes a^2 + b^2 in the constant and 2ab on t1.
  for (const auto& [m1, c1] : expr) {
    if (c1 == 0.0) continue;
    for (const auto& [m2, c2] : expr) {
      if (c2 == 0.0) continue;
      // s^2 = 1: the spins the two monomials share drop out.
      std::vector<uint64_t> key;
      std::set_symmetric_difference(m1.begin(), m1.end(), m2.begin(), m2.end(), std::back_inserter(key));
      square[key] += c1 * c2;
    }
  }
  // Coefficients that cancelled to exactly zero do not count toward the degree.
  uint64_t degree = 0;
  for (const auto& [spins, x] : square)
    if (x != 0.0) degree = std::max<uint64_t>(degree, spins.size());
  if (degree > 2) return CompileError{CompileError::ProductNotPairwise{text_of(c, model), degree}};
  // Coefficients were scaled by 2^shift, so the square is divided by 4^shift to return to the
  // constraint's units.
  const double scale = std::ldexp(w, -2 * plan.shift);
  for (const auto& [spins, x] : square) {
    if (x == 0.0 || spins.empty()) continue;
    if (spins.size() == 1) {
      add_checked_bias(builder, spins[0], -(x * scale));
    } else {
      add_checked_coupling(builder, spins[0], spins[1], -(x * scale));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<CompileError> add_linear_energy(const Model& model, std::span<const Slot> slots,
                                              const Constraint::Linear& c, const LinearPlan& plan, double w,
                                              const Slot* slack, GraphBuilder& builder) {
  // The caller's slack must exist exactly when the plan wants two or more slack values, and be a
  // binary slot of that size.
  if ((slack != nullptr) != (plan.slack_values >= 2) ||
      (slack && (slack->k != plan.slack_values || slack->encoding != Encoding::Binary))) {
    invariant_failure("the slack of a linear constraint does not match its range");
  }
  // No penalty is needed, and such a plan has no slack values.
  if (plan.holds_always) return std::nullopt;

  // The constraint as one form sum_s e_s t_s + e0, each spin once, in order
  // of first appearance.
  std::vector<std::pair<uint64_t, double>> e;
  std::map<uint64_t, size_t> position;
  const auto add = [&](uint64_t s, double x) {
    const auto [it, fresh] = position.try_emplace(s, e.size());
    if (fresh) {
      e.emplace_back(s, x);
    } else {
      e[it->second].second += x;
    }
  };
  double offsets = 0.0;
  // Whole plans accumulate the constant exactly in i128; other plans accumulate it in doubles.
  i128 whole_constant = plan.whole ? scaled_whole(c.expr.constant, plan.shift) : 0;
  double real_constant = c.expr.constant;
  for (const LinearTerm& t : c.expr.terms) {
    const double a = std::ldexp(t.coef, plan.shift);
    const Domain& domain = model.var_at(t.var).domain;
    if (t.var >= slots.size()) invariant_failure("no slot for a linear term");
    const LinSpin f = term_form(slots[t.var], domain, t);
    if (!t.value) {
      if (plan.whole) {
        // The value forms omit coef * first value, which goes into the constant here; on a whole
        // plan the int64_t conversion of a is exact.
        whole_constant += static_cast<i128>(static_cast<int64_t>(a)) * static_cast<i128>(domain.offset());
      } else {
        real_constant += a * static_cast<double>(domain.offset());
      }
    }
    for (const auto& [s, x] : f.coeffs) add(s, a * x);
    offsets += a * f.offset;
  }
  double e0 = 0.0;
  // Inequalities measure from the bound snapped to the grid; an equality uses its raw bound, so an
  // off-grid bound still leaves a distance; real plans use the bound as given.
  if (!plan.whole) {
    e0 = real_constant - c.bound;
  } else if (c.sense == Sense::Equal) {
    e0 = static_cast<double>(whole_constant) - std::ldexp(c.bound, plan.shift);
  } else {
    e0 = static_cast<double>(whole_constant - plan.bound);
  }
  e0 += offsets;
  if (slack) {
    // expr + slack = bound for at-most, expr - slack = bound for at-least.
    // The slack counts in steps of the expression's grid.
    const double sign = c.sense == Sense::AtMost ? 1.0 : -1.0;
    // The slack value is step * sum 2^j (1 + t_j)/2, added for at-most and subtracted for
    // at-least: with bound 7 and step 1, an expression of 5 and a slack of 2 give zero energy.
    const double step = static_cast<double>(plan.step);
    const uint64_t width = slack->width();
    for (uint64_t j = 0; j < width; ++j)
      add(slack->start + j, sign * (step * std::ldexp(1.0, static_cast<int>(j) - 1)));
    e0 += sign * (step * (std::ldexp(1.0, static_cast<int>(width) - 1) - 0.5));
  }

  // Products can make the square exceed pairwise terms, so that path expands it monomial by
  // monomial.
  if (!c.expr.products.empty()) return add_product_energy(model, slots, c, plan, w, e, e0, builder);

  // w' (sum e_s t_s + e0)^2 with w' = w / 4^shift, which is w times the
  // square in the constraint's own units; constants dropped.
  const double two_w = 2.0 * std::ldexp(w, -2 * plan.shift);
  for (size_t i = 0; i < e.size(); ++i) {
    const auto& [s, es] = e[i];
    if (es == 0.0) continue;
    add_checked_bias(builder, s, -((es * e0) * two_w));
    for (size_t j = i + 1; j < e.size(); ++j) {
      const auto& [t, et] = e[j];
      if (et != 0.0) add_checked_coupling(builder, s, t, -((es * et) * two_w));
    }
  }
  return std::nullopt;
}

void add_linear_objective(const Model& model, std::span<const Slot> slots, GraphBuilder& builder) {
  for (const LinearTerm& t : model.linear_objective) {
    if (t.var >= slots.size()) invariant_failure("no slot for a linear term");
    const LinSpin f = term_form(slots[t.var], model.var_at(t.var).domain, t);
    // Each form's offset and the first-value constant shift every state's energy equally, so they
    // are dropped.
    for (const auto& [s, x] : f.coeffs) add_checked_bias(builder, s, -(x * t.coef));
  }
  // Each side is linear in its spins, so the product is pairwise.
  for (const ProductTerm& p : model.product_objective)
    add_product(builder, atom_form(slots, model, p.a), atom_form(slots, model, p.b), p.coef);
}

std::optional<std::pair<std::string, double>> linear_violation(const Constraint::Linear& c, const LinearPlan* planned,
                                                               const Names& names,
                                                               const std::function<int64_t(uint64_t)>& value_of) {
  // Returns the violation text and the amount by which the bound is missed, or nullopt when the
  // constraint holds.
  double value = 0.0;
  double amount = 0.0;
  // Without a plan, or with a bound too wide to lie on its grid, the sum is
  // judged in doubles.
  const auto atom = [&](const Atom& a) -> int64_t {
    const int64_t v = value_of(a.var);
    return a.value ? (v == *a.value ? 1 : 0) : v;
  };
  if (planned != nullptr && planned->whole && !planned->bound_wide) {
    const LinearPlan& plan = *planned;
    i128 sum = scaled_whole(c.expr.constant, plan.shift);
    for (const LinearTerm& t : c.expr.terms) {
      const i128 a = scaled_whole(t.coef, plan.shift);
      const int64_t v = value_of(t.var);
      i128 product = 0;
      if (t.value) {
        // An indicator contributes its coefficient only when the variable takes that value.
        product = v == *t.value ? a : 0;
      } else if (!multiply(a, static_cast<i128>(v), product)) {
        invariant_failure("a linear value beyond its compiled range");
      }
      if (!add_to(sum, product)) invariant_failure("a linear value beyond its compiled range");
    }
    for (const ProductTerm& p : c.expr.products) {
      i128 product = 0;
      if (!multiply(static_cast<i128>(atom(p.a)), static_cast<i128>(atom(p.b)), product) ||
          !multiply(scaled_whole(p.coef, plan.shift), product, product) || !add_to(sum, product))
        invariant_failure("a product beyond its compiled range");
    }
    // Exact: the sum lies in the compiled range, within 2^53.
    const double scaled = static_cast<double>(sum);
    const double bound = std::ldexp(c.bound, plan.shift);
    value = std::ldexp(scaled, -plan.shift);
    switch (c.sense) {
      case Sense::AtMost:
        if (scaled <= bound) return std::nullopt;
        // Measured from the snapped bound, the nearest reachable value: at-most 7 over even values
        // snaps to 6, so a sum of 8 misses by 2.
        amount = std::ldexp(static_cast<double>(sum - plan.bound), -plan.shift);
        break;
      case Sense::AtLeast:
        if (scaled >= bound) return std::nullopt;
        amount = std::ldexp(static_cast<double>(plan.bound - sum), -plan.shift);
        break;
      case Sense::Equal:
        if (scaled == bound) return std::nullopt;
        amount = std::ldexp(std::fabs(scaled - bound), -plan.shift);
        break;
    }
  } else {
    // Real coefficients: a sum that rounding moved off the bound still holds.
    value = c.expr.constant;
    double magnitude = std::fabs(c.expr.constant) + std::fabs(c.bound);
    for (const LinearTerm& t : c.expr.terms) {
      const int64_t v = value_of(t.var);
      const double x = t.value ? (v == *t.value ? 1.0 : 0.0) : static_cast<double>(v);
      value += t.coef * x;
      magnitude += std::fabs(t.coef * x);
    }
    for (const ProductTerm& p : c.expr.products) {
      const double x = static_cast<double>(atom(p.a)) * static_cast<double>(atom(p.b));
      value += p.coef * x;
      magnitude += std::fabs(p.coef * x);
    }
    const double over = c.sense == Sense::AtMost ? value - c.bound
                        : c.sense == Sense::AtLeast ? c.bound - value
                                                    : std::fabs(value - c.bound);
    // The tolerance scales with the magnitudes summed, so an excess of 1e-8 passes when they total
    // 10; the negated test lets a NaN excess pass.
    if (!(over > kRealTolerance * magnitude)) return std::nullopt;
    amount = over;
  }
  const char* must = c.sense == Sense::AtMost ? " must be at most " : c.sense == Sense::AtLeast ? " must be at least "
                                                                                                 : " must equal ";
  // A zero of either sign reads as 0: "at most 0", never "at most -0".
  return std::pair{linear_text(c.expr, names) + must + number_text(c.bound + 0.0) + ", and it is " +
                       number_text(value + 0.0),
                   amount};
}

}  // namespace kv
