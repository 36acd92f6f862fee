/*
 * Exercises the modelling layer from value domains up to spin energies. Domains are checked for
 * sizes, texts and value-index mapping at the edges of 64-bit integers, and models for
 * declaration, soft and hard constraints, objective storage, penalty weights and compile-error
 * wording. The energy tests declare variables on a Model, lay them out as back-to-back slots, feed
 * add_constraint_energy or add_term_energy into a GraphBuilder plus a HigherOrder list, and build
 * the Graph. They then enumerate every assignment on valid spin patterns and require the total
 * energy to differ from a closed-form formula by one constant across all assignments.
 */
#include "model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "model_fixture.hpp"

namespace kv {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
// A full int64 range holds 2^64 values, which does not fit in uint64_t, so size() saturates at
// kAll; the cases below depend on that.
constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

// The expected offset is always the lowest value, and a reversed range such as 5..=4 still reports
// size 1. The last three rows show the saturation: kMin..kMax and kMin+1..kMax both give kAll, and
// only kMin+2..kMax drops to kAll - 1.
TEST(Domain, SizesAndTexts) {
  const struct {
    Domain domain;
    uint64_t size;
    int64_t offset;
    const char* text;
  } cases[] = {
      {Domain::make_binary(), 2, 0, "0 or 1"},
      {Domain::make_values(4), 4, 0, "the 4 values 0..3"},
      {Domain::make_integers(-2, 2), 5, -2, "the integers -2..=2"},
      {Domain::make_integers(5, 4), 1, 5, "the integers 5..=4"},
      {Domain::make_integers(kMin, kMax), kAll, kMin,
       "the integers -9223372036854775808..=9223372036854775807"},
      {Domain::make_integers(kMin + 1, kMax), kAll, kMin + 1,
       "the integers -9223372036854775807..=9223372036854775807"},
      {Domain::make_integers(kMin + 2, kMax), kAll - 1, kMin + 2,
       "the integers -9223372036854775806..=9223372036854775807"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.domain.size(), c.size) << c.text;
    EXPECT_EQ(c.domain.offset(), c.offset) << c.text;
    EXPECT_EQ(c.domain.describe(), c.text);
  }
}

// exact_size returns a 128-bit count, so the full range reads 2^64 here while size() saturates.
// The reversed range 3..=1 counts 1, matching size().
TEST(Domain, ExactSizeOfWideRanges) {
  EXPECT_EQ(u128_text(Domain::make_integers(kMin, kMax).exact_size()), "18446744073709551616");
  EXPECT_EQ(u128_text(Domain::make_integers(0, 4294967295).exact_size()), "4294967296");
  EXPECT_EQ(u128_text(Domain::make_integers(3, 1).exact_size()), "1");
  EXPECT_EQ(u128_text(Domain::make_values(7).exact_size()), "7");
}

// index_of maps a member to its distance from the lowest value and gives nullopt for non-members.
// For kMin..kMax the value 0 sits 2^63 above kMin, which overflows int64 but fits in uint64, so
// the expected index is 1 << 63.
TEST(Domain, ValueIndex) {
  const struct {
    Domain domain;
    int64_t value;
    std::optional<uint64_t> index;
  } cases[] = {
      {Domain::make_binary(), 0, 0},
      {Domain::make_binary(), 1, 1},
      {Domain::make_binary(), 2, std::nullopt},
      {Domain::make_binary(), -1, std::nullopt},
      {Domain::make_values(3), 2, 2},
      {Domain::make_values(3), 3, std::nullopt},
      {Domain::make_values(3), kMin, std::nullopt},
      {Domain::make_integers(-5, 5), -5, 0},
      {Domain::make_integers(-5, 5), 5, 10},
      {Domain::make_integers(-5, 5), 6, std::nullopt},
      {Domain::make_integers(0, 9), kMin, std::nullopt},
      {Domain::make_integers(-1, 1), kMax, std::nullopt},
      // v - lo does not fit in 64 bits here, yet these values are members.
      {Domain::make_integers(kMin, kMax), 0, uint64_t{1} << 63},
      {Domain::make_integers(kMin, kMax), kMin, 0},
      {Domain::make_integers(kMin, kMax), kMax - 1, kAll - 1},
      {Domain::make_integers(kMin, 10), 10, (uint64_t{1} << 63) + 10},
      // The saturated size keeps the greatest value outside the full range.
      {Domain::make_integers(kMin, kMax), kMax, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.domain.index_of(c.value), c.index) << c.domain.describe() << " " << c.value;
    // For every member, value() must invert index_of, so the mapping round-trips in both
    // directions.
    if (c.index) {
      EXPECT_EQ(c.domain.value(*c.index), c.value);
    }
  }
}

TEST(Domain, ValuesInIndexOrder) {
  EXPECT_EQ(Domain::make_integers(-2, 1).values(), (std::vector<int64_t>{-2, -1, 0, 1}));
  EXPECT_EQ(Domain::make_values(3).values(), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(Domain::make_binary().values(), (std::vector<int64_t>{0, 1}));
}

// declare returns the new variable's index in declaration order and accepts a repeated name.
// var_at on an index past the end aborts with the quoted message rather than returning anything.
TEST(Model, DeclareRenameAndCheckedAccess) {
  Model m;
  EXPECT_EQ(m.declare("a", Domain::make_binary(), Encoding::OneHot), 0u);
  EXPECT_EQ(m.declare("a", Domain::make_values(3), Encoding::DomainWall), 1u);  // names are not compared
  m.rename(1, "b");
  EXPECT_EQ(m.var_at(1).name, "b");
  EXPECT_EQ(m.var_at(1).encoding, Encoding::DomainWall);
  EXPECT_EQ(default_name(12), "v12");
  EXPECT_DEATH(m.var_at(2), "no variable at index 2");
}

// soft() stores the given price with hard false, and constrain() stores hard true with a fixed
// price pattern. A price of zero aborts, so a soft constraint cannot silently weigh nothing.
TEST(Model, SoftConstraintNeedsAPositivePrice) {
  Model m;
  m.declare("a", Domain::make_binary(), Encoding::OneHot);
  m.soft(Constraint{Constraint::Fix{0, 1}}, 0.5);
  ASSERT_EQ(m.constraints.size(), 1u);
  EXPECT_FALSE(m.constraints[0].hard);
  EXPECT_EQ(m.constraints[0].price, 0.5);
  m.constrain(Constraint{Constraint::Fix{0, 0}});
  EXPECT_TRUE(m.constraints[1].hard);
  EXPECT_EQ(std::bit_cast<uint64_t>(m.constraints[1].price), 0x7FF8000000000000ULL);
  EXPECT_EQ(m.constraints[1].constraint.tag(), 4u);
  EXPECT_DEATH(m.soft(Constraint{Constraint::Fix{0, 1}}, 0.0), "a soft constraint needs a positive price");
}

// objective(flag, expr) appends terms and adds the expression's constant. With the flag true,
// coefficients and constant are negated. Trace: the first call adds 3.0 and constant 1.5. The
// second negates 4.0 to -4.0, -0.5 to 0.5 and 2.0 to -2.0, so the constant ends at 1.5 - 2.0 =
// -0.5.
TEST(Model, ObjectiveIsStoredInMinimiseForm) {
  Model m;
  m.objective(false, Expr{{Term{{{0, 1}}, 3.0}}, 1.5});
  m.objective(true, Expr{{Term{{{0, 0}}, 4.0}, Term{{{1, 2}, {0, 1}}, -0.5}}, 2.0});
  ASSERT_EQ(m.terms.size(), 3u);
  EXPECT_EQ(m.terms[0].coef, 3.0);
  EXPECT_EQ(m.terms[1].coef, -4.0);
  EXPECT_EQ(m.terms[2].coef, 0.5);
  EXPECT_EQ(m.terms[2].lits, (std::vector<Lit>{{1, 2}, {0, 1}}));
  EXPECT_EQ(m.constant, -0.5);
}

// With auto_penalty left on, the expected weights are twice the largest coefficient magnitude,
// never below 2, with NaN passed over. For example {3, -5} gives 10, {0.25} gives 2, and {NaN,
// -1.5} gives 3. A fixed penalty is returned unchanged whatever the terms.
TEST(Model, PenaltyWeight) {
  const struct {
    std::vector<double> coefs;
    std::optional<double> fixed;
    double P;
  } cases[] = {
      {{}, std::nullopt, 2.0},
      {{3.0, -5.0}, std::nullopt, 10.0},
      {{0.25}, std::nullopt, 2.0},
      {{std::nan(""), -1.5}, std::nullopt, 3.0},
      {{3.0, -5.0}, 0.5, 0.5},
  };
  for (const auto& c : cases) {
    Model m;
    for (const double coef : c.coefs) m.terms.push_back(Term{{}, coef});
    if (c.fixed) {
      m.penalty = *c.fixed;
      m.auto_penalty = false;
    }
    EXPECT_EQ(m.penalty_weight(), c.P);
  }
}

// Each message is compared verbatim, so any change to wording, punctuation or spacing in text()
// must be mirrored here.
TEST(CompileError, Texts) {
  using E = CompileError;
  const struct {
    CompileError error;
    const char* text;
  } cases[] = {
      {E{E::NoVariables{}}, "a model with no variables compiles to nothing"},
      {E{E::DuplicateName{"v1"}},
       "two variables are both called 'v1'. An answer is keyed by name, so a second one does not shadow the first -- "
       "it replaces it, and one of the two silently disappears from the result"},
      {E{E::DomainTooWide{"v0", 4294967296}},
       "'v0' spans 4294967296 values, and spin indices are u32 so at most 4294967295 can be addressed. Narrow the "
       "range: a domain this size cannot be laid out, let alone annealed"},
      {E{E::AllDifferentInfeasible{3, 2}},
       "all_different over 3 variables, but between them their domains hold only 2 distinct value(s). No assignment "
       "can satisfy that, so this is refused rather than annealed: a model with no answer returns infeasible for a "
       "reason no penalty and no longer ladder will fix."},
      {E{E::EncodedInExpression{"x", Encoding::Binary}},
       "'x' is Binary-encoded and appears in an expression. A one-hot indicator is linear in spins, so a product of "
       "two is quadratic and fits pairwise hardware; a domain-wall indicator is already a product, so a product of "
       "two is quartic. Use Encoding::OneHot for variables that appear in an objective, or keep this one to "
       "constraints only"},
      {E{E::EncodedInExpression{"y", Encoding::DomainWall}},
       "'y' is DomainWall-encoded and appears in an expression. A one-hot indicator is linear in spins, so a product "
       "of two is quadratic and fits pairwise hardware; a domain-wall indicator is already a product, so a product "
       "of two is quartic. Use Encoding::OneHot for variables that appear in an objective, or keep this one to "
       "constraints only"},
      {E{E::HigherOrder{21}},
       "a term of degree 21 needs a higher-order reduction with ancillas, which is a separate pass and is not "
       "applied silently"},
      {E{E::ValueOutsideDomain{Domain::make_integers(-2, 2), "t", 9}}, "'t' takes the integers -2..=2; 9 is not one of them"},
      {E{E::NonFinite{"objective constant", std::nan("")}},
       "a objective constant is NaN, which is not a finite number: every comparison against NaN is false, so a "
       "sampler carrying one silently stops improving and returns a feasible-looking answer that ignores every "
       "preference in the model. (Coefficients are stored as 'minimise this', so a maximised term appears here "
       "negated.)"},
      {E{E::NonFinite{"soft constraint weight", -std::numeric_limits<double>::infinity()}},
       "a soft constraint weight is -inf, which is not a finite number: an infinite coefficient makes every state's "
       "energy infinite, so no state compares better than any other and the search degenerates to its first "
       "sample. (Coefficients are stored as 'minimise this', so a maximised term appears here negated.)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// ------------------------------------------------------------ indicators

struct Fixture {
  // Declared variables, in declaration order.
  Model model;
  // Slots from lay_out, one per declared variable at the same index.
  std::vector<Slot> slots;
};

// x: Binary one-hot, y: Integers(10, 13) domain-wall, z: Values(4) binary.
Fixture mixed() {
  Fixture f;
  f.model.declare("x", Domain::make_binary(), Encoding::OneHot);
  f.model.declare("y", Domain::make_integers(10, 13), Encoding::DomainWall);
  f.model.declare("z", Domain::make_values(4), Encoding::Binary);
  f.slots = testing::lay_out(f.model);
  return f;
}

// Throws std::bad_variant_access if the result holds no CompileError, so use it only where an
// error is expected.
std::string error_text(const auto& result) { return std::get<CompileError>(result).text(); }

// Linearising x = 1 gives 0.5 + 0.5·s1, which is 1 when spin 1 is up and 0 when it is down. This
// matches write_pattern, which raises the one-hot spin whose position equals the value index.
TEST(Indicators, Linearise) {
  const Fixture f = mixed();
  const LinSpin x1 = std::get<LinSpin>(f.model.linearise(f.slots, {0, 1}));
  EXPECT_EQ(x1.coeffs, (std::vector<std::pair<uint64_t, double>>{{1, 0.5}}));
  EXPECT_EQ(x1.offset, 0.5);
  // The value is tested before the encoding.
  EXPECT_EQ(error_text(f.model.linearise(f.slots, {1, 9})), "'y' takes the integers 10..=13; 9 is not one of them");
  EXPECT_EQ(error_text(f.model.linearise(f.slots, {0, 2})), "'x' takes 0 or 1; 2 is not one of them");
  EXPECT_EQ(std::get<CompileError>(f.model.linearise(f.slots, {1, 11})).kind.index(), 0u);  // EncodedInExpression
  EXPECT_EQ(std::get<CompileError>(f.model.linearise(f.slots, {2, 1})).kind.index(), 0u);
}

// The indicator is 0.5 ± 0.5·s0: plus for the value 1, minus for the value 0. Since it is a single
// linear factor, factors() returns exactly that one form. The two-valued categorical on a binary
// slot is refused by both calls.
TEST(Indicators, OneSpinBinary) {
  // A 0/1 variable binary-encoded is one spin, +1 for the value 1; a
  // two-valued categorical binary-encoded keeps the rule of binary encodings.
  Model model;
  model.declare("b", Domain::make_binary(), Encoding::Binary);
  model.declare("v", Domain::make_values(2), Encoding::Binary);
  const std::vector<Slot> slots = testing::lay_out(model);
  ASSERT_EQ(slots[0].width(), 1u);
  using Forms = std::vector<std::pair<uint64_t, double>>;
  for (const auto& [value, coef] : {std::pair{int64_t{0}, -0.5}, std::pair{int64_t{1}, 0.5}}) {
    const LinSpin x = std::get<LinSpin>(model.linearise(slots, {0, value}));
    EXPECT_EQ(x.coeffs, (Forms{{0, coef}}));
    EXPECT_EQ(x.offset, 0.5);
    const auto f = std::get<std::vector<LinSpin>>(model.factors(slots, {0, value}));
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].coeffs, x.coeffs);
  }
  EXPECT_EQ(error_text(model.linearise(slots, {0, 2})), "'b' takes 0 or 1; 2 is not one of them");
  EXPECT_TRUE(std::holds_alternative<CompileError::EncodedInExpression>(
      std::get<CompileError>(model.linearise(slots, {1, 1})).kind));
  EXPECT_TRUE(std::holds_alternative<CompileError::EncodedInExpression>(
      std::get<CompileError>(model.factors(slots, {1, 1})).kind));
}

// Domain-wall index v holds when spins j < v are up and spin v is down. Value 11 (index 1) is
// therefore (1+s2)/2·(1-s3)/2. The first value needs only spin 2 down, and the last only spin 4
// up, so the end values have one factor and the inner values have two.
TEST(Indicators, Factors) {
  const Fixture f = mixed();  // y occupies spins 2, 3, 4
  using Forms = std::vector<std::pair<uint64_t, double>>;
  const struct {
    int64_t value;
    std::vector<std::pair<Forms, double>> factors;
  } cases[] = {
      {10, {{{{2, -0.5}}, 0.5}}},
      {11, {{{{2, 0.5}}, 0.5}, {{{3, -0.5}}, 0.5}}},
      {12, {{{{3, 0.5}}, 0.5}, {{{4, -0.5}}, 0.5}}},
      {13, {{{{4, 0.5}}, 0.5}}},
  };
  for (const auto& c : cases) {
    const auto got = std::get<std::vector<LinSpin>>(f.model.factors(f.slots, {1, c.value}));
    ASSERT_EQ(got.size(), c.factors.size()) << c.value;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].coeffs, c.factors[i].first) << c.value;
      EXPECT_EQ(got[i].offset, c.factors[i].second);
    }
  }
  // A binary-encoded variable is refused before its value is looked at.
  const CompileError e = std::get<CompileError>(f.model.factors(f.slots, {2, 99}));
  ASSERT_TRUE(std::holds_alternative<CompileError::EncodedInExpression>(e.kind));
  EXPECT_EQ(std::get<CompileError::EncodedInExpression>(e.kind).name, "z");
  EXPECT_EQ(error_text(f.model.factors(f.slots, {1, 14})), "'y' takes the integers 10..=13; 14 is not one of them");
}

