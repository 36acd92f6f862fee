// Compile, solve and answer exports through the C interface.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ffi/model_handle.hpp"
#include "kelvarin.h"

namespace kv {
namespace {

// This lets each test own its handle through unique_ptr, so kv_model_free still runs when an
// ASSERT leaves the test early.
struct ModelDeleter {
  void operator()(kv_model* h) const { kv_model_free(h); }
};
using ModelPtr = std::unique_ptr<kv_model, ModelDeleter>;

// kv_model_value returns this when there is no value to give: a null handle, no stored answer, an
// index past the variables, or a variable whose current name is not in the answer.
constexpr int64_t kNoValue = std::numeric_limits<int64_t>::min();
const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// This uses the two-call buffer rule. A call with a null buffer and capacity 0 returns the full
// text length, and a second call copies the text into a string of that size. caveat_of,
// violation_of and note_of follow the same pattern.
std::string error_of(const kv_model* h) {
  std::string text(kv_model_error(h, nullptr, 0), '\0');
  kv_model_error(h, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

std::string caveat_of(const kv_model* h, uint32_t i) {
  std::string text(kv_model_caveat(h, i, nullptr, 0), '\0');
  kv_model_caveat(h, i, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

std::string violation_of(const kv_model* h, uint32_t i) {
  std::string text(kv_model_violation(h, i, nullptr, 0), '\0');
  kv_model_violation(h, i, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

// The name is passed as bytes with an explicit length, so no terminator is needed. The exports
// return 1 when they accept the name.
int32_t name(kv_model* h, uint32_t var, std::string_view text) {
  return kv_model_name(h, var, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

// This compares the exact bit pattern rather than using isnan, so a NaN with another sign or
// payload fails. The exports are expected to return this one NaN.
bool is_canonical_nan(double x) { return std::bit_cast<uint64_t>(x) == 0x7FF8000000000000ULL; }

// Three colours for a, b, c with b between the other two, and prices whose
// unconstrained optimum (everything 2) breaks both constraints.
ModelPtr triangle_free_path() {
  // Variables a, b and c get indices 0, 1 and 2 in the order they are declared, which the
  // not_equal calls and the price table rely on.
  ModelPtr h(kv_model_new());
  for (const char* n : {"a", "b", "c"}) {
    const uint32_t v = kv_model_categorical(h.get(), 3);
    name(h.get(), v, n);
  }
  kv_model_not_equal(h.get(), 0, 1);
  kv_model_not_equal(h.get(), 1, 2);
  // Row v holds the price of each value of variable v under sense 0. Each row is cheapest at value
  // 2 (-3, -2, -2), so the unconstrained optimum is -7. It breaks both constraints, and the
  // constrained optimum is {2, 0, 2} = -3 - 1.5 - 2 = -6.5.
  const double price[3][3] = {{0, -1, -3}, {-1.5, 0, -2}, {-1, -0.5, -2}};
  for (uint32_t v = 0; v < 3; ++v)
    for (int64_t value = 0; value < 3; ++value) kv_model_objective_term(h.get(), 0, v, value, price[v][value]);
  return h;
}

// Every query on a null handle, or on a model that was never compiled, returns the same neutral
// value. kv_model_violation_is_hard gives 1 here instead of 0.
TEST(CompileExports, NullHandleAndNoCompiledModel) {
  uint8_t buf[8];
  EXPECT_EQ(kv_model_compile(nullptr), 0u);
  EXPECT_EQ(kv_model_caveats(nullptr), 0u);
  EXPECT_EQ(kv_model_caveat(nullptr, 0, buf, 8), 0u);
  EXPECT_EQ(kv_model_ancillas(nullptr), 0u);
  EXPECT_EQ(kv_model_kvp(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(kv_model_solve(nullptr, 1), 0);
  EXPECT_EQ(kv_model_solve_with(nullptr, 1, 0, 0, 0.0, 0.0), 0);
  EXPECT_EQ(kv_model_value(nullptr, 0), kNoValue);
  EXPECT_EQ(kv_model_violations(nullptr), 0u);
  EXPECT_EQ(kv_model_violation(nullptr, 0, buf, 8), 0u);
  EXPECT_TRUE(is_canonical_nan(kv_model_violation_amount(nullptr, 0)));
  EXPECT_EQ(kv_model_violation_is_hard(nullptr, 0), 1);
  EXPECT_TRUE(is_canonical_nan(kv_model_energy(nullptr)));
  EXPECT_EQ(kv_model_feasible(nullptr), 0);
  EXPECT_EQ(kv_model_soft_cost(nullptr), 0.0);

  ModelPtr h(kv_model_new());
  kv_model_binary(h.get());
  EXPECT_EQ(kv_model_caveats(h.get()), 0u);
  EXPECT_EQ(kv_model_caveat(h.get(), 0, nullptr, 0), 0u);
  EXPECT_EQ(kv_model_ancillas(h.get()), 0u);
  EXPECT_EQ(kv_model_kvp(h.get(), nullptr, 0), 0u);
  EXPECT_EQ(kv_model_solve(h.get(), 1), 0);
  EXPECT_EQ(kv_model_solve_with(h.get(), 1, 0, 0, 0.0, 0.0), 0);
  EXPECT_FALSE(h->solution.has_value());
  EXPECT_TRUE(is_canonical_nan(kv_model_energy(h.get())));
  EXPECT_EQ(kv_model_value(h.get(), 0), kNoValue);
  EXPECT_EQ(kv_model_soft_cost(h.get()), 0.0);
  EXPECT_EQ(kv_model_violation_is_hard(h.get(), 0), 1);
}

TEST(CompileExports, SuccessAndFailureReplaceEachOther) {
  ModelPtr h(kv_model_new());
  // An empty model is refused. The export returns 0 spins and stores an error text, and there are
  // no caveats.
  EXPECT_EQ(kv_model_compile(h.get()), 0u);
  EXPECT_EQ(error_of(h.get()), "a model with no variables compiles to nothing");
  EXPECT_EQ(kv_model_caveats(h.get()), 0u);

  for (int i = 0; i < 3; ++i) kv_model_binary(h.get());
  for (uint32_t v = 0; v < 3; ++v) kv_model_lit(h.get(), v, 1);
  // kv_model_close with arguments 1 and 3 forms the at_most constraint over the three literals,
  // with k = 3, that the caveat text describes.
  ASSERT_EQ(kv_model_close(h.get(), 1, 3), 1);
  EXPECT_EQ(kv_model_compile(h.get()), 10u);  // 6 + a slack of 4 values
  EXPECT_EQ(error_of(h.get()), "");
  ASSERT_EQ(kv_model_caveats(h.get()), 1u);
  const std::string caveat =
      "at_most over 3 literals with k = 3 constrains nothing -- 3 of 3 can always hold -- and still pays for a slack "
      "variable and its factors. This is usually a k that was meant to be smaller.";
  EXPECT_EQ(caveat_of(h.get(), 0), caveat);
  uint8_t small[5];
  // With a buffer, the export copies at most the capacity and returns the count copied. Here the
  // text is cut to 5 bytes with no terminator.
  EXPECT_EQ(kv_model_caveat(h.get(), 0, small, 5), 5u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 5), "at_mo");
  // A caveat index past the end returns 0.
  EXPECT_EQ(kv_model_caveat(h.get(), 1, nullptr, 0), 0u);

  // The program text is rendered afresh and copied under the buffer rule.
  const uint64_t length = kv_model_kvp(h.get(), nullptr, 0);
  // The length must exceed 6 because the text starts with the six bytes "kvp 1\n".
  ASSERT_GT(length, 6u);
  std::string text(length, '\0');
  EXPECT_EQ(kv_model_kvp(h.get(), reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(length)), length);
  EXPECT_EQ(text, h->compiled->program.to_kvp());
  EXPECT_EQ(text.rfind("kvp 1\n", 0), 0u);
  EXPECT_EQ(kv_model_kvp(h.get(), small, 3), 3u);

  // Renaming variable 0 to "v3" and then declaring variable 3 (default name
  // "v3") makes the next compilation fail and drop the compiled model.
  ASSERT_EQ(name(h.get(), 0, "v3"), 1);
  ASSERT_EQ(kv_model_binary(h.get()), 3u);
  EXPECT_EQ(kv_model_compile(h.get()), 0u);
  EXPECT_EQ(error_of(h.get()),
            "two variables are both called 'v3'. An answer is keyed by name, so a second one does not shadow the "
            "first -- it replaces it, and one of the two silently disappears from the result");
  // The failed compile clears the compiled model. That is why the caveat count and the program
  // length both return 0 afterwards, and not the values from the earlier successful compile.
  EXPECT_FALSE(h->compiled.has_value());
  EXPECT_EQ(kv_model_caveats(h.get()), 0u);
  EXPECT_EQ(kv_model_kvp(h.get(), nullptr, 0), 0u);
}

TEST(CompileExports, AncillasOfDomainWallProducts) {
  ModelPtr h(kv_model_new());
  // Two 4-valued variables declared with representation 2.
  kv_model_categorical_as(h.get(), 4, 2);
  kv_model_categorical_as(h.get(), 4, 2);
  kv_model_not_equal(h.get(), 0, 1);
  const uint32_t n = kv_model_compile(h.get());
  EXPECT_GT(kv_model_ancillas(h.get()), 0u);
  // The two variables account for 6 spins. Everything beyond that is ancillas, which the not_equal
  // between them adds.
  EXPECT_EQ(n, 6u + kv_model_ancillas(h.get()));
}

TEST(CompileExports, FiniteOverflowIsRefused) {
  ModelPtr h(kv_model_new());
  kv_model_binary(h.get());
  kv_model_binary(h.get());
  // The term is on variable 0 taking value 1, under sense 1. The weight 1.5e308 is finite, but
  // compiling overflows a penalty weight to inf, and the model is refused with the text below.
  ASSERT_EQ(kv_model_objective_term(h.get(), 1, 0, 1, 1.5e308), 1);
  EXPECT_EQ(kv_model_compile(h.get()), 0u);
  EXPECT_EQ(error_of(h.get()),
            "a penalty weight is inf, which is not a finite number: an infinite coefficient makes every state's energy "
            "infinite, so no state compares better than any other and the search degenerates to its first sample. "
            "(Coefficients are stored as 'minimise this', so a maximised term appears here negated.)");
}

TEST(SolveExports, FindsTheBruteForceOptimum) {
  ModelPtr h = triangle_free_path();
  ASSERT_EQ(kv_model_compile(h.get()), 9u);
  ASSERT_EQ(kv_model_solve(h.get(), 4), 1);
  EXPECT_EQ(kv_model_feasible(h.get()), 1);
  EXPECT_EQ(kv_model_violations(h.get()), 0u);
  // Brute force over the 27 assignments.
  const double price[3][3] = {{0, -1, -3}, {-1.5, 0, -2}, {-1, -0.5, -2}};
  double best = kInf;
  std::vector<int64_t> optimum;
  for (int64_t a = 0; a < 3; ++a)
    for (int64_t b = 0; b < 3; ++b)
      for (int64_t c = 0; c < 3; ++c) {
        const double cost = price[0][a] + price[1][b] + price[2][c];
        // The comma operator updates both the best cost and its assignment under the same
        // condition.
        if (a != b && b != c && cost < best) best = cost, optimum = {a, b, c};
      }
  ASSERT_EQ(optimum, (std::vector<int64_t>{2, 0, 2}));
  for (uint32_t v = 0; v < 3; ++v) EXPECT_EQ(kv_model_value(h.get(), v), optimum[v]) << v;
  // Variable 3 does not exist, so it has no value.
  EXPECT_EQ(kv_model_value(h.get(), 3), kNoValue);
  // The model has no soft constraints, so the soft cost is 0.
  EXPECT_EQ(kv_model_soft_cost(h.get()), 0.0);
  EXPECT_EQ(kv_model_energy(h.get()), h->solution->energy);
  EXPECT_EQ(kv_model_answer_objective(h.get()), best);  // -6.5
}

// The answer's objective follows the model's sense, as it was compiled; an
// answer with a variable that did not decode has none.
TEST(SolveExports, AnswerObjectiveInTheModelsSense) {
  EXPECT_TRUE(std::isnan(kv_model_answer_objective(nullptr)));
  ModelPtr h = triangle_free_path();  // minimised, optimum -6.5
  // There is no solved answer yet, so the objective is NaN.
  EXPECT_TRUE(std::isnan(kv_model_answer_objective(h.get())));
  ASSERT_EQ(kv_model_compile(h.get()), 9u);
  ASSERT_EQ(kv_model_solve(h.get(), 4), 1);
  EXPECT_EQ(kv_model_answer_objective(h.get()), -6.5);
  // Declared as maximising 6.5: the same terms, reported as 6.5.
  ASSERT_EQ(kv_model_set_sense(h.get(), 1), 1);
  ASSERT_EQ(kv_model_compile(h.get()), 9u);
  ASSERT_EQ(kv_model_solve(h.get(), 4), 1);
  EXPECT_EQ(kv_model_answer_objective(h.get()), 6.5);
  // Compiling again without solving keeps the stored answer's objective.
  ASSERT_EQ(kv_model_set_sense(h.get(), 0), 1);
  ASSERT_EQ(kv_model_compile(h.get()), 9u);
  // The objective belongs to the stored answer and is fixed when that answer is solved.
  // Recompiling under sense 0 does not change it back to -6.5.
  EXPECT_EQ(kv_model_answer_objective(h.get()), 6.5);

  // x pulled to both values under a tiny penalty: its block does not decode.
  ModelPtr lost(kv_model_new());
  const uint32_t x = kv_model_binary(lost.get());
  kv_model_objective_term(lost.get(), 0, x, 0, -10.0);
  kv_model_objective_term(lost.get(), 0, x, 1, -10.0);
  // A penalty of 0.05 is far smaller than the two -10 rewards. The cheapest state sets both value
  // spins of x, so its block decodes to no value.
  kv_model_fixed_penalty(lost.get(), 0.05);
  ASSERT_EQ(kv_model_compile(lost.get()), 2u);
  ASSERT_EQ(kv_model_solve(lost.get(), 2), 1);
  ASSERT_EQ(kv_model_undecoded(lost.get()), 1u);
  EXPECT_TRUE(std::isnan(kv_model_answer_objective(lost.get())));
}

// The stored answer, as the queries see it.
struct Answer {
  std::vector<int64_t> values;
  std::vector<std::string> violations;
  double energy;
  int32_t feasible;
  bool operator==(const Answer&) const = default;
};

// This reads the values of the first vars variables and every violation text into one value, so
// whole answers can be compared with ==.
Answer answer_of(const kv_model* h, uint32_t vars) {
  Answer a{{}, {}, kv_model_energy(h), kv_model_feasible(h)};
  for (uint32_t v = 0; v < vars; ++v) a.values.push_back(kv_model_value(h, v));
  for (uint32_t i = 0; i < kv_model_violations(h); ++i) a.violations.push_back(violation_of(h, i));
  return a;
}

// A model the default ladder does not always solve: twelve variables, four
// colours, a dense web of not-equal constraints and a soft preference.
ModelPtr hard_colouring() {
  ModelPtr h(kv_model_new());
  // Twelve variables with 4 values each, indices 0 to 11.
  for (int i = 0; i < 12; ++i) kv_model_categorical(h.get(), 4);
  for (uint32_t i = 0; i < 12; ++i)
    for (uint32_t j = i + 1; j < 12; ++j)
      if ((i * 7 + j * 3) % 5 < 2) kv_model_not_equal(h.get(), i, j);
  // This adds a term under sense 1 on variable i taking value i mod 4, with weight 0.5 + 0.125i.
  // For example, variable 11 taking value 3 gets 1.875.
  for (uint32_t i = 0; i < 12; ++i) kv_model_objective_term(h.get(), 1, i, i % 4, 0.5 + 0.125 * i);
  kv_model_lit(h.get(), 0, 1);
  kv_model_lit(h.get(), 5, 1);
  kv_model_lit(h.get(), 9, 1);
  // This closes the literals on variables 0, 5 and 9 (value 1 each) into a soft count constraint
  // of kind 0, with k = 2 and weight 0.75.
  kv_model_close_soft(h.get(), 0, 2, 0.75);
  return h;
}

TEST(SolveExports, DeterministicAndDefaultsAgree) {
  ModelPtr h = hard_colouring();
  ASSERT_GT(kv_model_compile(h.get()), 0u);

  ASSERT_EQ(kv_model_solve(h.get(), 1), 1);
  const Answer one = answer_of(h.get(), 12);
  // Argument 0 must give the same answer as argument 1.
  ASSERT_EQ(kv_model_solve(h.get(), 0), 1);
  EXPECT_EQ(answer_of(h.get(), 12), one);

  ASSERT_EQ(kv_model_solve(h.get(), 3), 1);
  const Answer three = answer_of(h.get(), 12);
  // Solving twice with the same argument must reproduce the answer exactly.
  ASSERT_EQ(kv_model_solve(h.get(), 3), 1);
  EXPECT_EQ(answer_of(h.get(), 12), three);
  // Zeros for the rungs, sweeps and both betas fall back to defaults. The next call passes 120,
  // 40, -1 and 8 and must match those defaults exactly.
  ASSERT_EQ(kv_model_solve_with(h.get(), 3, 0, 0, 0.0, 0.0), 1);
  EXPECT_EQ(answer_of(h.get(), 12), three);
  ASSERT_EQ(kv_model_solve_with(h.get(), 3, 120, 40, -1.0, 8.0), 1);
  EXPECT_EQ(answer_of(h.get(), 12), three);

  // beta_min = -1 and beta_max = 2 anneal from 0.05 to 2.
  ASSERT_EQ(kv_model_solve_with(h.get(), 2, 7, 5, -1.0, 2.0), 1);
  // This solves the same compiled model directly with the schedule the export is expected to
  // build. Energies and assignments must match bit for bit.
  const Solution direct = h->compiled->solve_best_with(Schedule::geometric(7, 5, 0.05, 2.0), 2);
  EXPECT_EQ(h->solution->assignment, direct.assignment);
  EXPECT_EQ(h->solution->energy, direct.energy);
}

TEST(SolveExports, RefusalsLeaveTheAnswerAlone) {
  ModelPtr h = triangle_free_path();
  ASSERT_GT(kv_model_compile(h.get()), 0u);
  // This stores a first answer with a short schedule, and every refusal below must leave that
  // answer unchanged.
  ASSERT_EQ(kv_model_solve_with(h.get(), 1, 3, 2, 0.1, 0.2), 1);
  const Answer before = answer_of(h.get(), 3);
  const struct {
    const char* name;
    uint32_t rungs;
    double beta_min, beta_max;
  } cases[] = {
      {"beta_min NaN", 0, kNaN, 2.0},
      {"beta_max NaN", 0, 0.5, kNaN},
      {"beta_max defaults to 8, not above 10", 0, 10.0, 0.0},
      {"equal ends", 0, 2.0, 2.0},
      {"beta_max infinite", 0, 0.5, kInf},
      {"beta_min infinite", 0, kInf, 0.0},
      {"one rung", 1, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv_model_solve_with(h.get(), 1, c.rungs, 0, c.beta_min, c.beta_max), 0) << c.name;
    EXPECT_EQ(answer_of(h.get(), 3), before) << c.name;
  }
  // A failed compile leaves no compiled model, so solving is refused too; the
  // stored answer stays.
  kv_model_objective_term(h.get(), 0, 0, 0, 1e308);
  EXPECT_EQ(kv_model_compile(h.get()), 0u);
  EXPECT_EQ(kv_model_solve(h.get(), 1), 0);
  EXPECT_EQ(answer_of(h.get(), 3), before);
}

TEST(SolveExports, AnswerOutlivesRecompilationAndFollowsNames) {
  ModelPtr h = triangle_free_path();
  ASSERT_GT(kv_model_compile(h.get()), 0u);
  ASSERT_EQ(kv_model_solve(h.get(), 2), 1);
  const Answer solved = answer_of(h.get(), 3);
  // kv_model_fix changes the model, and recompiling after it keeps the stored answer.
  kv_model_fix(h.get(), 0, 0);
  ASSERT_GT(kv_model_compile(h.get()), 0u);
  EXPECT_EQ(answer_of(h.get(), 3), solved);
  // Looked up by the current name: a renamed variable has no stored value.
  ASSERT_EQ(name(h.get(), 0, "alpha"), 1);
  // Values are looked up by the variable's current name. Once variable 0 is renamed "alpha", the
  // answer has no entry for it, and renaming it back to "a" restores the value.
  EXPECT_EQ(kv_model_value(h.get(), 0), kNoValue);
  EXPECT_EQ(kv_model_value(h.get(), 1), solved.values[1]);
  EXPECT_NE(solved.values[1], kNoValue);
  ASSERT_EQ(name(h.get(), 0, "a"), 1);
  EXPECT_EQ(kv_model_value(h.get(), 0), solved.values[0]);
}

TEST(AnswerExports, ViolationQueries) {
  // Four two-valued variables, everything forced apart although only two
  // values exist (soft, so it compiles): the answer breaks it. The encoding
  // penalty must outweigh the price, or leaving a variable without a value
  // would be the cheaper escape.
  ModelPtr h(kv_model_new());
  // The encoding penalty is set to 20 so that it outweighs the soft price of 2.5. Otherwise an
  // empty variable would be cheaper than breaking the constraint.
  ASSERT_EQ(kv_model_fixed_penalty(h.get(), 20.0), 1);
  for (int i = 0; i < 4; ++i) kv_model_binary(h.get());
  for (uint32_t v = 0; v < 4; ++v) kv_model_var(h.get(), v);
  // Kind 5 with k = 0 and weight 2.5 gives the constraint whose text begins "4 must all differ".
  ASSERT_EQ(kv_model_close_soft(h.get(), 5, 0, 2.5), 1);
  kv_model_fix(h.get(), 0, 1);
  // This makes the kv_model_fix constraint just added soft, with weight 0.5, so every constraint
  // is soft and the answer can still count as feasible.
  kv_model_soften_last(h.get(), 0.5);
  ASSERT_GT(kv_model_compile(h.get()), 0u);
  ASSERT_EQ(kv_model_solve(h.get(), 2), 1);

  EXPECT_EQ(kv_model_feasible(h.get()), 1);
  ASSERT_GE(kv_model_violations(h.get()), 1u);
  const std::string first = violation_of(h.get(), 0);
  EXPECT_EQ(first.rfind("4 must all differ, and ", 0), 0u) << first;
  const double amount = kv_model_violation_amount(h.get(), 0);
  EXPECT_EQ(amount, 2.0);  // four variables on two values
  // 0 marks the violation as soft.
  EXPECT_EQ(kv_model_violation_is_hard(h.get(), 0), 0);
  double cost = 0.0;
  // The soft cost must equal the sum of the stored violation costs.
  for (uint32_t i = 0; i < kv_model_violations(h.get()); ++i) cost += h->solution->violations[i].cost;
  EXPECT_EQ(kv_model_soft_cost(h.get()), cost);
  EXPECT_GE(cost, 10.0);

  uint8_t small[3];
  EXPECT_EQ(kv_model_violation(h.get(), 0, small, 3), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(small), 3), "4 m");
  const uint32_t past = kv_model_violations(h.get());
  // An index past the end returns 0 bytes, the exact NaN and hard = 1, the same values a null
  // handle gives.
  EXPECT_EQ(kv_model_violation(h.get(), past, nullptr, 0), 0u);
  EXPECT_TRUE(is_canonical_nan(kv_model_violation_amount(h.get(), past)));
  EXPECT_EQ(kv_model_violation_is_hard(h.get(), past), 1);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

std::string note_of(const kv_model* h, uint32_t i) {
  std::string text(kv_model_note(h, i, nullptr, 0), '\0');
  kv_model_note(h, i, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

// Reads of the compiled graph, run by the many-read sampler on its own
// handle and judged in one call, agree with evaluating their values.
TEST(ReadExports, SimulateAndJudge) {
  ModelPtr h = triangle_free_path();
  kv_model_lit(h.get(), 0, 0);
  kv_model_lit(h.get(), 2, 0);
  // This forms a soft at-least-1 over "a is 0" and "c is 0", which becomes constraint 2.
  // Constraints 0 and 1 are the hard not_equal pair, and index 3 does not exist, which gives -1.
  ASSERT_EQ(kv_model_close_soft(h.get(), KV_COUNT_AT_LEAST, 1, 0.75), 1);
  EXPECT_EQ(kv_model_sim(h.get(), 0, 1.0), nullptr);  // not compiled
  // Without a compiled model, decoding reads is refused and an error text is stored.
  EXPECT_EQ(kv_model_decode_reads(h.get(), 1, nullptr, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(error_of(h.get()), "reads are judged against a compiled model; compile the model first");
  const uint32_t n = kv_model_compile(h.get());
  ASSERT_GT(n, 0u);
  EXPECT_EQ(kv_model_constraint_hard(h.get(), 0), 1);
  EXPECT_EQ(kv_model_constraint_hard(h.get(), 2), 0);
  EXPECT_EQ(kv_model_constraint_hard(h.get(), 3), -1);
  EXPECT_EQ(kv_model_constraint_hard(nullptr, 0), -1);

  kv_sim* sim = kv_model_sim(h.get(), 5, 1.0);
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(kv_len(sim), n);
  constexpr uint32_t kReads = 6;
  const std::vector<uint64_t> seeds = {1, 2, 3, 4, 5, 6};
  // Samples are laid out row by row, n spins per read, and energies hold one entry per read.
  std::vector<int8_t> samples(kReads * n);
  std::vector<double> energies(kReads);
  ASSERT_EQ(kv_anneal_reads(sim, kReads, seeds.data(), 8, 2, 0.1, 3.0, samples.data(), energies.data()), kReads);
  kv_free(sim);

  std::vector<int64_t> values(kReads * 3);
  // Values and amounts have one row per read, with 3 variables and 3 constraints per row.
  std::vector<double> amounts(kReads * 3), objectives(kReads), soft(kReads);
  std::vector<int32_t> feasible(kReads);
  ASSERT_EQ(kv_model_decode_reads(h.get(), kReads, samples.data(), n, 3, 3, values.data(), amounts.data(),
                                  objectives.data(), feasible.data(), soft.data()),
            kReads);
  for (uint32_t r = 0; r < kReads; ++r) {
    const int64_t* row = values.data() + r * 3;
    // NaN is the only value not equal to itself. A read with an undecoded variable has no
    // objective and must count as infeasible.
    if (objectives[r] != objectives[r]) {  // NaN: some variable without a value
      EXPECT_EQ(feasible[r], 0);
      continue;
    }
    // Evaluating the decoded row stores an evaluation report, and the per-read outputs must match
    // it.
    ASSERT_EQ(kv_model_evaluate(h.get(), row, 3), 1);
    EXPECT_EQ(objectives[r], kv_model_eval_objective(h.get())) << r;
    EXPECT_EQ(feasible[r], kv_model_eval_feasible(h.get())) << r;
    EXPECT_EQ(soft[r], kv_model_eval_soft_cost(h.get())) << r;
    for (uint32_t c = 0; c < 3; ++c) {
      double broken = 0.0;
      // This looks up constraint c in the evaluation report. A constraint that is absent from the
      // report is unbroken, with an amount of 0.
      for (uint32_t k = 0; k < kv_model_report_len(h.get(), KV_REPORT_EVALUATION); ++k)
        if (kv_model_report_constraint(h.get(), KV_REPORT_EVALUATION, k) == c)
          broken = kv_model_report_amount(h.get(), KV_REPORT_EVALUATION, k);
      EXPECT_EQ(amounts[r * 3 + c], broken) << r << " " << c;
    }
  }
  // Every output may be left out.
  EXPECT_EQ(kv_model_decode_reads(h.get(), kReads, samples.data(), n, 3, 3, nullptr, nullptr, nullptr, nullptr,
                                  nullptr),
            kReads);
  // One spin too many per read does not match the compiled model, so the reads are refused and the
  // error text gives both shapes.
  EXPECT_EQ(kv_model_decode_reads(h.get(), 1, samples.data(), n + 1, 3, 3, nullptr, nullptr, nullptr, nullptr, nullptr),
            0u);
  EXPECT_EQ(error_of(h.get()), "the compiled model has " + std::to_string(n) +
                                   " spins, 3 variables and 3 constraints; reads of " + std::to_string(n + 1) +
                                   " spins were given for 3 variables and 3 constraints");
  // Null samples are refused, with their own error text.
  EXPECT_EQ(kv_model_decode_reads(h.get(), 1, nullptr, n, 3, 3, nullptr, nullptr, nullptr, nullptr, nullptr), 0u);
  EXPECT_EQ(error_of(h.get()), "no samples were given");
  EXPECT_EQ(kv_model_decode_reads(nullptr, 1, samples.data(), n, 3, 3, nullptr, nullptr, nullptr, nullptr, nullptr),
            0u);
}

TEST(ReadExports, NotesOfTheCompiledModel) {
  EXPECT_EQ(kv_model_notes(nullptr), 0u);
  EXPECT_EQ(kv_model_note(nullptr, 0, nullptr, 0), 0u);
  ModelPtr h(kv_model_new());
  const uint32_t a = kv_model_binary(h.get()), b = kv_model_binary(h.get());
  kv_model_not_equal(h.get(), a, b);
  kv_model_objective_term(h.get(), 0, a, 1, 0.1);
  // Notes come only from a compiled model.
  EXPECT_EQ(kv_model_notes(h.get()), 0u);  // not compiled
  ASSERT_GT(kv_model_compile(h.get()), 0u);
  ASSERT_EQ(kv_model_notes(h.get()), 1u);
  // The penalty 2 against the 0.1 objective term gives the ratio 20 that the note reports.
  EXPECT_EQ(note_of(h.get(), 0).substr(0, 62), "the penalty weight P = 2 is 20.0 times what the objective gain");
  EXPECT_EQ(kv_model_note(h.get(), 1, nullptr, 0), 0u);
  uint8_t three[3];
  // With a 3-byte buffer, the note is cut to "the" and the return is 3.
  EXPECT_EQ(kv_model_note(h.get(), 0, three, 3), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(three), 3), "the");
}

}  // namespace
}  // namespace kv
