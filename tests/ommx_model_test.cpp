/*
 * Tests the OMMX bridge both ways: a Model is exported to Instance bytes or refused with a
 * NoOmmxForm listing its causes, and Instance bytes are imported and then converted back to a
 * Model, with failures carried as a string in the variant. The C++ tests decode the exported bytes
 * to protobuf text and compare it with exact expectations, or evaluate both models at every
 * assignment to show that they agree. The C API tests use the size-then-fill buffer pattern: call
 * once with a null buffer to learn the length, then again to copy it. They also check that
 * refusals land in the model's or the importer's error text, and that a round trip compiles to the
 * same program.
 */
#include "ommx_model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <variant>
#include <vector>

#include "compiled.hpp"
#include "kelvarin.h"
#include "protoc.hpp"

namespace kv::ommx {
namespace {

using kv::testing::decode;

// Declares count binaries named "a", "b", … in order, so variable i is the i-th letter and Lit{i,
// v} in the tests refers to it.
Model binaries(int count) {
  Model m;
  for (int i = 0; i < count; ++i) m.declare(std::string(1, static_cast<char>('a' + i)), Domain::make_binary(), Encoding::OneHot);
  return m;
}

// On a refusal this records a test failure with the causes and returns an empty string, so the
// caller's comparison fails too and the reason is already in the log. Otherwise the bytes are
// decoded as an Instance message.
std::string exported_text(const Model& m) {
  auto out = export_model(m);
  if (const auto* refusal = std::get_if<NoOmmxForm>(&out)) {
    ADD_FAILURE() << refusal->text();
    return "";
  }
  return decode("Instance", std::get<std::vector<uint8_t>>(out));
}

// The "(exported)" sentinel makes a refusal check against an expected message fail readably when
// the export unexpectedly succeeds.
std::string refusal_text(const Model& m) {
  auto out = export_model(m);
  const auto* refusal = std::get_if<NoOmmxForm>(&out);
  return refusal == nullptr ? "(exported)" : refusal->text();
}

// Indicators expand as [x = 1] = x and [x = 0] = 1 - x, products multiply
// out with x * x = x, and every hard constraint keeps its sense and name.
TEST(OmmxModelExport, WritesVariablesObjectiveAndConstraints) {
  // Variables are a=0, b=1, c=2, then t=3 and colour=4, which are the ids the expected text uses.
  Model m = binaries(3);
  m.declare("t", Domain::make_integers(-2, 5), Encoding::Binary);
  m.declare("colour", Domain::make_values(4), Encoding::OneHot);
  m.objective(false, Expr::lit(Lit{0, 1}, 2.0));
  // Maximised terms are negated into the minimise form. 2a − (3a − 3ab) = −a + 3ab, which is the
  // −1 linear coefficient and the quadratic value 3 at (0, 1) below.
  m.objective(true, Expr::pair(Lit{0, 1}, Lit{1, 0}, 3.0));  // maximise 3 a (1 - b)
  // The model constant becomes the linear part's constant, 1.5.
  m.constant = 1.5;
  // a + b + (1 − c) = 2 becomes a + b − c − 1 = 0, written with equality 1 (f = 0).
  m.constrain(Constraint{Constraint::Exactly{2, {Lit{0, 1}, Lit{1, 1}, Lit{2, 0}}}});
  // a + b ≥ 1 becomes 1 − a − b ≤ 0, written with equality 2.
  m.constrain(Constraint{Constraint::AtLeast{1, {Lit{0, 1}, Lit{1, 1}}}});
  m.constrain(Constraint{Constraint::Fix{3, 4}});
  // colour, a categorical of four values, is written as an integer bounded 0..3, so equal is t −
  // colour = 0.
  m.constrain(Constraint{Constraint::Equal{3, 4}});
  // For two binaries, a ≠ c is a + c − 1 = 0.
  m.constrain(Constraint{Constraint::NotEqual{0, 2}});

  // Kind 1 is binary and kind 2 is integer. Sense 1 is minimise, even though one term was
  // maximised.
  const std::string want = R"pb(decision_variables {
  id: 0
  kind: 1
  bound {
    lower: 0
    upper: 1
  }
  name: "a"
}
decision_variables {
  id: 1
  kind: 1
  bound {
    lower: 0
    upper: 1
  }
  name: "b"
}
decision_variables {
  id: 2
  kind: 1
  bound {
    lower: 0
    upper: 1
  }
  name: "c"
}
decision_variables {
  id: 3
  kind: 2
  bound {
    lower: -2
    upper: 5
  }
  name: "t"
}
decision_variables {
  id: 4
  kind: 2
  bound {
    lower: 0
    upper: 3
  }
  name: "colour"
}
objective {
  quadratic {
    rows: 0
    columns: 1
    values: 3
    linear {
      terms {
        id: 0
        coefficient: -1
      }
      constant: 1.5
    }
  }
}
constraints {
  id: 0
  equality: 1
  function {
    linear {
      terms {
        id: 0
        coefficient: 1
      }
      terms {
        id: 1
        coefficient: 1
      }
      terms {
        id: 2
        coefficient: -1
      }
      constant: -1
    }
  }
  name: "exactly(2; a = 1, b = 1, c = 0)"
}
constraints {
  id: 1
  equality: 2
  function {
    linear {
      terms {
        id: 0
        coefficient: -1
      }
      terms {
        id: 1
        coefficient: -1
      }
      constant: 1
    }
  }
  name: "at_least(1; a = 1, b = 1)"
}
constraints {
  id: 2
  equality: 1
  function {
    linear {
      terms {
        id: 3
        coefficient: 1
      }
      constant: -4
    }
  }
  name: "fix(t = 4)"
}
constraints {
  id: 3
  equality: 1
  function {
    linear {
      terms {
        id: 3
        coefficient: 1
      }
      terms {
        id: 4
        coefficient: -1
      }
    }
  }
  name: "equal(t, colour)"
}
constraints {
  id: 4
  equality: 1
  function {
    linear {
      terms {
        id: 0
        coefficient: 1
      }
      terms {
        id: 2
        coefficient: 1
      }
      constant: -1
    }
  }
  name: "not_equal(a, c)"
}
sense: 1
)pb";
  EXPECT_EQ(exported_text(m), want);
}