// ------------------------------------------------------------ energies

// Variables of a small model for the brute-force energy checks.
struct VarSpec {
  // The domain the variable is declared with.
  Domain domain;
  // Defaults to one-hot; cases override it for domain-wall or binary layouts.
  Encoding encoding = Encoding::OneHot;
};

using Assignment = std::vector<int64_t>;  // values of the variables, then the slack's index if any

// One brute-force case: variables, the constraint under test, an optional slack slot, and the
// expected energy as a function of the assignment.
struct EnergyCase {
  const char* name;
  std::vector<VarSpec> vars;
  Constraint constraint;
  uint64_t slack;  // values of the slack variable, 0 for none
  // The expected energy only has to match up to an additive constant, so it may omit offsets that
  // every assignment shares.
  std::function<double(const Assignment&)> energy;
};

// Every assignment of the variables (and slack) on valid patterns, with the
// energy the builder and the higher-order list give it.
void for_each_assignment(const Model& model, const std::vector<Slot>& slots, const Slot* slack,
                         const std::function<void(const Assignment&, const std::vector<int8_t>&)>& visit) {
  // An odometer over value indices, one digit per variable plus one for the slack. Only valid
  // encoding patterns are ever produced, so energies on invalid spin patterns are never checked.
  std::vector<uint64_t> index(slots.size() + (slack ? 1 : 0), 0);
  // The slack slot sits right after the variables, so the slots cover spins 0..n-1 with no gap and
  // every spin is written before visit is called.
  const uint64_t n = slack ? slack->start + slack->width() : testing::spins_after(slots);
  for (;;) {
    std::vector<int8_t> spins(n);
    Assignment values;
    for (size_t v = 0; v < slots.size(); ++v) {
      testing::write_pattern(slots[v], index[v], spins);
      // Variables are reported by domain value, not index, so expected-energy formulas can compare
      // real values such as -1.
      values.push_back(model.decls[v].domain.value(index[v]));
    }
    if (slack) {
      testing::write_pattern(*slack, index.back(), spins);
      // The slack is reported by its index, which is the amount it contributes in the at-most and
      // at-least formulas.
      values.push_back(static_cast<int64_t>(index.back()));
    }
    visit(values, spins);
    // Digit 0 turns fastest. With digits of 2 and 3 the order is (0,0), (1,0), (0,1), (1,1),
    // (0,2), (1,2), and the loop stops when every digit wraps back to 0. Without a slack, d never
    // reaches a slack digit, so the null slack is never read.
    size_t d = 0;
    for (; d < index.size(); ++d) {
      // Each digit wraps at its slot's k.
      const uint64_t k = d < slots.size() ? slots[d].k : slack->k;
      if (++index[d] < k) break;
      index[d] = 0;
    }
    if (d == index.size()) return;
  }
}

