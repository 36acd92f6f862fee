/*
 * Tests the OMMX importer and exporter in kv::ommx. Import is fed protoc-encoded text and
 * hand-built bytes. Binary variables become spins in ascending id order, and the objective becomes
 * couplings, biases and a constant whose sum with the energy reproduces the objective, negated
 * under sense 2. Every refusal is compared with its exact message. Export is checked byte for
 * byte, through protoc's decoder, and by importing its output back. The cat, len and f64 helpers
 * write raw protobuf fields, so wire faults, repeated fields and mixed encodings can reach import
 * directly.
 */
#include "ommx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "protoc.hpp"
#include "rng.hpp"

namespace kv::ommx {
namespace {

using Raw = std::vector<uint8_t>;

// Hand-built messages for what protoc will not write (broken or unusual
// encodings). Payloads stay below 128 bytes so a length is one byte.
Raw cat(std::initializer_list<Raw> parts) {
  Raw out;
  for (const Raw& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Raw len(uint8_t key, const Raw& payload) {
  // The length is written as one byte, which is a valid varint only below 128; this expectation
  // catches a payload that would need two bytes.
  EXPECT_LT(payload.size(), 128u);
  return cat({{key, static_cast<uint8_t>(payload.size())}, payload});
}
// Writes the key, then the double's eight bit-pattern bytes least significant first, the order
// protobuf uses for fixed64; the key passed in must carry wire type 1 (or be 0 when the caller
// strips it).
Raw f64(uint8_t key, double v) {
  Raw out = {key};
  uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int k = 0; k < 8; ++k, bits >>= 8) out.push_back(static_cast<uint8_t>(bits));
  return out;
}
// A binary decision variable with a small id, as Instance field 2.
Raw binary(uint8_t id) { return len(0x12, {0x08, id, 0x10, 0x01}); }

// On a refusal this records a test failure with the message and returns a default Imported, so the
// calling test goes on and fails on its own checks.
Imported imported(const Raw& bytes) {
  auto result = import(bytes);
  if (auto* error = std::get_if<ImportError>(&result)) {
    ADD_FAILURE() << error->message();
    return {};
  }
  return std::get<Imported>(std::move(result));
}

Imported imported(std::string_view text) { return imported(testing::encode_instance(text)); }

// Returns the refusal message, or the marker "(imported)" when import succeeds, so a case expected
// to pass can sit in a table of strings.
std::string refusal(const Raw& bytes) {
  const auto result = import(bytes);
  if (const auto* error = std::get_if<ImportError>(&result)) return error->message();
  return "(imported)";
}

std::string refusal(std::string_view text) { return refusal(testing::encode_instance(text)); }

// Scans row i of the compressed adjacency, entries offsets[i] to offsets[i+1], for neighbour j;
// returns 0 when j is absent, which also covers i == j.
double coupling(const Graph& g, uint32_t i, uint32_t j) {
  for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
    if (g.neighbours[k] == j) return g.weights[k];
  return 0.0;
}

// kWire prefixes faults in the byte encoding and kMalformed prefixes messages that decode but
// break a rule of the format; kNone is a whole message.
const std::string kWire = "not a valid protobuf message: ";
const std::string kMalformed = "not a well-formed ommx.v1.Instance: ";
const std::string kNone = "this instance declares no decision variables";

TEST(OmmxImport, SpinsFollowSortedIdsAndQuadraticTermsBecomeCouplings) {
  const Imported r = imported(R"(
    decision_variables { id: 10 kind: 1 name: "b" }
    decision_variables { id: 3 kind: 1 name: "a" }
    objective { quadratic { rows: [3] columns: [10] values: [2.0] } })");
  ASSERT_EQ(r.graph.n, 2u);
  // With x = (1 + s) / 2, the objective 2 x3 x10 expands to 0.5 + 0.5 s3 + 0.5 s10 + 0.5 s3 s10.
  // The expected coupling and biases of -0.5 and constant 0.5 fit an energy of minus the sum of J
  // s s and h s.
  EXPECT_EQ(coupling(r.graph, 0, 1), -0.5);
  EXPECT_EQ(r.graph.h, (std::vector<double>{-0.5, -0.5}));
  EXPECT_EQ(r.constant, 0.5);
  // Spin 0 is id 3, spin 1 is id 10; spin +1 is the value 1.
  for (const int8_t s3 : {-1, 1})
    for (const int8_t s10 : {-1, 1}) {
      // x is the binary value a spin stands for: 1 for +1 and 0 for -1. All four assignments are
      // checked.
      const double x3 = s3 > 0, x10 = s10 > 0;
      EXPECT_EQ(r.graph.energy(std::vector<int8_t>{s3, s10}) + r.constant, 2.0 * x3 * x10);
    }
}

TEST(OmmxImport, DiagonalTermIsLinear) {
  const Imported r = imported(R"(
    decision_variables { id: 10 kind: 1 }
    decision_variables { id: 3 kind: 1 }
    objective { quadratic { rows: [3] columns: [3] values: [4.0] } })");
  // A diagonal term names one variable twice, and x times x is x for a binary value. So 4 x3 x3 is
  // 4 x3 = 2 + 2 s3, giving no edge, bias -2 on spin 0 (id 3) and constant 2.
  EXPECT_EQ(r.graph.edges, 0u);
  EXPECT_EQ(r.graph.h, (std::vector<double>{-2.0, 0.0}));
  EXPECT_EQ(r.constant, 2.0);
}

TEST(OmmxImport, OnlySenseTwoMaximises) {
  const std::string body = R"(
    decision_variables { id: 10 kind: 1 }
    decision_variables { id: 3 kind: 1 }
    objective { constant: 1.5 quadratic { rows: [3, 10] columns: [10, 10] values: [2.0, 3.0] } })";
  // 1.5 + 2 x3 x10 + 3 x10 x10 expands to 3.5 + 0.5 s3 + 2 s10 + 0.5 s3 s10, so minimising gives J
  // = -0.5, h = {-0.5, -2} and constant 3.5. Only sense 2 flips every sign. An absent sense, 0, 1
  // and the undefined 3 all read as minimising.
  const struct {
    const char* sense;
    double sign;
  } cases[] = {{"", 1.0}, {"sense: 1", 1.0}, {"sense: 0", 1.0}, {"sense: 3", 1.0}, {"sense: 2", -1.0}};
  for (const auto& c : cases) {
    const Imported r = imported(body + c.sense);
    EXPECT_EQ(coupling(r.graph, 0, 1), c.sign * -0.5) << c.sense;
    EXPECT_EQ(r.graph.h, (std::vector<double>{c.sign * -0.5, c.sign * -2.0})) << c.sense;
    EXPECT_EQ(r.constant, c.sign * 3.5) << c.sense;
  }
}

// For every assignment, energy + constant is the objective (its negation when
// maximising). Dyadic coefficients keep every sum exact.
TEST(OmmxImport, EnergyPlusConstantIsTheObjective) {
  const uint64_t ids[] = {7, 2, 40, 5};  // spins: 2, 5, 7, 40
  // (2,7) and (7,2) name one coupling in both orders, (5,5) and (40,40) are diagonal, and id 5
  // appears twice among the linear terms, so merging and diagonal folding are both exercised.
  const struct {
    uint64_t row, column;
    double value;
  } quadratic[] = {{2, 7, 1.5}, {7, 2, -0.25}, {40, 5, 3.0}, {5, 5, -1.75}, {2, 40, 0.5}, {40, 40, 2.0}};
  const struct {
    uint64_t id;
    double coefficient;
  } linear[] = {{5, 0.75}, {7, -2.5}, {5, 1.0}};
  std::string text;
  for (const uint64_t id : ids) text += "decision_variables { id: " + std::to_string(id) + " kind: 1 }\n";
  std::string rows, columns, values, terms;
  for (const auto& q : quadratic) {
    rows += std::to_string(q.row) + ",";
    columns += std::to_string(q.column) + ",";
    // std::to_string prints six decimals, which is enough for every one of these dyadic values, so
    // the text carries them exactly.
    values += std::to_string(q.value) + ",";
  }
  for (const auto& l : linear)
    terms += "terms { id: " + std::to_string(l.id) + " coefficient: " + std::to_string(l.coefficient) + " }";
  // Drops the comma left after each list's last entry.
  rows.pop_back(), columns.pop_back(), values.pop_back();
  // The Linear sits inside the Quadratic, and its constant 0.125 adds to the Function constant
  // -3.5, as the expected objective below assumes.
  text += "objective { constant: -3.5 quadratic { rows: [" + rows + "] columns: [" + columns + "] values: [" + values +
          "] linear { " + terms + " constant: 0.125 } } }\n";

  // Spin i stands for sorted[i], and bit i of the assignment number sets it.
  const uint64_t sorted[] = {2, 5, 7, 40};
  for (const double sign : {1.0, -1.0}) {
    const Imported r = imported(text + (sign < 0 ? "sense: 2" : ""));
    ASSERT_EQ(r.graph.n, 4u);
    for (unsigned bits = 0; bits < 16; ++bits) {
      std::vector<int8_t> s(4);
      // Maps an id to the 0/1 value of its spin. An id that is not declared yields NaN, so a
      // miscounted term makes the comparison fail instead of passing quietly.
      auto x = [&](uint64_t id) {
        for (int i = 0; i < 4; ++i)
          if (sorted[i] == id) return double((bits >> i) & 1);
        return std::nan("");
      };
      for (int i = 0; i < 4; ++i) s[i] = ((bits >> i) & 1) ? 1 : -1;
      double objective = -3.5 + 0.125;
      for (const auto& q : quadratic) objective += q.value * x(q.row) * x(q.column);
      for (const auto& l : linear) objective += l.coefficient * x(l.id);
      EXPECT_EQ(r.graph.energy(s) + r.constant, sign * objective) << "assignment " << bits;
    }
  }
}

TEST(OmmxImport, VariableRefusals) {
  const std::string kind_tail =
      "; kelvarin samples spins, so only KIND_BINARY (1) can be read directly. A continuous variable has no spin "
      "encoding at any width; a general integer needs one the caller must choose, and guessing it would silently "
      "change the problem.";
  const std::string bound_tail = " rather than [0, 1]. A binary variable with other bounds is a different variable.";
  // A missing kind reads as 0, and a bound missing its lower or upper shows 0 or 1 in that place.
  // Any other interval is refused, including NaN, infinities, or a value one rounding step short
  // of 1, and numbers are printed in shortest round-trip form.
  const struct {
    const char* text;
    std::string message;
  } cases[] = {
      {R"(decision_variables { id: 4 kind: 3 name: "z" })", "decision variable 4 ('z') has kind 3" + kind_tail},
      {R"(decision_variables { id: 4 name: "z" })", "decision variable 4 ('z') has kind 0" + kind_tail},
      {R"(decision_variables { kind: 18446744073709551615 })",
       "decision variable 0 ('') has kind 18446744073709551615" + kind_tail},
      {R"(decision_variables { id: 7 kind: 1 name: "y" bound { upper: 2.0 } })",
       "decision variable 7 ('y') is bounded [0, 2]" + bound_tail},
      {R"(decision_variables { id: 7 kind: 1 name: "y" bound { lower: -1 } })",
       "decision variable 7 ('y') is bounded [-1, 1]" + bound_tail},
      {R"(decision_variables { id: 7 kind: 1 name: "y" bound { lower: 0.5 upper: inf } })",
       "decision variable 7 ('y') is bounded [0.5, inf]" + bound_tail},
      {R"(decision_variables { id: 7 kind: 1 name: "y" bound { lower: nan upper: -inf } })",
       "decision variable 7 ('y') is bounded [NaN, -inf]" + bound_tail},
      {R"(decision_variables { id: 7 kind: 1 name: "y" bound { upper: 0.99999999999999989 } })",
       "decision variable 7 ('y') is bounded [0, 0.9999999999999999]" + bound_tail},
      // Kinds and bounds are checked variable by variable.
      {R"(decision_variables { id: 1 kind: 1 bound { upper: 3 } } decision_variables { id: 2 kind: 2 })",
       "decision variable 1 ('') is bounded [0, 3]" + bound_tail},
      {R"(decision_variables { id: 2 kind: 2 } decision_variables { id: 1 kind: 1 bound { upper: 3 } })",
       "decision variable 2 ('') has kind 2" + kind_tail},
      {R"(decision_variables { id: 5 kind: 1 name: "p" } decision_variables { id: 5 kind: 1 name: "q" })",
       kMalformed + "two decision variables share the id 5, so a term naming it could mean either"},
      {"", kNone},
      {"objective { polynomial { } } constraints { id: 1 }", kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(OmmxImport, AcceptedBounds) {
  // Missing bounds, an empty bound, and a lower bound of -0.0 (which compares equal to 0) all read
  // as [0, 1].
  const char* cases[] = {
      "decision_variables { id: 1 kind: 1 }",
      "decision_variables { id: 1 kind: 1 bound { } }",
      "decision_variables { id: 1 kind: 1 bound { lower: -0.0 upper: 1 } }",
      "decision_variables { id: 1 kind: 1 bound { lower: 0 upper: 1 } }",
  };
  for (const char* text : cases) {
    const Imported r = imported(text);
    EXPECT_EQ(r.graph.n, 1u) << text;
    EXPECT_EQ(r.constant, 0.0) << text;
  }
}

TEST(OmmxImport, ObjectiveRefusals) {
  const std::string vars = "decision_variables { id: 3 kind: 1 } decision_variables { id: 10 kind: 1 }\n";
  const std::string polynomial =
      "this objective has degree three or higher. crate::reduce lowers such a model onto pairwise hardware with one "
      "ancilla per substituted pair -- run it explicitly, so the ancilla count is visible rather than paid silently "
      "here.";
  // A polynomial is refused even with no terms. Rows, columns and values must match in length, and
  // every id a term names must be declared, including the default id 0 of a term that omits it.
  const struct {
    const char* objective;
    std::string message;
  } cases[] = {
      {"polynomial { terms { ids: [3, 10] coefficient: 1 } }", polynomial},
      {"polynomial { }", polynomial},
      {"quadratic { rows: [3, 10] columns: [10, 3] values: [1] }",
       kMalformed + "quadratic has 2 rows, 2 columns and 1 values"},
      {"quadratic { rows: [3] values: [1] }", kMalformed + "quadratic has 1 rows, 0 columns and 1 values"},
      {"quadratic { rows: [3, 10] columns: [10, 99] values: [1, 2] }",
       kMalformed + "quadratic term names variable 10 or 99, which is not declared"},
      {"quadratic { rows: [4] columns: [3] values: [1] }",
       kMalformed + "quadratic term names variable 4 or 3, which is not declared"},
      {"linear { terms { id: 3 coefficient: 1 } terms { id: 5 coefficient: 1 } }",
       kMalformed + "linear term names variable 5, which is not declared"},
      {"linear { terms { coefficient: 1 } }", kMalformed + "linear term names variable 0, which is not declared"},
      // The Quadratic is checked where it stands; the Linear only at the end.
      {"linear { terms { id: 5 } } quadratic { rows: [3] columns: [3] values: [1, 2] }",
       kMalformed + "quadratic has 1 rows, 1 columns and 2 values"},
      {"linear { terms { id: 5 } } polynomial { }", polynomial},
      {"quadratic { rows: [3] columns: [9] values: [1] } polynomial { }",
       kMalformed + "quadratic term names variable 3 or 9, which is not declared"},
      // A sampler cannot take a non-finite bias or coupling.
      {"quadratic { rows: [3] columns: [10] values: [inf] }",
       kMalformed + "the objective does not convert to finite biases, couplings and constant"},
      {"linear { terms { id: 3 coefficient: nan } }",
       kMalformed + "the objective does not convert to finite biases, couplings and constant"},
      {"constant: -inf", kMalformed + "the objective does not convert to finite biases, couplings and constant"},
      {"quadratic { rows: [3, 3] columns: [3, 3] values: [1.5e308, 1.5e308] }",
       kMalformed + "the objective does not convert to finite biases, couplings and constant"},
  };
  // In the last case each value is finite, but the two diagonal terms on one variable add up past
  // the largest double, so the refusal concerns the converted model rather than any input value.
  for (const auto& c : cases)
    EXPECT_EQ(refusal(vars + "objective { " + c.objective + " }"), c.message) << c.objective;
}

TEST(OmmxImport, ConstraintsAndUnknownFieldsAreIgnored) {
  const Imported r = imported(R"(
    decision_variables { id: 3 kind: 1 }
    constraints { id: 1 function { polynomial { } linear { terms { id: 99 } } } }
    objective { linear { terms { id: 3 coefficient: 2 } } })");
  // The constraint holds a polynomial and names the undeclared id 99, yet neither causes a
  // refusal. The objective 2 x3 = 1 + s3 gives bias -1 and constant 1.
  EXPECT_EQ(r.graph.h, (std::vector<double>{-1.0}));
  EXPECT_EQ(r.constant, 1.0);
}

TEST(OmmxImport, LastObjectiveAndLastLinearWin) {
  const Raw first = testing::encode_instance(R"(
    decision_variables { id: 3 kind: 1 }
    objective { polynomial { } })");
  const Raw second = testing::encode_instance(R"(
    decision_variables { id: 10 kind: 1 }
    objective {
      linear { terms { id: 99 coefficient: 5 } }
      quadratic { linear { terms { id: 10 coefficient: 2 } constant: 0.5 } } })");
  // Concatenated messages: two objective fields, the first never read.
  const Imported r = imported(cat({first, second}));
  // Spins are ids 3 and 10, one from each half. In the second objective, a quadratic follows the
  // linear that names id 99 in the same Function and replaces it, so 99 is never checked. 2 x10 =
  // 1 + s10, plus the inner constant 0.5, gives bias -1 on spin 1 and constant 1.5.
  EXPECT_EQ(r.graph.h, (std::vector<double>{0.0, -1.0}));
  EXPECT_EQ(r.constant, 1.5);
}

TEST(OmmxImport, RepeatedAndMixedEncodings) {
  // Keys below follow field << 3 | wire type. 0x08/0x0A carry rows as varint/packed, 0x10/0x12
  // columns, and 0x19/0x1A values as fixed64/packed; an outer 0x1A wraps the objective, and then
  // its quadratic.
  const Raw three_and_ten = cat({binary(3), binary(10)});
  // Rows as a single varint, then packed; columns packed, then single;
  // values as one fixed64, then packed.
  Raw doubles;
  for (const double v : {2.0, 4.0}) {
    const Raw b = f64(0, v);
    doubles.insert(doubles.end(), b.begin() + 1, b.end());  // without the key byte
  }
  const Raw packed_quadratic = cat({{0x08, 3}, len(0x0A, {10, 3}), len(0x12, {10, 3}), {0x10, 10}, f64(0x19, 1.0),
                                    len(0x1A, doubles)});
  // Terms: (3,10) 1.0, (10,3) 2.0, (3,10) 4.0 -> one merged coupling.
  const Imported r = imported(cat({three_and_ten, len(0x1A, len(0x1A, packed_quadratic))}));
  // The merged 7 x3 x10 is 1.75 (1 + s3 + s10 + s3 s10), giving -1.75 for the coupling and for
  // both biases and 1.75 for the constant.
  EXPECT_EQ(coupling(r.graph, 0, 1), -1.75);
  EXPECT_EQ(r.graph.h, (std::vector<double>{-1.75, -1.75}));
  EXPECT_EQ(r.constant, 1.75);

  // Function and Linear constants add up; later single values replace earlier
  // ones; fields of a listed number with another wire type are skipped.
  const Raw var = len(0x12, {0x08, 9, 0x08, 3, 0x10, 1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0x18, 5});
  // Variable 10's bound gives lower and upper as varints instead of fixed64, so both are skipped,
  // and the bound still reads as an accepted [0, 1].
  const Raw bound_as_varints = len(0x12, cat({{0x08, 10, 0x10, 1}, len(0x1A, {0x08, 2, 0x10, 7})}));
  // The Function constant is written twice as fixed64 with a varint under the same number between
  // them, followed by a Linear carrying two fixed64 constants.
  const Raw objective = len(0x1A, cat({f64(0x09, 1.0), f64(0x09, 0.25), {0x08, 7},
                                      len(0x12, cat({f64(0x11, 0.5), f64(0x11, 2.0)}))}));
  // Sense is written as 2, then as a fixed64 that is skipped, then as 1.
  const Imported m = imported(cat({var, bound_as_varints, objective, {0x28, 2}, f64(0x29, 0.0), {0x28, 1}}));
  ASSERT_EQ(m.graph.n, 2u);
  EXPECT_EQ(m.constant, 3.75);
  // The later sense 1 replaced the 2, and the fixed64 field 5 was skipped.
  EXPECT_EQ(m.graph.h, (std::vector<double>{0.0, 0.0}));
}

TEST(OmmxImport, ALaterBoundReplacesAnEarlierOneWhole) {
  const Raw upper2 = len(0x1A, f64(0x11, 2.0));
  const Raw lower_half = len(0x1A, f64(0x09, 0.5));
  const Raw empty = len(0x1A, {});
  // A later bound replaces the earlier one instead of merging with it. An empty bound after upper
  // 2 gives [0, 1] again, and lower 0.5 after upper 2 keeps nothing of the 2.
  EXPECT_EQ(imported(len(0x12, cat({{0x08, 1, 0x10, 1}, upper2, empty}))).graph.n, 1u);
  EXPECT_EQ(refusal(len(0x12, cat({{0x08, 1, 0x10, 1}, empty, upper2}))),
            "decision variable 1 ('') is bounded [0, 2] rather than [0, 1]. A binary variable with other bounds is a "
            "different variable.");
  EXPECT_EQ(refusal(len(0x12, cat({{0x08, 1, 0x10, 1}, upper2, lower_half}))),
            "decision variable 1 ('') is bounded [0.5, 1] rather than [0, 1]. A binary variable with other bounds is "
            "a different variable.");
}

TEST(OmmxImport, NamesAreDecodedLossily) {
  const struct {
    Raw name;
    std::string shown;
  } cases[] = {
      {{'a', 0xC3, 0xA9}, "a\xC3\xA9"},
      {{'a', 0xFF, 'b'}, "a\xEF\xBF\xBD" "b"},
      {{0xE2, 0x82}, "\xEF\xBF\xBD"},                        // truncated sequence: one replacement
      {{0xE2, 0x82, 'x'}, "\xEF\xBF\xBD" "x"},
      {{0xC0, 0xAF}, "\xEF\xBF\xBD\xEF\xBF\xBD"},            // overlong
      {{0xED, 0xA0, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {{0xF0, 0x9F, 0x98, 0x80}, "\xF0\x9F\x98\x80"},
      {{0xF0, 0x9F, 0x98}, "\xEF\xBF\xBD"},
  };
  // Kind 4 forces a refusal, so the decoded name can be read from its message. A truncated prefix
  // of a valid sequence becomes one U+FFFD, while each byte that can neither begin nor continue a
  // valid sequence becomes its own.
  for (const auto& c : cases) {
    const Raw bytes = len(0x12, cat({{0x08, 1, 0x10, 4}, len(0x22, c.name)}));
    EXPECT_EQ(refusal(bytes), "decision variable 1 ('" + c.shown + "') has kind 4" +
                                  "; kelvarin samples spins, so only KIND_BINARY (1) can be read directly. A "
                                  "continuous variable has no spin encoding at any width; a general integer needs "
                                  "one the caller must choose, and guessing it would silently change the problem.");
  }
}

// Wire faults are reported with offsets into the message that holds them.
TEST(OmmxImport, WireFaultsAtEveryDepth) {
  // binary(3) fills bytes 0 to 5, so in the second case the group key 0x0B (field 1, wire type 3)
  // sits at byte 6.
  const Raw var3 = binary(3);
  // Twelve zero bytes are one whole double plus four, so the packed values run out at byte 8, four
  // bytes short.
  const Raw bad_doubles(12, 0);
  const struct {
    const char* where;
    Raw bytes;
    std::string message;
  } cases[] = {
      {"instance", {0x00}, "field number 0 at byte 0 is reserved and no writer may emit it"},
      {"instance after a variable", cat({var3, {0x0B}}),
       "field 1 at byte 6 uses the deprecated group encoding (wire type 3/4), which this reader does not implement -- "
       "refused rather than skipped, because skipping it would report a partial message as a whole one"},
      {"instance length", {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "the length prefix at byte 1 is 18446744073709551615, which is not addressable here"},
      {"variable", len(0x12, {0x08, 0x01, 0x0E}), "wire type 6 at byte 2 is not one the format defines"},
      {"variable varint", len(0x12, {0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x03}),
       "the varint at byte 1 is longer than ten bytes or overflows 64 bits, which the wire format cannot express -- "
       "this is malformed input, not a large number"},
      {"bound", len(0x12, cat({{0x08, 3, 0x10, 1}, len(0x1A, {0x11, 0, 0, 0})})),
       "truncated at byte 1: 5 more byte(s) were needed"},
      {"function", cat({var3, len(0x1A, {0x09, 0, 0})}), "truncated at byte 1: 6 more byte(s) were needed"},
      {"quadratic", cat({var3, len(0x1A, len(0x1A, {0x08, 3, 0x0A, 0x05, 0x01}))}),
       "truncated at byte 3: 4 more byte(s) were needed"},
      {"packed rows", cat({var3, len(0x1A, len(0x1A, len(0x0A, {3, 3, 0x80})))}),
       "truncated at byte 2: 1 more byte(s) were needed"},
      {"packed columns", cat({var3, len(0x1A, len(0x1A, len(0x12, {0x83, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                                     0xFF, 0xFF, 0x02})))}),
       "the varint at byte 0 is longer than ten bytes or overflows 64 bits, which the wire format cannot express -- "
       "this is malformed input, not a large number"},
      {"packed values", cat({var3, len(0x1A, len(0x1A, len(0x1A, bad_doubles)))}),
       "truncated at byte 8: 4 more byte(s) were needed"},
      {"linear", cat({var3, len(0x1A, len(0x12, {0x0A, 0x00, 0x1C}))}),
       "field 3 at byte 2 uses the deprecated group encoding (wire type 3/4), which this reader does not implement -- "
       "refused rather than skipped, because skipping it would report a partial message as a whole one"},
      {"quadratic's linear", cat({var3, len(0x1A, len(0x1A, len(0x22, {0x00})))}),
       "field number 0 at byte 0 is reserved and no writer may emit it"},
      {"term", cat({var3, len(0x1A, len(0x12, len(0x0A, {0x08, 3, 0x11, 0})))}),
       "truncated at byte 3: 7 more byte(s) were needed"},
  };
  // In a ten-byte varint the last byte may carry only one bit of a 64-bit value, so 0x03 or 0x02
  // there overflows. The all-0xFF length ending in 0x01 fits but equals 2^64 - 1, too big to
  // address.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), kWire + c.message) << c.where;
}

// The first fault in reading order is the one reported.
TEST(OmmxImport, FaultOrder) {
  // bad_kind declares id 1 with kind 2. The cases fix the order: any wire fault anywhere in the
  // Instance comes first, then kinds and bounds, then the no-variables check, and only then is the
  // last objective parsed, so an earlier broken objective is never examined.
  const Raw bad_kind = len(0x12, {0x08, 1, 0x10, 2});
  const struct {
    const char* what;
    Raw bytes;
    std::string message;
  } cases[] = {
      {"wire fault of a later variable before an earlier kind", cat({bad_kind, len(0x12, {0x0F})}),
       kWire + "wire type 7 at byte 0 is not one the format defines"},
      {"a kind before the objective", cat({bad_kind, len(0x1A, {0x22, 0x00})}),
       "decision variable 1 ('') has kind 2; kelvarin samples spins, so only KIND_BINARY (1) can be read directly. "
       "A continuous variable has no spin encoding at any width; a general integer needs one the caller must "
       "choose, and guessing it would silently change the problem."},
      {"no variables before the objective's wire faults", {0x1A, 0x01, 0x00}, kNone},
      {"instance wire fault after the objective", cat({binary(3), len(0x1A, {0x22, 0x00}), {0x0E}}),
       kWire + "wire type 6 at byte 10 is not one the format defines"},
      {"an earlier objective is never read", cat({binary(3), len(0x1A, {0x0E}), len(0x1A, {})}), "(imported)"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.bytes), c.message) << c.what;
}

TEST(OmmxImport, EmptyInputs) {
  // An empty byte string is a message with every field absent, so it reaches the no-variables
  // refusal rather than a wire fault.
  EXPECT_EQ(refusal(Raw{}), kNone);
  // What a graph with no spins exports.
  EXPECT_EQ(refusal(Raw{0x1A, 0x04, 0x1A, 0x02, 0x22, 0x00, 0x28, 0x01}), kNone);
}

TEST(OmmxExport, OneSpinByteForByte) {
  const Exported e = export_graph(testing::make_graph(1, {}, {1.0}));
  EXPECT_EQ(e.constant, 1.0);
  EXPECT_EQ(e.n, 1u);
  // One spin with bias 1 has energy -s = 1 - 2x. The exporter writes this as coefficient -2 on id
  // 0 and constant 1, with an explicit [0, 1] bound, name s0 and sense 1, and e.constant reports
  // the written constant.
  const Raw bound = cat({f64(0x09, 0.0), f64(0x11, 1.0)});
  const Raw variable = cat({{0x08, 0x00, 0x10, 0x01}, len(0x1A, bound), len(0x22, {'s', '0'})});
  const Raw linear = cat({len(0x0A, cat({{0x08, 0x00}, f64(0x11, -2.0)})), f64(0x11, 1.0)});
  // The objective nests Quadratic and then Linear inside the Function even when there are no
  // couplings.
  EXPECT_EQ(e.bytes, cat({len(0x12, variable), len(0x1A, len(0x1A, len(0x22, linear))), {0x28, 0x01}}));
}

TEST(OmmxExport, NoSpins) {
  const Exported e = export_graph(testing::make_graph(0, {}));
  // With no spins, the objective is an empty Linear inside a Quadratic, followed by sense 1;
  // EmptyInputs shows the importer refusing these same bytes.
  EXPECT_EQ(e.bytes, (Raw{0x1A, 0x04, 0x1A, 0x02, 0x22, 0x00, 0x28, 0x01}));
  EXPECT_EQ(e.constant, 0.0);
  EXPECT_EQ(e.n, 0u);
}

// protoc reads every field of what the exporter writes.
TEST(OmmxExport, ProtocDecodesEveryField) {
  // A coupling J becomes the value -4J on (i, j), +2J on each linear coefficient and -J in the
  // constant; a bias h becomes coefficient -2h and constant +h. For J = 0.5 that is -2, 1, 1 and
  // -0.5. Zero coefficients and a zero constant are omitted.
  const struct {
    const char* what;
    Graph graph;
    double constant;
    const char* text;
  } cases[] = {
      {"one coupling", testing::make_graph(2, {{0, 1, 0.5}}), -0.5,
       "decision_variables {\n  id: 0\n  kind: 1\n  bound {\n    lower: 0\n    upper: 1\n  }\n  name: \"s0\"\n}\n"
       "decision_variables {\n  id: 1\n  kind: 1\n  bound {\n    lower: 0\n    upper: 1\n  }\n  name: \"s1\"\n}\n"
       "objective {\n  quadratic {\n    rows: 0\n    columns: 1\n    values: -2\n    linear {\n"
       "      terms {\n        id: 0\n        coefficient: 1\n      }\n"
       "      terms {\n        id: 1\n        coefficient: 1\n      }\n"
       "      constant: -0.5\n    }\n  }\n}\nsense: 1\n"},
      // c_0 = 2 * 0.5 - 2 * 0.5 = 0 and the constant -0.5 + 0.5 = 0 are left out.
      {"zero coefficients", testing::make_graph(3, {{0, 2, 0.5}}, {0.5}), 0.0,
       "decision_variables {\n  id: 0\n  kind: 1\n  bound {\n    lower: 0\n    upper: 1\n  }\n  name: \"s0\"\n}\n"
       "decision_variables {\n  id: 1\n  kind: 1\n  bound {\n    lower: 0\n    upper: 1\n  }\n  name: \"s1\"\n}\n"
       "decision_variables {\n  id: 2\n  kind: 1\n  bound {\n    lower: 0\n    upper: 1\n  }\n  name: \"s2\"\n}\n"
       "objective {\n  quadratic {\n    rows: 0\n    columns: 2\n    values: -2\n    linear {\n"
       "      terms {\n        id: 2\n        coefficient: 1\n      }\n    }\n  }\n}\nsense: 1\n"},
      {"biases only", testing::make_graph(2, {}, {0.0, -0.25}), -0.25,
       "decision_variables {\n  id: 0\n  kind: 1\n  bound {\n    lower: 0\n    upper: 1\n  }\n  name: \"s0\"\n}\n"
       "decision_variables {\n  id: 1\n  kind: 1\n  bound {\n    lower: 0\n    upper: 1\n  }\n  name: \"s1\"\n}\n"
       "objective {\n  quadratic {\n    linear {\n      terms {\n        id: 1\n        coefficient: 0.5\n      }\n"
       "      constant: -0.25\n    }\n  }\n}\nsense: 1\n"},
  };
  for (const auto& c : cases) {
    const Exported e = export_graph(c.graph);
    EXPECT_EQ(e.constant, c.constant) << c.what;
    // testing::decode prints protoc's decoding of the bytes, so the text shows exactly which
    // fields are present.
    EXPECT_EQ(testing::decode("Instance", e.bytes), c.text) << c.what;
  }
}

// Reading an export back gives the same model: integral weights keep every
// sum exact, real ones agree up to rounding.
TEST(OmmxExport, ImportReadsItBack) {
  for (const bool integral : {true, false}) {
    const Graph g = testing::random_graph(12, 0.4, 7, integral);
    const Exported e = export_graph(g);
    const Imported back = imported(e.bytes);
    ASSERT_EQ(back.graph.n, g.n);
    // Equal neighbour lists mean the import rebuilt the same adjacency layout, so weights can be
    // compared index by index.
    ASSERT_EQ(back.graph.neighbours, g.neighbours);
    for (size_t k = 0; k < g.weights.size(); ++k) EXPECT_NEAR(back.graph.weights[k], g.weights[k], 1e-12);
    for (size_t i = 0; i < g.n; ++i) EXPECT_NEAR(back.graph.h[i], g.h[i], 1e-12);
    // A constant of 0 within rounding means the imported energy needs no offset to match the
    // original.
    EXPECT_NEAR(back.constant, 0.0, 1e-12);
    Pcg32 rng(3, 5);
    for (int draw = 0; draw < 50; ++draw) {
      std::vector<int8_t> s(g.n);
      // Fifty spin assignments from a fixed generator compare whole energies.
      for (auto& v : s) v = rng.spin();
      if (integral) {
        EXPECT_EQ(back.graph.energy(s) + back.constant, g.energy(s));
      } else {
        EXPECT_NEAR(back.graph.energy(s) + back.constant, g.energy(s), 1e-9);
      }
    }
  }
}

}  // namespace
}  // namespace kv::ommx
