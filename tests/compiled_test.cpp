/*
 * Tests for a compiled model: decoding spin vectors into assignments, judging single reads, the
 * check messages and amounts each constraint kind reports, and solving by annealing ladders. Each
 * test declares a Model, compiles it with testing::compiled, writes spins, then compares what
 * decode, judge or the solve methods return. The spell helper turns value indices into spins. The
 * ring model gives the solving tests a small frustrated problem, and same_answer compares two
 * Solutions by assignment, violations and energy.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "compiled.hpp"
#include "model_fixture.hpp"
#include "tempering.hpp"

namespace kv {
namespace {

using C = Constraint;

using testing::compiled;

// Spins of the compiled graph spelling the given value indices of the
// declared variables; every other spin -1.
std::vector<int8_t> spell(const Compiled& out, const std::vector<uint64_t>& indices) {
  // Starting every spin at -1 means only the blocks written below carry ups; indices are matched
  // to slots by declaration order.
  std::vector<int8_t> spins(out.graph.n, -1);
  for (size_t v = 0; v < indices.size(); ++v) testing::write_pattern(out.slots[v], indices[v], spins);
  return spins;
}

// ------------------------------------------------------------ decoding

TEST(Decode, InvalidPatternsAreListedAndSuppressChecking) {
  Model m;
  m.declare("a", Domain::make_values(3), Encoding::OneHot);     // spins 0..2
  m.declare("b", Domain::make_values(3), Encoding::Binary);     // spins 3..4
  m.declare("c", Domain::make_values(4), Encoding::DomainWall); // spins 5..7
  m.declare("d", Domain::make_integers(-2, 2), Encoding::OneHot);  // spins 8..12
  // Fixes d, the fourth declared variable, to the value 2.
  m.constrain(C{C::Fix{3, 2}});
  const Compiled out = compiled(m);
  ASSERT_EQ(out.graph.n, 13u);

  const struct {
    const char* name;
    std::vector<int8_t> spins;
    std::vector<std::string> undecoded;
    std::map<std::string, int64_t> assignment;
  } cases[] = {
      {"all valid: d at index 0 is -2, so fix is broken",
       {1, -1, -1, /*b*/ 1, -1, /*c*/ 1, 1, -1, /*d*/ 1, -1, -1, -1, -1},
       {},
       {{"a", 0}, {"b", 1}, {"c", 2}, {"d", -2}}},
      {"one-hot with two up",
       {1, 1, -1, 1, -1, 1, 1, -1, 1, -1, -1, -1, -1},
       {"a"},
       {{"b", 1}, {"c", 2}, {"d", -2}}},
      {"one-hot with none up and binary 3 of 3 values",
       {-1, -1, -1, 1, 1, 1, 1, -1, 1, -1, -1, -1, -1},
       {"a", "b"},
       {{"c", 2}, {"d", -2}}},
      {"domain wall +1 -1 +1",
       {-1, -1, 1, 1, -1, 1, -1, 1, -1, -1, -1, -1, 1},
       {"c"},
       {{"a", 2}, {"b", 1}, {"d", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Solution s = out.decode(c.spins);
    EXPECT_EQ(s.undecoded, c.undecoded);
    EXPECT_EQ(s.assignment, c.assignment);
    EXPECT_EQ(s.energy, out.graph.energy(c.spins));
    // Only a fully decoded read is checked: the fix is broken by 4, the distance from -2 to 2.
    // With any undecoded variable no violation is listed, yet the read is still infeasible.
    if (c.undecoded.empty()) {
      ASSERT_EQ(s.violations.size(), 1u);
      EXPECT_EQ(s.violations[0].message, "d must be 2, and it is -2");
      EXPECT_EQ(s.violations[0].amount, 4.0);
    } else {
      EXPECT_TRUE(s.violations.empty());
    }
    EXPECT_FALSE(s.feasible());
  }
}

// A read judged on its own: values, amounts by constraint, feasibility, soft
// cost and the objective in the model's sense; a constraint naming a
// variable without a value is not judged, the others are.
TEST(Judge, ValuesAmountsAndTheObjective) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Model m;
  m.declare("a", Domain::make_values(3), Encoding::OneHot);  // spins 0..2
  m.declare("t", Domain::make_integers(-1, 2), Encoding::OneHot);
  m.declare("b", Domain::make_binary(), Encoding::Binary);
  // NotEqual over a and t, a soft fix of t to 2 with weight 2.5, and the hard t + 2b <= 2.
  m.constrain(C{C::NotEqual{0, 1}});
  m.soft(C{C::Fix{1, 2}}, 2.5);
  m.constrain(C{C::Linear{LinearExpr{{LinearTerm{1, 1.0, std::nullopt}, LinearTerm{2, 2.0, std::nullopt}}, 0.0},
                          Sense::AtMost, 2.0}});
  // The objective is 3 when a is 2, plus t plus 0.5, maximised.
  m.objective(true, Expr::lit({0, 2}, 3.0));
  m.objective_linear(true, LinearExpr{{LinearTerm{1, 1.0, std::nullopt}}, 0.5});
  m.maximise = true;
  const Compiled out = compiled(m);
  const struct {
    const char* name;
    std::vector<uint64_t> indices;  // of a, t, b; a's block spells nothing when it is 3
    std::vector<int64_t> values;
    std::vector<double> amounts;
    bool feasible;
    double soft_cost;
    double objective;  // maximised: 3 [a = 2] + t + 0.5
  } cases[] = {
      {"feasible, the soft fix broken", {2, 2, 0}, {2, 1, 0}, {0.0, 1.0, 0.0}, true, 2.5, 4.5},
      {"a hard constraint broken", {1, 2, 1}, {1, 1, 1}, {1.0, 1.0, 1.0}, false, 2.5, 1.5},
      {"all holding", {0, 3, 0}, {0, 2, 0}, {0.0, 0.0, 0.0}, true, 0.0, 2.5},
      {"a without a value: only the constraints on t and b are judged", {3, 3, 0}, {kNoValue, 2, 0},
       {nan, 0.0, 0.0}, false, 0.0, nan},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Index 3 is out of a's range, so it is reduced to 0 and the next line raises a second spin,
    // giving a one-hot block with two ups.
    std::vector<int8_t> spins = spell(out, {c.indices[0] % 3, c.indices[1], c.indices[2]});
    if (c.indices[0] == 3) spins[0] = spins[1] = 1;  // two spins up
    std::vector<int64_t> values(3);
    std::vector<double> amounts(3);
    // judge fills values and amounts in place, one per variable and one per constraint in
    // declaration order; a value that cannot be decoded is kNoValue and its amount NaN.
    const ReadVerdict v = out.judge(spins, values, amounts);
    EXPECT_EQ(values, c.values);
    for (size_t k = 0; k < 3; ++k) {
      if (std::isnan(c.amounts[k])) {
        EXPECT_TRUE(std::isnan(amounts[k])) << k;
      } else {
        EXPECT_EQ(amounts[k], c.amounts[k]) << k;
      }
    }
    // decoded is false exactly when the objective is NaN, so the NaN column doubles as the
    // undecoded flag.
    EXPECT_EQ(v.decoded, !std::isnan(c.objective));
    EXPECT_EQ(v.feasible, c.feasible);
    EXPECT_EQ(v.soft_cost, c.soft_cost);
    if (std::isnan(c.objective)) {
      EXPECT_TRUE(std::isnan(v.objective));
    } else {
      EXPECT_EQ(v.objective, c.objective);
      // The same verdict as decoding, checking and evaluating the answer.
      const Solution s = out.decode(spins);
      EXPECT_EQ(s.feasible(), v.feasible);
      EXPECT_EQ(s.soft_cost(), v.soft_cost);
      // evaluate reports the objective with the opposite sign to the verdict for this maximising
      // model.
      EXPECT_EQ(-evaluate(m, values).objective, v.objective);
    }
  }
}

