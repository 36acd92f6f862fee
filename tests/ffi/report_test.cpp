// Constraint names, the fuller answer report, evaluation of any assignment and
// the coefficient-scaled annealing range, through the C interface.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "compiled.hpp"
#include "ffi/model_handle.hpp"
#include "kelvarin.h"
#include "model_fixture.hpp"

namespace kv {
namespace {

struct ModelDeleter {
  void operator()(kv_model* h) const { kv_model_free(h); }
};
using ModelPtr = std::unique_ptr<kv_model, ModelDeleter>;

struct SimDeleter {
  void operator()(kv_sim* h) const { kv_free(h); }
};

bool is_canonical_nan(double x) { return std::bit_cast<uint64_t>(x) == 0x7FF8000000000000ULL; }

template <class Read>
std::string text_of(Read read) {
  std::string text(static_cast<size_t>(read(nullptr, 0)), '\0');
  read(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

std::string error_of(const kv_model* h) {
  return text_of([&](uint8_t* dst, uint32_t cap) { return kv_model_error(h, dst, cap); });
}

std::string constraint_name_of(const kv_model* h, uint32_t i) {
  return text_of([&](uint8_t* dst, uint32_t cap) { return kv_model_constraint_name_of(h, i, dst, cap); });
}

int32_t name_var(kv_model* h, uint32_t var, std::string_view text) {
  return kv_model_name(h, var, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

int32_t name_last(kv_model* h, std::string_view text) {
  return kv_model_constraint_name(h, reinterpret_cast<const uint8_t*>(text.data()),
                                  static_cast<uint32_t>(text.size()));
}

uint32_t binary(kv_model* h, std::string_view n) {
  const uint32_t v = kv_model_binary(h);
  name_var(h, v, n);
  return v;
}

// One entry of a report as its readers give it.
struct Entry {
  uint32_t constraint;
  std::string name;
  std::string message;
  double amount;
  bool hard;
  double cost;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> report_of(const kv_model* h, uint32_t report) {
  std::vector<Entry> out;
  for (uint32_t i = 0; i < kv_model_report_len(h, report); ++i) {
    out.push_back(Entry{
        kv_model_report_constraint(h, report, i),
        text_of([&](uint8_t* dst, uint32_t cap) { return kv_model_report_name(h, report, i, dst, cap); }),
        text_of([&](uint8_t* dst, uint32_t cap) { return kv_model_report_message(h, report, i, dst, cap); }),
        kv_model_report_amount(h, report, i), kv_model_report_is_hard(h, report, i) == 1,
        kv_model_report_cost(h, report, i)});
  }
  return out;
}

void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.constraint << ", '" << e.name << "', '" << e.message << "', " << e.amount << ", "
      << (e.hard ? "hard" : "soft") << ", " << e.cost << "}";
}

// ---------------------------------------------------------------- names

TEST(ConstraintNames, DefaultNamesDescribeEveryKind) {
  ModelPtr h(kv_model_new());
  kv_model* m = h.get();
  const uint32_t x = binary(m, "x"), y = binary(m, "y");
  const uint32_t t = kv_model_integer(m, -2, 2);
  name_var(m, t, "t");
  const auto lits = [&](std::initializer_list<std::pair<uint32_t, int64_t>> list) {
    for (const auto& [var, value] : list) ASSERT_EQ(kv_model_lit(m, var, value), 1);
  };
  struct Case {
    std::function<void()> add;
    const char* name;
  };
  const std::vector<Case> cases = {
      {[&] { kv_model_not_equal(m, x, y); }, "not_equal(x, y)"},
      {[&] { kv_model_equal(m, y, x); }, "equal(y, x)"},
      {[&] { kv_model_fix(m, t, -2); }, "fix(t = -2)"},
      {[&] { lits({{x, 1}, {y, 0}}), kv_model_close(m, KV_COUNT_EXACTLY_ONE, 0); }, "exactly_one(x = 1, y = 0)"},
      {[&] { lits({{x, 1}, {t, 2}}), kv_model_close(m, KV_COUNT_AT_MOST_ONE, 0); }, "at_most_one(x = 1, t = 2)"},
      {[&] { lits({{x, 1}, {y, 1}, {t, 0}}), kv_model_close(m, KV_COUNT_EXACTLY, 2); }, "exactly(2; x = 1, y = 1, t = 0)"},
      {[&] { lits({{x, 1}, {y, 1}}), kv_model_close_soft(m, KV_COUNT_AT_MOST, 1, 3.0); }, "at_most(1; x = 1, y = 1)"},
      {[&] { lits({{x, 0}, {y, 0}}), kv_model_close(m, KV_COUNT_AT_LEAST, 0); }, "at_least(0; x = 0, y = 0)"},
      {[&] { lits({{x, 0}, {y, 0}, {t, 0}}), kv_model_close(m, KV_COUNT_ALL_DIFFERENT, 0); }, "all_different(x, y, t)"},
      // A long list shows its first four items and its length.
      {[&] { lits({{x, 1}, {y, 1}, {t, 1}, {x, 0}, {y, 0}}), kv_model_close(m, KV_COUNT_AT_MOST, 3); },
       "at_most(3; x = 1, y = 1, t = 1, x = 0, ... 5 in all)"},
  };
  for (uint32_t i = 0; i < cases.size(); ++i) {
    cases[i].add();
    ASSERT_EQ(kv_model_constraints(m), i + 1) << cases[i].name;
    EXPECT_EQ(constraint_name_of(m, i), cases[i].name);
  }
  // The default follows the variables' current names.
  ASSERT_EQ(name_var(m, x, "first"), 1);
  EXPECT_EQ(constraint_name_of(m, 0), "not_equal(first, y)");
}

TEST(ConstraintNames, NamingTheLastConstraint) {
  ModelPtr h(kv_model_new());
  kv_model* m = h.get();
  const uint32_t x = binary(m, "x"), y = binary(m, "y");
  EXPECT_EQ(name_last(m, "early"), 0);
  EXPECT_EQ(error_of(m), "there is no constraint to name yet");
  kv_model_not_equal(m, x, y);
  kv_model_fix(m, x, 1);
  ASSERT_EQ(name_last(m, "x on"), 1);
  EXPECT_EQ(constraint_name_of(m, 0), "not_equal(x, y)");
  EXPECT_EQ(constraint_name_of(m, 1), "x on");
  // A name may repeat: constraints are told apart by index.
  kv_model_fix(m, y, 1);
  ASSERT_EQ(name_last(m, "x on"), 1);
  EXPECT_EQ(constraint_name_of(m, 2), "x on");
  // Renaming replaces; the empty name is a name.
  ASSERT_EQ(name_last(m, ""), 1);
  EXPECT_EQ(kv_model_constraint_name_of(m, 2, nullptr, 0), 0u);
  const uint8_t bad[] = {'a', 0xC0, 0x80};  // overlong
  EXPECT_EQ(kv_model_constraint_name(m, bad, 3), 0);
  EXPECT_EQ(error_of(m), "a constraint name must be UTF-8");
  EXPECT_EQ(constraint_name_of(m, 2), "");
  const std::string utf8 = "\xE2\x89\xA4 capacity";
  ASSERT_EQ(name_last(m, utf8), 1);
  EXPECT_EQ(constraint_name_of(m, 2), utf8);
  // Caller buffer: a short buffer gets the first bytes.
  uint8_t buf[2];
  EXPECT_EQ(kv_model_constraint_name_of(m, 1, buf, 2), 2u);
  EXPECT_EQ(std::string(buf, buf + 2), "x ");

  EXPECT_EQ(kv_model_constraint_name(nullptr, bad, 1), 0);
  EXPECT_EQ(kv_model_constraint_name(m, nullptr, 0), 0);
  EXPECT_EQ(kv_model_constraints(nullptr), 0u);
  EXPECT_EQ(kv_model_constraint_name_of(nullptr, 0, nullptr, 0), 0u);
  EXPECT_EQ(kv_model_constraint_name_of(m, 3, nullptr, 0), 0u);
  EXPECT_EQ(kv_model_var_name(m, y, nullptr, 0), 1u);
  EXPECT_EQ(kv_model_var_name(m, 2, nullptr, 0), 0u);
  EXPECT_EQ(kv_model_var_name(nullptr, 0, nullptr, 0), 0u);
}

// ---------------------------------------------------------------- report of the stored answer

// x is pulled to both values at once and the penalty that should stop it is
// tiny, so its one-hot block ends with two spins up. y and z decode, and
// break constraints that involve them alone.
ModelPtr half_decodable() {
  ModelPtr h(kv_model_new());
  kv_model* m = h.get();
  const uint32_t x = binary(m, "x"), y = binary(m, "y"), z = binary(m, "z");
  kv_model_fix(m, y, 1);  // 0: broken, y = 0
  name_last(m, "y on");
  kv_model_equal(m, x, y);  // 1: over x, cannot be judged
  kv_model_lit(m, y, 1), kv_model_lit(m, z, 1);
  kv_model_close_soft(m, KV_COUNT_EXACTLY_ONE, 0, 2.5);  // 2: broken, neither holds
  kv_model_fix(m, x, 1);  // 3: over x
  // x is pulled to both values; y and z firmly to 0, whatever the constraints say.
  for (const auto& [var, value, coef] : {std::tuple{x, 0, -10.0}, std::tuple{x, 1, -10.0}, std::tuple{y, 0, -10.0},
                                         std::tuple{y, 1, 10.0}, std::tuple{z, 0, -10.0}, std::tuple{z, 1, 10.0}})
    kv_model_objective_term(m, 0, var, value, coef);
  kv_model_fixed_penalty(m, 0.05);
  return h;
}

TEST(AnswerReport, BrokenConstraintsAreReportedBesideUndecodedVariables) {
  ModelPtr h = half_decodable();
  kv_model* m = h.get();
  ASSERT_GT(kv_model_compile(m), 0u);
  ASSERT_EQ(kv_model_solve(m, 2), 1);
  // The answer queries keep their reading: nothing is checked when a variable
  // did not decode.
  ASSERT_EQ(kv_model_feasible(m), 0);
  EXPECT_EQ(kv_model_violations(m), 0u);
  EXPECT_EQ(kv_model_value(m, 0), KV_NO_VALUE);
  EXPECT_EQ(kv_model_value(m, 1), 0);
  EXPECT_EQ(kv_model_value(m, 2), 0);

  ASSERT_EQ(kv_model_undecoded(m), 1u);
  EXPECT_EQ(kv_model_undecoded_var(m, 0), 0u);
  EXPECT_EQ(kv_model_undecoded_var(m, 1), KV_NO_INDEX);
  const std::vector<Entry> expected = {
      {0, "y on", "y must be 1, and it is 0", 1.0, true, 0.0},
      {2, "exactly_one(y = 1, z = 1)", "exactly one of 2 must hold, and 0 do", 1.0, false, 2.5},
  };
  EXPECT_EQ(report_of(m, KV_REPORT_ANSWER), expected);
}

TEST(AnswerReport, ConstraintsOverAnUndecodedVariableAreNeverJudged) {
  // u's block is invalid; checked with a stand-in value, each constraint at an
  // even index would look broken. Each is followed by one over a and b alone,
  // broken, which must still be judged.
  Model model;
  const uint64_t u = model.declare("u", Domain::make_values(3), Encoding::OneHot);
  const uint64_t a = model.declare("a", Domain::make_values(3), Encoding::OneHot);
  const uint64_t b = model.declare("b", Domain::make_values(3), Encoding::OneHot);
  const std::vector<Constraint> over_u = {
      Constraint{Constraint::NotEqual{u, b}},
      Constraint{Constraint::Equal{u, a}},
      Constraint{Constraint::ExactlyOne{{Lit{u, 1}, Lit{a, 0}}}},
      Constraint{Constraint::AtMostOne{{Lit{u, 0}, Lit{a, 2}}}},
      Constraint{Constraint::Fix{u, 2}},
      Constraint{Constraint::Exactly{2, {Lit{u, 1}, Lit{a, 2}}}},
      Constraint{Constraint::AtMost{0, {Lit{u, 0}, Lit{a, 0}}}},
      Constraint{Constraint::AtLeast{2, {Lit{u, 1}, Lit{b, 1}}}},
      Constraint{Constraint::AllDifferent{{b, u}}},
  };
  for (const Constraint& c : over_u) {
    model.constrain(c);
    model.constrain(Constraint{Constraint::Equal{a, b}});
  }
  const auto compiled = std::get<Compiled>(model.compile());
  // a = 2 and b = 0; u's block has no spin up (a stand-in of 0 would break
  // every constraint over u above).
  std::vector<int8_t> spins(compiled.graph.n, -1);
  testing::write_pattern(compiled.slots[a], 2, spins);
  testing::write_pattern(compiled.slots[b], 0, spins);
  const Solution answer = compiled.decode(spins);
  ASSERT_EQ(answer.undecoded, std::vector<std::string>{"u"});
  ASSERT_TRUE(answer.violations.empty());

  const Report report = compiled.report(answer);
  EXPECT_EQ(report.undecoded, std::vector<uint64_t>{u});
  ASSERT_EQ(report.breaches.size(), over_u.size());
  for (size_t i = 0; i < over_u.size(); ++i) {
    EXPECT_EQ(report.breaches[i].constraint, 2 * i + 1);
    EXPECT_EQ(report.breaches[i].name, "equal(a, b)");
    EXPECT_EQ(report.breaches[i].violation.message, "a and b must agree, and they are 2 and 0");
  }
}

TEST(AnswerReport, AgreesWithTheViolationsWhenEverythingDecodes) {
  // Every assignment of three 3-valued variables under a mix of kinds, hard
  // and soft: with nothing undecoded the report is check's list with indices.
  Model model;
  for (const char* n : {"p", "q", "r"}) model.declare(n, Domain::make_values(3), Encoding::OneHot);
  model.constrain(Constraint{Constraint::NotEqual{0, 1}});
  model.soft(Constraint{Constraint::AllDifferent{{0, 1, 2}}}, 1.5);
  model.constrain(Constraint{Constraint::AtMost{1, {Lit{0, 2}, Lit{1, 2}, Lit{2, 2}}}});
  model.soft(Constraint{Constraint::Exactly{2, {Lit{0, 0}, Lit{1, 1}, Lit{2, 0}}}}, 0.75);
  model.constraints.back().name = "pair";
  const auto compiled = std::get<Compiled>(model.compile());
  for (int64_t p = 0; p < 3; ++p)
    for (int64_t q = 0; q < 3; ++q)
      for (int64_t r = 0; r < 3; ++r) {
        std::vector<int8_t> spins(compiled.graph.n, -1);
        testing::write_pattern(compiled.slots[0], p, spins);
        testing::write_pattern(compiled.slots[1], q, spins);
        testing::write_pattern(compiled.slots[2], r, spins);
        const Solution answer = compiled.decode(spins);
        const Report report = compiled.report(answer);
        ASSERT_TRUE(report.undecoded.empty());
        ASSERT_EQ(report.breaches.size(), answer.violations.size());
        uint64_t previous = 0;
        for (size_t i = 0; i < report.breaches.size(); ++i) {
          const Breach& got = report.breaches[i];
          const Violation& want = answer.violations[i];
          EXPECT_EQ(got.violation.message, want.message);
          EXPECT_EQ(got.violation.amount, want.amount);
          EXPECT_EQ(got.violation.cost, want.cost);
          EXPECT_EQ(got.violation.hard, want.hard);
          EXPECT_EQ(got.violation.hard, compiled.constraints[got.constraint].hard);
          EXPECT_EQ(got.name, compiled.constraints[got.constraint].name);
          if (i > 0) {
            EXPECT_GT(got.constraint, previous);
          }
          previous = got.constraint;
        }
      }
  EXPECT_EQ(compiled.constraints[3].name, "pair");
  EXPECT_EQ(compiled.constraints[0].name, "not_equal(p, q)");
}

TEST(AnswerReport, BelongsToTheAnswerNotToLaterChanges) {
  ModelPtr h = half_decodable();
  kv_model* m = h.get();
  kv_model_compile(m);
  kv_model_solve_with(m, 1, 0, 0, 0.0, 0.0);
  const std::vector<Entry> before = report_of(m, KV_REPORT_ANSWER);
  ASSERT_EQ(before.size(), 2u);
  // Renaming, adding and recompiling leave the stored report as it was.
  name_last(m, "renamed");
  kv_model_fix(m, 2, 1);
  ASSERT_GT(kv_model_compile(m), 0u);
  EXPECT_EQ(report_of(m, KV_REPORT_ANSWER), before);
  EXPECT_EQ(kv_model_undecoded(m), 1u);
  // The next solve makes a new one, with the names of its compilation.
  ASSERT_EQ(kv_model_solve(m, 1), 1);
  const std::vector<Entry> after = report_of(m, KV_REPORT_ANSWER);
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2].constraint, 4u);
  EXPECT_EQ(after[2].name, "fix(z = 1)");
}

TEST(AnswerReport, NeutralResults) {
  uint8_t buf[4];
  ModelPtr h(kv_model_new());
  for (const kv_model* m : {static_cast<const kv_model*>(nullptr), static_cast<const kv_model*>(h.get())}) {
    EXPECT_EQ(kv_model_undecoded(m), 0u);
    EXPECT_EQ(kv_model_undecoded_var(m, 0), KV_NO_INDEX);
    for (const uint32_t report : {KV_REPORT_ANSWER, KV_REPORT_EVALUATION, 7u}) {
      EXPECT_EQ(kv_model_report_len(m, report), 0u);
      EXPECT_EQ(kv_model_report_constraint(m, report, 0), KV_NO_INDEX);
      EXPECT_EQ(kv_model_report_name(m, report, 0, buf, 4), 0u);
      EXPECT_EQ(kv_model_report_message(m, report, 0, nullptr, 0), 0u);
      EXPECT_TRUE(is_canonical_nan(kv_model_report_amount(m, report, 0)));
      EXPECT_EQ(kv_model_report_is_hard(m, report, 0), 1);
      EXPECT_TRUE(is_canonical_nan(kv_model_report_cost(m, report, 0)));
    }
    EXPECT_TRUE(is_canonical_nan(kv_model_eval_objective(m)));
    EXPECT_EQ(kv_model_eval_feasible(m), 0);
    EXPECT_TRUE(is_canonical_nan(kv_model_eval_soft_cost(m)));
  }
  // An entry past the end of a report that exists.
  ModelPtr g = half_decodable();
  kv_model_compile(g.get());
  kv_model_solve(g.get(), 1);
  ASSERT_EQ(kv_model_report_len(g.get(), KV_REPORT_ANSWER), 2u);
  EXPECT_EQ(kv_model_report_constraint(g.get(), KV_REPORT_ANSWER, 2), KV_NO_INDEX);
  EXPECT_EQ(kv_model_report_len(g.get(), 2), 0u);
}

// ---------------------------------------------------------------- evaluation

// A small assignment problem: three tasks, each on one of three machines,
// m1 and m2 apart, at most one task on machine 2, a priced wish, and an
// objective with a maximised term.
ModelPtr machines() {
  ModelPtr h(kv_model_new());
  kv_model* m = h.get();
  for (const char* n : {"m0", "m1", "m2"}) {
    const uint32_t v = kv_model_categorical(m, 3);
    name_var(m, v, n);
  }
  kv_model_not_equal(m, 1, 2);  // 0
  name_last(m, "apart");
  for (uint32_t v = 0; v < 3; ++v) kv_model_lit(m, v, 2);
  kv_model_close(m, KV_COUNT_AT_MOST_ONE, 0);  // 1
  kv_model_fix(m, 0, 0);  // 2
  kv_model_soften_last(m, 4.0);
  kv_model_objective_term(m, 0, 0, 1, 3.0);
  kv_model_objective_pair(m, 0, 1, 0, 2, 1, -2.0);
  kv_model_objective_term(m, 1, 2, 2, 5.0);  // maximised: stored as -5
  return h;
}

TEST(Evaluate, ChecksAnyAssignmentWithoutCompiling) {
  struct Case {
    std::vector<int64_t> values;
    double objective;
    bool feasible;
    double soft_cost;
    std::vector<Entry> entries;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1}, -2.0, true, 0.0, {}},
      {{1, 0, 2}, 3.0 + -5.0, true, 4.0, {{2, "fix(m0 = 0)", "m0 must be 0, and it is 1", 1.0, false, 4.0}}},
      {{2, 1, 1},
       0.0,
       false,
       16.0,
       {{0, "apart", "m1 and m2 must differ, and both are 1", 1.0, true, 0.0},
        {2, "fix(m0 = 0)", "m0 must be 0, and it is 2", 2.0, false, 16.0}}},
      {{2, 2, 2},
       -5.0,
       false,
       16.0,
       {{0, "apart", "m1 and m2 must differ, and both are 2", 1.0, true, 0.0},
        {1, "at_most_one(m0 = 2, m1 = 2, m2 = 2)", "at most one of 3 may hold, and 3 do", 2.0, true, 0.0},
        {2, "fix(m0 = 0)", "m0 must be 0, and it is 2", 2.0, false, 16.0}}},
  };
  ModelPtr h = machines();
  kv_model* m = h.get();
  for (const Case& c : cases) {
    ASSERT_EQ(kv_model_evaluate(m, c.values.data(), 3), 1);
    EXPECT_EQ(kv_model_eval_objective(m), c.objective);
    EXPECT_EQ(kv_model_eval_feasible(m), c.feasible ? 1 : 0);
    EXPECT_EQ(kv_model_eval_soft_cost(m), c.soft_cost);
    EXPECT_EQ(report_of(m, KV_REPORT_EVALUATION), c.entries);
  }
  // Nothing was compiled or solved on the way.
  EXPECT_FALSE(h->compiled);
  EXPECT_FALSE(h->solution);
  EXPECT_EQ(kv_model_report_len(m, KV_REPORT_ANSWER), 0u);
}

TEST(Evaluate, MatchesTheCompiledCheckOnEveryAssignment) {
  // The same constraints judged uncompiled and compiled give the same verdicts.
  ModelPtr h = machines();
  kv_model* m = h.get();
  ASSERT_GT(kv_model_compile(m), 0u);
  const Compiled& compiled = *h->compiled;
  for (int64_t a = 0; a < 3; ++a)
    for (int64_t b = 0; b < 3; ++b)
      for (int64_t c = 0; c < 3; ++c) {
        const std::vector<int64_t> values = {a, b, c};
        ASSERT_EQ(kv_model_evaluate(m, values.data(), 3), 1);
        const std::vector<Violation> want =
            compiled.check({{"m0", a}, {"m1", b}, {"m2", c}});
        const std::vector<Entry> got = report_of(m, KV_REPORT_EVALUATION);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(got[i].message, want[i].message);
          EXPECT_EQ(got[i].amount, want[i].amount);
          EXPECT_EQ(got[i].cost, want[i].cost);
          EXPECT_EQ(got[i].hard, want[i].hard);
        }
      }
}

TEST(Evaluate, FollowsTheModelAsItStands) {
  ModelPtr h = machines();
  kv_model* m = h.get();
  ASSERT_GT(kv_model_compile(m), 0u);
  const std::vector<int64_t> values = {0, 0, 1};
  ASSERT_EQ(kv_model_evaluate(m, values.data(), 3), 1);
  EXPECT_EQ(kv_model_eval_feasible(m), 1);
  // A constraint added after compiling counts at once.
  kv_model_fix(m, 2, 0);
  ASSERT_EQ(kv_model_evaluate(m, values.data(), 3), 1);
  EXPECT_EQ(kv_model_eval_feasible(m), 0);
  EXPECT_EQ(report_of(m, KV_REPORT_EVALUATION),
            (std::vector<Entry>{{3, "fix(m2 = 0)", "m2 must be 0, and it is 1", 1.0, true, 0.0}}));
}

TEST(Evaluate, RefusalsKeepThePreviousEvaluation) {
  ModelPtr h = machines();
  kv_model* m = h.get();
  const std::vector<int64_t> good = {1, 0, 2};
  ASSERT_EQ(kv_model_evaluate(m, good.data(), 3), 1);
  const std::vector<Entry> kept = report_of(m, KV_REPORT_EVALUATION);
  ASSERT_EQ(kept.size(), 1u);

  const std::vector<int64_t> two = {0, 0};
  EXPECT_EQ(kv_model_evaluate(m, two.data(), 2), 0);
  EXPECT_EQ(error_of(m),
            "an assignment gives each of the 3 declared variables one value, in variable order; 2 were given");
  const std::vector<int64_t> outside = {0, 3, -1};
  EXPECT_EQ(kv_model_evaluate(m, outside.data(), 3), 0);
  EXPECT_EQ(error_of(m), "'m1' takes the 3 values 0..2; 3 is not one of them");
  EXPECT_EQ(kv_model_evaluate(m, nullptr, 3), 0);
  EXPECT_EQ(kv_model_evaluate(nullptr, good.data(), 3), 0);

  EXPECT_EQ(report_of(m, KV_REPORT_EVALUATION), kept);
  EXPECT_EQ(kv_model_eval_objective(m), -2.0);

  // An empty model: no values, no constraints, the constant alone.
  ModelPtr empty(kv_model_new());
  ASSERT_EQ(kv_model_evaluate(empty.get(), nullptr, 0), 1);
  EXPECT_EQ(kv_model_eval_objective(empty.get()), 0.0);
  EXPECT_EQ(kv_model_eval_feasible(empty.get()), 1);
}

// ---------------------------------------------------------------- annealing range

TEST(ModelBetaRange, IsTheRangeOfTheCompiledGraph) {
  // Coefficients of order 100, as a QUBO read from a benchmark file has: the
  // range of the compiled graph, penalties included, is that of the same
  // graph on a simulation handle.
  ModelPtr h(kv_model_new());
  kv_model* m = h.get();
  double lo = -1.0, hi = -1.0;
  EXPECT_EQ(kv_model_beta_range(m, &lo, &hi), 0);  // nothing compiled yet
  const int64_t q[4][4] = {{-40, 75, 0, -12}, {0, 13, -96, 0}, {0, 0, 55, 31}, {0, 0, 0, -100}};
  for (int i = 0; i < 4; ++i) kv_model_binary(m);
  for (uint32_t i = 0; i < 4; ++i)
    for (uint32_t j = i; j < 4; ++j) {
      if (q[i][j] == 0) continue;
      if (i == j) {
        kv_model_objective_term(m, 0, i, 1, static_cast<double>(q[i][j]));
      } else {
        kv_model_objective_pair(m, 0, i, 1, j, 1, static_cast<double>(q[i][j]));
      }
    }
  kv_model_lit(m, 0, 1), kv_model_lit(m, 1, 1), kv_model_lit(m, 2, 1);
  kv_model_close(m, KV_COUNT_AT_MOST, 2);
  ASSERT_GT(kv_model_compile(m), 0u);
  ASSERT_EQ(kv_model_beta_range(m, &lo, &hi), 1);

  const Graph& g = h->compiled->graph;
  kv_builder* b = kv_builder_new(static_cast<uint32_t>(g.n));
  for (uint32_t i = 0; i < g.n; ++i) kv_builder_bias(b, i, g.h[i]);
  for (uint32_t i = 0; i < g.n; ++i)
    for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
      if (g.neighbours[k] > i) kv_builder_couple(b, i, g.neighbours[k], g.weights[k]);
  std::unique_ptr<kv_sim, SimDeleter> sim(kv_builder_build(b, 0, 1.0));
  double sim_lo = 0.0, sim_hi = 0.0;
  ASSERT_EQ(kv_beta_range(sim.get(), &sim_lo, &sim_hi), 1);
  EXPECT_EQ(std::bit_cast<uint64_t>(lo), std::bit_cast<uint64_t>(sim_lo));
  EXPECT_EQ(std::bit_cast<uint64_t>(hi), std::bit_cast<uint64_t>(sim_hi));
  // The penalty P = 200 makes flips so costly that the range starts far
  // hotter than the fixed ladder's 0.05.
  EXPECT_EQ(h->model.penalty_weight(), 200.0);
  EXPECT_LT(lo, 0.005);

  EXPECT_EQ(kv_model_beta_range(nullptr, &lo, &hi), 0);
  EXPECT_EQ(kv_model_beta_range(m, nullptr, &hi), 0);
  EXPECT_EQ(kv_model_beta_range(m, &lo, nullptr), 0);
}

TEST(ModelBetaRange, RefusesAGraphWithoutCoefficients) {
  // One binary-encoded variable of two values and nothing else: no coefficient at all.
  ModelPtr h(kv_model_new());
  kv_model_categorical_as(h.get(), 2, KV_ENCODING_BINARY);
  ASSERT_GT(kv_model_compile(h.get()), 0u);
  double lo = -1.0, hi = -1.0;
  EXPECT_EQ(kv_model_beta_range(h.get(), &lo, &hi), 0);
  EXPECT_EQ(lo, -1.0);
  EXPECT_EQ(hi, -1.0);
}

// ---------------------------------------------------------------- penalty factors

// Two 3-valued variables apart and at most one of three literals, with an
// objective that makes P = 3. variant 1 gives the at-most constraint factor
// 2.5, variant 2 makes it soft at price 2.5 * P, variant 3 gives it factor 1.
ModelPtr factored(int variant) {
  ModelPtr h(kv_model_new());
  kv_model* m = h.get();
  const uint32_t a = kv_model_categorical(m, 3), b = kv_model_categorical(m, 3), c = kv_model_binary(m);
  kv_model_objective_term(m, 0, a, 1, -1.5);
  kv_model_not_equal(m, a, b);
  kv_model_lit(m, a, 2), kv_model_lit(m, b, 2), kv_model_lit(m, c, 1);
  kv_model_close(m, KV_COUNT_AT_MOST, 1);
  if (variant == 1) {
    EXPECT_EQ(kv_model_constraint_factor(m, 1, 2.5), 1);
  } else if (variant == 2) {
    EXPECT_EQ(kv_model_soften_last(m, 2.5 * 3.0), 1);
  } else if (variant == 3) {
    EXPECT_EQ(kv_model_constraint_factor(m, 1, 1.0), 1);
  }
  EXPECT_GT(kv_model_compile(m), 0u);
  return h;
}

bool same_graph(const Graph& x, const Graph& y) {
  const auto bits = [](const std::vector<double>& v) {
    std::vector<uint64_t> out;
    for (const double d : v) out.push_back(std::bit_cast<uint64_t>(d));
    return out;
  };
  return x.n == y.n && bits(x.h) == bits(y.h) && x.offsets == y.offsets && x.neighbours == y.neighbours &&
         bits(x.weights) == bits(y.weights);
}

TEST(PenaltyFactor, AHardConstraintWeighsFactorTimesP) {
  const ModelPtr plain = factored(0), heavier = factored(1), priced = factored(2), unit = factored(3);
  ASSERT_EQ(kv_model_penalty(plain.get()), 3.0);
  // The constraint's energy at weight 2.5 P, exactly as a price of 7.5 builds it.
  EXPECT_TRUE(same_graph(heavier->compiled->graph, priced->compiled->graph));
  EXPECT_FALSE(same_graph(heavier->compiled->graph, plain->compiled->graph));
  EXPECT_TRUE(same_graph(unit->compiled->graph, plain->compiled->graph));
  EXPECT_EQ(heavier->compiled->constraints[1].weight, 7.5);
  EXPECT_EQ(heavier->compiled->constraints[0].weight, 3.0);
  EXPECT_TRUE(heavier->compiled->constraints[1].hard);
  // Still hard: the counting caveat of a hard at_most with k = 1 is there.
  EXPECT_EQ(kv_model_caveats(heavier.get()), 1u);
  EXPECT_EQ(kv_model_caveats(priced.get()), 0u);
}

TEST(PenaltyFactor, Refusals) {
  ModelPtr h = factored(2);
  kv_model* m = h.get();
  struct Case {
    uint32_t index;
    double factor;
    const char* message;
  };
  const Case cases[] = {
      {0, 0.0, "a penalty factor must be a positive number, not 0"},
      {0, -2.0, "a penalty factor must be a positive number, not -2"},
      {0, std::numeric_limits<double>::infinity(), "a penalty factor must be a positive number, not inf"},
      {0, std::nan(""), "a penalty factor must be a positive number, not NaN"},
      {2, 2.0, "no constraint 2; 2 exist"},
      {1, 2.0, "constraint 1 is soft: its price is its weight, and a penalty factor applies to hard constraints only"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kv_model_constraint_factor(m, c.index, c.factor), 0);
    EXPECT_EQ(error_of(m), c.message);
  }
  EXPECT_EQ(h->model.constraints[0].factor, 1.0);
  EXPECT_EQ(kv_model_constraint_factor(nullptr, 0, 2.0), 0);
}

}  // namespace
}  // namespace kv
