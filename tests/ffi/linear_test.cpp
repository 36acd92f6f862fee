/*
 * Tests check how a model handle builds linear expressions. Values, indicators, constants and
 * products are added to one pending expression. Closing it turns it into a hard or soft constraint
 * or an objective term, and empties it. A refused call returns 0, sets the model's error text and
 * leaves the model unchanged. A successful call keeps the error text. Further tests compile and
 * solve small models to check the infeasibility text, a knapsack optimum, and the cost of a broken
 * soft constraint.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ffi/model_handle.hpp"
#include "kelvarin.h"

namespace kv {
namespace {

// Lets ModelPtr free the handle through the C export when it goes out of scope.
struct ModelDeleter {
  void operator()(kv_model* h) const { kv_model_free(h); }
};
using ModelPtr = std::unique_ptr<kv_model, ModelDeleter>;

const double kInf = std::numeric_limits<double>::infinity();
// Written into the error text beforehand, so a test can tell whether a call replaced it.
const char* const kMarker = "(earlier text)";

// Reads the model's error text in two steps, as with the length query: first the length, then the
// copy.
std::string error_of(const kv_model* h) {
  std::string text(kv_model_error(h, nullptr, 0), '\0');
  kv_model_error(h, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

// Reads the text of violation i in the same two steps.
std::string violation_of(const kv_model* h, uint32_t i) {
  std::string text(kv_model_violation(h, i, nullptr, 0), '\0');
  kv_model_violation(h, i, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

// t in -2..2 one-hot, u a binary-encoded 0..3, w a domain-wall 0..4, x a 0/1;
// one pending term (t, 1) and an error text to see whether a call replaced it.
ModelPtr four_variables() {
  ModelPtr h(kv_model_new());
  // Variables are numbered 0 to 3 in the order they are declared; t is 0 and ranges over -2..2.
  kv_model_integer(h.get(), -2, 2);
  // u is a 4-value categorical (0..3) with the binary encoding, so its indicators are not linear.
  kv_model_categorical_as(h.get(), 4, KV_ENCODING_BINARY);
  // w ranges over 0..4 with the domain-wall encoding, so its indicators are linear.
  kv_model_integer_as(h.get(), 0, 4, KV_ENCODING_DOMAIN_WALL);
  kv_model_binary(h.get());
  const char* names[] = {"t", "u", "w", "x"};
  for (uint32_t i = 0; i < 4; ++i)
    kv_model_name(h.get(), i, reinterpret_cast<const uint8_t*>(names[i]), static_cast<uint32_t>(strlen(names[i])));
  // Leaves one pending term, 1.0 * t. The refusal tests expect the term count to stay at 1.
  EXPECT_EQ(kv_model_linear_value(h.get(), 0, 1.0), 1);
  h->error = kMarker;
  return h;
}

TEST(FfiLinear, RefusalsLeaveTheModelAsItWas) {
  struct Case {
    const char* what;
    std::function<int32_t(kv_model*)> call;
    const char* message;
  };
  // Each case names the call, the refusal and its exact text. Some also show the order of the
  // checks: the zero price is reported even though sense 7 is also unknown.
  const std::vector<Case> cases = {
      {"value of an undeclared variable", [](kv_model* h) { return kv_model_linear_value(h, 4, 1.0); },
       "no variable 4; 4 declared"},
      {"a NaN coefficient", [](kv_model* h) { return kv_model_linear_value(h, 0, NAN); },
       "a linear coefficient must be a real number, not NaN"},
      {"an indicator of an undeclared variable", [](kv_model* h) { return kv_model_linear_indicator(h, 9, 0, 1.0); },
       "no variable 9; 4 declared"},
      {"an infinite indicator coefficient",
       [](kv_model* h) { return kv_model_linear_indicator(h, 0, 0, -kInf); },
       "a linear coefficient must be a real number, not -inf"},
      {"an indicator outside the domain", [](kv_model* h) { return kv_model_linear_indicator(h, 0, 3, 1.0); },
       "'t' takes the integers -2..=2; 3 is not one of them"},
      {"an indicator of a binary-encoded variable",
       [](kv_model* h) { return kv_model_linear_indicator(h, 1, 2, 1.0); },
       "'u' is Binary-encoded, so [u = 2] is a product of its digits, not a linear term. A linear expression can use "
       "its value, which is linear under every encoding, or the indicators of one-hot and domain-wall variables"},
      {"a NaN constant", [](kv_model* h) { return kv_model_linear_constant(h, NAN); },
       "a linear constant must be a real number, not NaN"},
      {"an unknown sense", [](kv_model* h) { return kv_model_linear_close(h, 3, 1.0); },
       "unknown linear sense 3; 0 at most, 1 equal, 2 at least"},
      {"an infinite bound", [](kv_model* h) { return kv_model_linear_close(h, KV_LINEAR_EQUAL, kInf); },
       "a linear bound must be a real number, not inf"},
      {"a zero price, tested before the sense",
       [](kv_model* h) { return kv_model_linear_close_soft(h, 7, 1.0, 0.0); },
       "a soft constraint needs a positive price, not 0"},
      {"a NaN price", [](kv_model* h) { return kv_model_linear_close_soft(h, KV_LINEAR_AT_MOST, 1.0, NAN); },
       "a soft constraint needs a positive price, not NaN"},
      {"a product with an undeclared variable",
       [](kv_model* h) { return kv_model_linear_product(h, 0, 0, 0, 7, 0, 0, 1.0); }, "no variable 7; 4 declared"},
      {"a NaN product coefficient", [](kv_model* h) { return kv_model_linear_product(h, 0, 0, 0, 2, 0, 0, NAN); },
       "a linear coefficient must be a real number, not NaN"},
      {"a product's indicator outside the domain",
       [](kv_model* h) { return kv_model_linear_product(h, 2, 0, 0, 0, 1, 5, 1.0); },
       "'t' takes the integers -2..=2; 5 is not one of them"},
      {"a product's indicator of a binary-encoded variable",
       [](kv_model* h) { return kv_model_linear_product(h, 1, 1, 2, 0, 0, 0, 1.0); },
       "'u' is Binary-encoded, so [u = 2] is a product of its digits, not a linear term. A linear expression can use "
       "its value, which is linear under every encoding, or the indicators of one-hot and domain-wall variables"},
      {"an objective value of an undeclared variable",
       [](kv_model* h) { return kv_model_objective_value(h, 0, 4, 1.0); }, "no variable 4; 4 declared"},
      {"an infinite objective value coefficient",
       [](kv_model* h) { return kv_model_objective_value(h, 1, 0, kInf); },
       "an objective coefficient must be a real number, not inf"},
  };
  // Each case gets a fresh model. After the refusal, the single pending term must remain, and no
  // constant, constraint, objective term or product may have been added.
  for (const Case& c : cases) {
    ModelPtr h = four_variables();
    EXPECT_EQ(c.call(h.get()), 0) << c.what;
    EXPECT_EQ(error_of(h.get()), c.message) << c.what;
    EXPECT_EQ(kv_model_linear_terms(h.get()), 1u) << c.what;
    EXPECT_EQ(h->linear.constant, 0.0) << c.what;
    EXPECT_TRUE(h->model.constraints.empty()) << c.what;
    EXPECT_TRUE(h->model.linear_objective.empty()) << c.what;
    EXPECT_TRUE(h->linear.products.empty()) << c.what;
    EXPECT_EQ(h->model.constant, 0.0) << c.what;
  }
}

// Products of values and indicators join the pending expression: the
// objective and a soft constraint take them, a hard constraint refuses them.
TEST(FfiLinear, ProductsGoToTheObjectiveAndSoftConstraints) {
  ModelPtr h = four_variables();  // pending: t
  // Each factor is a (variable, flag, value) triple. Flag 0 uses the variable's value, and flag 1
  // uses the indicator [variable = value]. Here the factors are u's value and [w = 3], times 2.
  ASSERT_EQ(kv_model_linear_product(h.get(), 1, 0, 0, 2, 1, 3, 2.0), 1);  // 2 u [w = 3]
  ASSERT_EQ(kv_model_linear_product(h.get(), 3, 1, 1, 3, 0, 0, -1.0), 1);  // -[x = 1] x
  EXPECT_EQ(kv_model_linear_terms(h.get()), 3u);
  // A hard constraint refuses products of values. The text prints the pending terms in order:
  // first t, then the two products.
  EXPECT_EQ(kv_model_linear_close(h.get(), KV_LINEAR_AT_MOST, 4.0), 0);
  const std::string refused = "the constraint t + 2*u*[w = 3] - [x = 1]*x <= 4 multiplies values, and a hard";
  EXPECT_EQ(error_of(h.get()).substr(0, refused.size()), refused);
  EXPECT_EQ(kv_model_linear_terms(h.get()), 3u);  // kept, as every refusal keeps it
  // The same expression is accepted as a soft constraint, and the pending terms are emptied.
  ASSERT_EQ(kv_model_linear_close_soft(h.get(), KV_LINEAR_AT_MOST, 4.0, 1.5), 1);
  EXPECT_EQ(kv_model_linear_terms(h.get()), 0u);
  ASSERT_EQ(kv_model_linear_product(h.get(), 0, 0, 0, 0, 0, 0, 0.5), 1);  // 0.5 t^2, maximised
  // Flag 1 maximises, so the product is stored with its coefficient negated: 0.5 becomes -0.5.
  ASSERT_EQ(kv_model_linear_objective(h.get(), 1), 1);
  ASSERT_EQ(h->model.product_objective.size(), 1u);
  EXPECT_EQ(h->model.product_objective[0].coef, -0.5);
  // A product alone makes an expression.
  ASSERT_EQ(kv_model_linear_clear(h.get()), 1);
  // The factors are x's value times t's value. A lone product with no plain terms is enough to
  // close an objective.
  ASSERT_EQ(kv_model_linear_product(h.get(), 3, 0, 0, 0, 0, 0, 1.0), 1);
  EXPECT_EQ(kv_model_linear_objective(h.get(), 0), 1);
  // Null handles are refused with 0.
  EXPECT_EQ(kv_model_linear_product(nullptr, 0, 0, 0, 0, 0, 0, 1.0), 0);
}

TEST(FfiLinear, ClosingAnEmptyExpressionIsRefused) {
  ModelPtr h = four_variables();
  // After the clear, only a constant is added, and a constant does not count as a term. So both
  // closing calls are refused, and the constant is kept for later.
  ASSERT_EQ(kv_model_linear_clear(h.get()), 1);
  ASSERT_EQ(kv_model_linear_constant(h.get(), 2.0), 1);
  EXPECT_EQ(kv_model_linear_close(h.get(), KV_LINEAR_AT_MOST, 1.0), 0);
  EXPECT_EQ(error_of(h.get()), "a linear constraint needs at least one term");
  EXPECT_EQ(kv_model_linear_objective(h.get(), 0), 0);
  EXPECT_EQ(error_of(h.get()), "a linear objective needs at least one term");
  EXPECT_EQ(h->linear.constant, 2.0);
  EXPECT_TRUE(h->model.constraints.empty());
}

TEST(FfiLinear, ClosingStoresTheExpressionAndEmptiesIt) {
  struct Case {
    uint32_t sense;
    Sense stored;
    bool soft;
  };
  // Sense codes 0, 1 and 2 map to AtMost, Equal and AtLeast; only the Equal case closes soft.
  for (const Case& c : {Case{KV_LINEAR_AT_MOST, Sense::AtMost, false}, Case{KV_LINEAR_EQUAL, Sense::Equal, true},
                        Case{KV_LINEAR_AT_LEAST, Sense::AtLeast, false}}) {
    ModelPtr h = four_variables();
    // With the pending t this makes three terms: t, -2.5 * u and 3 * [w = 4]. The constants 1.0
    // and 0.5 add up to 1.5 and are not counted as terms.
    ASSERT_EQ(kv_model_linear_value(h.get(), 1, -2.5), 1);
    ASSERT_EQ(kv_model_linear_indicator(h.get(), 2, 4, 3.0), 1);
    ASSERT_EQ(kv_model_linear_constant(h.get(), 1.0), 1);
    ASSERT_EQ(kv_model_linear_constant(h.get(), 0.5), 1);
    EXPECT_EQ(kv_model_linear_terms(h.get()), 3u);
    const int32_t ok = c.soft ? kv_model_linear_close_soft(h.get(), c.sense, 7.0, 1.25)
                              : kv_model_linear_close(h.get(), c.sense, 7.0);
    ASSERT_EQ(ok, 1);
    EXPECT_EQ(error_of(h.get()), kMarker);  // success keeps the text
    EXPECT_EQ(kv_model_linear_terms(h.get()), 0u);
    EXPECT_EQ(h->linear.constant, 0.0);
    ASSERT_EQ(h->model.constraints.size(), 1u);
    const PricedConstraint& got = h->model.constraints[0];
    EXPECT_EQ(got.constraint.tag(), 9u);  // after the nine counting and pair kinds
    EXPECT_EQ(got.hard, !c.soft);
    if (c.soft) {
      EXPECT_EQ(got.price, 1.25);
    } else {
      // A hard constraint stores NaN as its price.
      EXPECT_TRUE(std::isnan(got.price));
    }
    const auto& linear = std::get<Constraint::Linear>(got.constraint.kind);
    // A term is (variable, coefficient, indicator value); with no indicator value it uses the
    // variable's value.
    const LinearExpr want{{{0, 1.0, std::nullopt}, {1, -2.5, std::nullopt}, {2, 3.0, 4}}, 1.5};
    EXPECT_EQ(linear.expr, want);
    EXPECT_EQ(linear.sense, c.stored);
    EXPECT_EQ(linear.bound, 7.0);
  }
}

TEST(FfiLinear, ObjectiveTermsAndThePenaltyTheyImply) {
  ModelPtr h = four_variables();
  // Together with the pending t, closing as maximised negates every coefficient: t becomes -1, [x
  // = 1] becomes +1, and the constant 4 becomes a model constant of -4.
  ASSERT_EQ(kv_model_linear_indicator(h.get(), 3, 1, -1.0), 1);
  ASSERT_EQ(kv_model_linear_constant(h.get(), 4.0), 1);
  ASSERT_EQ(kv_model_linear_objective(h.get(), 1), 1);  // maximise t - [x = 1] + 4
  EXPECT_EQ(kv_model_linear_terms(h.get()), 0u);
  // Flag 0 minimises, so 1.5 * w is added as given, after the closed terms.
  ASSERT_EQ(kv_model_objective_value(h.get(), 0, 2, 1.5), 1);
  const std::vector<LinearTerm> want = {{0, -1.0, std::nullopt}, {3, 1.0, 1}, {2, 1.5, std::nullopt}};
  EXPECT_EQ(h->model.linear_objective, want);
  EXPECT_EQ(h->model.constant, -4.0);
  // 1.5 * value(w) moves the objective by up to 1.5 * 4.
  EXPECT_EQ(kv_model_penalty(h.get()), 12.0);
  ASSERT_EQ(kv_model_objective_term(h.get(), 0, 0, 1, 7.0), 1);
  // Adding a quadratic objective term with coefficient 7 raises the penalty from 12 to 14.
  EXPECT_EQ(kv_model_penalty(h.get()), 14.0);
}

// Every linear export refuses a null handle with 0.
TEST(FfiLinear, NullHandles) {
  EXPECT_EQ(kv_model_linear_value(nullptr, 0, 1.0), 0);
  EXPECT_EQ(kv_model_linear_indicator(nullptr, 0, 0, 1.0), 0);
  EXPECT_EQ(kv_model_linear_constant(nullptr, 1.0), 0);
  EXPECT_EQ(kv_model_linear_clear(nullptr), 0);
  EXPECT_EQ(kv_model_linear_terms(nullptr), 0u);
  EXPECT_EQ(kv_model_linear_close(nullptr, 0, 1.0), 0);
  EXPECT_EQ(kv_model_linear_close_soft(nullptr, 0, 1.0, 1.0), 0);
  EXPECT_EQ(kv_model_linear_objective(nullptr, 0), 0);
  EXPECT_EQ(kv_model_objective_value(nullptr, 0, 0, 1.0), 0);
}

TEST(FfiLinear, CompilingAnImpossibleConstraintSaysWhy) {
  ModelPtr h = four_variables();
  // Closes t + w >= 7. The largest value is 2 + 4 = 6 and the smallest is -2 + 0 = -2, so the
  // bound can never hold.
  ASSERT_EQ(kv_model_linear_value(h.get(), 2, 1.0), 1);
  ASSERT_EQ(kv_model_linear_close(h.get(), KV_LINEAR_AT_LEAST, 7.0), 1);
  // Compiling returns 0 for a constraint that can never hold, and the error text explains why.
  EXPECT_EQ(kv_model_compile(h.get()), 0u);
  EXPECT_EQ(error_of(h.get()),
            "the linear constraint t + w >= 7 can never hold: its expression takes values from -2 to 6. No assignment "
            "can satisfy that, so this is refused rather than annealed: a model with no answer returns infeasible for "
            "a reason no penalty and no longer ladder will fix.");
}

// A knapsack: maximise 4a + 3b + 5c + 2d over 0/1 variables with
// 3a + 2b + 4c + d <= 6; the best is a + b + d = 9 (weight 6).
TEST(FfiLinear, SolvesASmallKnapsackToItsOptimum) {
  ModelPtr h(kv_model_new());
  const double value[] = {4, 3, 5, 2};
  const double weight[] = {3, 2, 4, 1};
  for (uint32_t i = 0; i < 4; ++i) {
    // kv_model_binary returns the new variable's index, so the loop index and the model index stay
    // equal.
    ASSERT_EQ(kv_model_binary(h.get()), i);
    // The weights build up in the one pending expression, which is closed after the loop as the
    // capacity constraint.
    ASSERT_EQ(kv_model_linear_value(h.get(), i, weight[i]), 1);
    // Flag 1 maximises each item's value.
    ASSERT_EQ(kv_model_objective_value(h.get(), 1, i, value[i]), 1);
  }
  ASSERT_EQ(kv_model_linear_close(h.get(), KV_LINEAR_AT_MOST, 6.0), 1);
  ASSERT_GT(kv_model_compile(h.get()), 0u);

  // The optimum by enumeration.
  double best = -1;
  uint32_t best_mask = 0;
  // Bit i of the mask picks item i. The best is mask 0b1011 (items 0, 1 and 3): value 4 + 3 + 2 =
  // 9, weight 3 + 2 + 1 = 6.
  for (uint32_t mask = 0; mask < 16; ++mask) {
    double v = 0, w = 0;
    for (uint32_t i = 0; i < 4; ++i)
      if (mask >> i & 1) v += value[i], w += weight[i];
    if (w <= 6 && v > best) best = v, best_mask = mask;
  }
  ASSERT_EQ(best, 9.0);

  // After solving, the model must be feasible, and each variable must match the bit it has in the
  // enumerated optimum.
  ASSERT_EQ(kv_model_solve(h.get(), 4), 1);
  EXPECT_EQ(kv_model_feasible(h.get()), 1);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(kv_model_value(h.get(), i), (best_mask >> i) & 1) << i;

  // Overfull by hand: the check names the sum and its excess.
  std::vector<Violation> broken = h->compiled->check({{"v0", 1}, {"v1", 1}, {"v2", 1}, {"v3", 0}});
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].message, "3*v0 + 2*v1 + 4*v2 + v3 must be at most 6, and it is 9");
  // Items 0 to 2 weigh 3 + 2 + 4 = 9, which is over the limit of 6 by 3.
  EXPECT_EQ(broken[0].amount, 3.0);
}

TEST(FfiLinear, SoftViolationsReportTheirCost) {
  ModelPtr h(kv_model_new());
  kv_model_integer(h.get(), 0, 3);
  kv_model_integer(h.get(), 0, 3);
  // Want both large, but their sum should be 2 (price 0.5 per unit squared).
  ASSERT_EQ(kv_model_objective_value(h.get(), 1, 0, 1.0), 1);
  ASSERT_EQ(kv_model_objective_value(h.get(), 1, 1, 1.0), 1);
  ASSERT_EQ(kv_model_linear_value(h.get(), 0, 1.0), 1);
  ASSERT_EQ(kv_model_linear_value(h.get(), 1, 1.0), 1);
  // Adds a soft constraint a + b = 2 whose cost is 0.5 times the squared miss.
  ASSERT_EQ(kv_model_linear_close_soft(h.get(), KV_LINEAR_EQUAL, 2.0, 0.5), 1);
  ASSERT_GT(kv_model_compile(h.get()), 0u);
  ASSERT_EQ(kv_model_solve(h.get(), 4), 1);
  // -(a + b) + 0.5 (a + b - 2)^2 is least at a + b = 3: the sum is off by 1.
  EXPECT_EQ(kv_model_value(h.get(), 0) + kv_model_value(h.get(), 1), 3);
  EXPECT_EQ(kv_model_feasible(h.get()), 1);
  ASSERT_EQ(kv_model_violations(h.get()), 1u);
  EXPECT_EQ(kv_model_violation_is_hard(h.get(), 0), 0);
  // A sum of 3 misses the target 2 by 1, so the soft cost is 0.5 * 1^2 = 0.5. A soft violation
  // still counts as feasible.
  EXPECT_EQ(kv_model_violation_amount(h.get(), 0), 1.0);
  EXPECT_EQ(kv_model_soft_cost(h.get()), 0.5);
  // rfind at position 0 checks only that the text starts with the given words.
  EXPECT_EQ(violation_of(h.get(), 0).rfind("v0 + v1 must equal 2, and it is 3", 0), 0u);
}

}  // namespace
}  // namespace kv