// Counts how many listed literals hold. A repeated literal counts once per listing, and two
// literals on one variable with different values can never both hold.
int holding(const Assignment& a, std::initializer_list<std::pair<size_t, int64_t>> lits) {
  int c = 0;
  for (const auto& [var, value] : lits) c += a[var] == value;
  return c;
}

double sq(double x) { return x * x; }

// Each case states a penalty in terms of w and literal counts. For example, exactly one of three
// scores w·(count - 1)², and at-most with a slack scores w·(count + slack - bound)². Fix and Equal
// are rewards (-w when they hold); NotEqual and AllDifferent charge w or 2w per equal pair.
TEST(ConstraintEnergy, EqualsTheStatedEnergyUpToAConstant) {
  const double w = 1.5;
  const VarSpec bin{Domain::make_binary()};
  const VarSpec tri{Domain::make_integers(-1, 1)};
  const VarSpec cat{Domain::make_values(3)};
  const VarSpec wall3{Domain::make_values(3), Encoding::DomainWall};
  const VarSpec wall4{Domain::make_integers(0, 3), Encoding::DomainWall};
  const VarSpec spin{Domain::make_binary(), Encoding::Binary};  // a 0/1 variable on one spin
  using C = Constraint;
  const std::vector<Lit> three{{0, 1}, {1, 1}, {2, 1}};
  // Variable 1 appears twice, with -1 and 0, so at most three of the four literals can hold
  // together. This checks that repeated variables are handled.
  const std::vector<Lit> mixed_lits{{0, 1}, {1, -1}, {2, 2}, {1, 0}};
  auto count_mixed = [](const Assignment& a) { return holding(a, {{0, 1}, {1, -1}, {2, 2}, {1, 0}}); };
  auto count_three = [](const Assignment& a) { return holding(a, {{0, 1}, {1, 1}, {2, 1}}); };

  const EnergyCase cases[] = {
      {"exactly one", {bin, tri, cat}, C{C::ExactlyOne{three}}, 0,
       [&](const Assignment& a) { return w * sq(count_three(a) - 1); }},
      {"exactly one, two literals on one variable", {bin, tri, cat}, C{C::ExactlyOne{mixed_lits}}, 0,
       [&](const Assignment& a) { return w * sq(count_mixed(a) - 1); }},
      {"at most one", {bin, tri, cat}, C{C::AtMostOne{mixed_lits}}, 0,
       [&](const Assignment& a) {
         const int c = count_mixed(a);
         // c·(c - 1) is always even, so the integer division is exact. With w = 1.5 and c = 3, the
         // penalty is 2·1.5·3 = 9.
         return 2 * w * (c * (c - 1) / 2);
       }},
      {"exactly 2", {bin, tri, cat}, C{C::Exactly{2, mixed_lits}}, 0,
       [&](const Assignment& a) { return w * sq(count_mixed(a) - 2); }},
      {"exactly 0", {bin, tri, cat}, C{C::Exactly{0, three}}, 0,
       [&](const Assignment& a) { return w * sq(count_three(a)); }},
      {"at most 2 with a 3-valued slack", {bin, tri, cat}, C{C::AtMost{2, mixed_lits}}, 3,
       [&](const Assignment& a) { return w * sq(count_mixed(a) + double(a[3]) - 2); }},
      {"at most 0 without slack", {bin, tri, cat}, C{C::AtMost{0, three}}, 0,
       [&](const Assignment& a) { return w * sq(count_three(a)); }},
      {"at least 1 with a 4-valued slack", {bin, tri, cat}, C{C::AtLeast{1, mixed_lits}}, 4,
       [&](const Assignment& a) { return w * sq(count_mixed(a) - double(a[3]) - 1); }},
      {"at least 3 of 3 without slack", {bin, tri, cat}, C{C::AtLeast{3, three}}, 0,
       [&](const Assignment& a) { return w * sq(count_three(a) - 3); }},
      {"fix one-hot", {bin, tri}, C{C::Fix{1, -1}}, 0, [&](const Assignment& a) { return -w * (a[1] == -1); }},
      {"fix domain-wall inner value", {bin, wall4}, C{C::Fix{1, 2}}, 0,
       [&](const Assignment& a) { return -w * (a[1] == 2); }},
      {"fix domain-wall first value", {wall4}, C{C::Fix{0, 0}}, 0, [&](const Assignment& a) { return -w * (a[0] == 0); }},
      {"fix domain-wall last value", {wall4}, C{C::Fix{0, 3}}, 0, [&](const Assignment& a) { return -w * (a[0] == 3); }},
      {"not equal, overlapping domains", {tri, cat}, C{C::NotEqual{0, 1}}, 0,
       [&](const Assignment& a) { return w * (a[0] == a[1]); }},
      {"not equal, domain-wall pair", {wall3, wall4}, C{C::NotEqual{0, 1}}, 0,
       [&](const Assignment& a) { return w * (a[0] == a[1]); }},
      {"not equal, one-hot and domain-wall", {tri, wall4}, C{C::NotEqual{1, 0}}, 0,
       [&](const Assignment& a) { return w * (a[0] == a[1]); }},
      {"equal, overlapping domains", {tri, cat}, C{C::Equal{1, 0}}, 0,
       [&](const Assignment& a) { return -w * (a[0] == a[1]); }},
      {"equal, domain-wall pair", {wall3, wall4}, C{C::Equal{0, 1}}, 0,
       [&](const Assignment& a) { return -w * (a[0] == a[1]); }},
      {"exactly one over one-spin binaries", {spin, tri, spin}, C{C::ExactlyOne{{{0, 1}, {1, -1}, {2, 0}, {1, 0}}}}, 0,
       [&](const Assignment& a) { return w * sq(holding(a, {{0, 1}, {1, -1}, {2, 0}, {1, 0}}) - 1); }},
      {"exactly one, both values of a one-spin binary", {spin, cat}, C{C::ExactlyOne{{{0, 0}, {0, 1}, {1, 2}}}}, 0,
       [&](const Assignment& a) { return w * sq(holding(a, {{0, 0}, {0, 1}, {1, 2}}) - 1); }},
      {"at most 1 of one-spin binaries with a slack", {spin, spin, spin}, C{C::AtMost{1, three}}, 2,
       [&](const Assignment& a) { return w * sq(count_three(a) + double(a[3]) - 1); }},
      {"at least 2 of one-spin binaries with a slack", {spin, spin, spin}, C{C::AtLeast{2, three}}, 2,
       [&](const Assignment& a) { return w * sq(count_three(a) - double(a[3]) - 2); }},
      {"fix a one-spin binary at 0", {spin, tri}, C{C::Fix{0, 0}}, 0,
       [&](const Assignment& a) { return -w * (a[0] == 0); }},
      {"not equal, one-spin binaries", {spin, spin}, C{C::NotEqual{0, 1}}, 0,
       [&](const Assignment& a) { return w * (a[0] == a[1]); }},
      {"not equal, one-spin binary and an integer", {tri, spin}, C{C::NotEqual{1, 0}}, 0,
       [&](const Assignment& a) { return w * (a[0] == a[1]); }},
      {"equal, one-spin and one-hot binaries", {spin, bin}, C{C::Equal{0, 1}}, 0,
       [&](const Assignment& a) { return -w * (a[0] == a[1]); }},
      {"all different with one-spin binaries", {spin, cat, spin}, C{C::AllDifferent{{0, 1, 2}}}, 0,
       [&](const Assignment& a) {
         int pairs = 0;
         for (size_t i = 0; i < 3; ++i)
           for (size_t j = i + 1; j < 3; ++j) pairs += a[i] == a[j];
         return 2 * w * pairs;
       }},
      {"all different", {bin, tri, cat, bin}, C{C::AllDifferent{{0, 1, 2, 3}}}, 0,
       [&](const Assignment& a) {
         int pairs = 0;
         for (size_t i = 0; i < 4; ++i)
           for (size_t j = i + 1; j < 4; ++j) pairs += a[i] == a[j];
         return 2 * w * pairs;
       }},
  };

  for (const EnergyCase& c : cases) {
    SCOPED_TRACE(c.name);
    Model model;
    // Names come out as default_name of the running count, so no two variables in a case share a
    // name.
    for (const VarSpec& v : c.vars) model.declare(default_name(model.decls.size()), v.domain, v.encoding);
    const std::vector<Slot> slots = testing::lay_out(model);
    std::optional<Slot> slack;
    // A one-hot slack with c.slack values placed after the variables, the same spot
    // for_each_assignment expects.
    if (c.slack) slack = Slot{testing::spins_after(slots), c.slack, Encoding::OneHot};
    GraphBuilder builder(slack ? slack->start + slack->width() : testing::spins_after(slots));
    HigherOrder higher;
    // add_constraint_energy returns an optional error; an empty result means the constraint was
    // accepted and its terms were added to builder and higher.
    ASSERT_FALSE(model.add_constraint_energy(slots, c.constraint, w, slack ? &*slack : nullptr, builder, higher));
    // build is called on an rvalue, so the builder is not used again after this line.
    const Graph g = std::move(builder).build();
    std::optional<double> constant;
    int visited = 0;
    for_each_assignment(model, slots, slack ? &*slack : nullptr,
                        [&](const Assignment& a, const std::vector<int8_t>& spins) {
                          const double gap = testing::total_energy(g, higher, spins) - c.energy(a);
                          // The first assignment fixes the constant, and every later gap must
                          // match it within 1e-9.
                          if (!constant) constant = gap;
                          EXPECT_NEAR(gap, *constant, 1e-9) << "assignment " << ::testing::PrintToString(a);
                          ++visited;
                        });
    // Requires at least two assignments, so the constant comparison actually compared something.
    EXPECT_GT(visited, 1);
  }
}