TEST(OmmxModelExport, HigherOrderObjectiveIsAPolynomialAndContradictionsCancel) {
  Model m = binaries(3);
  // A degree-three product cannot be quadratic, so it becomes one polynomial term with ids 0, 1, 2
  // and coefficient 2.
  m.objective(false, Expr::product({Lit{0, 1}, Lit{1, 1}, Lit{2, 1}}, 2.0));
  // a (1 − a) = a − a² = a − a = 0, so no linear or quadratic part is written.
  m.objective(false, Expr::pair(Lit{0, 1}, Lit{0, 0}, 7.0));  // a (1 - a) = 0
  EXPECT_EQ(exported_text(m), std::string(R"pb(decision_variables {
  id: 0
  kind: 1
  bound {
    lower: 0
    upper: 1
  }
  name: "a"
}
decision_variables {
  id: 1
  kind: 1
  bound {
    lower: 0
    upper: 1
  }
  name: "b"
}
decision_variables {
  id: 2
  kind: 1
  bound {
    lower: 0
    upper: 1
  }
  name: "c"
}
objective {
  polynomial {
    terms {
      ids: 0
      ids: 1
      ids: 2
      coefficient: 2
    }
  }
}
sense: 1
)pb"));
}

// Every cause is found at once, so a modeller fixes them in one pass; the
// text names the first three and counts the rest, so that a large model's
// refusal stays readable.
TEST(OmmxModelExport, RefusesWhatHasNoFormNamingTheFirstCauses) {
  // a is variable 0. t, u and w are 1..3, each an integer 0..3 written one-hot, so none of them is
  // binary.
  Model m = binaries(1);
  m.declare("t", Domain::make_integers(0, 3), Encoding::OneHot);
  m.declare("u", Domain::make_integers(0, 3), Encoding::OneHot);
  m.declare("w", Domain::make_integers(0, 3), Encoding::OneHot);
  // [t = 2] is an indicator of a non-binary variable, which is the first cause.
  m.objective(false, Expr::lit(Lit{1, 2}, 1.0));
  // Soft and hard constraints are numbered in one sequence, so this soft constraint is "constraint
  // 0" in the causes.
  m.soft(Constraint{Constraint::Fix{0, 1}}, 2.0);
  m.constrain(Constraint{Constraint::NotEqual{1, 2}});
  m.constrain(Constraint{Constraint::AllDifferent{{1, 2, 3}}});
  m.constrain(Constraint{Constraint::AtMostOne{{Lit{0, 1}, Lit{1, 3}}}});
  // This fifth constraint adds no cause, so five causes are expected: the objective term and
  // constraints 0 to 3.
  m.constrain(Constraint{Constraint::Equal{1, 2}});  // linear: not a cause
  const auto out = export_model(m);
  ASSERT_TRUE(std::holds_alternative<NoOmmxForm>(out));
  EXPECT_EQ(std::get<NoOmmxForm>(out).causes,
            (std::vector<std::string>{"the objective term on [t = 2] (an indicator of a non-binary variable)",
                                      "constraint 0 (fix(a = 1)) is soft, with a price",
                                      "constraint 1: not_equal('t', 'u') over non-binary variables",
                                      "constraint 2: all_different('t', 'u', 'w')",
                                      "constraint 3: the literal [t = 3] is no linear function of an integer"}));
  // The text shows three causes and then "and 2 more (5 causes in all)".
  EXPECT_EQ(refusal_text(m),
            "this model has no OMMX form: the objective term on [t = 2] (an indicator of a non-binary variable); "
            "constraint 0 (fix(a = 1)) is soft, with a price; constraint 1: not_equal('t', 'u') over non-binary "
            "variables; and 2 more (5 causes in all)");
  // A cause spells out a few literals of a long list.
  Model wide = binaries(1);
  wide.declare("t", Domain::make_integers(0, 9), Encoding::OneHot);
  std::vector<Lit> many;
  // Ten literals [t = 0] … [t = 9] in one product. The cause spells out four of them, then "... 10
  // in all".
  for (int64_t v = 0; v < 10; ++v) many.push_back(Lit{1, v});
  wide.objective(false, Expr::product(many, 1.0));
  EXPECT_EQ(refusal_text(wide),
            "this model has no OMMX form: the objective term on [t = 0], [t = 1], [t = 2], [t = 3], ... 10 in all (an "
            "indicator of a non-binary variable)");
}

