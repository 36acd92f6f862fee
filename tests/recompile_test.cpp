/*
 * Checks that recompiling with a CompileCache after only the penalty or the hard constraints'
 * factors change gives a result equal, bit for bit, to a fresh compile of a model built the same
 * way. Each test keeps a cache and the previous Compiled result, passes both to recompile, then
 * compares the new result with Model::compile on a rebuilt model using expect_same and error_of.
 * The cache's reuses counter shows whether a step re-weighed or compiled in full. Further tests
 * cover structural changes, failed and overflowing compiles, a missing previous result, and the
 * same path through the C handle exports.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "compiled.hpp"
#include "ffi/model_handle.hpp"
#include "kelvarin.h"
#include "model.hpp"

namespace kv {
namespace {

using C = Constraint;

// Turns doubles into their bit patterns, so EXPECT_EQ tells -0.0 from 0.0 and compares NaNs by
// pattern, where == on doubles would call -0.0 equal to 0.0 and a NaN unequal to itself.
std::vector<uint64_t> bits(const std::vector<double>& xs) {
  std::vector<uint64_t> out;
  for (const double x : xs) out.push_back(std::bit_cast<uint64_t>(x));
  return out;
}

// Everything an export can read of a compiled model, compared bit for bit.
void expect_same(const Compiled& got, const Compiled& want) {
  const Graph& g = got.graph;
  const Graph& w = want.graph;
  EXPECT_EQ(g.n, w.n);
  EXPECT_EQ(g.edges, w.edges);
  EXPECT_EQ(g.offsets, w.offsets);
  EXPECT_EQ(g.neighbours, w.neighbours);
  EXPECT_EQ(bits(g.weights), bits(w.weights));
  EXPECT_EQ(bits(g.h), bits(w.h));
  EXPECT_EQ(g.colour, w.colour);
  EXPECT_EQ(g.classes, w.classes);
  EXPECT_EQ(g.upper, w.upper);
  EXPECT_EQ(g.exact_sums, w.exact_sums);
  // ASSERT rather than EXPECT, because the lines below dereference both optionals; a mismatch
  // returns from the function before that.
  ASSERT_EQ(g.integer_fields.has_value(), w.integer_fields.has_value());
  if (g.integer_fields) {
    EXPECT_EQ(g.integer_fields->scale, w.integer_fields->scale);
    EXPECT_EQ(g.integer_fields->bound, w.integer_fields->bound);
    EXPECT_EQ(g.integer_fields->h, w.integer_fields->h);
    EXPECT_EQ(g.integer_fields->weights, w.integer_fields->weights);
  }
  // The program is compared through its kvp text rather than field by field.
  EXPECT_EQ(got.program.to_kvp(), want.program.to_kvp());
  EXPECT_EQ(got.caveats, want.caveats);
  EXPECT_EQ(got.notes, want.notes);
  EXPECT_EQ(got.ancillas, want.ancillas);
  EXPECT_EQ(got.names, want.names);
  EXPECT_EQ(got.domains, want.domains);
  // The sizes must match before want.all_slots[i] is indexed.
  ASSERT_EQ(got.all_slots.size(), want.all_slots.size());
  for (size_t i = 0; i < got.all_slots.size(); ++i) {
    EXPECT_EQ(got.all_slots[i].start, want.all_slots[i].start);
    EXPECT_EQ(got.all_slots[i].k, want.all_slots[i].k);
    EXPECT_EQ(got.all_slots[i].encoding, want.all_slots[i].encoding);
  }
  // Only the count of slots is compared; the start, k and encoding of each slot are checked
  // through all_slots above.
  EXPECT_EQ(got.slots.size(), want.slots.size());
  ASSERT_EQ(got.constraints.size(), want.constraints.size());
  for (size_t c = 0; c < got.constraints.size(); ++c) {
    // Bit comparison, as in bits, so a weight that comes out as -0.0 or differs in its last bit is
    // caught.
    EXPECT_EQ(std::bit_cast<uint64_t>(got.constraints[c].weight), std::bit_cast<uint64_t>(want.constraints[c].weight))
        << "constraint " << c;
    EXPECT_EQ(got.constraints[c].hard, want.constraints[c].hard);
    EXPECT_EQ(got.constraints[c].name, want.constraints[c].name);
    // Only the tag of the constraint variant is compared, not its contents.
    EXPECT_EQ(got.constraints[c].constraint.tag(), want.constraints[c].constraint.tag());
  }
}

// Gives a string both results can be compared by: the error text, or "(compiled)" on success, so
// two successes match and a success never matches an error.
std::string error_of(const Compiling<Compiled>& result) {
  const auto* error = std::get_if<CompileError>(&result);
  return error ? error->text() : std::string("(compiled)");
}

// The penalty weight (0: automatic) and the factor of each constraint in
// order (1 for those not listed; soft ones are left alone).
struct Weights {
  // Zero means the automatic penalty; any other value is fixed.
  double P = 0.0;
  std::vector<double> factors{};
};

// Sets the penalty and the hard constraints' factors in place; nothing else in the model changes,
// which is what makes a re-weigh possible.
void apply(Model& m, const Weights& weights) {
  // Automatic again means the default floor again.
  m.auto_penalty = weights.P == 0.0;
  // A default-built Model's penalty is used, so going back to automatic after a fixed 1e6 does not
  // leave 1e6 behind.
  m.penalty = weights.P == 0.0 ? Model{}.penalty : weights.P;
  // c counts every constraint, soft ones included, so factors line up with m.constraints indices;
  // extra entries are ignored. Example: {3.0, {2.0}} on one_hot_counting gives constraint 0 factor
  // 2 and every other hard one factor 1.
  for (size_t c = 0; c < m.constraints.size(); ++c)
    if (m.constraints[c].hard) m.constraints[c].factor = c < weights.factors.size() ? weights.factors[c] : 1.0;
}

// ---------------------------------------------------------------- models

Model one_hot_counting() {
  // Six four-valued one-hot variables, v0 to v5; each literal is {variable, value}.
  Model m;
  for (uint64_t i = 0; i < 6; ++i) m.declare(default_name(i), Domain::make_values(4), Encoding::OneHot);
  m.constrain(C{C::ExactlyOne{{{0, 1}, {1, 1}, {2, 1}}}});
  m.constrain(C{C::AtMost{2, {{0, 0}, {1, 0}, {2, 0}, {3, 0}}}});
  m.constrain(C{C::AtLeast{1, {{3, 2}, {4, 2}, {5, 2}}}});
  m.constrain(C{C::Exactly{2, {{1, 3}, {2, 3}, {4, 3}, {5, 3}}}});
  m.constrain(C{C::AllDifferent{{0, 3, 5}}});
  m.constrain(C{C::NotEqual{1, 4}});
  m.constrain(C{C::AtMostOne{{{0, 2}, {5, 1}}}});
  m.constrain(C{C::Fix{2, 3}});
  // The two soft constraints end up at indices 8 and 9, which kChanges relies on.
  m.soft(C{C::Equal{2, 5}}, 1.5);
  m.soft(C{C::AtMost{1, {{0, 1}, {3, 1}, {4, 1}}}}, 0.75);
  m.objective(false, Expr::pair({0, 1}, {1, 2}, -0.5));
  m.objective(true, Expr::lit({3, 3}, 1.25));
  m.objective(false, Expr::lit({4, 0}, 0.1));
  // Declared after the objective, so "w" is variable 6; kChanges edits its encoding through
  // decls[6].
  m.declare("w", Domain::make_values(4), Encoding::OneHot);
  m.constrain(C{C::NotEqual{6, 0}});
  return m;
}

// A LinearTerm for var with coefficient coef and its third member left empty.
LinearTerm value_of(uint64_t var, double coef) { return LinearTerm{var, coef, std::nullopt}; }

// Binary-encoded integers under linear constraints, one with spare codewords
// and one slack with codes above its range, and a linear objective whose
// small coefficient puts the compiled coefficients' span over 10^6 only for
// a large P.
Model binary_linear() {
  Model m;
  m.declare("x", Domain::make_integers(0, 5), Encoding::Binary);
  m.declare("y", Domain::make_integers(-2, 5), Encoding::Binary);
  m.declare("z", Domain::make_integers(0, 7), Encoding::Binary);
  // 2x + 3y - z = 4, an equality over all three binary integers.
  m.constrain(C{C::Linear{LinearExpr{{value_of(0, 2.0), value_of(1, 3.0), value_of(2, -1.0)}, 0.0}, Sense::Equal, 4.0}});
  m.constrain(C{C::Linear{LinearExpr{{value_of(0, 1.0), value_of(1, 1.0), value_of(2, 1.0)}, 0.0}, Sense::AtMost, 9.0}});
  // The expression's constant 1.0 enters the left side: y - 2z + 1 >= -4.
  m.constrain(C{C::Linear{LinearExpr{{value_of(1, 1.0), value_of(2, -2.0)}, 1.0}, Sense::AtLeast, -4.0}});
  m.soft(C{C::Linear{LinearExpr{{value_of(0, 0.5), value_of(2, 1.0)}, 0.0}, Sense::AtMost, 3.0}}, 2.0);
  // The 0.001 coefficient is the small one that, at P = 1e6, adds a caveat and a note, as
  // TheModelsExerciseWhatDependsOnTheWeight checks.
  m.objective_linear(false, LinearExpr{{value_of(0, 0.001), value_of(2, -0.25)}, 0.0});
  return m;
}

// Domain-wall variables: a fix, an equality whose indicator products are
// quartic (so the reduction runs), not-equals hard and soft, and a one-hot
// variable under a count.
Model domain_wall() {
  Model m;
  // v0 to v3 are five-valued domain-wall variables; "h" is variable 4.
  for (uint64_t i = 0; i < 4; ++i) m.declare(default_name(i), Domain::make_values(5), Encoding::DomainWall);
  m.declare("h", Domain::make_values(3), Encoding::OneHot);
  m.constrain(C{C::Fix{0, 2}});
  m.constrain(C{C::Equal{1, 2}});
  m.constrain(C{C::NotEqual{0, 3}});
  m.soft(C{C::NotEqual{2, 3}}, 0.5);
  // Exactly one of h = 0 and h = 2 holds.
  m.constrain(C{C::Exactly{1, {{4, 0}, {4, 2}}}});
  m.objective(false, Expr::lit({4, 1}, -2.0));
  return m;
}

// Objective products of three and four literals that only the reduction
// lowers, beside counting constraints.
Model products() {
  Model m;
  for (uint64_t i = 0; i < 5; ++i) m.declare(default_name(i), Domain::make_values(3), Encoding::OneHot);
  m.constrain(C{C::ExactlyOne{{{0, 0}, {1, 0}, {2, 0}}}});
  m.constrain(C{C::AtMost{1, {{2, 1}, {3, 1}, {4, 1}}}});
  m.soft(C{C::NotEqual{0, 4}}, 1.0);
  // A product of three literals; the next line has four.
  m.objective(false, Expr::product({{0, 1}, {1, 2}, {2, 0}}, -1.5));
  m.objective(true, Expr::product({{1, 1}, {3, 0}, {4, 2}, {0, 0}}, 0.75));
  m.objective(false, Expr::pair({3, 1}, {4, 1}, 0.5));
  return m;
}

// One bias that cancels to exactly 0.0 at P = 1 (the encoding's -P/2 and
// the not-equal's -P/4 against the objective's +3/4) and not at other
// weights: the program lists non-zero biases only.
Model cancelling() {
  Model m;
  // Two three-valued one-hot variables, c (0) and d (1).
  m.declare("c", Domain::make_values(3), Encoding::OneHot);
  m.declare("d", Domain::make_values(3), Encoding::OneHot);
  m.objective(false, Expr::lit({0, 0}, -1.5));
  m.constrain(C{C::NotEqual{0, 1}});
  return m;
}

// A named model builder, so each test can rebuild the same model for the fresh compile.
struct ModelCase {
  const char* name;
  std::function<Model()> build;
};

const ModelCase kModels[] = {
    {"one-hot counting", one_hot_counting}, {"binary linear", binary_linear}, {"domain-wall", domain_wall},
    {"products", products},                 {"cancelling", cancelling},
};

// The smallest subnormal P makes w * 1/2 vanish, so expand_product drops
// terms and edges disappear: the structure moves and only a full compile is
// right.
constexpr double kTiniest = 4.9406564584124654e-324;

// Steps in order: automatic first, then fixed weights with factors, back to automatic with
// factors, the tiniest P, and a normal P after it. Factors on soft constraints are ignored: at
// step 4, binary_linear's index 3 is soft, so its 3.5 has no effect there.
const Weights kSweep[] = {
    {0.0, {}},
    {1.0, {}},
    {3.0, {2.0}},
    {3.0, {2.0, 1.0, 0.25}},
    {0.5, {1.0, 1.0, 1.0, 3.5}},
    {1e6, {1.0, 0.1}},
    {0.0, {4.0, 4.0}},
    {kTiniest, {}},
    {2.0, {}},
    {1e-3, {1.0, 1.0, 1.0, 1.0, 1.0, 7.0}},
};

TEST(Recompile, PenaltySweepEqualsFreshCompiles) {
  for (const ModelCase& model_case : kModels) {
    SCOPED_TRACE(model_case.name);
    Model m = model_case.build();
    // Both start empty; each step moves the previous result into recompile and keeps the returned
    // one at the end of the step.
    std::optional<CompileCache> cache;
    std::optional<Compiled> compiled;
    uint64_t reuses = 0;
    for (size_t step = 0; step < std::size(kSweep); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      apply(m, kSweep[step]);
      Compiling<Compiled> again = recompile(m, cache, std::move(compiled));
      // A separately built model with the same weights is the reference that recompile must equal.
      Model fresh = model_case.build();
      apply(fresh, kSweep[step]);
      const Compiling<Compiled> full = fresh.compile();
      // ASSERT first, so std::get below only runs when both results are Compiled.
      ASSERT_EQ(error_of(again), error_of(full));
      // Every step in the sweep succeeds, so a cache exists after each one.
      ASSERT_TRUE(cache.has_value());
      expect_same(std::get<Compiled>(again), std::get<Compiled>(full));
      // Everything after the first compile re-weighs, except where the
      // tiniest weight moved the structure, and back.
      if (step > 0 && kSweep[step].P != kTiniest && kSweep[step - 1].P != kTiniest) {
        // A plain re-weigh adds exactly one reuse. Step 0 is the first compile, step 7 (kTiniest)
        // changes the structure, and step 8 changes it back, so none of these is checked.
        EXPECT_EQ(cache->reuses, reuses + 1);
      }
      // Taken after every step, so the next check compares with the latest count whatever this
      // step did.
      reuses = cache->reuses;
      compiled = std::move(std::get<Compiled>(again));
    }
  }
}

// The table's models hold what moves with the weight: a caveat, a bias that
// cancels, the reduction.
TEST(Recompile, TheModelsExerciseWhatDependsOnTheWeight) {
  // The model is taken by value, so each call compiles its own copy.
  const auto compiled = [](Model m, const Weights& weights) {
    apply(m, weights);
    return std::get<Compiled>(m.compile());
  };
  // binary_linear has one more caveat at P = 1e6 than at P = 1.
  EXPECT_EQ(compiled(binary_linear(), {1.0, {}}).caveats.size() + 1,
            compiled(binary_linear(), {1e6, {}}).caveats.size());
  // At P = 1, cancelling's one bias sums to exactly 0.0 and is left out of the program, so it
  // lists one bias fewer than at P = 2.
  EXPECT_EQ(compiled(cancelling(), {1.0, {}}).program.biases.size() + 1,
            compiled(cancelling(), {2.0, {}}).program.biases.size());
  EXPECT_TRUE(compiled(binary_linear(), {1.0, {}}).notes.empty());
  EXPECT_EQ(compiled(binary_linear(), {1e6, {}}).notes.size(), 1u);  // the penalty far above the objective
  // Ancillas above zero show that the reduction ran.
  EXPECT_GT(compiled(domain_wall(), {1.0, {}}).ancillas, 0u);
  EXPECT_GT(compiled(products(), {1.0, {}}).ancillas, 0u);
}

TEST(Recompile, AStructureThatMovesWithTheWeightCompilesInFull) {
  Model m = cancelling();
  std::optional<CompileCache> cache;
  std::optional<Compiled> compiled;
  // A normal first compile, which creates the cache.
  apply(m, {1.0, {}});
  compiled = std::get<Compiled>(recompile(m, cache, std::move(compiled)));
  apply(m, {kTiniest, {}});
  const Compiled tiny = std::get<Compiled>(recompile(m, cache, std::move(compiled)));
  // The not-equal's couplings vanished with its weight.
  EXPECT_LT(tiny.graph.edges, std::get<Compiled>(cancelling().compile()).graph.edges);
  // The step to kTiniest had to compile in full, so the cache shows no reuse.
  EXPECT_EQ(cache->reuses, 0u);
}

TEST(Recompile, AnOverflowingPenaltyIsRefusedAsInFullAndKeepsNoCache) {
  for (const ModelCase& model_case : kModels) {
    SCOPED_TRACE(model_case.name);
    Model m = model_case.build();
    std::optional<CompileCache> cache;
    std::optional<Compiled> compiled;
    apply(m, {3.0, {}});
    compiled = std::get<Compiled>(recompile(m, cache, std::move(compiled)));
    // 1e308 times a factor of 1e10 is beyond the largest double, about 1.8e308.
    apply(m, {1e308, {1e10, 1e10}});
    const Compiling<Compiled> refused = recompile(m, cache, std::move(compiled));
    Model fresh = model_case.build();
    apply(fresh, {1e308, {1e10, 1e10}});
    // The refusal must carry the same error text as a full compile of the same settings.
    EXPECT_EQ(error_of(refused), error_of(fresh.compile()));
    ASSERT_TRUE(std::holds_alternative<CompileError>(refused));
    // A failed compile drops the cache.
    EXPECT_FALSE(cache.has_value());
    // The next compile starts over and is right.
    apply(m, {3.0, {}});
    // No previous result is passed, since the refused step returned none; with no cache this is a
    // full compile.
    const Compiling<Compiled> again = recompile(m, cache, std::nullopt);
    apply(fresh, {3.0, {}});
    expect_same(std::get<Compiled>(again), std::get<Compiled>(fresh.compile()));
    EXPECT_EQ(cache->reuses, 0u);
  }
}

// Changes other than the penalty and factors, each of which must lead to a
// full compile.
struct Change {
  // A named edit applied both to the cached model and to the fresh reference.
  const char* name;
  std::function<void(Model&)> apply;
};

// Indices refer to one_hot_counting: constraints[8] is the soft Equal, constraints[2] the AtLeast,
// decls[6] the variable "w". For the coefficient, -0.0 - c flips c's sign bit even when c is zero.
const Change kChanges[] = {
    {"a new variable", [](Model& m) { m.declare("late", Domain::make_binary(), Encoding::OneHot); }},
    {"a renamed variable", [](Model& m) { m.rename(1, "renamed"); }},
    {"a new constraint", [](Model& m) { m.constrain(C{C::AtMostOne{{{0, 0}, {1, 1}}}}); }},
    {"a soft price", [](Model& m) { m.constraints[8].price = 2.5; }},
    {"a softened constraint",
     [](Model& m) {
       // The constraint becomes soft and gets a price, so apply leaves its factor alone from here
       // on.
       m.constraints[0].hard = false;
       m.constraints[0].price = 3.0;
     }},
    {"a constraint name", [](Model& m) { m.constraints[2].name = "named"; }},
    {"a new term", [](Model& m) { m.objective(false, Expr::lit({5, 1}, 0.5)); }},
    {"a term's coefficient", [](Model& m) { m.terms[1].coef = -0.0 - m.terms[1].coef; }},
    {"a term of coefficient zero", [](Model& m) { m.objective(false, Expr::lit({5, 2}, 0.0)); }},
    {"the constant", [](Model& m) { m.constant = 4.0; }},
    {"an encoding", [](Model& m) { m.decls[6].encoding = Encoding::DomainWall; }},
    {"a linear objective term", [](Model& m) { m.objective_linear(false, LinearExpr{{value_of(2, 0.5)}, 0.0}); }},
};

TEST(Recompile, AnyOtherChangeCompilesInFull) {
  for (const Change& change : kChanges) {
    SCOPED_TRACE(change.name);
    Model m = one_hot_counting();
    std::optional<CompileCache> cache;
    std::optional<Compiled> compiled;
    // Two compiles, the second a re-weigh, so a live cache with one reuse exists before the
    // change.
    apply(m, {3.0, {}});
    compiled = std::get<Compiled>(recompile(m, cache, std::move(compiled)));
    apply(m, {4.0, {2.0}});
    compiled = std::get<Compiled>(recompile(m, cache, std::move(compiled)));
    ASSERT_EQ(cache->reuses, 1u);

    // The change and new weights go in together; the change alone must force a full compile.
    change.apply(m);
    apply(m, {5.0, {2.0}});
    const Compiling<Compiled> again = recompile(m, cache, std::move(compiled));
    Model fresh = one_hot_counting();
    change.apply(fresh);
    apply(fresh, {5.0, {2.0}});
    const Compiling<Compiled> full = fresh.compile();
    ASSERT_EQ(error_of(again), error_of(full));
    expect_same(std::get<Compiled>(again), std::get<Compiled>(full));
    // The full compile starts the counter over.
    EXPECT_EQ(cache->reuses, 0u);
  }
}

TEST(Recompile, AFailedCompileLeavesNoCache) {
  Model m = one_hot_counting();
  std::optional<CompileCache> cache;
  std::optional<Compiled> compiled;
  // First compile with the default automatic penalty; apply is not called.
  compiled = std::get<Compiled>(recompile(m, cache, std::move(compiled)));
  m.constrain(C{C::Fix{0, 9}});  // 9 is not a value of v0
  const Compiling<Compiled> refused = recompile(m, cache, std::move(compiled));
  EXPECT_EQ(error_of(refused), error_of(m.compile()));
  EXPECT_FALSE(cache.has_value());

  // Removing the bad Fix, the last constraint, restores the original model.
  m.constraints.pop_back();
  apply(m, {2.5, {}});
  const Compiling<Compiled> again = recompile(m, cache, std::nullopt);
  Model fresh = one_hot_counting();
  apply(fresh, {2.5, {}});
  expect_same(std::get<Compiled>(again), std::get<Compiled>(fresh.compile()));
  EXPECT_EQ(cache->reuses, 0u);
}

TEST(Recompile, WithoutThePreviousResultItCompilesInFull) {
  Model m = products();
  std::optional<CompileCache> cache;
  (void)recompile(m, cache, std::nullopt);
  // The first compile leaves a cache even though its result was dropped.
  ASSERT_TRUE(cache.has_value());
  apply(m, {6.0, {}});
  // Without the previous result only a full compile is possible, even though only the penalty
  // changed.
  const Compiling<Compiled> again = recompile(m, cache, std::nullopt);
  Model fresh = products();
  apply(fresh, {6.0, {}});
  expect_same(std::get<Compiled>(again), std::get<Compiled>(fresh.compile()));
  EXPECT_EQ(cache->reuses, 0u);
}

// Through the exports: a handle whose penalty and factors change between
// compiles reads back what a fresh handle with those settings reads.
kv_model* counting_handle(double penalty, double factor) {
  // Five four-valued categorical variables. Literals are pushed and then closed into a constraint:
  // exactly two of v0..v4 take value 1, then a not-equal, then a soft at-most-one of v1..v3 at
  // value 0 with weight 0.5.
  kv_model* m = kv_model_new();
  for (int i = 0; i < 5; ++i) kv_model_categorical(m, 4);
  for (uint32_t v = 0; v < 5; ++v) kv_model_lit(m, v, 1);
  kv_model_close(m, KV_COUNT_EXACTLY, 2);
  kv_model_not_equal(m, 0, 3);
  for (uint32_t v = 1; v < 4; ++v) kv_model_lit(m, v, 0);
  kv_model_close_soft(m, KV_COUNT_AT_MOST, 1, 0.5);
  kv_model_objective_pair(m, 0, 0, 2, 4, 3, -1.25);
  // A penalty of zero or less keeps the automatic penalty.
  if (penalty > 0.0) kv_model_fixed_penalty(m, penalty);
  // The factor goes to constraint index 1, the second one made.
  kv_model_constraint_factor(m, 1, factor);
  return m;
}

std::string kvp_of(const kv_model* m) {
  // The first call, with no buffer, gives the length; the second fills a string of exactly that
  // size.
  std::string text(kv_model_kvp(m, nullptr, 0), '\0');
  kv_model_kvp(m, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

TEST(Recompile, TheHandleReweighsAndReadsLikeAFreshOne) {
  kv_model* m = counting_handle(0.0, 1.0);
  // The compile returns the spin count; zero means it was refused.
  ASSERT_GT(kv_model_compile(m), 0u);
  const std::pair<double, double> sweep[] = {{1.0, 1.0}, {4.0, 1.0}, {4.0, 2.5}, {0.75, 0.5}};
  for (const auto& [penalty, factor] : sweep) {
    SCOPED_TRACE(penalty);
    kv_model_fixed_penalty(m, penalty);
    kv_model_constraint_factor(m, 1, factor);
    const uint32_t spins = kv_model_compile(m);
    // A new handle built directly with this step's penalty and factor is the reference.
    kv_model* fresh = counting_handle(penalty, factor);
    EXPECT_EQ(spins, kv_model_compile(fresh));
    EXPECT_EQ(kvp_of(m), kvp_of(fresh));
    EXPECT_EQ(kv_model_caveats(m), kv_model_caveats(fresh));
    // Compares the handles' internal Compiled results as well as what the exports read.
    expect_same(*m->compiled, *fresh->compiled);
    kv_model_free(fresh);
  }
  ASSERT_TRUE(m->compile_cache.has_value());
  // The first compile is full and each of the four sweep steps re-weighs, including the switch
  // from automatic to a fixed 1.0.
  EXPECT_EQ(m->compile_cache->reuses, std::size(sweep));
  // A weight that overflows is refused and leaves neither a compiled model
  // nor a cache.
  kv_model_fixed_penalty(m, 1e308);
  // With penalty 1e308, a factor of 1e10 on constraint 0 overflows.
  kv_model_constraint_factor(m, 0, 1e10);
  EXPECT_EQ(kv_model_compile(m), 0u);
  EXPECT_FALSE(m->compiled.has_value());
  EXPECT_FALSE(m->compile_cache.has_value());
  kv_model_free(m);
}

}  // namespace
}  // namespace kv