// Two 4-valued domain-wall variables need 3 spins each, 6 in total. An equality indicator
// multiplies two two-spin factors, so NotEqual yields terms over four spins. These go to the
// higher-order list with their spin indices sorted.
TEST(ConstraintEnergy, DomainWallProductsReachDegreeFour) {
  Model model;
  model.declare("a", Domain::make_values(4), Encoding::DomainWall);
  model.declare("b", Domain::make_values(4), Encoding::DomainWall);
  const std::vector<Slot> slots = testing::lay_out(model);
  GraphBuilder builder(6);
  HigherOrder higher;
  ASSERT_FALSE(model.add_constraint_energy(slots, Constraint{Constraint::NotEqual{0, 1}}, 1.0, nullptr, builder, higher));
  size_t largest = 0;
  for (const HigherOrderTerm& t : higher) {
    largest = std::max(largest, t.spins.size());
    EXPECT_TRUE(std::is_sorted(t.spins.begin(), t.spins.end()));
  }
  EXPECT_EQ(largest, 4u);
}

TEST(ConstraintEnergy, AtMostOneOfTwoBinaryVariables) {
  // One-hot binary x, y on spins 0..3: one coupling (1, 3, -1) and biases -1
  // on spins 1 and 3 for w = 2.
  Model model;
  model.declare("x", Domain::make_binary(), Encoding::OneHot);
  model.declare("y", Domain::make_binary(), Encoding::OneHot);
  const std::vector<Slot> slots = testing::lay_out(model);
  GraphBuilder builder(4);
  HigherOrder higher;
  ASSERT_FALSE(model.add_constraint_energy(slots, Constraint{Constraint::AtMostOne{{{0, 1}, {1, 1}}}}, 2.0, nullptr,
                                           builder, higher));
  ASSERT_EQ(builder.couplings.size(), 1u);
  EXPECT_EQ(builder.couplings[0].i, 1u);
  EXPECT_EQ(builder.couplings[0].j, 3u);
  EXPECT_EQ(builder.couplings[0].J, -1.0);
  EXPECT_EQ(builder.h, (std::vector<double>{0.0, -1.0, 0.0, -1.0}));
}

