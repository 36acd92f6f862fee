/*
 * Checks how compiling a Model into a spin graph and program behaves: which faults it refuses and
 * in what order, the caveats and notes it attaches, where each variable's spins and each slack
 * variable land, the weights of hard and soft constraints, and how products are reduced to pairs
 * with ancilla spins. The semantic tests walk every assignment of the declared variables, minimise
 * the compiled energy over the remaining slack and ancilla spins by brute force, and require it to
 * differ from a direct evaluation of the model by one constant. model_energy and
 * expected_violations restate each constraint's penalty and violation amount independently of the
 * compiler, and decode is checked against them. The knapsack cases exercise the note that compares
 * the penalty weight with what the objective gains.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "compiled.hpp"
#include "model_fixture.hpp"
#include "rng.hpp"

namespace kv {
namespace {

using C = Constraint;
// Infinite coefficient used to trigger the non-finite refusals.
const double kInf = std::numeric_limits<double>::infinity();

using testing::compiled;
using testing::failure;

// Distinct coupled pairs of a graph, edges of weight zero included.
uint64_t coupled_pairs(const Graph& g) { return g.edges; }

// Declares count binary variables, one-hot encoded and named by default_name; the tests here
// expect two spins each, so binaries(5) has 10.
Model binaries(int count) {
  Model m;
  for (int i = 0; i < count; ++i) m.declare(default_name(m.decls.size()), Domain::make_binary(), Encoding::OneHot);
  return m;
}

// One literal per listed variable, asking that it equal 1.
std::vector<Lit> ones(std::initializer_list<uint64_t> vars) {
  std::vector<Lit> lits;
  for (const uint64_t v : vars) lits.push_back({v, 1});
  return lits;
}

// Refusal texts shared by several cases, compared byte for byte.
const char* const kDuplicateV1 =
    "two variables are both called 'v1'. An answer is keyed by name, so a second one does not shadow the first -- it "
    "replaces it, and one of the two silently disappears from the result";
const char* const kTooWide =
    "'v0' spans 4294967296 values, and spin indices are u32 so at most 4294967295 can be addressed. Narrow the "
    "range: a domain this size cannot be laid out, let alone annealed";
const char* const kAllDifferent3of2 =
    "all_different over 3 variables, but between them their domains hold only 2 distinct value(s). No assignment can "
    "satisfy that, so this is refused rather than annealed: a model with no answer returns infeasible for a reason no "
    "penalty and no longer ladder will fix.";
const char* const kNaNConstant =
    "a objective constant is NaN, which is not a finite number: every comparison against NaN is false, so a sampler "
    "carrying one silently stops improving and returns a feasible-looking answer that ignores every preference in "
    "the model. (Coefficients are stored as 'minimise this', so a maximised term appears here negated.)";

// what names the kind of coefficient and value how it prints, "inf" or "-inf".
std::string infinite(const char* what, const char* value) {
  return std::string("a ") + what + " is " + value +
         ", which is not a finite number: an infinite coefficient makes every state's energy infinite, so no state "
         "compares better than any other and the search degenerates to its first sample. (Coefficients are stored "
         "as 'minimise this', so a maximised term appears here negated.)";
}

// Refusals, each model also carrying every later fault so that the order of
// the checks shows.
TEST(Compile, RefusalsInTheirOrder) {
  const struct {
    const char* name;
    std::function<Model()> make;
    std::string text;
  } cases[] = {
      {"no variables", [] { return Model{}; }, "a model with no variables compiles to nothing"},
      {"duplicate name before a too-wide domain",
       [] {
         Model m;
         m.declare("v1", Domain::make_binary(), Encoding::OneHot);
         m.declare("v1", Domain::make_binary(), Encoding::OneHot);
         // 0..4294967295 spans 2^32 values, one more than a u32 index can address, yet the
         // duplicate name is reported first.
         m.declare("v2", Domain::make_integers(0, 4294967295), Encoding::OneHot);
         return m;
       },
       kDuplicateV1},
      {"the empty name is a name like any other",
       [] {
         Model m;
         // Two empty names collide like any other pair, and the message quotes the empty name.
         m.declare("", Domain::make_binary(), Encoding::OneHot);
         m.declare("", Domain::make_binary(), Encoding::OneHot);
         return m;
       },
       "two variables are both called ''. An answer is keyed by name, so a second one does not shadow the first -- "
       "it replaces it, and one of the two silently disappears from the result"},
      {"too wide before non-finite",
       [] {
         Model m;
         m.declare("v0", Domain::make_integers(0, 4294967295), Encoding::OneHot);
         m.constant = std::nan("");
         return m;
       },
       kTooWide},
      {"the widest domain of all",
       [] {
         Model m;
         // The full int64 range spans 2^64 values, and the message prints that count exactly, so
         // it must not wrap to zero in 64 bits.
         m.declare("w", Domain::make_integers(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()),
                   Encoding::Binary);
         return m;
       },
       "'w' spans 18446744073709551616 values, and spin indices are u32 so at most 4294967295 can be addressed. "
       "Narrow the range: a domain this size cannot be laid out, let alone annealed"},
      // One value less passes the size test: the next fault is the one reported.
      {"2^32 - 1 values pass the size test",
       [] {
         Model m;
         // 0..4294967294 spans exactly 2^32 - 1 values.
         m.declare("v0", Domain::make_integers(0, 4294967294), Encoding::OneHot);
         m.constant = std::nan("");
         return m;
       },
       kNaNConstant},
      {"constant before coefficients",
       [] {
         Model m = binaries(1);
         // An infinite objective coefficient is present too, but the NaN constant is checked
         // first.
         m.objective(false, Expr::lit({0, 1}, kInf));
         m.constant = std::nan("");
         return m;
       },
       kNaNConstant},
      {"a maximised infinite coefficient appears negated",
       [] {
         Model m = binaries(1);
         // Maximising with +inf is stored negated, so the message shows -inf.
         m.objective(true, Expr::lit({0, 1}, kInf));
         return m;
       },
       infinite("objective coefficient", "-inf")},
      {"soft weight before all-different feasibility",
       [] {
         Model m = binaries(3);
         // Pushed straight onto constraints with an infinite price and hard false; its weight is
         // refused before the all-different below is examined.
         m.constraints.push_back({C{C::Fix{0, 1}}, kInf, false});
         m.constrain(C{C::AllDifferent{{0, 1, 2}}});
         return m;
       },
       infinite("soft constraint weight", "inf")},
      {"hard all-different over three binaries", [] {
         Model m = binaries(3);
         // Three binaries share only the values 0 and 1, so three distinct values cannot occur.
         m.constrain(C{C::AllDifferent{{0, 1, 2}}});
         return m;
       },
       kAllDifferent3of2},
      {"all-different feasibility before indicator values",
       [] {
         Model m = binaries(3);
         // 7 lies outside a binary domain, yet the all-different feasibility message comes first.
         m.constrain(C{C::Fix{0, 7}});
         m.constrain(C{C::AllDifferent{{0, 1, 2}}});
         return m;
       },
       kAllDifferent3of2},
      {"a value outside the domain in a constraint",
       [] {
         Model m = binaries(2);
         // The literal {1, 2} asks 'v1' to equal 2, a value its binary domain lacks.
         m.constrain(C{C::ExactlyOne{{{0, 1}, {1, 2}}}});
         return m;
       },
       "'v1' takes 0 or 1; 2 is not one of them"},
      {"constraints before the objective",
       [] {
         Model m;
         // The objective uses Binary-encoded 'b', which would also be refused, but the message
         // names 'd' from the constraint, so constraints are checked before the objective.
         m.declare("b", Domain::make_values(4), Encoding::Binary);
         m.declare("d", Domain::make_values(4), Encoding::DomainWall);
         m.objective(false, Expr::lit({0, 1}, 1.0));
         m.constrain(C{C::AtMostOne{{{1, 1}, {1, 2}}}});
         return m;
       },
       "'d' is DomainWall-encoded and appears in an expression. A one-hot indicator is linear in spins, so a product "
       "of two is quadratic and fits pairwise hardware; a domain-wall indicator is already a product, so a product "
       "of two is quartic. Use Encoding::OneHot for variables that appear in an objective, or keep this one to "
       "constraints only"},
      {"a binary-encoded variable in the objective",
       [] {
         Model m;
         m.declare("v0", Domain::make_values(3), Encoding::Binary);
         m.objective(false, Expr::lit({0, 1}, 1.0));
         return m;
       },
       "'v0' is Binary-encoded and appears in an expression. A one-hot indicator is linear in spins, so a product of "
       "two is quadratic and fits pairwise hardware; a domain-wall indicator is already a product, so a product of "
       "two is quartic. Use Encoding::OneHot for variables that appear in an objective, or keep this one to "
       "constraints only"},
      {"a product of 21 literals",
       [] {
         // One product over all 21 variables is refused outright, while a sixteen-literal product
         // compiles in a test below.
         Model m = binaries(21);
         std::vector<Lit> lits;
         for (uint64_t v = 0; v < 21; ++v) lits.push_back({v, 1});
         m.objective(false, Expr::product(lits, 1.0));
         return m;
       },
       "a term of degree 21 needs a higher-order reduction with ancillas, which is a separate pass and is not applied "
       "silently"},
      // Finite input that overflows on the way is refused, not handed on.
      {"a coefficient near the double limit makes the penalty weight infinite",
       [] {
         Model m = binaries(2);
         // 1e308 is finite, but the hard penalty weight is twice the largest coefficient, and
         // 2e308 overflows to inf.
         m.objective(false, Expr::lit({0, 1}, 1e308));
         return m;
       },
       infinite("penalty weight", "inf")},
      {"a price near the double limit makes a coupling infinite",
       [] {
         Model m = binaries(2);
         // The price 1.7e308 is finite, yet a compiled coefficient built from it comes out -inf,
         // and that is refused.
         m.soft(C{C::AtMostOne{ones({0, 1})}}, 1.7e308);
         return m;
       },
       infinite("compiled coefficient", "-inf")},
  };
  // failure compiles the model and returns its refusal text.
  for (const auto& c : cases) EXPECT_EQ(failure(c.make()), c.text) << c.name;
}

// Only hard all-different constraints are tested for feasibility; soft, three binaries compile to
// 6 spins and no slack.
TEST(Compile, SoftAllDifferentIsNotTestedForFeasibility) {
  Model m = binaries(3);
  m.soft(C{C::AllDifferent{{0, 1, 2}}}, 1.0);
  const Compiled out = compiled(m);
  EXPECT_EQ(out.graph.n, 6u);
}

TEST(Compile, AtMostOneAgainstAtMostOfOne) {
  Model exclusive = binaries(5);
  exclusive.constrain(C{C::AtMostOne{ones({0, 1, 2, 3, 4})}});
  // Pairwise exclusion adds no spins: 5 variables x 2 spins = 10.
  const Compiled a = compiled(exclusive);
  EXPECT_EQ(a.graph.n, 10u);
  EXPECT_EQ(coupled_pairs(a.graph), 15u);
  EXPECT_TRUE(a.caveats.empty());

  Model slacked = binaries(5);
  slacked.constrain(C{C::AtMost{1, ones({0, 1, 2, 3, 4})}});
  // The k = 1 inequality adds a two-valued slack of 2 spins, making 12, and its squared equality
  // couples 26 pairs.
  const Compiled b = compiled(slacked);
  EXPECT_EQ(b.graph.n, 12u);
  EXPECT_EQ(coupled_pairs(b.graph), 26u);
  ASSERT_EQ(b.caveats.size(), 1u);
  EXPECT_EQ(b.caveats[0],
            "at_most over 5 literals with k = 1 costs a slack variable: measured at 12 spins and 26 factors where "
            "at_most_one is 10 and 15. An inequality has to become an equality the sampler can square, and at k = 1 "
            "the pairwise exclusion says the same thing for free. Use at_most_one.");
  // The slack is a two-valued one-hot variable after the declared ones.
  ASSERT_EQ(b.all_slots.size(), 6u);
  EXPECT_EQ(b.slots.size(), 5u);
  // The declared variables fill spins 0..9, so the slack starts at 10; slots lists declared
  // variables only, all_slots the slacks too.
  EXPECT_EQ(b.all_slots[5].start, 10u);
  EXPECT_EQ(b.all_slots[5].k, 2u);
  EXPECT_EQ(b.all_slots[5].encoding, Encoding::OneHot);
}

TEST(Compile, CaveatsInTheOrderFound) {
  // Constraint caveats come out in constraint order, ahead of the encoding caveats for 'b' and
  // 'c', even though the variables were declared first.
  Model m;
  m.declare("x", Domain::make_binary(), Encoding::OneHot);
  m.declare("y", Domain::make_binary(), Encoding::OneHot);
  m.declare("z", Domain::make_binary(), Encoding::OneHot);
  m.declare("b", Domain::make_values(3), Encoding::Binary);
  m.declare("c", Domain::make_values(5), Encoding::Binary);
  // 4 values in 2 spins use every codeword, so nothing is spare.
  m.declare("d", Domain::make_values(4), Encoding::Binary);  // exact: no caveat
  m.constrain(C{C::AtMost{3, ones({0, 1, 2})}});
  m.soft(C{C::AtMost{1, ones({0, 1})}}, 2.0);  // soft: no caveat
  m.constrain(C{C::AtLeast{0, ones({0, 1})}});
  m.constrain(C{C::AtMost{1, ones({0, 1})}});
  m.constrain(C{C::AtLeast{2, ones({0, 1})}});  // no slack, no caveat
  const Compiled out = compiled(m);
  const std::vector<std::string> expected = {
      "at_most over 3 literals with k = 3 constrains nothing -- 3 of 3 can always hold -- and still pays for a slack "
      "variable and its factors. This is usually a k that was meant to be smaller.",
      "at_least over 2 literals with k = 0 constrains nothing -- zero of them holding already satisfies it -- and "
      "still pays for a slack variable.",
      "at_most over 2 literals with k = 1 costs a slack variable: measured at 12 spins and 26 factors where "
      "at_most_one is 10 and 15. An inequality has to become an equality the sampler can square, and at k = 1 the "
      "pairwise exclusion says the same thing for free. Use at_most_one.",
      "'b' is Binary-encoded over 3 values in 2 spins, which spell 4 codewords. The 1 spare one(s) decode to nothing "
      "and NO penalty removes them -- an invalid state costs exactly what a valid one costs, so the sampler has no "
      "reason to prefer an answer. Use one-hot or domain-wall for an exact encoding, or a k that is a power of two.",
      "'c' is Binary-encoded over 5 values in 3 spins, which spell 8 codewords. The 3 spare one(s) decode to nothing "
      "and NO penalty removes them -- an invalid state costs exactly what a valid one costs, so the sampler has no "
      "reason to prefer an answer. Use one-hot or domain-wall for an exact encoding, or a k that is a power of two.",
  };
  EXPECT_EQ(out.caveats, expected);
  // Slacks: 4 values, 2 (soft at-most 1), 3 (at-least 0 of 2), 2; none for at-least 2 of 2.
  std::vector<uint64_t> slack_sizes;
  // Slack slots follow the declared ones in all_slots.
  for (size_t i = out.slots.size(); i < out.all_slots.size(); ++i) slack_sizes.push_back(out.all_slots[i].k);
  EXPECT_EQ(slack_sizes, (std::vector<uint64_t>{4, 2, 3, 2}));
}

TEST(Compile, LayoutProgramAndConstraintWeights) {
  Model m;
  // Layout: x has 3 values in spins 0..2, y 4 values in binary spins 3..4, z 4 values in
  // domain-wall spins 5..7, and the at-most constraint's two-valued slack spins 8..9, 10 spins in
  // all.
  m.declare("x", Domain::make_integers(-1, 1), Encoding::OneHot);
  m.declare("y", Domain::make_values(4), Encoding::Binary);
  m.declare("z", Domain::make_values(4), Encoding::DomainWall);
  m.objective(false, Expr::lit({0, 1}, 3.0));
  // Both literals are on x, for the values 1 and 0.
  m.constrain(C{C::AtMost{1, {{0, 1}, {0, 0}}}});
  m.soft(C{C::Fix{2, 1}}, 0.25);
  const Compiled out = compiled(m);

  const std::vector<std::pair<uint64_t, uint64_t>> starts_and_k = {{0, 3}, {3, 4}, {5, 4}, {8, 2}};
  ASSERT_EQ(out.all_slots.size(), starts_and_k.size());
  for (size_t i = 0; i < starts_and_k.size(); ++i) {
    EXPECT_EQ(out.all_slots[i].start, starts_and_k[i].first) << i;
    EXPECT_EQ(out.all_slots[i].k, starts_and_k[i].second) << i;
  }
  EXPECT_EQ(out.graph.n, 10u);
  EXPECT_EQ(out.ancillas, 0u);
  EXPECT_EQ(out.names, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(out.domains[0], Domain::make_integers(-1, 1));

  // Program: the final graph, the 80-rung ladder and one entry per slot.
  EXPECT_EQ(out.program.n, 10u);
  // The program's stages must match this schedule stage for stage, with 40 sweeps each.
  const Schedule ladder = Schedule::geometric(80, 40, 0.05, 6.0);
  ASSERT_EQ(out.program.stages.size(), 80u);
  for (size_t i = 0; i < 80; ++i) {
    EXPECT_EQ(out.program.stages[i].beta, ladder.stages[i].beta);
    EXPECT_EQ(out.program.stages[i].sweeps, 40u);
  }
  // One encoded entry per slot, slack included, recording its base spin, value count and encoding.
  ASSERT_EQ(out.program.encoded.size(), 4u);
  const Encoding encodings[] = {Encoding::OneHot, Encoding::Binary, Encoding::DomainWall, Encoding::OneHot};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(out.program.encoded[i].base, starts_and_k[i].first);
    EXPECT_EQ(out.program.encoded[i].k, starts_and_k[i].second);
    EXPECT_EQ(out.program.encoded[i].encoding, encodings[i]);
  }
  const std::string text = out.program.to_kvp();
  // rfind at 0 checks that the text starts with the header line.
  EXPECT_EQ(text.rfind("kvp 1\n", 0), 0u);

  // Hard constraints carry P = max(2, 2 * 3), soft ones their price.
  ASSERT_EQ(out.constraints.size(), 2u);
  EXPECT_TRUE(out.constraints[0].hard);
  EXPECT_EQ(out.constraints[0].weight, 6.0);
  EXPECT_FALSE(out.constraints[1].hard);
  EXPECT_EQ(out.constraints[1].weight, 0.25);
}

TEST(Compile, DomainWallProductsAreReducedWithAncillas) {
  // Each four-valued domain-wall variable takes 3 spins, giving the 6 declared spins before
  // ancillas.
  Model m;
  m.declare("a", Domain::make_values(4), Encoding::DomainWall);
  m.declare("b", Domain::make_values(4), Encoding::DomainWall);
  m.constrain(C{C::NotEqual{0, 1}});
  const Compiled out = compiled(m);
  EXPECT_GT(out.ancillas, 0u);
  EXPECT_EQ(out.graph.n, 6 + out.ancillas);
  EXPECT_EQ(out.program.n, out.graph.n);
  // The program describes the same pairwise graph: no factor above two spins.
  for (const Factor& f : out.program.factors) EXPECT_LE(f.spins.size(), 2u);

  // Putting a domain-wall variable in the objective is refused, though the same model compiled
  // with the constraint alone.
  m.objective(false, Expr::lit({0, 1}, 1.0));
  EXPECT_EQ(failure(m),
            "'a' is DomainWall-encoded and appears in an expression. A one-hot indicator is linear in spins, so a "
            "product of two is quadratic and fits pairwise hardware; a domain-wall indicator is already a product, so "
            "a product of two is quartic. Use Encoding::OneHot for variables that appear in an objective, or keep "
            "this one to constraints only");
}

// Compiling twice must give identical program text and graph coefficients.
TEST(Compile, IsAPureFunctionOfTheModel) {
  Model m = binaries(3);
  // A degree-3 product needs ancillas, so the reduction is covered by this comparison too.
  m.objective(false, Expr::product(ones({0, 1, 2}), -1.5));
  m.constrain(C{C::AtLeast{1, ones({0, 1, 2})}});
  const Compiled a = compiled(m);
  const Compiled b = compiled(m);
  EXPECT_EQ(a.program.to_kvp(), b.program.to_kvp());
  EXPECT_EQ(a.graph.h, b.graph.h);
  EXPECT_EQ(a.graph.weights, b.graph.weights);
  EXPECT_GT(a.ancillas, 0u);
}

// ------------------------------------------------------------ semantics

// What the compiled energy must equal, up to a constant of the model, at the
// encoded spins of an assignment with slack and ancilla spins minimised:
// the objective plus each constraint's weight times its penalty.
double model_energy(const Model& m, const std::vector<int64_t>& values, double P) {
  // Only terms whose literals all hold add their coefficient; hard constraints weigh P and soft
  // ones their price. ExactlyOne and Exactly square the count's distance from k, AtMostOne is
  // held(held - 1), 0 for zero or one literal held and 2 for two, AtMost and AtLeast square the
  // excess or shortfall, and AllDifferent adds 2 per equal pair.
  const auto holds = [&](const Lit& l) { return values[l.var] == l.value; };
  const auto held = [&](const std::vector<Lit>& lits) {
    double c = 0;
    for (const Lit& l : lits) c += holds(l) ? 1 : 0;
    return c;
  };
  double e = 0.0;
  for (const Term& t : m.terms) {
    bool all = true;
    for (const Lit& l : t.lits) all = all && holds(l);
    if (all) e += t.coef;
  }
  for (const PricedConstraint& pc : m.constraints) {
    const double w = pc.hard ? P : pc.price;
    const double penalty = std::visit(
        [&](const auto& c) -> double {
          using T = std::decay_t<decltype(c)>;
          // NotEqual, Equal and Fix cost 1 for any violation, whatever its size.
          if constexpr (std::is_same_v<T, C::NotEqual>) return values[c.a] == values[c.b] ? 1 : 0;
          if constexpr (std::is_same_v<T, C::Equal>) return values[c.a] != values[c.b] ? 1 : 0;
          if constexpr (std::is_same_v<T, C::ExactlyOne>) return std::pow(held(c.lits) - 1, 2);
          if constexpr (std::is_same_v<T, C::AtMostOne>) return held(c.lits) * (held(c.lits) - 1);
          if constexpr (std::is_same_v<T, C::Fix>) return values[c.var] != c.value ? 1 : 0;
          if constexpr (std::is_same_v<T, C::Exactly>) return std::pow(held(c.lits) - double(c.k), 2);
          if constexpr (std::is_same_v<T, C::AtMost>) return std::pow(std::max(0.0, held(c.lits) - double(c.k)), 2);
          if constexpr (std::is_same_v<T, C::AtLeast>) return std::pow(std::max(0.0, double(c.k) - held(c.lits)), 2);
          if constexpr (std::is_same_v<T, C::AllDifferent>) {
            double pairs = 0;
            for (size_t i = 0; i < c.vars.size(); ++i)
              for (size_t j = i + 1; j < c.vars.size(); ++j) pairs += values[c.vars[i]] == values[c.vars[j]] ? 1 : 0;
            return 2 * pairs;
          }
          // Linear constraints are outside these models and fail the test if met.
          if constexpr (std::is_same_v<T, C::Linear>) {
            ADD_FAILURE() << "linear constraints are checked in linear_test.cpp";
            return 0.0;
          }
        },
        pc.constraint.kind);
    e += w * penalty;
  }
  return e;
}

// The violations an assignment should report, in constraint order, as
// (amount, hard, cost).
struct Expected {
  double amount;
  bool hard;
  double cost;
};

// Amounts measure the distance from satisfied, unlike the penalties above: Equal and Fix give the
// absolute difference of values and AllDifferent the number of repeated values. Soft costs are
// price x amount^2, hard costs 0, and satisfied constraints are left out. For example a soft
// AtMost with k = 1 and 3 literals held has amount 2 and at price 0.75 costs 3.
std::vector<Expected> expected_violations(const Model& m, const std::vector<int64_t>& values) {
  const auto held = [&](const std::vector<Lit>& lits) {
    int64_t c = 0;
    for (const Lit& l : lits) c += values[l.var] == l.value ? 1 : 0;
    return c;
  };
  std::vector<Expected> out;
  for (const PricedConstraint& pc : m.constraints) {
    const double amount = std::visit(
        [&](const auto& c) -> double {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, C::NotEqual>) return values[c.a] == values[c.b] ? 1 : 0;
          if constexpr (std::is_same_v<T, C::Equal>) return std::abs(double(values[c.a] - values[c.b]));
          if constexpr (std::is_same_v<T, C::ExactlyOne>) return std::abs(double(held(c.lits) - 1));
          if constexpr (std::is_same_v<T, C::AtMostOne>) return std::max<int64_t>(0, held(c.lits) - 1);
          if constexpr (std::is_same_v<T, C::Fix>) return std::abs(double(values[c.var] - c.value));
          if constexpr (std::is_same_v<T, C::Exactly>) return std::abs(double(held(c.lits) - int64_t(c.k)));
          if constexpr (std::is_same_v<T, C::AtMost>) return std::max<int64_t>(0, held(c.lits) - int64_t(c.k));
          if constexpr (std::is_same_v<T, C::AtLeast>) return std::max<int64_t>(0, int64_t(c.k) - held(c.lits));
          if constexpr (std::is_same_v<T, C::AllDifferent>) {
            std::set<int64_t> distinct;
            for (const uint64_t v : c.vars) distinct.insert(values[v]);
            // Values 2, 2, 2 give 3 - 1 = 2.
            return double(c.vars.size() - distinct.size());
          }
          if constexpr (std::is_same_v<T, C::Linear>) {
            ADD_FAILURE() << "linear constraints are checked in linear_test.cpp";
            return 0.0;
          }
        },
        pc.constraint.kind);
    if (amount > 0) out.push_back({amount, pc.hard, pc.hard ? 0.0 : pc.price * amount * amount});
  }
  return out;
}

// Every assignment of the declared variables: encoded spins, the minimum of
// the compiled energy over every other spin, and the decoded answer. Returns
// the numbers of slack and ancilla spins.
std::pair<uint64_t, uint64_t> check_semantics(const Model& m) {
  // Walks the declared variables' value indices like an odometer; for each assignment it writes
  // their spin patterns, tries every pattern of the remaining spins for the lowest compiled
  // energy, and requires that minimum minus model_energy to stay one constant across assignments.
  const Compiled out = compiled(m);
  const double P = m.penalty_weight();
  // Declared variables occupy the first spins; slack and ancilla spins follow them.
  const uint64_t declared_spins = testing::spins_after(out.slots);
  const uint64_t free_spins = out.graph.n - declared_spins;
  // 16 free spins already means 65536 patterns per assignment.
  if (free_spins > 16) {
    ADD_FAILURE() << "too many slack and ancilla spins to enumerate";
    return {};
  }

  // One value index per declared variable, all starting at 0.
  std::vector<uint64_t> index(out.slots.size(), 0);
  std::optional<double> constant;
  int assignments = 0;
  for (;;) {
    // Spins that write_pattern does not set start at -1.
    std::vector<int8_t> spins(out.graph.n, -1);
    std::vector<int64_t> values;
    for (size_t v = 0; v < out.slots.size(); ++v) {
      testing::write_pattern(out.slots[v], index[v], spins);
      // value maps the index to the domain's actual value, which the model's literals refer to.
      values.push_back(out.domains[v].value(index[v]));
    }
    double lowest = std::numeric_limits<double>::infinity();
    for (uint64_t bits = 0; bits < (uint64_t{1} << free_spins); ++bits) {
      // Bit j of bits sets free spin j to +1.
      for (uint64_t j = 0; j < free_spins; ++j) spins[declared_spins + j] = (bits >> j) & 1 ? 1 : -1;
      lowest = std::min(lowest, out.graph.energy(spins));
    }
    const double gap = lowest - model_energy(m, values, P);
    // The first assignment fixes the constant; every later gap must match it within 1e-9.
    if (!constant) constant = gap;
    EXPECT_NEAR(gap, *constant, 1e-9) << ::testing::PrintToString(values);

    // The answer these spins spell, whatever the other spins hold.
    const Solution s = out.decode(spins);
    // The free spins still hold the last pattern, all +1, and decoding must leave nothing
    // undecoded.
    EXPECT_TRUE(s.undecoded.empty());
    // The decoded assignment is keyed by variable name.
    for (size_t v = 0; v < values.size(); ++v) EXPECT_EQ(s.assignment.at(out.names[v]), values[v]);
    const std::vector<Expected> want = expected_violations(m, values);
    EXPECT_EQ(s.violations.size(), want.size()) << ::testing::PrintToString(values);
    // On a count mismatch the loop stops, since the element checks below would index past the
    // shorter list.
    if (s.violations.size() != want.size()) break;
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(s.violations[i].amount, want[i].amount) << s.violations[i].message;
      EXPECT_EQ(s.violations[i].hard, want[i].hard) << s.violations[i].message;
      EXPECT_EQ(s.violations[i].cost, want[i].cost) << s.violations[i].message;
    }
    // decode reports the graph energy of exactly the spins it was given.
    EXPECT_EQ(s.energy, out.graph.energy(spins));
    ++assignments;

    // Increments the first index, carrying into the next when it reaches that slot's k; once every
    // index has wrapped, all assignments are done.
    size_t d = 0;
    for (; d < index.size(); ++d) {
      if (++index[d] < out.slots[d].k) break;
      index[d] = 0;
    }
    if (d == index.size()) break;
  }
  // More than one assignment, so a constant gap is a real comparison.
  EXPECT_GT(assignments, 1);
  // Free spins minus ancillas are the slack spins.
  return {free_spins - out.ancillas, out.ancillas};
}

TEST(CompileSemantics, CountingConstraintsSlacksAndAHigherOrderTerm) {
  Model m;
  m.declare("u", Domain::make_values(4), Encoding::Binary);  // unconstrained; shifts every later slot
  m.declare("x", Domain::make_binary(), Encoding::OneHot);
  m.declare("y", Domain::make_integers(-1, 1), Encoding::OneHot);
  m.declare("z", Domain::make_values(3), Encoding::OneHot);
  // Literals name domain values: {2, 0} is y = 0 and {3, 2} is z = 2.
  m.constrain(C{C::ExactlyOne{{{1, 1}, {2, 0}, {3, 2}}}});
  m.soft(C{C::AtMost{1, {{1, 1}, {2, 1}, {3, 1}}}}, 0.75);
  // {2, -1} asks y = -1, inside its domain -1..1.
  m.constrain(C{C::AtLeast{2, {{1, 0}, {2, -1}, {3, 0}}}});
  m.constrain(C{C::NotEqual{2, 3}});
  m.soft(C{C::Fix{3, 1}}, 1.25);
  m.objective(false, Expr::lit({1, 1}, 1.5));
  // Maximised, so stored negated.
  m.objective(true, Expr::pair({2, 1}, {3, 0}, 2.0));
  // A three-literal product, which needs ancillas.
  m.objective(false, Expr::product({{1, 1}, {2, 0}, {3, 2}}, 0.5));
  // model_energy leaves the constant out, so it is absorbed into the one constant gap.
  m.constant = 7.0;
  const auto [slack, ancillas] = check_semantics(m);
  EXPECT_EQ(slack, 4u);
  EXPECT_GT(ancillas, 0u);
}

TEST(CompileSemantics, DomainWallsEqualityAndAllDifferent) {
  Model m;
  m.declare("a", Domain::make_values(3), Encoding::DomainWall);
  m.declare("b", Domain::make_integers(0, 3), Encoding::DomainWall);
  m.declare("c", Domain::make_values(3), Encoding::OneHot);
  m.declare("d", Domain::make_values(3), Encoding::OneHot);
  m.constrain(C{C::NotEqual{0, 1}});
  m.soft(C{C::Equal{1, 2}}, 0.5);
  m.constrain(C{C::Fix{0, 2}});
  m.soft(C{C::AllDifferent{{2, 3}}}, 1.0);
  m.constrain(C{C::Exactly{1, {{2, 0}, {3, 0}}}});
  m.objective(false, Expr::lit({2, 2}, -1.0));
  m.objective(false, Expr::lit({3, 1}, 0.25));
  // With auto_penalty off, the fixed P = 3 is what penalty_weight hands to model_energy.
  m.penalty = 3.0;
  m.auto_penalty = false;
  const auto [slack, ancillas] = check_semantics(m);
  EXPECT_EQ(slack, 0u);
  EXPECT_GT(ancillas, 0u);
}

TEST(CompileSemantics, TrivialBoundsAndHardAllDifferent) {
  Model m;
  m.declare("p", Domain::make_integers(1, 3), Encoding::OneHot);
  m.declare("q", Domain::make_integers(2, 4), Encoding::OneHot);
  m.declare("r", Domain::make_binary(), Encoding::OneHot);
  // p in 1..3 and q in 2..4 overlap at 2 and 3, so the hard all-different can be met.
  m.constrain(C{C::AllDifferent{{0, 1}}});
  // At least 0 of 2 always holds, yet still gets a slack.
  m.constrain(C{C::AtLeast{0, {{0, 1}, {2, 1}}}});
  // {0, 2} and {1, 2} mean p = 2 and q = 2; at most 2 of these 2 always holds.
  m.constrain(C{C::AtMost{2, {{0, 2}, {1, 2}}}});
  m.constrain(C{C::AtMostOne{{{0, 3}, {1, 3}, {2, 0}}}});
  m.soft(C{C::Exactly{2, {{0, 1}, {1, 4}, {2, 1}}}}, 4.5);
  m.objective(false, Expr::pair({0, 2}, {2, 1}, -3.0));
  const auto [slack, ancillas] = check_semantics(m);
  EXPECT_EQ(slack, 6u);
  EXPECT_EQ(ancillas, 0u);
}

// A product of sixteen literals expands to 65536 monomials; compiling it
// costs milliseconds (a slow run here is a regression). With every ancilla at
// the product it stands for, the compiled energy of a valid assignment is the
// objective plus one constant.
TEST(CompileSemantics, SixteenLiteralProduct) {
  constexpr int kLiterals = 16;
  Model m = binaries(kLiterals);
  std::vector<Lit> lits;
  // Variables 0, 3, 6, 9, 12 and 15 must be 0, the rest 1.
  for (uint64_t v = 0; v < kLiterals; ++v) lits.push_back({v, int64_t(v % 3 == 0 ? 0 : 1)});
  m.objective(false, Expr::product(lits, 1.75));
  m.objective(false, Expr::lit({5, 1}, -0.5));
  const Compiled out = compiled(m);
  // Declared spins end here; everything after is an ancilla, as the next assertion requires.
  const uint64_t declared = testing::spins_after(out.slots);
  ASSERT_GT(out.ancillas, 0u);
  ASSERT_EQ(out.graph.n, declared + out.ancillas);

  // Each ancilla's penalty couples it to its two spins with the largest
  // weights among its lower neighbours.
  std::vector<std::pair<uint64_t, uint64_t>> tied;
  // For each ancilla only neighbours below it are read: declared spins or earlier ancillas.
  for (uint64_t y = declared; y < out.graph.n; ++y) {
    std::vector<std::pair<double, uint64_t>> lower;
    for (uint64_t k = out.graph.offsets[y]; k < out.graph.offsets[y + 1]; ++k)
      if (out.graph.neighbours[k] < y) lower.push_back({out.graph.weights[k], out.graph.neighbours[k]});
    ASSERT_GE(lower.size(), 2u);
    // Descending by weight, then by index.
    std::sort(lower.rbegin(), lower.rend());
    tied.push_back({lower[0].second, lower[1].second});
  }
  const auto energy = [&](const std::vector<int64_t>& values) {
    std::vector<int8_t> spins(out.graph.n, -1);
    for (size_t v = 0; v < values.size(); ++v) testing::write_pattern(out.slots[v], uint64_t(values[v]), spins);
    for (size_t k = 0; k < tied.size(); ++k)
      spins[declared + k] = spins[tied[k].first] == 1 && spins[tied[k].second] == 1 ? 1 : -1;
    return out.graph.energy(spins);
  };
  const auto objective = [&](const std::vector<int64_t>& values) {
    bool all = true;
    for (const Lit& l : lits) all = all && values[l.var] == l.value;
    // The objective evaluated directly: 1.75 when all sixteen literals hold, plus -0.5 when
    // variable 5 is 1.
    return (all ? 1.75 : 0.0) + (values[5] == 1 ? -0.5 : 0.0);
  };

  // hit satisfies every literal, so the product term is on.
  std::vector<int64_t> hit;
  for (const Lit& l : lits) hit.push_back(l.value);
  Pcg32 rng(16, 9);
  std::vector<std::vector<int64_t>> assignments = {hit};
  // Twelve more assignments near hit, where the product is off unless the toggles cancel.
  for (int t = 0; t < 12; ++t) {
    std::vector<int64_t> values = hit;
    // 1 to 3 toggles of random variables; the same one can be drawn twice and undo itself.
    for (uint32_t flips = 1 + rng.index_below(3); flips > 0; --flips) {
      int64_t& x = values[rng.index_below(kLiterals)];
      x = 1 - x;
    }
    assignments.push_back(values);
  }
  // The last assignment sets the reference; every one, hit included, must match it within 1e-6.
  const double base = energy(assignments.back()) - objective(assignments.back());
  for (const auto& values : assignments)
    EXPECT_NEAR(energy(values) - objective(values), base, 1e-6) << ::testing::PrintToString(values);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A knapsack: values against weights under a hard capacity. The automatic
// weight follows the largest value, while a unit of the capacity is worth
// at most the best value per weight.
Model knapsack(double value_scale) {
  // Capacity 20 against weights 15, 9, 6 and 10, with binary-encoded variables and a linear hard
  // constraint.
  const double value[4] = {20, 42, 39, 13}, weight[4] = {15, 9, 6, 10};
  Model m;
  LinearExpr load, worth;
  for (uint64_t i = 0; i < 4; ++i) {
    m.declare(default_name(i), Domain::make_binary(), Encoding::Binary);
    load.terms.push_back(LinearTerm{i, weight[i], std::nullopt});
    worth.terms.push_back(LinearTerm{i, value[i] * value_scale, std::nullopt});
  }
  m.constrain(C{C::Linear{std::move(load), Sense::AtMost, 20.0}});
  // Maximised total value, each value multiplied by value_scale.
  m.objective_linear(true, std::move(worth));
  return m;
}

TEST(CompileNotes, APenaltyFarAboveWhatTheObjectiveGains) {
  // 42 / 9 ... 39 / 6 = 6.5 per unit of weight; P = 2 * 42 = 84.
  const Compiled out = compiled(knapsack(1.0));
  EXPECT_TRUE(out.caveats.size() == 1);  // the slack's spare codes, as before
  // Value per weight is 20/15, 42/9, 39/6 and 13/10, largest 6.5; 84 / 6.5 prints as 12.9.
  ASSERT_EQ(out.notes.size(), 1u);
  EXPECT_EQ(out.notes[0],
            "the penalty weight P = 84 is 12.9 times what the objective gains per unit of a hard constraint (6.5, the "
            "largest ratio of an objective coefficient to the constraint's coefficient on the same variable): the "
            "constraints then shape the landscape far more steeply than the objective, and annealing settles for "
            "feasible answers of a worse objective. About twice that is usually enough; a penalty sweep "
            "(kv_model_fixed_penalty, recompiled cheaply) shows which weight works.");
  const struct {
    const char* name;
    Model model;
    bool noted;
  } cases[] = {
      {"a fixed penalty within four times the need", [] {
         // 26 is exactly 4 x 6.5, the edge that draws no note.
         Model m = knapsack(1.0);
         m.auto_penalty = false;
         m.penalty = 26.0;
         return m;
       }(), false},
      {"counting constraints: each literal counts 1, P twice the largest coefficient", [] {
         Model m = binaries(3);
         m.constrain(C{C::ExactlyOne{ones({0, 1, 2})}});
         // Each literal counts 1, so the gain per unit is the largest coefficient, 5, and P = 10
         // is twice that.
         m.objective(false, Expr::lit({0, 1}, 5.0));
         m.objective(false, Expr::lit({2, 1}, -3.0));
         return m;
       }(), false},
      {"an objective on no constrained variable", [] {
         Model m = binaries(3);
         // The 40 sits on a variable the constraint never reads, so no ratio arises.
         m.constrain(C{C::AtMostOne{ones({0, 1})}});
         m.objective(false, Expr::lit({2, 1}, 40.0));
         return m;
       }(), false},
      {"a product gains its coefficient times the other side's span", [] {
         Model m;
         m.declare("x", Domain::make_binary(), Encoding::Binary);
         m.declare("t", Domain::make_integers(0, 3), Encoding::OneHot);
         // x + t <= 3, with a zero constant.
         m.constrain(C{C::Linear{LinearExpr{{LinearTerm{0, 1.0, std::nullopt}, LinearTerm{1, 1.0, std::nullopt}}, 0.0},
                                 Sense::AtMost, 3.0}});
         const ProductTerm xt{Atom{0, std::nullopt}, Atom{1, std::nullopt}, 2.0};
         m.objective_linear(false, LinearExpr{{}, 0.0, {xt}});
         return m;  // x gains 6 per unit, P = 12
       }(), false},
      {"the floor of 2 over a tiny objective", [] {
         // A gain of 0.1 per unit against P = max(2, 0.2) = 2, twenty times the need, so a note is
         // expected.
         Model m = binaries(2);
         m.constrain(C{C::NotEqual{0, 1}});
         m.objective(false, Expr::lit({0, 1}, 0.1));
         return m;
       }(), true},
  };
  for (const auto& c : cases) EXPECT_EQ(compiled(c.model).notes.size(), c.noted ? 1u : 0u) << c.name;
}

// Four colours on a complete graph of four nodes: domain-wall not-equals are
// quartic, and the reduction's strength dwarfs the model; one-hot stays pairwise.
TEST(CompileNotes, AReductionWhoseStrengthDwarfsTheModel) {
  // Six NotEqual constraints, one per pair of the four nodes, under each encoding in turn.
  for (const Encoding encoding : {Encoding::DomainWall, Encoding::OneHot}) {
    Model m;
    // Each node is a four-valued variable in the encoding under test.
    for (uint64_t i = 0; i < 4; ++i) m.declare(default_name(i), Domain::make_values(4), encoding);
    for (uint64_t i = 0; i < 4; ++i)
      for (uint64_t j = i + 1; j < 4; ++j) m.constrain(C{C::NotEqual{i, j}});
    const Compiled out = compiled(m);
    if (encoding == Encoding::OneHot) {
      // One-hot not-equals stay pairwise: no ancillas and no note.
      EXPECT_EQ(out.ancillas, 0u);
      EXPECT_TRUE(out.notes.empty());
      continue;
    }
    // Eight ancillas for the domain-wall version.
    ASSERT_EQ(out.ancillas, 8u);
    ASSERT_EQ(out.notes.size(), 1u);
    // Only the first 110 characters of the note are compared.
    EXPECT_EQ(out.notes[0].substr(0, 110),
              "the higher-order reduction added 8 ancilla spin(s), each tied to its pair by a penalty of 567, 181 "
              "times the l");
  }
}

}  // namespace
}  // namespace kv