// The plain form writes minimise this; with the sense kept, a maximised
// model is written as declared, and read back maximising with its terms
// bit for bit.
TEST(OmmxModelExport, KeepsTheSenseWhenAsked) {
  Model m = binaries(2);
  // Maximise 3a − 0.5ab.
  m.objective(true, Expr::lit(Lit{0, 1}, 3.0));
  m.objective(true, Expr::pair(Lit{0, 1}, Lit{1, 1}, -0.5));
  m.maximise = true;
  // With default options the minimise form is written: sense 1 and the linear coefficient negated
  // to −3.
  const std::string plain = exported_text(m);
  EXPECT_NE(plain.find("sense: 1"), std::string::npos);
  EXPECT_NE(plain.find("coefficient: -3"), std::string::npos);
  // With the first option flag set, the declared sense survives: sense 2, coefficient 3 and
  // quadratic value −0.5.
  auto kept = export_model(m, Options{true, false, false});
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(kept));
  const std::vector<uint8_t>& bytes = std::get<std::vector<uint8_t>>(kept);
  const std::string text = decode("Instance", bytes);
  EXPECT_NE(text.find("sense: 2"), std::string::npos);
  EXPECT_NE(text.find("coefficient: 3"), std::string::npos);
  EXPECT_NE(text.find("values: -0.5"), std::string::npos);

  auto read = import_instance(bytes);
  ASSERT_TRUE(std::holds_alternative<ImportedInstance>(read));
  for (const bool sense : {false, true}) {
    // Whichever way the sense flag is set on import, the model's terms come back in minimise form.
    // Only b.maximise follows the flag.
    auto back = to_model(std::get<ImportedInstance>(read), Options{sense, false, false});
    ASSERT_TRUE(std::holds_alternative<Model>(back));
    const Model& b = std::get<Model>(back);
    EXPECT_EQ(b.maximise, sense);
    // Minimise form either way: -3 a and +0.5 a b.
    ASSERT_EQ(b.linear_objective.size(), 1u);
    EXPECT_EQ(b.linear_objective[0].coef, -3.0);
    ASSERT_EQ(b.terms.size(), 1u);
    EXPECT_EQ(b.terms[0].coef, 0.5);
  }
}