TEST(ConstraintEnergy, ZeroSlackItemStillLaysItsEdges) {
  // at_most 1 over two binary literals: the slack's b = 0 item pairs with
  // every other item with weight zero.
  Model model;
  model.declare("x", Domain::make_binary(), Encoding::OneHot);
  model.declare("y", Domain::make_binary(), Encoding::OneHot);
  const std::vector<Slot> slots = testing::lay_out(model);
  // The slack takes spins 4 and 5, after the four one-hot spins of x and y.
  const Slot slack{4, 2, Encoding::OneHot};
  GraphBuilder builder(6);
  HigherOrder higher;
  ASSERT_FALSE(model.add_constraint_energy(slots, Constraint{Constraint::AtMost{1, {{0, 1}, {1, 1}}}}, 1.0, &slack,
                                           builder, higher));
  const Graph g = std::move(builder).build();
  // Spin 4 is the slack's b = 0 spin: coupled to spins 1, 3 and 5, all with weight 0.
  ASSERT_EQ(g.degree(4), 3u);
  // offsets[4]..offsets[5] spans spin 4's row of the built adjacency, so every neighbour weight of
  // that spin is checked.
  for (uint64_t k = g.offsets[4]; k < g.offsets[5]; ++k) EXPECT_EQ(g.weights[k], 0.0);
}

