/*
 * Checks the compilation of linear and product constraints into an Ising graph against a
 * brute-force reference written in this test. expression_at, shortfall and reference_amount
 * recompute each constraint from its definition, and model_energy adds the objective and weighted
 * squared shortfalls. check_semantics walks every assignment, fills the remaining spins with
 * best_completion, and requires the compiled energy to differ from model_energy by one constant
 * while decode reports the same violations. Other tests pin slack sizes, caveat and refusal texts,
 * and the messages of check and evaluate. The last one compares a counting at-most with the
 * equivalent linear inequality.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "compiled.hpp"
#include "linear.hpp"
#include "model_fixture.hpp"

namespace kv {
namespace {

using C = Constraint;
const double kInf = std::numeric_limits<double>::infinity();

using testing::compiled;
using testing::failure;

// A term without a value stands for the variable's value; a term with one stands for the indicator
// [var = v], which is 1 or 0.
LinearTerm value(uint64_t var, double coef) { return LinearTerm{var, coef, std::nullopt}; }
LinearTerm is(uint64_t var, int64_t v, double coef) { return LinearTerm{var, coef, v}; }

// Wraps terms, constant, sense and bound into a linear constraint; the constant defaults to 0.
C linear(std::vector<LinearTerm> terms, Sense sense, double bound, double constant = 0.0) {
  return C{C::Linear{LinearExpr{std::move(terms), constant}, sense, bound}};
}

// ------------------------------------------------------------ reference

// The expression at an assignment, straight from its definition.
double expression_at(const LinearExpr& expr, const std::vector<int64_t>& values) {
  // Each value term contributes coef * value, and each indicator contributes coef when the
  // variable equals the indicated value. Product sides are evaluated the same way and multiplied.
  double sum = expr.constant;
  for (const LinearTerm& t : expr.terms) {
    const double x = t.value ? (values[t.var] == *t.value ? 1.0 : 0.0) : static_cast<double>(values[t.var]);
    sum += t.coef * x;
  }
  const auto side = [&](const Atom& a) {
    return a.value ? (values[a.var] == *a.value ? 1.0 : 0.0) : static_cast<double>(values[a.var]);
  };
  for (const ProductTerm& p : expr.products) sum += p.coef * side(p.a) * side(p.b);
  return sum;
}

// The expression takes only the values constant + n * step, step the
// greatest common divisor of its coefficients (the tests use quarters).
double grid_step(const LinearExpr& expr) {
  // Coefficients are scaled by 1024 and rounded, so the gcd finds any step that is a multiple of
  // 1/1024. For example, 0.5 and 1.25 become 512 and 1280, whose gcd 256 gives a step of 0.25.
  // With no terms the step stays 0 and falls back to 1.
  int64_t step = 0;
  for (const LinearTerm& t : expr.terms) step = std::gcd(step, static_cast<int64_t>(std::llround(t.coef * 1024)));
  for (const ProductTerm& p : expr.products) step = std::gcd(step, static_cast<int64_t>(std::llround(p.coef * 1024)));
  return step == 0 ? 1.0 : static_cast<double>(step) / 1024;
}

// How far a linear constraint is from holding: an inequality's bound counts
// from the nearest value of the grid on its feasible side.
double shortfall(const C::Linear& c, const std::vector<int64_t>& values) {
  const double v = expression_at(c.expr, values);
  const double step = grid_step(c.expr);
  // The bound is measured in grid steps from the constant. For example, t + 4*[u = 2] >= 6.5 has
  // step 1, so ceil(6.5) = 7 is the nearest holding value, and t = 2 falls short by 5.
  const double from = (c.bound - c.expr.constant) / step;
  switch (c.sense) {
    case Sense::AtMost:
      return std::max(0.0, v - (c.expr.constant + std::floor(from) * step));
    case Sense::AtLeast:
      return std::max(0.0, c.expr.constant + std::ceil(from) * step - v);
    case Sense::Equal:
      // An equality is measured from the bound itself, with no rounding to the grid.
      return std::fabs(v - c.bound);
  }
  // This is reached only if sense holds none of the three listed values; NaN makes any comparison
  // with the result fail.
  return NAN;
}

// The amount a broken constraint reports, or nothing when it holds; only
// linear constraints and exactly-one are modelled.
std::optional<double> reference_amount(const PricedConstraint& pc, const std::vector<int64_t>& values) {
  if (const auto* c = std::get_if<C::Linear>(&pc.constraint.kind)) {
    const double d = shortfall(*c, values);
    // A shortfall of up to 1e-9 counts as holding, which absorbs rounding from real coefficients.
    return d > 1e-9 ? std::optional(d) : std::nullopt;
  }
  if (const auto* c = std::get_if<C::ExactlyOne>(&pc.constraint.kind)) {
    double held = 0;
    for (const Lit& l : c->lits) held += values[l.var] == l.value ? 1 : 0;
    // The amount is the distance of the true-literal count from one: no true literal gives 1,
    // three give 2.
    return held != 1 ? std::optional(std::fabs(held - 1)) : std::nullopt;
  }
  // Any other constraint kind fails the test rather than silently counting as holding.
  ADD_FAILURE() << "constraint kind " << pc.constraint.tag() << " is not modelled here";
  return std::nullopt;
}

// Objective plus each constraint's weight times its squared shortfall: what
// the compiled energy must equal, up to a constant, with slack spins at their
// best. Only linear constraints and exactly-one are modelled.
double model_energy(const Model& m, const std::vector<int64_t>& values) {
  // Hard constraints are weighted by the model's automatic penalty weight.
  const double P = m.penalty_weight();
  double e = 0.0;
  for (const Term& t : m.terms) {
    bool all = true;
    // A term's coefficient counts only when every one of its literals holds.
    for (const Lit& l : t.lits) all = all && values[l.var] == l.value;
    if (all) e += t.coef;
  }
  // Linear and product objective terms are added with a constant of 0.
  e += expression_at(LinearExpr{m.linear_objective, 0.0, m.product_objective}, values);
  for (const PricedConstraint& pc : m.constraints) {
    // A soft constraint is weighted by its own price instead of the penalty weight.
    const double w = pc.hard ? P : pc.price;
    const double d = reference_amount(pc, values).value_or(0.0);
    e += w * d * d;
  }
  return e;
}

// Calls visit(values) for every assignment of the declared variables.
template <class Visit>
void each_assignment(const Model& m, Visit visit) {
  // The indices form a mixed-radix counter over the domains, with index[0] changing fastest. With
  // no declarations, visit runs once on an empty assignment.
  std::vector<uint64_t> index(m.decls.size(), 0);
  for (;;) {
    std::vector<int64_t> values;
    for (size_t v = 0; v < index.size(); ++v) values.push_back(m.decls[v].domain.value(index[v]));
    visit(values);
    size_t d = 0;
    for (; d < index.size(); ++d) {
      // Increment the digit; on overflow, reset it and carry into the next one.
      if (++index[d] < m.decls[d].domain.size()) break;
      index[d] = 0;
    }
    // Every digit has wrapped, so all assignments have been visited.
    if (d == index.size()) return;
  }
}

// The spins of an assignment with every other spin (slack, ancilla) set to
// minimise the compiled energy; that energy.
std::pair<std::vector<int8_t>, double> best_completion(const Compiled& out, const std::vector<int64_t>& values) {
  // Spins not written below start at -1.
  std::vector<int8_t> spins(out.graph.n, -1);
  for (size_t v = 0; v < out.slots.size(); ++v)
    testing::write_pattern(out.slots[v], *out.domains[v].index_of(values[v]), spins);
  // Spins from this index on belong to no declared variable and are free to choose.
  const uint64_t first = testing::spins_after(out.slots);
  const uint64_t free = out.graph.n - first;
  // This records a failure but still enumerates, which can take 2^free energy evaluations.
  if (free > 16) ADD_FAILURE() << "too many free spins to enumerate: " << free;
  std::vector<int8_t> best = spins;
  double lowest = kInf;
  // Each bit pattern sets free spin first + j to +1 when bit j is set, and to -1 otherwise.
  for (uint64_t bits = 0; bits < (uint64_t{1} << free); ++bits) {
    for (uint64_t j = 0; j < free; ++j) spins[first + j] = (bits >> j) & 1 ? 1 : -1;
    const double e = out.graph.energy(spins);
    // The strict comparison keeps the first completion found among equal energies.
    if (e < lowest) {
      lowest = e;
      best = spins;
    }
  }
  return {best, lowest};
}

// For every assignment: the compiled energy, slack minimised, differs from
// the model's energy by one constant (exactly, when exact is set); the
// decoded answer reports each broken constraint with its shortfall and, when
// soft, price * shortfall^2.
void check_semantics(const Model& m, bool exact) {
  const Compiled out = compiled(m);
  std::optional<double> constant;
  int assignments = 0;
  each_assignment(m, [&](const std::vector<int64_t>& values) {
    const auto [spins, lowest] = best_completion(out, values);
    const double gap = lowest - model_energy(m, values);
    // The first assignment fixes the constant that every later gap must match.
    if (!constant) constant = gap;
    if (exact) {
      // Exact mode demands bit-identical gaps; otherwise a difference of 1e-9 is allowed for real
      // coefficients.
      EXPECT_EQ(gap, *constant) << ::testing::PrintToString(values);
    } else {
      EXPECT_NEAR(gap, *constant, 1e-9) << ::testing::PrintToString(values);
    }
    // Decoding the best completion must assign every variable and report violations like the
    // reference.
    const Solution s = out.decode(spins);
    ASSERT_TRUE(s.undecoded.empty());
    // want follows the model's constraint order and holds only broken ones, so decode must list
    // violations in that same order for the index-by-index comparison.
    std::vector<std::pair<double, const PricedConstraint*>> want;
    for (const PricedConstraint& pc : m.constraints)
      if (const std::optional<double> amount = reference_amount(pc, values)) want.emplace_back(*amount, &pc);
    ASSERT_EQ(s.violations.size(), want.size()) << ::testing::PrintToString(values);
    for (size_t i = 0; i < want.size(); ++i) {
      const auto& [amount, pc] = want[i];
      EXPECT_DOUBLE_EQ(s.violations[i].amount, amount) << s.violations[i].message;
      EXPECT_EQ(s.violations[i].hard, pc->hard) << s.violations[i].message;
      // A hard violation costs 0 in the solution; a soft one costs price * amount^2.
      EXPECT_DOUBLE_EQ(s.violations[i].cost, pc->hard ? 0.0 : pc->price * amount * amount);
    }
    ++assignments;
  });
  // At least two assignments are needed, so the constant comparison actually tests something.
  EXPECT_GT(assignments, 1);
}

// Three variables with four values each, one per encoding: t is -1..2 one-hot, u is 1..4 binary, w
// is 0..3 domain-wall. Together they give 64 assignments.
Model three_encodings() {
  Model m;
  m.declare("t", Domain::make_integers(-1, 2), Encoding::OneHot);
  m.declare("u", Domain::make_integers(1, 4), Encoding::Binary);
  m.declare("w", Domain::make_integers(0, 3), Encoding::DomainWall);
  return m;
}

// ------------------------------------------------------------ semantics

TEST(LinearSemantics, EachSenseOverEachEncoding) {
  struct Case {
    const char* what;
    C constraint;
    std::optional<double> price;
  };
  // Variables 0, 1 and 2 are t, u and w. For example, the first case reads 3t + u - 2w + 1 <= 4.
  const std::vector<Case> cases = {
      {"at most, hard", linear({value(0, 3), value(1, 1), value(2, -2)}, Sense::AtMost, 4, 1.0), std::nullopt},
      {"at least, hard", linear({value(0, 3), value(1, 1), value(2, -2)}, Sense::AtLeast, 2), std::nullopt},
      {"equal, hard", linear({value(0, 1), value(1, 1), value(2, 1)}, Sense::Equal, 4), std::nullopt},
      {"at most, soft", linear({value(0, 2), value(1, -1), value(2, 1)}, Sense::AtMost, 0), 0.75},
      {"at least, soft", linear({value(0, 1), value(2, 2)}, Sense::AtLeast, 5), 1.5},
      {"equal, soft", linear({value(0, 2), value(1, 1)}, Sense::Equal, 3, -1.0), 2.0},
      {"indicators", linear({is(0, 2, 4), is(2, 0, 3), is(2, 3, -2), value(1, 1)}, Sense::AtMost, 5), std::nullopt},
      {"value and indicator of one variable", linear({value(2, 2), is(2, 1, 3), is(2, 3, -1)}, Sense::AtLeast, 4),
       std::nullopt},
      {"binary fractions", linear({value(0, 0.5), value(2, 1.25)}, Sense::AtMost, 2.5, 0.25), std::nullopt},
      {"a variable twice", linear({value(0, 1), value(1, 2), value(0, 1)}, Sense::AtMost, 6), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model m = three_encodings();
    if (c.price) {
      // A present price makes the constraint soft at that price; otherwise it is hard.
      m.soft(c.constraint, *c.price);
    } else {
      m.constrain(c.constraint);
    }
    check_semantics(m, true);
  }
}

TEST(LinearSemantics, OneSpinBinariesByValueAndIndicator) {
  struct Case {
    const char* what;
    C constraint;
    std::optional<double> price;
  };
  const std::vector<Case> cases = {
      {"values, at most", linear({value(0, 2), value(1, 3), value(2, 1)}, Sense::AtMost, 3), std::nullopt},
      {"indicators of both values", linear({is(0, 0, 1), is(1, 1, 2), is(2, 0, -1)}, Sense::AtLeast, 1),
       std::nullopt},
      {"with an integer, equal, soft", linear({value(0, 1), is(1, 0, 2), value(3, -1)}, Sense::Equal, 0), 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model m;
    // a, b and c each take a single spin; t, at index 3, is one-hot over 0..3.
    for (const char* name : {"a", "b", "c"}) m.declare(name, Domain::make_binary(), Encoding::Binary);
    m.declare("t", Domain::make_integers(0, 3), Encoding::OneHot);
    // The objective is -[a = 1] + 0.5 t. It gives the checked energy a non-constraint part as
    // well.
    m.objective_linear(false, LinearExpr{{is(0, 1, -1.0), value(3, 0.5)}, 0.0});
    if (c.price) {
      m.soft(c.constraint, *c.price);
    } else {
      m.constrain(c.constraint);
    }
    check_semantics(m, true);
  }
}

// A product of two sides, each either a variable's value (val) or an indicator (ind).
ProductTerm times(Atom a, Atom b, double coef) { return ProductTerm{a, b, coef}; }
Atom val(uint64_t var) { return Atom{var, std::nullopt}; }
Atom ind(uint64_t var, int64_t v) { return Atom{var, v}; }

// Products of values and indicators in the objective, over every encoding
// and a variable times itself: pairwise, and exactly the stated energy.
TEST(ProductSemantics, ObjectiveProductsOverEveryEncoding) {
  struct Case {
    const char* what;
    std::vector<ProductTerm> products;
  };
  // t one-hot -1..2, u binary 1..4, w domain-wall 0..3, b one spin.
  const std::vector<Case> cases = {
      {"values of two encodings", {times(val(0), val(1), 1.5)}},
      {"a value squared, binary-encoded", {times(val(1), val(1), -0.5)}},
      {"a value squared, domain-wall", {times(val(2), val(2), 0.25)}},
      {"indicator times value", {times(ind(2, 1), val(0), 2.0), times(ind(0, -1), val(3), -1.0)}},
      {"a value times its own indicator", {times(val(0), ind(0, 2), 3.0)}},
      {"two indicators of one variable", {times(ind(2, 1), ind(2, 1), 1.0), times(ind(2, 1), ind(2, 3), 5.0)}},
      {"a one-spin binary squared", {times(val(3), val(3), -2.0), times(val(3), val(2), 1.0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Model m = three_encodings();
    m.declare("b", Domain::make_binary(), Encoding::Binary);
    // The objective is 0.5 t + 1 plus the case's products.
    m.objective_linear(false, LinearExpr{{value(0, 0.5)}, 1.0, c.products});
    // A hard inequality is present, so slack spins are completed alongside the products.
    m.constrain(linear({value(0, 1), value(2, 1)}, Sense::AtMost, 4));
    check_semantics(m, true);
    const Compiled out = compiled(m);
    // Every product here is expected to compile pairwise, without auxiliary spins.
    EXPECT_EQ(out.ancillas, 0u);
  }
}

// A soft constraint over products compiles when its square stays pairwise,
// and is refused, naming it, when it does not; a hard one is refused.
TEST(ProductSemantics, SoftConstraintsOverProducts) {
  Model m;
  for (const char* name : {"x", "y", "z"}) m.declare(name, Domain::make_binary(), Encoding::Binary);
  // For 0/1 values, (x*y)^2 = x*y, so pricing the square stays pairwise; the same holds for [y =
  // 0] * z on the next line.
  m.soft(C{C::Linear{LinearExpr{{}, 0.0, {times(val(0), val(1), 1.0)}}, Sense::Equal, 0.0}}, 2.5);
  m.soft(C{C::Linear{LinearExpr{{}, 0.0, {times(ind(1, 0), val(2), 2.0)}}, Sense::AtMost, 0.0}}, 1.5);
  m.objective_linear(true, LinearExpr{{value(0, 1), value(1, 1), value(2, 1)}, 0.0});
  check_semantics(m, true);

  // Squaring x*y + x*z yields the cross term x*y*z over 3 spins, which the expected text refuses.
  Model two = m;
  two.soft(C{C::Linear{LinearExpr{{}, 0.0, {times(val(0), val(1), 1.0), times(val(0), val(2), 1.0)}}, Sense::AtMost,
                       1.0}},
           1.0);
  EXPECT_EQ(failure(two),
            "the soft constraint x*y + x*z <= 1 is priced by the square of its expression, and that square holds "
            "terms of 3 spins (a product times another variable, or times another product), which a pairwise model "
            "has no place for. A product of two 0/1 values squares to itself, so such a constraint alone compiles; "
            "otherwise state it over linear expressions, or price its expression in the objective");
  Model hard = m;
  hard.constrain(C{C::Linear{LinearExpr{{value(2, 1)}, 0.0, {times(val(0), val(1), 3.0)}}, Sense::Equal, 1.0}});
  const std::string hard_text = "the constraint z + 3*x*y = 1 multiplies values, and a hard constraint over products";
  // Only the opening of the refusal text is compared.
  EXPECT_EQ(failure(hard).substr(0, hard_text.size()), hard_text);

  // Checking and evaluating count the products.
  const Evaluation e = evaluate(m, std::vector<int64_t>{1, 1, 1});
  ASSERT_EQ(e.breaches.size(), 1u);
  EXPECT_EQ(e.breaches[0].violation.message, "x*y must equal 0, and it is 1");
  EXPECT_EQ(e.breaches[0].violation.cost, 2.5);
  EXPECT_EQ(e.objective, -3.0);
}

// The automatic penalty weighs a product by both of its sides' spans.
TEST(ProductSemantics, PenaltyWeightCountsBothSpans) {
  Model m = three_encodings();  // t spans 3, u spans 3
  m.objective_linear(false, LinearExpr{{}, 0.0, {times(val(0), val(1), 0.5), times(ind(2, 1), val(0), 2.0)}});
  // The expected numbers equal twice the largest |coef| * span * span among the products: max(0.5
  // * 3 * 3, 2 * 1 * 3) = 6 gives 12.
  EXPECT_EQ(m.penalty_weight(), 2.0 * (2.0 * 1.0 * 3.0));  // the indicator's side spans 1
  m.objective_linear(false, LinearExpr{{}, 0.0, {times(val(0), val(1), 1.5)}});
  EXPECT_EQ(m.penalty_weight(), 2.0 * (1.5 * 3.0 * 3.0));
}

TEST(LinearSemantics, SeveralConstraintsWithALinearObjective) {
  Model m = three_encodings();
  m.constrain(linear({value(0, 1), value(1, 1)}, Sense::AtMost, 4));
  // This soft equality, u - w = 1 at price 0.5, sits between two hard constraints, which tests
  // violation order across kinds.
  m.soft(linear({value(1, 1), value(2, -1)}, Sense::Equal, 1), 0.5);
  m.constrain(linear({is(0, 0, 1), is(2, 2, 1), value(1, 1)}, Sense::AtLeast, 2));
  m.objective_linear(false, LinearExpr{{value(0, 1.5), is(2, 1, -2)}, 3.0});
  m.objective_linear(true, LinearExpr{{value(1, 0.5)}, 0.0});
  m.objective(false, Expr::lit({0, 2}, 1.0));
  check_semantics(m, true);
}

TEST(LinearSemantics, CountingAndLinearSlacksSideBySide) {
  Model m;
  // Three single-valued binary variables with default names, one-hot encoded.
  for (int i = 0; i < 3; ++i) m.declare(default_name(m.decls.size()), Domain::make_binary(), Encoding::OneHot);
  // An exactly-one over x = 1 and y = 1 needs no slack, which is why it has no slot.
  m.constrain(C{C::ExactlyOne{{{0, 1}, {1, 1}}}});
  m.constrain(linear({value(0, 1), value(1, 1), value(2, 1)}, Sense::AtMost, 2));
  check_semantics(m, true);

  // Slacks follow their constraints: a counting one stays one-hot, a linear
  // one is binary.
  m.constrain(C{C::AtMost{1, {{0, 1}, {2, 1}}}});
  m.constrain(linear({value(0, 2), value(1, 3), value(2, 1)}, Sense::AtLeast, 1));
  const Compiled out = compiled(m);
  // There are three variable slots and three slacks: the linear at-most, the counting at-most and
  // the linear at-least.
  ASSERT_EQ(out.all_slots.size(), 6u);
  EXPECT_EQ(out.all_slots[3].encoding, Encoding::Binary);
  EXPECT_EQ(out.all_slots[3].k, 3u);  // 0..2: x + y + z reaches 0, bound 2
  EXPECT_EQ(out.all_slots[4].encoding, Encoding::OneHot);
  EXPECT_EQ(out.all_slots[4].k, 2u);
  EXPECT_EQ(out.all_slots[5].encoding, Encoding::Binary);
  // 2x + 3y + z spans 0..6, and at least 1 leaves 6 - 1 = 5 of room, so the slack takes 6 values.
  EXPECT_EQ(out.all_slots[5].k, 6u);  // 0..5: 2x + 3y + z reaches 6, bound 1
  ASSERT_EQ(out.program.encoded.size(), 6u);
  EXPECT_EQ(out.program.encoded[5].encoding, Encoding::Binary);
}

TEST(LinearSemantics, RealCoefficientsInAnEquality) {
  Model m;
  m.declare("x", Domain::make_binary(), Encoding::OneHot);
  m.declare("y", Domain::make_binary(), Encoding::OneHot);
  m.declare("z", Domain::make_integers(0, 2), Encoding::DomainWall);
  // 0.1 + 0.2 is not 0.3 in doubles; the constraint still holds at x = y = 1.
  m.constrain(linear({value(0, 0.1), value(1, 0.2), value(2, -0.15)}, Sense::Equal, 0.3));
  // Real coefficients make the gap only equal within 1e-9, not bit for bit.
  check_semantics(m, false);

  const Compiled out = compiled(m);
  EXPECT_TRUE(out.check({{"x", 1}, {"y", 1}, {"z", 0}}).empty());
  const std::vector<Violation> broken = out.check({{"x", 1}, {"y", 0}, {"z", 2}});
  ASSERT_EQ(broken.size(), 1u);
  // The value is the sum in doubles, shown as it is.
  EXPECT_EQ(broken[0].message.rfind("0.1*x + 0.2*y - 0.15*z must equal 0.3, and it is -0.", 0), 0u) << broken[0].message;
  // At x = 1, y = 0, z = 2 the sum is 0.1 - 0.3 = -0.2, which is 0.5 from the bound.
  EXPECT_NEAR(broken[0].amount, 0.5, 1e-15);
}

// The optimum of the compiled graph decodes to the best feasible assignment.
TEST(LinearSemantics, GroundStateIsTheBruteForceOptimum) {
  Model m;
  m.declare("a", Domain::make_integers(0, 3), Encoding::Binary);
  m.declare("b", Domain::make_integers(0, 2), Encoding::DomainWall);
  m.declare("c", Domain::make_integers(-1, 1), Encoding::OneHot);
  m.constrain(linear({value(0, 2), value(1, 3), value(2, 1)}, Sense::AtMost, 6));
  m.constrain(linear({value(0, 1), value(1, 1)}, Sense::AtLeast, 2));
  m.soft(linear({value(2, 1), value(0, -1)}, Sense::Equal, 0), 0.5);
  m.objective_linear(true, LinearExpr{{value(0, 3), value(1, 4), value(2, 1)}, 0.0});
  const Compiled out = compiled(m);
  // At most 20 spins keeps the full enumeration below to about a million energies.
  ASSERT_LE(out.graph.n, 20u);

  // Reference: the feasible assignment with the least objective + soft cost.
  double best = kInf;
  // Assignments that break any hard constraint are skipped; the others cost their objective plus
  // soft costs.
  each_assignment(m, [&](const std::vector<int64_t>& v) {
    const std::vector<Violation> broken = out.check({{"a", v[0]}, {"b", v[1]}, {"c", v[2]}});
    if (std::any_of(broken.begin(), broken.end(), [](const Violation& x) { return x.hard; })) return;
    double cost = expression_at(LinearExpr{m.linear_objective, 0.0}, v);
    for (const Violation& x : broken) cost += x.cost;
    best = std::min(best, cost);
  });

  std::vector<int8_t> spins(out.graph.n, -1);
  std::vector<int8_t> ground = spins;
  double lowest = kInf;
  // Every one of the 2^n spin states is tried, so the lowest energy is the true ground state.
  for (uint64_t code = 0; code < (uint64_t{1} << out.graph.n); ++code) {
    for (uint64_t i = 0; i < out.graph.n; ++i) spins[i] = (code >> i) & 1 ? 1 : -1;
    const double e = out.graph.energy(spins);
    if (e < lowest) {
      lowest = e;
      ground = spins;
    }
  }
  const Solution s = out.decode(ground);
  ASSERT_TRUE(s.feasible());
  const std::vector<int64_t> v = {s.assignment.at("a"), s.assignment.at("b"), s.assignment.at("c")};
  // The decoded ground state must reach exactly the best reference cost.
  EXPECT_EQ(expression_at(LinearExpr{m.linear_objective, 0.0}, v) + s.soft_cost(), best);
}

TEST(LinearSemantics, ValueTermsInTheObjectiveUnderEveryEncoding) {
  Model m = three_encodings();
  m.objective_linear(false, LinearExpr{{value(0, 1), value(1, -2), value(2, 0.5)}, 0.0});
  const Compiled out = compiled(m);
  std::optional<double> constant;
  each_assignment(m, [&](const std::vector<int64_t>& values) {
    // Only the objective is present, so the gap must be one constant for every assignment.
    const double gap = best_completion(out, values).second - model_energy(m, values);
    if (!constant) constant = gap;
    EXPECT_EQ(gap, *constant);
  });
  // The automatic penalty counts each value term by what it can move: 2 * 3.
  EXPECT_EQ(m.penalty_weight(), 12.0);
}

// ------------------------------------------------------------ bounds and slack

TEST(LinearCompile, SlackSpansWhatTheExpressionCanStillAdd) {
  struct Case {
    const char* what;
    C constraint;
    uint64_t slack;  // values; 0 without slack
  };
  // Over x, y binary and t in -1..2: x + y + t spans -1..4.
  const std::vector<Case> cases = {
      {"at most in the middle", linear({value(0, 1), value(1, 1), value(2, 1)}, Sense::AtMost, 2), 4},
      {"at most at the bottom needs none", linear({value(0, 1), value(1, 1), value(2, 1)}, Sense::AtMost, -1), 0},
      {"at most between grid points", linear({value(0, 1), value(1, 1), value(2, 1)}, Sense::AtMost, 2.9), 4},
      {"at least in the middle", linear({value(0, 1), value(1, 1), value(2, 1)}, Sense::AtLeast, 1), 4},
      {"at least between grid points", linear({value(0, 1), value(1, 1), value(2, 1)}, Sense::AtLeast, 0.5), 4},
      {"at least at the top needs none", linear({value(0, 1), value(1, 1), value(2, 1)}, Sense::AtLeast, 4), 0},
      {"equal never", linear({value(0, 1), value(1, 1), value(2, 1)}, Sense::Equal, 2), 0},
      {"halves count in halves", linear({value(0, 0.5), value(1, 1), value(2, 1)}, Sense::AtMost, 1), 5},
      {"even sums count in twos", linear({value(0, 2), value(1, 2), value(2, 4)}, Sense::AtLeast, 3), 5},
      {"rounded up to the top value", linear({value(0, 2), value(1, 2), value(2, 4)}, Sense::AtLeast, 11), 0},
  };
  for (const Case& c : cases) {
    Model m;
    m.declare("x", Domain::make_binary(), Encoding::OneHot);
    m.declare("y", Domain::make_binary(), Encoding::OneHot);
    m.declare("t", Domain::make_integers(-1, 2), Encoding::OneHot);
    m.constrain(c.constraint);
    const Compiled out = compiled(m);
    // The three variables always have slots; a fourth appears only when the constraint needs
    // slack.
    ASSERT_EQ(out.all_slots.size(), c.slack ? 4u : 3u) << c.what;
    if (c.slack) {
      EXPECT_EQ(out.all_slots[3].k, c.slack) << c.what;
    }
    check_semantics(m, true);
  }
}

TEST(LinearCompile, Caveats) {
  struct Case {
    const char* what;
    C constraint;
    bool hard;
    std::vector<std::string> caveats;
  };
  // x, y binary, t in -1..2 (one-hot).
  const std::vector<Case> cases = {
      {"a slack of 2^k - 1 has no spare code", linear({value(0, 1), value(1, 1), value(2, 1)}, Sense::AtMost, 2),
       true, {}},
      {"a slack of 0..2 wastes one code", linear({value(0, 1), value(1, 1), value(2, 1)}, Sense::AtMost, 1), true,
       {"the slack of x + y + t <= 1 counts 0..2 in 2 binary digits, which spell 4 codes. The 1 above 2 can never "
        "balance the constraint and only add energy: harmless to the answer, but states the sampler wanders "
        "through. A bound that leaves a range of 2^k - 1 wastes none."}},
      {"a hard one that always holds", linear({value(0, 2), value(2, -1)}, Sense::AtMost, 3), true,
       {"the linear constraint 2*x - t <= 3 holds for every value its variables can take (its expression spans "
        "-2..3), so it constrains nothing and compiles to nothing. This is usually a bound that was meant to be "
        "tighter."}},
      {"a soft one that always holds says nothing", linear({value(0, 2), value(2, -1)}, Sense::AtMost, 3), false,
       {}},
      {"an equality over a constant", linear({is(0, 0, 1), is(0, 1, 1)}, Sense::Equal, 1), true,
       {"the linear constraint [x = 0] + [x = 1] = 1 holds for every value its variables can take (its expression "
        "spans 1..1), so it constrains nothing and compiles to nothing. This is usually a bound that was meant to "
        "be tighter."}},
      {"coefficients that span more than 10^6",
       linear({value(0, 1), value(1, 2000), value(2, 1)}, Sense::Equal, 2001), true,
       {"the compiled coefficients span 3994000 to 1 (largest magnitude 3994000, smallest non-zero 1), more than "
        "10^6: at a temperature where the large ones still move, the small ones are noise, so the sampler cannot "
        "resolve them. Scale the linear constraints' coefficients and bounds down, or make them soft with smaller "
        "prices."}},
  };
  for (const Case& c : cases) {
    Model m;
    m.declare("x", Domain::make_binary(), Encoding::OneHot);
    m.declare("y", Domain::make_binary(), Encoding::OneHot);
    m.declare("t", Domain::make_integers(-1, 2), Encoding::OneHot);
    if (c.hard) {
      m.constrain(c.constraint);
    } else {
      m.soft(c.constraint, 1.0);
    }
    // The caveats are compared as a whole list, so an unexpected extra caveat fails too.
    EXPECT_EQ(compiled(m).caveats, c.caveats) << c.what;
  }
}

TEST(LinearCompile, ConstraintsThatAlwaysHoldCompileToNothing) {
  Model plain;
  plain.declare("x", Domain::make_binary(), Encoding::OneHot);
  plain.declare("t", Domain::make_integers(-1, 2), Encoding::OneHot);
  plain.objective(false, Expr::lit({1, 2}, 1.0));
  Model with = plain;
  // 2x - t reaches at most 2 - (-1) = 3, and x + t reaches at least -1, so both constraints always
  // hold.
  with.constrain(linear({value(0, 2), value(1, -1)}, Sense::AtMost, 3));
  with.soft(linear({value(0, 1), value(1, 1)}, Sense::AtLeast, -1), 4.0);
  const Compiled a = compiled(plain);
  const Compiled b = compiled(with);
  // Compiling them must leave the program text unchanged.
  EXPECT_EQ(a.program.to_kvp(), b.program.to_kvp());
}

TEST(LinearCompile, Refusals) {
  struct Case {
    const char* what;
    C constraint;
    bool hard;
    const char* message;
  };
  // This tail is appended only to messages that say "can never hold".
  const char* const kNever =
      ". No assignment can satisfy that, so this is refused rather than annealed: a model with no answer returns "
      "infeasible for a reason no penalty and no longer ladder will fix.";
  // Here x is 0/1, u is binary over four values and t is -1..2, so x + t spans -1..3. 2x + 2t
  // takes even values only, so 3 falls between them, and 1e16 lies past 2^53.
  const std::vector<Case> cases = {
      {"at most below the range", linear({value(0, 1), value(2, 1)}, Sense::AtMost, -2), true,
       "the linear constraint x + t <= -2 can never hold: its expression takes values from -1 to 3"},
      {"at least above the range", linear({value(0, 1), value(2, 1)}, Sense::AtLeast, 3.5), true,
       "the linear constraint x + t >= 3.5 can never hold: its expression takes values from -1 to 3"},
      {"equal outside the range", linear({value(0, 1), value(2, -1)}, Sense::Equal, 5), true,
       "the linear constraint x - t = 5 can never hold: its expression takes values from -2 to 2"},
      {"equal between values", linear({value(0, 2), value(2, 2)}, Sense::Equal, 3), true,
       "the linear constraint 2*x + 2*t = 3 can never hold: its expression takes values from -2 to 6 in steps of 2, "
       "and the bound falls between two of them"},
      {"equal between halves", linear({value(0, 0.5), value(2, 1)}, Sense::Equal, 0.25), true,
       "the linear constraint 0.5*x + t = 0.25 can never hold: its expression takes values from -1 to 2.5 in steps "
       "of 0.5, and the bound falls between two of them"},
      {"a real coefficient in an inequality", linear({value(0, 0.1), value(2, 1)}, Sense::AtMost, 1), true,
       "the inequality 0.1*x + t <= 1 has the coefficient 0.1, which no power of two up to 2^30 makes a whole "
       "number. Its slack counts in whole steps, so a feasible answer would still pay for the fraction left over; "
       "scale the constraint to whole coefficients (binary fractions such as 0.25 are fine) or state it as an "
       "equality"},
      {"the same, soft", linear({value(0, 1), value(2, 1)}, Sense::AtLeast, 1, 0.3), false,
       "the inequality x + t + 0.3 >= 1 has the coefficient 0.3, which no power of two up to 2^30 makes a whole "
       "number. Its slack counts in whole steps, so a feasible answer would still pay for the fraction left over; "
       "scale the constraint to whole coefficients (binary fractions such as 0.25 are fine) or state it as an "
       "equality"},
      {"beyond 2^53", linear({value(0, 1e16), value(2, 1)}, Sense::AtMost, 1), true,
       "the linear constraint 10000000000000000*x + t <= 1 reaches beyond 2^53 = 9007199254740992, where doubles "
       "stop counting every whole number, so its penalty cannot be compiled exactly. Narrow the domains or scale "
       "the coefficients down"},
      {"a soft one that never holds, with a bound beyond 2^53", linear({value(0, 1)}, Sense::AtMost, -1e20), false,
       "the linear constraint x <= -100000000000000000000 reaches beyond 2^53 = 9007199254740992, where doubles stop counting "
       "every whole number, so its penalty cannot be compiled exactly. Narrow the domains or scale the "
       "coefficients down"},
      {"an indicator of a binary-encoded variable", linear({is(1, 2, 1)}, Sense::AtMost, 0), true,
       "'u' is Binary-encoded, so [u = 2] is a product of its digits, not a linear term. A linear expression can use "
       "its value, which is linear under every encoding, or the indicators of one-hot and domain-wall variables"},
      {"an indicator outside the domain", linear({is(2, 7, 1)}, Sense::AtMost, 0), true,
       "'t' takes the integers -1..=2; 7 is not one of them"},
      {"a NaN coefficient", linear({value(0, NAN)}, Sense::AtMost, 0), true,
       "a linear coefficient is NaN, which is not a finite number: every comparison against NaN is false, so a "
       "sampler carrying one silently stops improving and returns a feasible-looking answer that ignores every "
       "preference in the model. (Coefficients are stored as 'minimise this', so a maximised term appears here "
       "negated.)"},
      {"an infinite bound", linear({value(0, 1)}, Sense::AtMost, kInf), true,
       "a linear bound is inf, which is not a finite number: an infinite coefficient makes every state's energy "
       "infinite, so no state compares better than any other and the search degenerates to its first sample. "
       "(Coefficients are stored as 'minimise this', so a maximised term appears here negated.)"},
  };
  for (const Case& c : cases) {
    Model m;
    m.declare("x", Domain::make_binary(), Encoding::OneHot);
    m.declare("u", Domain::make_values(4), Encoding::Binary);
    m.declare("t", Domain::make_integers(-1, 2), Encoding::OneHot);
    if (c.hard) {
      m.constrain(c.constraint);
    } else {
      m.soft(c.constraint, 1.0);
    }
    std::string want = c.message;
    if (want.find("can never hold") != std::string::npos) want += kNever;
    // The whole refusal text must match.
    EXPECT_EQ(failure(m), want) << c.what;
  }
}

TEST(LinearCompile, ImpossibleSoftConstraintsPayByTheirDistance) {
  Model m;
  m.declare("x", Domain::make_integers(0, 3), Encoding::DomainWall);
  m.declare("y", Domain::make_binary(), Encoding::OneHot);
  // Both constraints can never hold: x + y is never below 0, and 2x is always even. Soft, they are
  // expected to compile and pay by their distance instead of being refused.
  m.soft(linear({value(0, 1), value(1, 1)}, Sense::AtMost, -2), 1.5);
  m.soft(linear({value(0, 2)}, Sense::Equal, 3), 0.5);
  check_semantics(m, true);
}

// ------------------------------------------------------------ checking

TEST(LinearCheck, MessagesAndAmounts) {
  Model m;
  m.declare("t", Domain::make_integers(0, 9), Encoding::OneHot);
  m.declare("u", Domain::make_integers(0, 9), Encoding::OneHot);
  m.declare("w", Domain::make_integers(0, 9), Encoding::OneHot);
  m.constrain(linear({value(0, 3), value(1, 1), value(2, -2)}, Sense::AtMost, 5, 1.0));
  m.soft(linear({value(0, 1), is(1, 2, 4)}, Sense::AtLeast, 6.5), 2.0);
  m.constrain(linear({value(0, 0.5), value(2, 1)}, Sense::Equal, 4));
  std::vector<LinearTerm> many;
  // Ten terms cycle t, u, w, so t appears four times and u and w three times each.
  for (uint64_t i = 0; i < 10; ++i) many.push_back(value(i % 3, 1));
  m.constrain(linear(many, Sense::AtMost, 30));
  const Compiled out = compiled(m);

  // At t = 2, u = 3, w = 9: 3t + u - 2w + 1 = -8 holds. t + 4[u = 2] = 2 misses 7 by 5, costing 2
  // * 25 = 50. 0.5t + w = 10 is 6 from 4. The ten terms sum to 8 + 9 + 27 = 44, which is 14 over
  // 30.
  const std::vector<Violation> broken = out.check({{"t", 2}, {"u", 3}, {"w", 9}});
  ASSERT_EQ(broken.size(), 3u);
  EXPECT_EQ(broken[0].message, "t + 4*[u = 2] must be at least 6.5, and it is 2");
  EXPECT_EQ(broken[0].amount, 5.0);  // from 7, the nearest value that holds
  EXPECT_EQ(broken[0].cost, 50.0);
  EXPECT_FALSE(broken[0].hard);
  EXPECT_EQ(broken[1].message, "0.5*t + w must equal 4, and it is 10");
  EXPECT_EQ(broken[1].amount, 6.0);
  EXPECT_TRUE(broken[1].hard);
  EXPECT_EQ(broken[1].cost, 0.0);
  EXPECT_EQ(broken[2].message, "t + u + w + t + u + w + t + u + ... (10 terms) must be at most 30, and it is 44");
  EXPECT_EQ(broken[2].amount, 14.0);

  // At t = 9, u = 9, w = 0: 37 is 32 over 5, 4.5 is 0.5 from 4, the soft constraint holds at 9,
  // and the ten terms give 63, which is 33 over 30.
  const std::vector<Violation> more = out.check({{"t", 9}, {"u", 9}, {"w", 0}});
  ASSERT_EQ(more.size(), 3u);
  EXPECT_EQ(more[0].message, "3*t + u - 2*w + 1 must be at most 5, and it is 37");
  EXPECT_EQ(more[0].amount, 32.0);
  EXPECT_EQ(more[1].message, "0.5*t + w must equal 4, and it is 4.5");
  EXPECT_EQ(more[1].amount, 0.5);
  EXPECT_EQ(more[2].amount, 33.0);
  // At t = 4, u = 2, w = 2 only the first breaks (11 against 5). The soft one reaches 8, the
  // equality is exactly 4, and the ten terms give 28.
  const std::vector<Violation> one = out.check({{"t", 4}, {"u", 2}, {"w", 2}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].amount, 6.0);
}

// An uncompiled model may hold constraints the compile would refuse; checking
// an assignment against them judges them in doubles instead of stopping.
TEST(LinearCheck, EvaluationNeedsNoPlan) {
  struct Case {
    const char* name;
    C constraint;
    std::vector<int64_t> values;
    std::optional<std::string> message;
    double amount;
  };
  // Each case holds one constraint over t and u in 0..9. The expected amounts are computed in
  // doubles the same way the evaluation computes them.
  const std::vector<Case> cases = {
      {"an inequality no power of two makes whole, broken", linear({value(0, 0.1)}, Sense::AtMost, 0.35), {4, 0},
       "0.1*t must be at most 0.35, and it is 0.4", 0.4 - 0.35},
      {"the same, holding", linear({value(0, 0.1)}, Sense::AtMost, 0.35), {3, 0}, std::nullopt, 0.0},
      {"an at-least of reals, broken", linear({value(0, 0.1), value(1, 0.3)}, Sense::AtLeast, 1), {1, 2},
       "0.1*t + 0.3*u must be at least 1, and it is 0.7", 1.0 - (0.1 + 0.6)},
      {"beyond 2^53", linear({value(0, 1e17)}, Sense::AtMost, 3e17), {4, 0},
       "100000000000000000*t must be at most 300000000000000000, and it is 400000000000000000", 1e17},
      // t - u <= 0 with the bound a comparison moved across: no "-0" in the text.
      {"a bound of -0", linear({value(0, 1), value(1, -1)}, Sense::AtMost, -0.0), {3, 1},
       "t - u must be at most 0, and it is 2", 2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model m;
    m.declare("t", Domain::make_integers(0, 9), Encoding::OneHot);
    m.declare("u", Domain::make_integers(0, 9), Encoding::OneHot);
    m.constrain(c.constraint);
    // evaluate judges the raw assignment without compiling, so constraints a compile would refuse
    // still get a result.
    const Evaluation e = evaluate(m, c.values);
    if (!c.message) {
      EXPECT_TRUE(e.breaches.empty());
      continue;
    }
    ASSERT_EQ(e.breaches.size(), 1u);
    EXPECT_EQ(e.breaches[0].violation.message, *c.message);
    EXPECT_DOUBLE_EQ(e.breaches[0].violation.amount, c.amount);
  }
}

// ------------------------------------------------------------ the wide at-most

// Largest over smallest non-zero magnitude of the compiled biases and couplings.
double span_of(const Graph& g) {
  // Zero entries are skipped. If all entries are zero, the result is 0 / infinity = 0.
  double largest = 0.0;
  double smallest = kInf;
  const auto see = [&](double x) {
    if (x == 0.0) return;
    largest = std::max(largest, std::fabs(x));
    smallest = std::min(smallest, std::fabs(x));
  };
  for (const double x : g.h) see(x);
  for (const double x : g.weights) see(x);
  return largest / smallest;
}

TEST(LinearCompile, AtMost60Of200AsACountAndAsALinearInequality) {
  Model counted;
  // There are 200 binary variables, each taking two spins one-hot, which gives the 400 spins
  // below.
  for (int i = 0; i < 200; ++i) counted.declare(default_name(counted.decls.size()), Domain::make_binary(), Encoding::OneHot);
  Model summed = counted;
  std::vector<Lit> lits;
  std::vector<LinearTerm> terms;
  for (uint64_t i = 0; i < 200; ++i) {
    lits.push_back({i, 1});
    terms.push_back(value(i, 1));
  }
  // The same limit is stated as a count over literals in one model and as a linear sum in the
  // other.
  counted.constrain(C{C::AtMost{60, lits}});
  summed.constrain(linear(terms, Sense::AtMost, 60));
  const Compiled a = compiled(counted);
  const Compiled b = compiled(summed);

  // The counting constraint is compiled as it always was: a one-hot slack of
  // 61 values and biases far above the couplings, without a caveat.
  EXPECT_EQ(a.graph.n, 400u + 61u);
  EXPECT_TRUE(a.caveats.empty());
  double largest_bias = 0.0;
  for (const double h : a.graph.h) largest_bias = std::max(largest_bias, std::fabs(h));
  // The largest bias is pinned exactly, so any change to the counting compile shows up here.
  EXPECT_EQ(largest_bias, 114659.0);
  EXPECT_GT(span_of(a.graph), 1e5);

  // The inequality: 6 binary digits of slack (0..60 of 64 codes, one caveat)
  // and a span 25 times smaller.
  EXPECT_EQ(b.graph.n, 400u + 6u);
  ASSERT_EQ(b.caveats.size(), 1u);
  EXPECT_NE(b.caveats[0].find("counts 0..60 in 6 binary digits"), std::string::npos) << b.caveats[0];
  // The linear form must be less than a twentieth of the counting span.
  EXPECT_LT(span_of(b.graph), span_of(a.graph) / 20);
  // The spans and spin counts are printed for inspection; nothing here is asserted.
  std::cout << "at_most(60) of 200: counting span " << span_of(a.graph) << " on " << a.graph.n
            << " spins; linear span " << span_of(b.graph) << " on " << b.graph.n << " spins\n";
}

}  // namespace
}  // namespace kv