TEST(Check, MessagesAndAmounts) {
  // Five variables p, q, r, s, t over -2..5; the values are value indices.
  const std::vector<Lit> twos = {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}};
  const struct {
    C constraint;
    std::vector<int64_t> values;  // of p, q, r, s, t
    const char* message;
    double amount;
  } cases[] = {
      {C{C::NotEqual{0, 1}}, {3, 3, 0, 0, 0}, "p and q must differ, and both are 3", 1},
      {C{C::Equal{0, 4}}, {3, 0, 0, 0, -1}, "p and t must agree, and they are 3 and -1", 4},
      {C{C::ExactlyOne{{{0, 1}, {1, 1}, {2, 1}}}}, {0, 0, 0, 0, 0}, "exactly one of 3 must hold, and 0 do", 1},
      {C{C::ExactlyOne{{{0, 1}, {1, 1}, {2, 1}}}}, {1, 1, 1, 0, 0}, "exactly one of 3 must hold, and 3 do", 2},
      {C{C::AtMostOne{twos}}, {2, 2, 5, 2, 0}, "at most one of 5 may hold, and 3 do", 2},
      {C{C::Fix{4, -2}}, {0, 0, 0, 0, 2}, "t must be -2, and it is 2", 4},
      {C{C::Exactly{2, twos}}, {0, 0, 0, 0, 0}, "exactly 2 of 5 must hold, and 0 do", 2},
      {C{C::Exactly{2, twos}}, {2, 2, 2, 2, 0}, "exactly 2 of 5 must hold, and 4 do", 2},
      {C{C::AtMost{1, twos}}, {2, 2, 2, 0, 0}, "at most 1 of 5 may hold, and 3 do", 2},
      {C{C::AtLeast{4, twos}}, {2, 0, 0, 0, 0}, "at least 4 of 5 must hold, and 1 do", 3},
      {C{C::AllDifferent{{0, 1, 2, 3}}}, {2, 2, 5, 2, 0}, "4 must all differ, and p and q and s both take 2", 2},
      {C{C::AllDifferent{{3, 0, 1, 2, 4}}}, {1, 2, 1, 2, 5},
       "5 must all differ, and s and q both take 2; p and r both take 1", 2},
  };
  for (const auto& c : cases) {
    Model m;
    for (const char* name : {"p", "q", "r", "s", "t"}) m.declare(name, Domain::make_integers(-2, 5), Encoding::OneHot);
    m.constrain(c.constraint);
    const Compiled out = compiled(m);
    std::vector<uint64_t> indices;
    // Shifting by the domain's lower bound -2 gives the value index, e.g. value 3 is index 5.
    for (const int64_t v : c.values) indices.push_back(static_cast<uint64_t>(v + 2));
    const Solution s = out.decode(spell(out, indices));
    ASSERT_EQ(s.violations.size(), 1u) << c.message;
    EXPECT_EQ(s.violations[0].message, c.message);
    EXPECT_EQ(s.violations[0].amount, c.amount) << c.message;
    // A hard violation carries no cost; only soft ones are priced.
    EXPECT_TRUE(s.violations[0].hard);
    EXPECT_EQ(s.violations[0].cost, 0.0);
    EXPECT_FALSE(s.feasible());
  }
}