// Each case names the variable whose encoding the constraint refuses. Domain-wall q is accepted by
// Equal here but refused by ExactlyOne and AllDifferent. What a constraint accepts therefore
// depends on its kind as well as on the encoding.
TEST(ConstraintEnergy, RefusalsOfIndicators) {
  Model model;
  model.declare("p", Domain::make_binary(), Encoding::OneHot);
  model.declare("q", Domain::make_values(3), Encoding::DomainWall);
  model.declare("r", Domain::make_values(4), Encoding::Binary);
  const std::vector<Slot> slots = testing::lay_out(model);
  using C = Constraint;
  const struct {
    Constraint constraint;
    const char* name;  // the variable the EncodedInExpression error names
  } cases[] = {
      {C{C::ExactlyOne{{{0, 1}, {1, 1}}}}, "q"},
      {C{C::AtMostOne{{{0, 1}, {2, 1}}}}, "r"},
      {C{C::Exactly{1, {{2, 1}, {1, 1}}}}, "r"},
      {C{C::AllDifferent{{0, 1}}}, "q"},
      {C{C::Fix{2, 3}}, "r"},
      {C{C::NotEqual{2, 0}}, "r"},
      {C{C::Equal{1, 2}}, "r"},
  };
  for (const auto& c : cases) {
    // A fresh builder per case, since a refused constraint may already have added part of its
    // energy.
    GraphBuilder builder(testing::spins_after(slots));
    HigherOrder higher;
    const auto error = model.add_constraint_energy(slots, c.constraint, 1.0, nullptr, builder, higher);
    ASSERT_TRUE(error);
    ASSERT_TRUE(std::holds_alternative<CompileError::EncodedInExpression>(error->kind));
    EXPECT_EQ(std::get<CompileError::EncodedInExpression>(error->kind).name, c.name);
  }
}