// Products of values in the objective: a binary squared is itself, an
// integer squared a monomial of degree two, and the instance read back
// agrees with the model at every assignment.
TEST(OmmxModelExport, ProductsOfValuesInTheObjective) {
  Model m;
  // t is variable 0, an integer −1..2 binary-encoded. b is variable 1.
  m.declare("t", Domain::make_integers(-1, 2), Encoding::Binary);
  m.declare("b", Domain::make_binary(), Encoding::Binary);
  // Atom{v, nullopt} stands for the variable's value and Atom{v, k} for the indicator [v = k]. So
  // the terms are 0.5 b + t² + 2 b² + 3 t (1 − b).
  m.objective_linear(false, LinearExpr{{LinearTerm{1, 0.5, std::nullopt}}, 0.0,
                                       {ProductTerm{Atom{0, std::nullopt}, Atom{0, std::nullopt}, 1.0},
                                        ProductTerm{Atom{1, std::nullopt}, Atom{1, std::nullopt}, 2.0},
                                        ProductTerm{Atom{0, std::nullopt}, Atom{1, 0}, 3.0}}});
  // Expanding gives t² − 3 t b + 3 t + 2.5 b, because b² = b adds 2 to b's 0.5. That is the rows,
  // columns and values expected below.
  const std::string text = exported_text(m);
  // t^2 + 2 b + 3 t (1 - b) + 0.5 b
  EXPECT_NE(text.find(R"pb(objective {
  quadratic {
    rows: 0
    rows: 0
    columns: 0
    columns: 1
    values: 1
    values: -3
    linear {
      terms {
        id: 0
        coefficient: 3
      }
      terms {
        id: 1
        coefficient: 2.5
      }
    }
  }
})pb"),
            std::string::npos)
      << text;
  auto out = export_model(m);
  auto read = import_instance(std::get<std::vector<uint8_t>>(out));
  ASSERT_TRUE(std::holds_alternative<ImportedInstance>(read)) << std::get<std::string>(read);
  // The third option flag is set for this conversion, and the test expects it to produce a Model.
  auto back = to_model(std::get<ImportedInstance>(read), Options{false, false, true});
  ASSERT_TRUE(std::holds_alternative<Model>(back)) << std::get<std::string>(back);
  // 4 values of t times 2 of b gives 8 assignments. The values vector is indexed by variable.
  for (int64_t t = -1; t <= 2; ++t)
    for (int64_t b = 0; b <= 1; ++b) {
      const std::vector<int64_t> values{t, b};
      EXPECT_EQ(evaluate(std::get<Model>(back), values).objective, evaluate(m, values).objective) << t << b;
    }
  // An indicator of a binary-encoded integer has no polynomial form here either.
  m.objective_linear(false, LinearExpr{{}, 0.0, {ProductTerm{Atom{0, 2}, Atom{1, std::nullopt}, 1.0}}});
  EXPECT_EQ(refusal_text(m),
            "this model has no OMMX form: the objective product with the indicator [t = 2] of a non-binary variable");
}