TEST(Check, HoldingConstraintsReportNothing) {
  Model m;
  for (const char* name : {"p", "q", "r"}) m.declare(name, Domain::make_values(3), Encoding::OneHot);
  m.constrain(C{C::NotEqual{0, 1}});
  m.constrain(C{C::Equal{1, 2}});
  m.constrain(C{C::AtMost{1, {{0, 0}, {1, 0}}}});
  m.constrain(C{C::AtLeast{1, {{0, 0}, {1, 0}}}});
  m.constrain(C{C::AllDifferent{{0, 1}}});
  const Compiled out = compiled(m);
  // p = 0, q = 1, r = 1: p != q, q == r, exactly one of p = 0 and q = 0 holds, and p, q differ.
  const Solution s = out.decode(spell(out, {0, 1, 1}));
  EXPECT_TRUE(s.violations.empty());
  EXPECT_TRUE(s.feasible());
  EXPECT_EQ(s.soft_cost(), 0.0);
}

TEST(Check, SoftViolationsCostAndDoNotBreakFeasibility) {
  Model m;
  for (const char* name : {"x", "y"}) m.declare(name, Domain::make_values(4), Encoding::OneHot);
  m.soft(C{C::Equal{0, 1}}, 2.5);
  m.soft(C{C::Fix{0, 1}}, 0.5);
  const Compiled out = compiled(m);
  const Solution s = out.decode(spell(out, {3, 1}));
  ASSERT_EQ(s.violations.size(), 2u);
  // The cost matches the weight times the amount squared; x = 3 against y = 1 misses by 2.
  EXPECT_EQ(s.violations[0].cost, 10.0);  // 2.5 * 2 * 2
  EXPECT_FALSE(s.violations[0].hard);
  EXPECT_EQ(s.violations[1].cost, 2.0);  // 0.5 * 2 * 2
  EXPECT_TRUE(s.feasible());
  EXPECT_EQ(s.soft_cost(), 12.0);

  // The same broken equality, declared hard, is listed with zero cost and breaks feasibility
  // instead.
  Model hard;
  for (const char* name : {"x", "y"}) hard.declare(name, Domain::make_values(4), Encoding::OneHot);
  hard.constrain(C{C::Equal{0, 1}});
  const Compiled h = compiled(hard);
  const Solution t = h.decode(spell(h, {3, 1}));
  ASSERT_EQ(t.violations.size(), 1u);
  EXPECT_EQ(t.violations[0].cost, 0.0);
  EXPECT_FALSE(t.feasible());
  EXPECT_EQ(t.soft_cost(), 0.0);
}

// ------------------------------------------------------------ solving