// Every term must equal its coefficient times the product of its indicators, up to a constant. The
// cases range from one to four literals, repeat a literal, and mix the one-spin binary e with
// one-hot variables.
TEST(TermEnergy, EqualsCoefTimesProductOfIndicators) {
  Model model;
  model.declare("a", Domain::make_binary(), Encoding::OneHot);
  model.declare("b", Domain::make_integers(-1, 1), Encoding::OneHot);
  model.declare("c", Domain::make_values(3), Encoding::OneHot);
  model.declare("d", Domain::make_binary(), Encoding::OneHot);
  model.declare("e", Domain::make_binary(), Encoding::Binary);  // one spin
  const std::vector<Slot> slots = testing::lay_out(model);
  const struct {
    std::vector<Lit> lits;
    double coef;
  } cases[] = {
      {{{1, -1}}, 2.5},
      {{{0, 1}, {2, 2}}, -3.0},
      {{{1, 0}, {1, 0}}, 1.25},  // the same literal twice is its indicator once
      {{{0, 1}, {1, 1}, {2, 0}}, 4.0},
      {{{0, 0}, {1, 1}, {2, 2}, {3, 1}}, -0.75},
      {{{4, 0}}, 1.5},
      {{{4, 1}, {2, 1}}, -2.0},
      {{{4, 1}, {4, 0}}, 3.0},  // never both
      {{{0, 1}, {4, 0}, {3, 1}}, 0.5},
  };
  for (const auto& c : cases) {
    GraphBuilder builder(testing::spins_after(slots));
    HigherOrder higher;
    ASSERT_FALSE(model.add_term_energy(slots, Term{c.lits, c.coef}, builder, higher));
    const Graph g = std::move(builder).build();
    std::optional<double> constant;
    for_each_assignment(model, slots, nullptr, [&](const Assignment& a, const std::vector<int8_t>& spins) {
      double product = c.coef;
      // A repeated literal multiplies by the same 0 or 1 twice, which leaves the product
      // unchanged, so the formula handles duplicates like the builder.
      for (const Lit& l : c.lits) product *= a[l.var] == l.value ? 1.0 : 0.0;
      const double gap = testing::total_energy(g, higher, spins) - product;
      if (!constant) constant = gap;
      EXPECT_NEAR(gap, *constant, 1e-9) << c.lits.size() << " literals";
    });
  }
}