// A categorical written one-hot: a binary per value with the value as its
// subscript, a row that one of them is 1, a row per shared value for a
// not_equal; read back, the family is the categorical again, and the two
// models agree on every assignment.
TEST(OmmxModelExport, CategoricalsAsOneHotFamiliesBothWays) {
  Model m;
  // c (3 values, one-hot) is variable 0, d (2 values, domain wall) is 1, and b is 2.
  m.declare("c", Domain::make_values(3), Encoding::OneHot);
  m.declare("d", Domain::make_values(2), Encoding::DomainWall);
  m.declare("b", Domain::make_binary(), Encoding::Binary);
  // c and d share values 0 and 1, so the export needs two not_equal rows, one per shared value.
  m.constrain(Constraint{Constraint::NotEqual{0, 1}});
  m.constrain(Constraint{Constraint::AtMostOne{{Lit{0, 2}, Lit{2, 1}}}});
  m.objective(false, Expr::lit(Lit{0, 2}, 1.5));
  m.objective_linear(false, LinearExpr{{LinearTerm{1, -2.0, std::nullopt}}, 0.0});
  // The second option flag writes each categorical as its family of binaries, whatever its own
  // encoding.
  const Options one_hot{false, true, false};
  auto out = export_model(m, one_hot);
  ASSERT_TRUE(std::holds_alternative<std::vector<uint8_t>>(out)) << std::get<NoOmmxForm>(out).text();
  const std::vector<uint8_t>& bytes = std::get<std::vector<uint8_t>>(out);
  // Ids run over family members in declaration order: c has 3 ids, d has 2, then b, six in all.
  const std::string text = decode("Instance", bytes);
  // c is ids 0..2, d ids 3 and 4, b id 5.
  EXPECT_NE(text.find("id: 2\n  kind: 1\n  bound {\n    lower: 0\n    upper: 1\n  }\n  name: \"c\"\n  subscripts: 2"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("id: 5\n  kind: 1"), std::string::npos);
  EXPECT_NE(text.find("name: \"one_hot(c)\""), std::string::npos);
  EXPECT_NE(text.find("name: \"one_hot(d)\""), std::string::npos);

  auto read = import_instance(bytes);
  ASSERT_TRUE(std::holds_alternative<ImportedInstance>(read)) << std::get<std::string>(read);
  // The second and third flags are set, which folds each family back into one categorical.
  auto converted = to_model(std::get<ImportedInstance>(read), Options{false, true, true});
  ASSERT_TRUE(std::holds_alternative<Model>(converted)) << std::get<std::string>(converted);
  const Model& back = std::get<Model>(converted);
  ASSERT_EQ(back.decls.size(), 3u);
  EXPECT_EQ(back.decls[0].name, "c");
  EXPECT_EQ(back.decls[0].domain, Domain::make_values(3));
  EXPECT_EQ(back.decls[1].domain, Domain::make_values(2));
  // The lone binary b is not a family and stays binary-encoded.
  EXPECT_EQ(back.decls[2].encoding, Encoding::Binary);  // one spin
  // Rows: not_equal per shared value (2) and the at-most-one; the families' rows are gone.
  EXPECT_EQ(back.constraints.size(), 3u);
  // 3 × 2 × 2 = 12 assignments, compared on both objective and feasibility.
  for (int64_t c = 0; c < 3; ++c)
    for (int64_t d = 0; d < 2; ++d)
      for (int64_t b = 0; b < 2; ++b) {
        const std::vector<int64_t> values{c, d, b};
        const Evaluation want = evaluate(m, values), got = evaluate(back, values);
        EXPECT_EQ(got.objective, want.objective) << c << d << b;
        EXPECT_EQ(got.feasible(), want.feasible()) << c << d << b;
      }

  // Without the option the family stays binaries, named apart by id.
  auto plain = to_model(std::get<ImportedInstance>(read));
  ASSERT_TRUE(std::holds_alternative<Model>(plain));
  EXPECT_EQ(std::get<Model>(plain).decls.size(), 6u);
  EXPECT_EQ(std::get<Model>(plain).decls[0].name, "c#0");
  EXPECT_EQ(std::get<Model>(plain).decls[5].encoding, Encoding::OneHot);
}

TEST(OmmxModelExport, ExportSetsTheModelErrorAndKeepsTheCallerBuffer) {
  kv_model* m = kv_model_new();
  // An integer 0..3 is not binary, so an objective term on its value 2 has no OMMX form.
  const uint32_t t = kv_model_integer(m, 0, 3);
  ASSERT_EQ(kv_model_objective_term(m, 0, t, 2, 1.0), 1);
  uint8_t buffer[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  // A refused export returns 0 and leaves the caller's buffer as it was, which is the 7 checked
  // next.
  EXPECT_EQ(kv_model_ommx_model(m, buffer, sizeof buffer), 0u);
  EXPECT_EQ(buffer[0], 7);
  // A null buffer with length 0 returns the length of the error text, and the second call copies
  // it. Unnamed variables appear as v0, v1, ….
  std::string text(kv_model_error(m, nullptr, 0), '\0');
  kv_model_error(m, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  EXPECT_EQ(text, "this model has no OMMX form: the objective term on [v0 = 2] (an indicator of a non-binary variable)");

  kv_model* ok = kv_model_new();
  kv_model_binary(ok);
  // A size query returns the full encoded length. The fill call then returns the same length, so 0
  // always means failure.
  const uint64_t full = kv_model_ommx_model(ok, nullptr, 0);
  ASSERT_GT(full, 0u);
  std::vector<uint8_t> bytes(full);
  EXPECT_EQ(kv_model_ommx_model(ok, bytes.data(), full), full);
  EXPECT_NE(decode("Instance", bytes).find("name: \"v0\""), std::string::npos);
  // A null model yields 0, the same as a refusal.
  EXPECT_EQ(kv_model_ommx_model(nullptr, bytes.data(), full), 0u);
  kv_model_free(ok);
  kv_model_free(m);
}

// Compiles first, since the program text is read from the compiled model, then reads it with the
// size-then-fill pattern.
std::string kvp_of(kv_model* m) {
  EXPECT_GT(kv_model_compile(m), 0u);
  std::string text(kv_model_kvp(m, nullptr, 0), '\0');
  kv_model_kvp(m, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

// Import failure returns a null model and so cannot hold the error, which is why the message comes
// from a call not tied to a model.
std::string ommx_error() {
  std::string text(kv_ommx_error(nullptr, 0), '\0');
  kv_ommx_error(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

// Written and read back, a model of binaries and integers with value terms
// and linear constraints compiles to the same program, byte for byte.
TEST(OmmxModelImport, RoundTripCompilesToTheSameProgram) {
  kv_model* m = kv_model_new();
  for (const char* name : {"a", "b", "c"}) {
    const uint32_t v = kv_model_binary(m);
    ASSERT_EQ(kv_model_name(m, v, reinterpret_cast<const uint8_t*>(name), 1), 1);
  }
  // With a, b and c at indices 0..2, t is index 3 and u is index 4, so the loops below can index
  // by variable.
  const uint32_t t = kv_model_integer(m, 0, 5);                                   // 6 values: one-hot
  const uint32_t u = kv_model_integer_as(m, -3, 20, KV_ENCODING_BINARY);           // 24 values: binary
  ASSERT_EQ(kv_model_name(m, t, reinterpret_cast<const uint8_t*>("t"), 1), 1);
  ASSERT_EQ(kv_model_name(m, u, reinterpret_cast<const uint8_t*>("u"), 1), 1);
  // Costs are indexed by variable. Zero costs are skipped, so no zero-coefficient term is added.
  const std::array<double, 5> costs = {2.0, -3.0, 0.0, 1.0, 2.0};
  for (uint32_t v = 0; v < 5; ++v)
    if (costs[v] != 0.0) {
      ASSERT_EQ(kv_model_objective_value(m, 0, v, costs[v]), 1);
    }
  // Values accumulate into a pending row until it is closed: a + b + c + t ≤ 4.
  for (uint32_t v : {0u, 1u, 2u, t}) ASSERT_EQ(kv_model_linear_value(m, v, 1.0), 1);
  ASSERT_EQ(kv_model_linear_close(m, KV_LINEAR_AT_MOST, 4.0), 1);
  // The next row is 2t − u = 1, closed as an equality.
  ASSERT_EQ(kv_model_linear_value(m, t, 2.0), 1);
  ASSERT_EQ(kv_model_linear_value(m, u, -1.0), 1);
  ASSERT_EQ(kv_model_linear_close(m, KV_LINEAR_EQUAL, 1.0), 1);

  std::vector<uint8_t> bytes(kv_model_ommx_model(m, nullptr, 0));
  ASSERT_FALSE(bytes.empty()) << kv_model_error(m, nullptr, 0);
  ASSERT_EQ(kv_model_ommx_model(m, bytes.data(), bytes.size()), bytes.size());
  // The bytes are read into a fresh model, which is null if the import fails.
  kv_model* back = kv_model_from_ommx(bytes.data(), bytes.size());
  ASSERT_NE(back, nullptr) << ommx_error();
  // Both sides are compiled, and their program texts must match byte for byte.
  EXPECT_EQ(kvp_of(back), kvp_of(m));
  kv_model_free(back);
  kv_model_free(m);
}

// Three workers, three tasks, one task each: the optimum of the OMMX
// instance, solved as a model, is the cheapest permutation.
TEST(OmmxModelImport, SolvesAnAssignmentProblemToItsOptimum) {
  const double cost[3][3] = {{4, 1, 3}, {2, 0, 5}, {3, 2, 2}};
  std::string text;
  // Ids start at 10 (x_ij has id 10 + 3i + j), so the import must not rely on ids equalling
  // positions. Declaration order still gives variable index 3i + j.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      text += "decision_variables { id: " + std::to_string(10 + 3 * i + j) + " kind: 1 name: \"x" +
              std::to_string(i) + std::to_string(j) + "\" }\n";
  text += "objective { linear {";
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      text += " terms { id: " + std::to_string(10 + 3 * i + j) + " coefficient: " + std::to_string(cost[i][j]) + " }";
  text += " } }\n";
  // Rows 0..2 sum worker k's three variables, and rows 3..5 sum task k − 3's variables. Each is
  // written as sum − 1 = 0.
  for (int k = 0; k < 6; ++k) {
    text += "constraints { id: " + std::to_string(k) + " equality: 1 name: \"" + (k < 3 ? "worker" : "task") +
            std::to_string(k % 3) + "\" function { linear {";
    for (int r = 0; r < 3; ++r) {
      const int id = k < 3 ? 10 + 3 * k + r : 10 + 3 * r + (k - 3);
      text += " terms { id: " + std::to_string(id) + " coefficient: 1 }";
    }
    text += " constant: -1 } } }\n";
  }
  const std::vector<uint8_t> bytes = kv::testing::encode_instance(text);
  kv_model* m = kv_model_from_ommx(bytes.data(), bytes.size());
  ASSERT_NE(m, nullptr) << ommx_error();
  ASSERT_GT(kv_model_compile(m), 0u);
  ASSERT_EQ(kv_model_solve(m, 4), 1);
  EXPECT_EQ(kv_model_feasible(m), 1);

  // Brute force over the 6 permutations. The cheapest is worker 0 → task 1, 1 → 0 and 2 → 2, at 1
  // + 2 + 2 = 5.
  std::array<int, 3> perm = {0, 1, 2};
  double best = 1e300;
  do best = std::min(best, cost[0][perm[0]] + cost[1][perm[1]] + cost[2][perm[2]]);
  while (std::next_permutation(perm.begin(), perm.end()));
  double got = 0.0;
  // Imported variable v is x_ij with i = v / 3 and j = v % 3, since declaration order is kept.
  for (uint32_t v = 0; v < 9; ++v) {
    const int64_t x = kv_model_value(m, v);
    ASSERT_TRUE(x == 0 || x == 1) << v;
    got += static_cast<double>(x) * cost[v / 3][v % 3];
  }
  // The costs are small integers held in doubles, so exact equality is sound.
  EXPECT_EQ(got, best);
  kv_model_free(m);
}

TEST(OmmxModelImport, RefusesWhatAModelCannotHoldSayingWhere) {
  struct Case {
    const char* instance;
    const char* message;
  };
  // Messages name a declaration by its position (0 for the first) and then by its id and name,
  // with the name only when one is given.
  const Case cases[] = {
      {"decision_variables { id: 4 kind: 3 name: \"y\" }",
       "decision variable 0 (id 4, 'y') is of kind 3; only binary (1) and integer (2) variables are read"},
      {"decision_variables { id: 1 kind: 2 bound { lower: 0 upper: inf } }",
       "decision variable 0 (id 1) is an integer bounded [0, inf]; a model needs finite integral bounds with "
       "lower <= upper"},
      {"decision_variables { id: 1 kind: 2 bound { lower: 0.5 upper: 3 } }",
       "decision variable 0 (id 1) is an integer bounded [0.5, 3]; a model needs finite integral bounds with "
       "lower <= upper"},
      {"decision_variables { id: 1 kind: 1 bound { lower: 0 upper: 2 } name: \"b\" }",
       "decision variable 0 (id 1, 'b') is binary but bounded [0, 2]"},
      {"decision_variables { id: 1 kind: 1 } decision_variables { id: 1 kind: 1 }",
       "decision variable 1 repeats id 1"},
      {"decision_variables { id: 1 kind: 1 } decision_variables { id: 2 kind: 1 } "
       "constraints { id: 7 equality: 1 name: \"pair\" function { quadratic { rows: 1 columns: 2 values: 1 } } }",
       "constraint 0 (id 7, 'pair') is a function of degree 2; only linear constraints are read"},
      {"decision_variables { id: 1 kind: 1 } constraints { id: 3 function { constant: 1 } }",
       "constraint 0 (id 3) has equality 0; only 1 (f = 0) and 2 (f <= 0) are read"},
      {"decision_variables { id: 1 kind: 1 } "
       "constraints { id: 3 equality: 2 function { linear { terms { id: 9 coefficient: 1 } } } }",
       "constraint 0 (id 3) names variable id 9, which is not declared"},
      {"decision_variables { id: 1 kind: 2 bound { lower: 0 upper: 99 } name: \"n\" } "
       "objective { quadratic { rows: 1 columns: 1 values: 1 } }",
       "variable 'n' takes 100 values and appears in a product in the objective; products of integers are "
       "expanded value by value, for at most 64 values"},
      {"objective { constant: 1 }", "this instance declares no decision variables"},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> bytes = kv::testing::encode_instance(c.instance);
    kv_model* m = kv_model_from_ommx(bytes.data(), bytes.size());
    EXPECT_EQ(m, nullptr) << c.instance;
    // The import error text is compared whole, so any change to a message's wording must be
    // mirrored here.
    EXPECT_EQ(ommx_error(), c.message) << c.instance;
    kv_model_free(m);
  }
}

// x^2 of an integer is sum v^2 [x = v]; x^2 of a binary is x; maximising
// negates. Checked against the instance's own objective at every point.
TEST(OmmxModelImport, ObjectiveMatchesTheInstanceAtEveryAssignment) {
  // x is an integer −1..2 and b is binary. The objective is 0.5 + 3x² − 2xb + 4b² + 1.5x,
  // maximised (sense 2).
  const std::vector<uint8_t> bytes = kv::testing::encode_instance(
      "decision_variables { id: 1 kind: 2 bound { lower: -1 upper: 2 } name: \"x\" } "
      "decision_variables { id: 2 kind: 1 name: \"b\" } "
      "objective { constant: 0.5 quadratic { rows: [1, 1, 2] columns: [1, 2, 2] values: [3, -2, 4] "
      "linear { terms { id: 1 coefficient: 1.5 } } } } sense: 2");
  auto read = import_instance(bytes);
  ASSERT_TRUE(std::holds_alternative<ImportedInstance>(read)) << std::get<std::string>(read);
  // With default options the maximised instance becomes a minimise model, so its objective is the
  // negation.
  auto converted = to_model(std::get<ImportedInstance>(read));
  ASSERT_TRUE(std::holds_alternative<Model>(converted)) << std::get<std::string>(converted);
  const Model& m = std::get<Model>(converted);
  for (int64_t x = -1; x <= 2; ++x)
    for (int64_t b = 0; b <= 1; ++b) {
      const double instance = 0.5 + 3.0 * x * x - 2.0 * x * b + 4.0 * b * b + 1.5 * x;
      double model = m.constant;
      // Variable 0 is x and 1 is b, and a literal holds when that variable equals its value.
      const auto value = [&](const Lit& l) { return l.var == 0 ? x == l.value : b == l.value; };
      // A term adds its coefficient only when all of its literals hold, which is how integer
      // products were expanded value by value.
      for (const Term& t : m.terms) {
        bool all = true;
        for (const Lit& l : t.lits) all = all && value(l);
        if (all) model += t.coef;
      }
      for (const LinearTerm& t : m.linear_objective)
        model += t.coef * static_cast<double>(t.var == 0 ? x : b);
      // For example x = 2, b = 1 gives 0.5 + 12 − 4 + 4 + 3 = 15.5 in the instance, so the model
      // must give −15.5.
      EXPECT_EQ(model, -instance) << x << " " << b;
    }
}

}  // namespace
}  // namespace kv::ommx