// Six three-valued variables in a ring of not-equal constraints with an
// objective: small enough to anneal quickly, frustrated enough that short
// ladders disagree from seed to seed.
Model ring() {
  Model m;
  for (int i = 0; i < 6; ++i) m.declare(default_name(i), Domain::make_values(3), Encoding::OneHot);
  for (uint64_t i = 0; i < 6; ++i) m.constrain(C{C::NotEqual{i, (i + 1) % 6}});
  // Literal i takes value i % 3 with weights -1 down to -2.25, so neighbours prefer different
  // values and the ring needs to trade them off under minimisation.
  for (uint64_t i = 0; i < 6; ++i) m.objective(false, Expr::lit({i, static_cast<int64_t>(i % 3)}, -1.0 - 0.25 * i));
  return m;
}

// Compares only assignment, undecoded names, violation messages and amounts, and energy; the hard
// flag and cost are not compared.
bool same_answer(const Solution& a, const Solution& b) {
  if (a.undecoded != b.undecoded || a.assignment != b.assignment || a.violations.size() != b.violations.size())
    return false;
  for (size_t i = 0; i < a.violations.size(); ++i)
    if (a.violations[i].message != b.violations[i].message || a.violations[i].amount != b.violations[i].amount)
      return false;
  // Two undecoded reads both carry NaN energy, which would never compare equal with ==.
  return a.energy == b.energy || (std::isnan(a.energy) && std::isnan(b.energy));
}

TEST(Solve, OneRunIsTheAnnealedBestDecoded) {
  const Compiled out = compiled(ring());
  const Schedule ladder = Schedule::geometric(5, 3, 0.1, 2.0);
  const tempering::Annealed best = tempering::anneal_scheduled(out.graph, ladder, 7, nullptr);
  // With the same ladder and seed, solve_run must decode exactly the spins that anneal_scheduled
  // returns.
  const Solution s = out.solve_run(ladder, 7);
  EXPECT_TRUE(same_answer(s, out.decode(best.spins)));
  EXPECT_EQ(s.energy, best.energy);
  // solve_annealed(seed) matches solve_run with the default ladder and that seed.
  EXPECT_TRUE(same_answer(out.solve_annealed(3), out.solve_run(default_solve_ladder(), 3)));
}

TEST(Solve, BestOfKeepsFeasibleThenLowestThenEarliest) {
  const Compiled out = compiled(ring());
  // A very short, cold ladder keeps runs close to random so feasible and infeasible answers both
  // appear.
  const Schedule ladder = Schedule::geometric(2, 1, 0.05, 0.1);
  constexpr uint64_t kTries = 24;
  std::vector<Solution> runs;
  // Run t uses seed t, which is what solve_best_with is compared against below.
  for (uint64_t t = 0; t < kTries; ++t) runs.push_back(out.solve_run(ladder, t));
  // Near-random runs: both kinds of answer occur, so the order matters.
  const auto feasible = std::count_if(runs.begin(), runs.end(), [](const Solution& s) { return s.feasible(); });
  ASSERT_GT(feasible, 0);
  ASSERT_LT(feasible, static_cast<long>(kTries));

  for (uint64_t tries = 1; tries <= kTries; ++tries) {
    // The expected winner: the earliest of the lowest-energy runs among the
    // feasible ones if any, else among all.
    const bool any_feasible = std::any_of(runs.begin(), runs.begin() + tries, [](const Solution& s) { return s.feasible(); });
    std::optional<size_t> winner;
    for (size_t t = 0; t < tries; ++t) {
      if (runs[t].feasible() != any_feasible) continue;
      // The strict less-than keeps the earliest run when energies tie.
      if (!winner || runs[t].energy < runs[*winner].energy) winner = t;
    }
    EXPECT_TRUE(same_answer(out.solve_best_with(ladder, tries), runs[*winner])) << tries;
  }
  // Asking for zero tries gives the same answer as a single run with seed 0.
  EXPECT_TRUE(same_answer(out.solve_best_with(ladder, 0), runs[0]));
}

TEST(Solve, BestOfUsesTheDefaultLadder) {
  const Compiled out = compiled(ring());
  EXPECT_TRUE(same_answer(out.solve_best_of(2), out.solve_best_with(default_solve_ladder(), 2)));
  const Schedule ladder = default_solve_ladder();
  // The exact stage count, beta and sweep count pin the default ladder's shape, so any change to
  // it fails here.
  ASSERT_EQ(ladder.stages.size(), 120u);
  EXPECT_EQ(ladder.stages[1].beta, 0.05 * 1.0435710354669083);
  EXPECT_EQ(ladder.stages[0].sweeps, 40u);
}

}  // namespace
}  // namespace kv