TEST(TermEnergy, TooManyLiteralsAndRefusedIndicators) {
  Model model;
  // 21 one-hot binaries take indices 0..20, and the domain-wall w lands at index 21.
  for (int i = 0; i < 21; ++i) model.declare(default_name(i), Domain::make_binary(), Encoding::OneHot);
  model.declare("w", Domain::make_values(3), Encoding::DomainWall);
  const std::vector<Slot> slots = testing::lay_out(model);
  GraphBuilder builder(testing::spins_after(slots));
  HigherOrder higher;
  Term wide{{}, 1.0};
  for (uint64_t i = 0; i < 21; ++i) wide.lits.push_back({i, 1});
  auto error = model.add_term_energy(slots, wide, builder, higher);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->text(),
            "a term of degree 21 needs a higher-order reduction with ancillas, which is a separate pass and is not "
            "applied silently");
  // The literals are linearised before the width is looked at.
  wide.lits.push_back({21, 1});
  // The builder and higher list from the refused call are reused; this only checks which error
  // comes back.
  error = model.add_term_energy(slots, wide, builder, higher);
  ASSERT_TRUE(error);
  EXPECT_TRUE(std::holds_alternative<CompileError::EncodedInExpression>(error->kind));
}

// shared_values lists the common values in the first variable's domain order. distinct_values
// takes the union in the order variables are listed. For vars {2, 0, 1}, c gives 0 and 1, a adds
// -1 and 2, and b adds 3 and 4.
TEST(SharedAndDistinctValues, InDomainOrder) {
  Model model;
  model.declare("a", Domain::make_integers(-1, 2), Encoding::OneHot);
  model.declare("b", Domain::make_values(5), Encoding::OneHot);
  model.declare("c", Domain::make_binary(), Encoding::OneHot);
  EXPECT_EQ(model.shared_values(0, 1), (std::vector<int64_t>{0, 1, 2}));
  EXPECT_EQ(model.shared_values(1, 2), (std::vector<int64_t>{0, 1}));
  const uint64_t vars[] = {2, 0, 1};
  EXPECT_EQ(model.distinct_values(vars), (std::vector<int64_t>{0, 1, -1, 2, 3, 4}));
}

}  // namespace
}  // namespace kv
