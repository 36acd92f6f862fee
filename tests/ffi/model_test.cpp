/*
 * Drives the model-building C API through its handle and checks both return values and the
 * handle's model and literal buffer directly. Tests declare variables, name them, stage literals,
 * add constraints and objective terms, and set the sense and penalty, each on a fresh handle owned
 * by ModelPtr. The handle's error text is shared state: set_marker plants a known message, so a
 * test can tell which failures overwrite it, which refusals stay silent, and which successes keep
 * or empty it. Literal calls follow an order: kv_model_var or kv_model_lit fill a buffer, then
 * kv_model_close, kv_model_close_soft or kv_model_objective_product consume and empty it.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "ffi/model_handle.hpp"
#include "kelvarin.h"

namespace kv {
namespace {

struct ModelDeleter {
  // Frees through the C API, so a handle is released even when an ASSERT leaves a test early.
  void operator()(kv_model* h) const { kv_model_free(h); }
};
using ModelPtr = std::unique_ptr<kv_model, ModelDeleter>;

// Index returned by declaration calls that refuse, whether on a null handle or on bad arguments.
constexpr uint32_t kNoIndex = 0xFFFFFFFF;
const double kInf = std::numeric_limits<double>::infinity();

ModelPtr fresh() { return ModelPtr(kv_model_new()); }

// Two-call buffer convention: a null buffer of capacity 0 returns the length, then a second call
// fills a string of that size.
std::string error_of(const kv_model* h) {
  std::string text(kv_model_error(h, nullptr, 0), '\0');
  kv_model_error(h, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

// Passes the view's bytes and length with no terminator, so embedded or multibyte bytes reach the
// API unchanged.
int32_t name(kv_model* h, uint32_t var, std::string_view text) {
  return kv_model_name(h, var, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

// Puts a known message in the error text, to see which calls leave it alone.
void set_marker(kv_model* h) {
  // Works even with no constraints, because soften_last checks the price before it looks for a
  // constraint to soften (see PricesTheLastConstraint).
  ASSERT_EQ(kv_model_soften_last(h, -1.0), 0);
  ASSERT_EQ(error_of(h), "a soft constraint needs a positive price, not -1");
}
// Must stay identical to the text that set_marker asserts, since tests compare against it to prove
// that a call left the error alone.
const char* const kMarker = "a soft constraint needs a positive price, not -1";

TEST(ModelHandle, FreshHandle) {
  ModelPtr h = fresh();
  ASSERT_NE(h, nullptr);
  // A new handle starts with an empty literal buffer, no error text, and an automatic penalty of
  // 2.0.
  EXPECT_EQ(kv_model_lits(h.get()), 0u);
  EXPECT_EQ(kv_model_error(h.get(), nullptr, 0), 0u);
  EXPECT_EQ(kv_model_penalty(h.get()), 2.0);
  EXPECT_TRUE(h->model.decls.empty());
  EXPECT_TRUE(h->model.auto_penalty);
}

TEST(ModelHandle, NullHandleGivesNeutralResults) {
  uint8_t buf[4];
  const uint8_t bytes[] = {'a'};
  kv_model_free(nullptr);
  // Every call on a null handle gives a neutral result: kNoIndex for declarations, 0 for status
  // and counts, and freeing null is accepted.
  EXPECT_EQ(kv_model_binary(nullptr), kNoIndex);
  EXPECT_EQ(kv_model_integer(nullptr, 0, 3), kNoIndex);
  EXPECT_EQ(kv_model_integer_as(nullptr, 0, 3, 7), kNoIndex);
  EXPECT_EQ(kv_model_categorical(nullptr, 3), kNoIndex);
  EXPECT_EQ(kv_model_categorical_as(nullptr, 3, 0), kNoIndex);
  EXPECT_EQ(kv_model_name(nullptr, 0, bytes, 1), 0);
  EXPECT_EQ(kv_model_var(nullptr, 0), 0);
  EXPECT_EQ(kv_model_lit(nullptr, 0, 0), 0);
  EXPECT_EQ(kv_model_lits(nullptr), 0u);
  EXPECT_EQ(kv_model_lits_clear(nullptr), 0);
  EXPECT_EQ(kv_model_error(nullptr, buf, 4), 0u);
  EXPECT_EQ(kv_model_error(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(kv_model_fix(nullptr, 0, 0), 0);
  EXPECT_EQ(kv_model_equal(nullptr, 0, 1), 0);
  EXPECT_EQ(kv_model_not_equal(nullptr, 0, 1), 0);
  EXPECT_EQ(kv_model_at_least(nullptr, 2, 1, 1, 0, 1, 0, 0), 0);
  EXPECT_EQ(kv_model_at_most(nullptr, 2, 1, 1, 0, 1, 0, 0), 0);
  EXPECT_EQ(kv_model_cardinality(nullptr, 2, 1, 1, 0, 1, 0, 0), 0);
  EXPECT_EQ(kv_model_close(nullptr, 0, 1), 0);
  EXPECT_EQ(kv_model_close_soft(nullptr, 0, 1, 1.0), 0);
  EXPECT_EQ(kv_model_soften_last(nullptr, 1.0), 0);
  EXPECT_EQ(kv_model_objective_term(nullptr, 0, 0, 0, 1.0), 0);
  EXPECT_EQ(kv_model_objective_pair(nullptr, 0, 0, 0, 1, 0, 1.0), 0);
  EXPECT_EQ(kv_model_objective_product(nullptr, 0, 1.0), 0);
  // Compared bit for bit, so the null penalty must be the positive quiet NaN pattern, not just any
  // NaN.
  EXPECT_EQ(std::bit_cast<uint64_t>(kv_model_penalty(nullptr)), 0x7FF8000000000000ULL);
  EXPECT_EQ(kv_model_fixed_penalty(nullptr, 1.0), 0);
}

TEST(ModelDeclare, IndicesDefaultNamesAndDomains) {
  ModelPtr h = fresh();
  // Indices count up from 0 in declaration order, shared across every kind of variable.
  EXPECT_EQ(kv_model_binary(h.get()), 0u);
  EXPECT_EQ(kv_model_binary(h.get()), 1u);
  EXPECT_EQ(kv_model_binary(h.get()), 2u);
  EXPECT_EQ(kv_model_integer(h.get(), -3, 4), 3u);
  EXPECT_EQ(kv_model_integer_as(h.get(), 0, 5, 2), 4u);
  EXPECT_EQ(kv_model_categorical(h.get(), 6), 5u);
  EXPECT_EQ(kv_model_categorical_as(h.get(), 3, 1), 6u);
  // Default names are "v" plus the index; the plain declaration calls use one-hot, while the _as
  // forms map encoding 2 to domain wall and 1 to binary.
  const struct {
    const char* name;
    Domain domain;
    Encoding encoding;
  } expected[] = {
      {"v0", Domain::make_binary(), Encoding::OneHot},
      {"v1", Domain::make_binary(), Encoding::OneHot},
      {"v2", Domain::make_binary(), Encoding::OneHot},
      {"v3", Domain::make_integers(-3, 4), Encoding::OneHot},
      {"v4", Domain::make_integers(0, 5), Encoding::DomainWall},
      {"v5", Domain::make_values(6), Encoding::OneHot},
      {"v6", Domain::make_values(3), Encoding::Binary},
  };
  ASSERT_EQ(h->model.decls.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(h->model.decls[i].name, expected[i].name);
    EXPECT_EQ(h->model.decls[i].domain, expected[i].domain) << i;
    EXPECT_EQ(h->model.decls[i].encoding, expected[i].encoding) << i;
  }
}

TEST(ModelDeclare, Refusals) {
  // Encoding is checked before the range: an unknown encoding is reported even when the range is
  // also empty, while an empty range alone is refused silently.
  const std::string unknown7 = "unknown encoding 7; 0 one-hot, 1 binary, 2 domain-wall";
  const std::string unknown3 = "unknown encoding 3; 0 one-hot, 1 binary, 2 domain-wall";
  const struct {
    const char* what;
    std::function<uint32_t(kv_model*)> call;
    std::string message;  // empty: the marker stays
  } cases[] = {
      {"integer 3..3", [](kv_model* h) { return kv_model_integer(h, 3, 3); }, ""},
      {"integer 4..3", [](kv_model* h) { return kv_model_integer(h, 4, 3); }, ""},
      {"integer_as bad encoding, empty range", [](kv_model* h) { return kv_model_integer_as(h, 3, 3, 7); }, unknown7},
      {"integer_as empty range", [](kv_model* h) { return kv_model_integer_as(h, 3, 3, 2); }, ""},
      {"integer_as bad encoding", [](kv_model* h) { return kv_model_integer_as(h, 0, 9, 3); }, unknown3},
      {"categorical 1", [](kv_model* h) { return kv_model_categorical(h, 1); }, ""},
      {"categorical 0", [](kv_model* h) { return kv_model_categorical(h, 0); }, ""},
      {"categorical_as bad encoding, one value", [](kv_model* h) { return kv_model_categorical_as(h, 1, 7); }, unknown7},
      {"categorical_as one value", [](kv_model* h) { return kv_model_categorical_as(h, 1, 0); }, ""},
  };
  // A fresh handle per case; an empty expected message means the refusal was silent and the marker
  // must survive.
  for (const auto& c : cases) {
    ModelPtr h = fresh();
    set_marker(h.get());
    EXPECT_EQ(c.call(h.get()), kNoIndex) << c.what;
    EXPECT_EQ(error_of(h.get()), c.message.empty() ? kMarker : c.message) << c.what;
    // A refused declaration must not leave a partial declaration behind.
    EXPECT_TRUE(h->model.decls.empty()) << c.what;
  }
}

// A 0/1 variable with a chosen encoding: one-hot is kv_model_binary's two
// spins, binary a single spin that always decodes.
TEST(ModelDeclare, BinaryWithAnEncoding) {
  // A null handle gives kNoIndex for every encoding.
  EXPECT_EQ(kv_model_binary_as(nullptr, KV_ENCODING_BINARY), kNoIndex);
  const struct {
    uint32_t encoding;
    uint32_t index;  // kNoIndex when refused
    uint32_t spins;  // of the compiled model of this variable alone
    const char* message;
  } cases[] = {
      {KV_ENCODING_ONE_HOT, 0, 2, ""},
      {KV_ENCODING_BINARY, 0, 1, ""},
      {KV_ENCODING_DOMAIN_WALL, kNoIndex, 0,
       "a 0/1 variable is one-hot (0: two spins) or binary (1: one spin); a domain wall over two values is that one "
       "spin again, without the indicators a binary has, so it is not offered"},
      {5, kNoIndex, 0, "unknown encoding 5; 0 one-hot, 1 binary, 2 domain-wall"},
  };
  for (const auto& c : cases) {
    ModelPtr h = fresh();
    // No marker is set here, so success must leave the error text empty and refusal must write the
    // listed message.
    EXPECT_EQ(kv_model_binary_as(h.get(), c.encoding), c.index) << c.encoding;
    EXPECT_EQ(error_of(h.get()), c.message);
    if (c.index == kNoIndex) {
      EXPECT_TRUE(h->model.decls.empty());
      continue;
    }
    EXPECT_EQ(h->model.decls[0].domain, Domain::make_binary());
    // Compiling the lone variable gives its spin count: 2 for one-hot and 1 for binary.
    EXPECT_EQ(kv_model_compile(h.get()), c.spins);
  }
}

TEST(ModelSense, SetAndRead) {
  EXPECT_EQ(kv_model_set_sense(nullptr, 1), 0);
  EXPECT_EQ(kv_model_maximises(nullptr), 0);
  ModelPtr h = fresh();
  EXPECT_EQ(kv_model_maximises(h.get()), 0);
  // Any nonzero sense, here 7, means maximise; only 0 means minimise. Both calls return 1 on
  // success.
  EXPECT_EQ(kv_model_set_sense(h.get(), 7), 1);
  EXPECT_EQ(kv_model_maximises(h.get()), 1);
  EXPECT_EQ(kv_model_set_sense(h.get(), 0), 1);
  EXPECT_EQ(kv_model_maximises(h.get()), 0);
}

TEST(ModelDeclare, SuccessLeavesTheErrorText) {
  ModelPtr h = fresh();
  set_marker(h.get());
  EXPECT_EQ(kv_model_binary(h.get()), 0u);
  EXPECT_EQ(kv_model_integer_as(h.get(), -1, 1, 0), 1u);
  EXPECT_EQ(kv_model_categorical_as(h.get(), 4, 2), 2u);
  // Successful declarations, plain or _as, never touch the error text.
  EXPECT_EQ(error_of(h.get()), kMarker);
}

TEST(ModelName, RenamesAndRefusals) {
  ModelPtr h = fresh();
  kv_model_binary(h.get());
  kv_model_binary(h.get());
  set_marker(h.get());
  // Renaming a variable to its current name succeeds, since only another variable holding the name
  // causes a conflict.
  EXPECT_EQ(name(h.get(), 0, "v0"), 1);  // its own name
  EXPECT_EQ(name(h.get(), 0, "x"), 1);
  // An empty name is accepted.
  EXPECT_EQ(name(h.get(), 1, ""), 1);
  // A valid multibyte UTF-8 name is stored byte for byte.
  EXPECT_EQ(name(h.get(), 1, "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"), 1);
  EXPECT_EQ(h->model.decls[1].name, "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80");
  EXPECT_EQ(error_of(h.get()), kMarker);

  // A null pointer with length 0 and a name for an undeclared variable are both refused without
  // writing any message.
  EXPECT_EQ(kv_model_name(h.get(), 0, nullptr, 0), 0);
  EXPECT_EQ(name(h.get(), 2, "z"), 0);
  EXPECT_EQ(error_of(h.get()), kMarker);

  // Variable 1 already holds this name, so renaming variable 0 to it is refused and variable 0
  // keeps "x".
  EXPECT_EQ(name(h.get(), 0, "\xC3\xA9t\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80"), 0);
  EXPECT_EQ(error_of(h.get()), "'\xC3\xA9t\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80' is already the name of another variable");
  EXPECT_EQ(h->model.decls[0].name, "x");
}

TEST(ModelName, NameOfAnotherVariable) {
  ModelPtr h = fresh();
  kv_model_binary(h.get());
  kv_model_binary(h.get());
  // Default names count as taken: "v1" already belongs to variable 1.
  EXPECT_EQ(name(h.get(), 0, "v1"), 0);
  EXPECT_EQ(error_of(h.get()), "'v1' is already the name of another variable");
}

TEST(ModelName, RefusesBytesThatAreNotUtf8) {
  const std::string bad[] = {
      "\xFF",                 // never a UTF-8 byte
      "a\x80",                // lone continuation byte
      "\xC0\x80",             // overlong NUL
      "\xE0\x80\xAF",         // overlong '/'
      "\xED\xA0\x80",         // surrogate half
      "\xF4\x90\x80\x80",     // above U+10FFFF
      "\xE2\x82",             // truncated sequence
      "\xC3(",                // continuation missing
  };
  // Each malformed sequence is refused with one fixed message, and the variable keeps its default
  // name.
  for (const std::string& text : bad) {
    ModelPtr h = fresh();
    kv_model_binary(h.get());
    EXPECT_EQ(name(h.get(), 0, text), 0);
    EXPECT_EQ(error_of(h.get()), "a variable name must be UTF-8");
    EXPECT_EQ(h->model.decls[0].name, "v0");
  }
}

TEST(ModelLiterals, VarPushesTheFirstValue) {
  ModelPtr h = fresh();
  kv_model_binary(h.get());
  kv_model_integer(h.get(), 5, 9);
  set_marker(h.get());
  // kv_model_var pushes the domain's first value: 0 for the binary and 5 for the integer range
  // 5..9.
  EXPECT_EQ(kv_model_var(h.get(), 0), 1);
  EXPECT_EQ(kv_model_var(h.get(), 1), 1);
  EXPECT_EQ(h->lits, (std::vector<Lit>{{0, 0}, {1, 5}}));
  EXPECT_EQ(error_of(h.get()), kMarker);
  // An out-of-range variable gives a message with the declared count here, unlike kv_model_lit,
  // which refuses silently.
  EXPECT_EQ(kv_model_var(h.get(), 2), 0);
  EXPECT_EQ(error_of(h.get()), "no variable 2; 2 declared");
  EXPECT_EQ(kv_model_lits(h.get()), 2u);
}

TEST(ModelLiterals, VarOfAnEmptyDomain) {
  ModelPtr h = fresh();
  // Declares through the model directly, because kv_model_categorical refuses fewer than two
  // values, which is the only way to reach an empty domain.
  h->model.declare("e", Domain::make_values(0), Encoding::OneHot);
  EXPECT_EQ(kv_model_var(h.get(), 0), 0);
  EXPECT_EQ(error_of(h.get()), "variable 0 has an empty domain");
  EXPECT_EQ(kv_model_lits(h.get()), 0u);
}

TEST(ModelLiterals, LitChecksTheDomain) {
  const struct {
    std::function<void(kv_model*)> declare;
    int64_t value;
    const char* message;  // null: accepted
  } cases[] = {
      {[](kv_model* h) { kv_model_binary(h); }, 2, "'v0' takes 0 or 1; 2 is not one of them"},
      {[](kv_model* h) { kv_model_binary(h); }, 1, nullptr},
      {[](kv_model* h) {
         kv_model_integer(h, -2, 2);
         name(h, 0, "t");
       },
       9, "'t' takes the integers -2..=2; 9 is not one of them"},
      {[](kv_model* h) { kv_model_integer(h, -2, 2); }, -2, nullptr},
      {[](kv_model* h) { kv_model_categorical(h, 4); }, -1, "'v0' takes the 4 values 0..3; -1 is not one of them"},
      {[](kv_model* h) { kv_model_integer(h, 0, 9); }, std::numeric_limits<int64_t>::min(),
       "'v0' takes the integers 0..=9; -9223372036854775808 is not one of them"},
      {[](kv_model* h) { kv_model_integer(h, -1, 1); }, std::numeric_limits<int64_t>::max(),
       "'v0' takes the integers -1..=1; 9223372036854775807 is not one of them"},
      {[](kv_model* h) { kv_model_integer(h, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()); },
       0, nullptr},
  };
  // Each case: an accepted value pushes one literal and keeps the marker; a refused one pushes
  // nothing and writes a message naming the variable and its domain.
  for (const auto& c : cases) {
    ModelPtr h = fresh();
    c.declare(h.get());
    set_marker(h.get());
    // The int64 extremes are printed in full, and the full int64 range accepts 0.
    EXPECT_EQ(kv_model_lit(h.get(), 0, c.value), c.message ? 0 : 1) << c.value;
    EXPECT_EQ(error_of(h.get()), c.message ? c.message : kMarker);
    EXPECT_EQ(kv_model_lits(h.get()), c.message ? 0u : 1u);
  }
  ModelPtr h = fresh();
  set_marker(h.get());
  // An undeclared variable is refused with no message, and the marker stays.
  EXPECT_EQ(kv_model_lit(h.get(), 0, 0), 0);  // undeclared: no message
  EXPECT_EQ(error_of(h.get()), kMarker);
}

TEST(ModelLiterals, ClearKeepsNothing) {
  ModelPtr h = fresh();
  kv_model_binary(h.get());
  kv_model_var(h.get(), 0);
  kv_model_lit(h.get(), 0, 1);
  EXPECT_EQ(kv_model_lits(h.get()), 2u);
  // Clearing empties the whole buffer, whatever it holds.
  EXPECT_EQ(kv_model_lits_clear(h.get()), 1);
  EXPECT_EQ(kv_model_lits(h.get()), 0u);
}

TEST(ModelError, CopiesUnderTheCallerBufferConvention) {
  ModelPtr h = fresh();
  kv_model_binary(h.get());
  kv_model_lit(h.get(), 0, 2);
  const std::string message = "'v0' takes 0 or 1; 2 is not one of them";
  EXPECT_EQ(kv_model_error(h.get(), nullptr, 0), message.size());
  uint8_t buf[64];
  std::memset(buf, '#', sizeof buf);
  // A capacity of 3 copies exactly 3 bytes and returns 3; no terminator is written, so the fourth
  // byte keeps its '#'.
  EXPECT_EQ(kv_model_error(h.get(), buf, 3), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 4), "'v0#");
  // With room to spare, the whole message is copied and its length returned.
  EXPECT_EQ(kv_model_error(h.get(), buf, 64), message.size());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), message.size()), message);
}

// ------------------------------------------------------------ constraints

// Three binary variables and a Values(3) one.
ModelPtr four_variables() {
  // Indices 0 to 2 are binary and index 3 takes the values 0..2; the constraint tests below refer
  // to them by these numbers.
  ModelPtr h = fresh();
  kv_model_binary(h.get());
  kv_model_binary(h.get());
  kv_model_binary(h.get());
  kv_model_categorical(h.get(), 3);
  return h;
}

TEST(ModelConstraints, FixEqualAndNotEqual) {
  const struct {
    const char* what;
    std::function<int32_t(kv_model*)> call;
    const char* message;  // null: success, which empties the error text
    uint64_t tag;
  } cases[] = {
      {"fix", [](kv_model* h) { return kv_model_fix(h, 3, 2); }, nullptr, 4},
      {"fix undeclared", [](kv_model* h) { return kv_model_fix(h, 4, 0); },
       "'fix' names variable 4, which is not declared; 4 exist", 0},
      {"fix outside", [](kv_model* h) { return kv_model_fix(h, 3, 3); }, "'v3' takes the 3 values 0..2; 3 is not one of them", 0},
      {"equal", [](kv_model* h) { return kv_model_equal(h, 0, 3); }, nullptr, 1},
      {"equal same", [](kv_model* h) { return kv_model_equal(h, 7, 7); },
       "'equal' needs two DIFFERENT variables; both arguments are variable 7", 0},
      {"equal a undeclared", [](kv_model* h) { return kv_model_equal(h, 9, 8); },
       "'equal' names variable 9, which is not declared; 4 exist", 0},
      {"equal b undeclared", [](kv_model* h) { return kv_model_equal(h, 1, 8); },
       "'equal' names variable 8, which is not declared; 4 exist", 0},
      {"not equal", [](kv_model* h) { return kv_model_not_equal(h, 2, 1); }, nullptr, 0},
      {"not equal same", [](kv_model* h) { return kv_model_not_equal(h, 2, 2); },
       "'not_equal' needs two DIFFERENT variables; both arguments are variable 2", 0},
      {"not equal undeclared", [](kv_model* h) { return kv_model_not_equal(h, 0, 4); },
       "'not_equal' names variable 4, which is not declared; 4 exist", 0},
  };
  // Unlike declarations, a successful fix, equal or not_equal empties the error text; a refusal
  // writes its message and adds nothing.
  for (const auto& c : cases) {
    ModelPtr h = four_variables();
    set_marker(h.get());
    EXPECT_EQ(c.call(h.get()), c.message ? 0 : 1) << c.what;
    EXPECT_EQ(error_of(h.get()), c.message ? c.message : "") << c.what;
    ASSERT_EQ(h->model.constraints.size(), c.message ? 0u : 1u) << c.what;
    if (!c.message) {
      // Constraints added this way are hard and carry a NaN price.
      EXPECT_EQ(h->model.constraints[0].constraint.tag(), c.tag) << c.what;
      EXPECT_TRUE(h->model.constraints[0].hard);
      EXPECT_TRUE(std::isnan(h->model.constraints[0].price));
    }
  }
}

TEST(ModelConstraints, EqualOnAOneVariableModelComplainsOfTheSameVariableFirst) {
  ModelPtr h = fresh();
  kv_model_binary(h.get());
  // Variable 2 is undeclared in this one-variable model, yet the same-variable check runs first
  // and sets the message.
  EXPECT_EQ(kv_model_equal(h.get(), 2, 2), 0);
  EXPECT_EQ(error_of(h.get()), "'equal' needs two DIFFERENT variables; both arguments are variable 2");
}

TEST(ModelConstraints, FixedCountingOfUpToFourVariables) {
  using C = Constraint;
  // Argument order: count n, k, one shared value, then up to four variables; only the first n
  // variables are used, and n is capped at four, so at_most with n 7 takes all four.
  const struct {
    const char* what;
    std::function<int32_t(kv_model*)> call;
    const char* message;  // null: no new message
    std::optional<Constraint> added;
  } cases[] = {
      {"at least", [](kv_model* h) { return kv_model_at_least(h, 3, 2, 1, 0, 1, 2, 9); }, nullptr,
       C{C::AtLeast{2, {{0, 1}, {1, 1}, {2, 1}}}}},
      {"at most, count above four", [](kv_model* h) { return kv_model_at_most(h, 7, 1, 0, 3, 2, 1, 0); }, nullptr,
       C{C::AtMost{1, {{3, 0}, {2, 0}, {1, 0}, {0, 0}}}}},
      {"cardinality", [](kv_model* h) { return kv_model_cardinality(h, 2, 0, 1, 0, 3, 0, 0); }, nullptr,
       C{C::Exactly{0, {{0, 1}, {3, 1}}}}},
      {"count 0", [](kv_model* h) { return kv_model_at_least(h, 0, 0, 1, 0, 1, 2, 3); }, nullptr, std::nullopt},
      {"one literal", [](kv_model* h) { return kv_model_at_least(h, 1, 0, 1, 0, 1, 2, 3); }, nullptr, std::nullopt},
      {"k above the literals", [](kv_model* h) { return kv_model_at_most(h, 2, 3, 1, 0, 1, 2, 3); }, nullptr,
       std::nullopt},
      {"undeclared", [](kv_model* h) { return kv_model_cardinality(h, 2, 1, 1, 0, 4, 2, 3); }, nullptr, std::nullopt},
      // The second literal fails its domain before the third is found undeclared.
      {"outside", [](kv_model* h) { return kv_model_at_least(h, 3, 1, 2, 3, 0, 9, 0); },
       "'v0' takes 0 or 1; 2 is not one of them", std::nullopt},
      // The first variable is undeclared: no message, even though the second would fail its domain.
      {"undeclared before outside", [](kv_model* h) { return kv_model_at_least(h, 3, 1, 2, 9, 0, 3, 0); }, nullptr,
       std::nullopt},
  };
  // Fixed-form calls never use the literal buffer; success keeps the marker, while refusals are
  // silent except for a domain failure.
  for (const auto& c : cases) {
    ModelPtr h = four_variables();
    set_marker(h.get());
    EXPECT_EQ(c.call(h.get()), c.added ? 1 : 0) << c.what;
    EXPECT_EQ(error_of(h.get()), c.message ? c.message : kMarker) << c.what;
    ASSERT_EQ(h->model.constraints.size(), c.added ? 1u : 0u) << c.what;
    EXPECT_EQ(h->lits.size(), 0u);
    if (!c.added) continue;
    const PricedConstraint& got = h->model.constraints[0];
    EXPECT_TRUE(got.hard);
    ASSERT_EQ(got.constraint.tag(), c.added->tag()) << c.what;
    // Compares k and the literals only for constraint kinds that have a k member.
    std::visit(
        [&](const auto& want) {
          using T = std::decay_t<decltype(want)>;
          if constexpr (requires { want.k; }) {
            EXPECT_EQ(std::get<T>(got.constraint.kind).k, want.k) << c.what;
            EXPECT_EQ(std::get<T>(got.constraint.kind).lits, want.lits) << c.what;
          }
        },
        c.added->kind);
  }
}

// Pushes (v, 1) for each v of vars.
void push(kv_model* h, std::initializer_list<uint32_t> vars) {
  // ASSERT in a void helper only leaves the helper; the calling test carries on.
  for (const uint32_t v : vars) ASSERT_EQ(kv_model_lit(h, v, 1), 1);
}

TEST(ModelClose, RefusalsEmptyTheBufferAndLeaveTheModel) {
  const struct {
    const char* what;
    std::initializer_list<uint32_t> lits;
    uint32_t kind, k;
    std::optional<double> price;  // soft when present
    const char* message;
  } cases[] = {
      {"one literal", {0}, 1, 1, std::nullopt, "a counting constraint needs at least two literals; 1 were given"},
      {"no literal", {}, 3, 0, std::nullopt, "a counting constraint needs at least two literals; 0 were given"},
      {"k above n, exactly", {0, 1}, 0, 3, std::nullopt, "k is 3 and only 2 literals were given, so the constraint cannot be met"},
      {"k above n, at most", {0, 1}, 1, 3, std::nullopt, "k is 3 and only 2 literals were given, so the constraint cannot be met"},
      {"k above n before the kind", {0, 1}, 2, 5, std::nullopt,
       "k is 5 and only 2 literals were given, so the constraint cannot be met"},
      {"unknown kind", {0, 1}, 9, 7, std::nullopt,
       "unknown counting kind 9; 0 exactly, 1 at-most, 2 at-least, 3 exactly-one, 4 at-most-one"},
      {"unknown kind 6", {0, 1, 2}, 6, 0, std::nullopt,
       "unknown counting kind 6; 0 exactly, 1 at-most, 2 at-least, 3 exactly-one, 4 at-most-one"},
      {"price 0", {0, 1}, 1, 1, 0.0, "a soft constraint needs a positive price, not 0"},
      {"price -1", {0, 1}, 1, 1, -1.0, "a soft constraint needs a positive price, not -1"},
      {"price NaN", {0, 1}, 1, 1, std::nan(""), "a soft constraint needs a positive price, not NaN"},
      {"price inf", {0, 1}, 1, 1, kInf, "a soft constraint needs a positive price, not inf"},
      {"price before literals", {0}, 1, 1, -0.5, "a soft constraint needs a positive price, not -0.5"},
  };
  // Every refusal of close also empties the literal buffer and adds no constraint.
  for (const auto& c : cases) {
    ModelPtr h = four_variables();
    push(h.get(), c.lits);
    const int32_t result = c.price ? kv_model_close_soft(h.get(), c.kind, c.k, *c.price)
                                   : kv_model_close(h.get(), c.kind, c.k);
    EXPECT_EQ(result, 0) << c.what;
    EXPECT_EQ(error_of(h.get()), c.message) << c.what;
    EXPECT_EQ(kv_model_lits(h.get()), 0u) << c.what;
    EXPECT_TRUE(h->model.constraints.empty()) << c.what;
  }
}

TEST(ModelClose, BuildsEveryKind) {
  using C = Constraint;
  // Variable 0 appears twice, so AllDifferent (kind 5) keeps each variable once in first-seen
  // order: {0, 3}.
  const std::vector<Lit> lits{{0, 1}, {3, 2}, {0, 0}};
  const struct {
    uint32_t kind, k;
    Constraint expected;
  } cases[] = {
      {0, 2, C{C::Exactly{2, lits}}},
      {1, 1, C{C::AtMost{1, lits}}},
      {2, 3, C{C::AtLeast{3, lits}}},
      {3, 99, C{C::ExactlyOne{lits}}},
      {4, 99, C{C::AtMostOne{lits}}},
      {5, 99, C{C::AllDifferent{{0, 3}}}},
  };
  for (const bool soft : {false, true}) {
    for (const auto& c : cases) {
      ModelPtr h = four_variables();
      set_marker(h.get());
      for (const Lit& l : lits) ASSERT_EQ(kv_model_lit(h.get(), static_cast<uint32_t>(l.var), l.value), 1);
      EXPECT_EQ(soft ? kv_model_close_soft(h.get(), c.kind, c.k, 2.5) : kv_model_close(h.get(), c.kind, c.k), 1);
      EXPECT_EQ(kv_model_lits(h.get()), 0u);
      // Unlike fix, equal and not_equal, a successful close keeps the existing error text.
      EXPECT_EQ(error_of(h.get()), kMarker);  // success keeps the text
      ASSERT_EQ(h->model.constraints.size(), 1u);
      const PricedConstraint& got = h->model.constraints[0];
      // Hard constraints carry a NaN price; soft ones store the given price, here 2.5.
      EXPECT_EQ(got.hard, !soft);
      if (soft) {
        EXPECT_EQ(got.price, 2.5);
      } else {
        EXPECT_TRUE(std::isnan(got.price));
      }
      ASSERT_EQ(got.constraint.tag(), c.expected.tag());
      std::visit(
          [&](const auto& want) {
            using T = std::decay_t<decltype(want)>;
            const T& have = std::get<T>(got.constraint.kind);
            if constexpr (requires { want.k; }) {
              EXPECT_EQ(have.k, want.k);
            }
            if constexpr (requires { want.lits; }) {
              EXPECT_EQ(have.lits, want.lits);
            }
            if constexpr (requires { want.vars; }) {
              EXPECT_EQ(have.vars, want.vars);
            }
          },
          c.expected.kind);
    }
  }
}

TEST(ModelSoftenLast, PricesTheLastConstraint) {
  ModelPtr h = four_variables();
  // With no constraints yet, a valid price is refused with its own message.
  EXPECT_EQ(kv_model_soften_last(h.get(), 1.0), 0);
  EXPECT_EQ(error_of(h.get()), "there is no constraint to soften yet");
  // Price 0 is reported even with no constraint to soften, so the price is checked first.
  EXPECT_EQ(kv_model_soften_last(h.get(), 0.0), 0);
  EXPECT_EQ(error_of(h.get()), "a soft constraint needs a positive price, not 0");
  ASSERT_EQ(kv_model_fix(h.get(), 0, 1), 1);
  ASSERT_EQ(kv_model_not_equal(h.get(), 0, 1), 1);
  // Negative zero, infinities and NaN are all refused, and -0.0 is printed as "-0".
  const double bad[] = {-0.0, -2.0, std::nan(""), kInf, -kInf};
  const char* texts[] = {"-0", "-2", "NaN", "inf", "-inf"};
  for (size_t i = 0; i < std::size(bad); ++i) {
    EXPECT_EQ(kv_model_soften_last(h.get(), bad[i]), 0);
    EXPECT_EQ(error_of(h.get()), std::string("a soft constraint needs a positive price, not ") + texts[i]);
  }
  EXPECT_TRUE(h->model.constraints[1].hard);
  // Only the last constraint is softened; the earlier fix stays hard.
  EXPECT_EQ(kv_model_soften_last(h.get(), 0.125), 1);
  EXPECT_FALSE(h->model.constraints[1].hard);
  EXPECT_EQ(h->model.constraints[1].price, 0.125);
  EXPECT_TRUE(h->model.constraints[0].hard);
  // Softening again replaces the price rather than refusing.
  EXPECT_EQ(kv_model_soften_last(h.get(), 3.0), 1);  // again: the price is replaced
  EXPECT_EQ(h->model.constraints[1].price, 3.0);
}

// ------------------------------------------------------------ objective

TEST(ModelObjective, SingleTerms) {
  ModelPtr h = four_variables();
  set_marker(h.get());
  // A nonzero first argument negates the coefficient when stored (1 with 4.0 gives -4.0, 7 with
  // 2.0 gives -2.0), while 0 keeps it (-1.5 stays -1.5).
  EXPECT_EQ(kv_model_objective_term(h.get(), 1, 3, 2, 4.0), 1);
  EXPECT_EQ(kv_model_objective_term(h.get(), 0, 0, 1, -1.5), 1);
  EXPECT_EQ(kv_model_objective_pair(h.get(), 7, 0, 1, 3, 0, 2.0), 1);
  EXPECT_EQ(error_of(h.get()), kMarker);
  ASSERT_EQ(h->model.terms.size(), 3u);
  EXPECT_EQ(h->model.terms[0].coef, -4.0);
  EXPECT_EQ(h->model.terms[0].lits, (std::vector<Lit>{{3, 2}}));
  EXPECT_EQ(h->model.terms[1].coef, -1.5);
  EXPECT_EQ(h->model.terms[2].coef, -2.0);
  EXPECT_EQ(h->model.terms[2].lits, (std::vector<Lit>{{0, 1}, {3, 0}}));
  // Adding terms never changes the model constant.
  EXPECT_EQ(h->model.constant, 0.0);
}

TEST(ModelObjective, TermRefusals) {
  // Non-finite coefficients, undeclared variables and a pair on one variable are refused silently,
  // before any domain check (NaN with value 5 outside the binary stays silent); a domain failure
  // writes a message, and the first literal is checked before the second.
  const struct {
    const char* what;
    std::function<int32_t(kv_model*)> call;
    const char* message;  // null: silent
  } cases[] = {
      {"term undeclared", [](kv_model* h) { return kv_model_objective_term(h, 0, 4, 0, 1.0); }, nullptr},
      {"term NaN", [](kv_model* h) { return kv_model_objective_term(h, 0, 0, 5, std::nan("")); }, nullptr},
      {"term inf", [](kv_model* h) { return kv_model_objective_term(h, 0, 0, 1, -kInf); }, nullptr},
      {"term outside", [](kv_model* h) { return kv_model_objective_term(h, 0, 3, 5, 1.0); },
       "'v3' takes the 3 values 0..2; 5 is not one of them"},
      {"pair same variable", [](kv_model* h) { return kv_model_objective_pair(h, 0, 1, 1, 1, 7, 1.0); }, nullptr},
      {"pair undeclared", [](kv_model* h) { return kv_model_objective_pair(h, 0, 0, 7, 4, 1, 1.0); }, nullptr},
      {"pair inf", [](kv_model* h) { return kv_model_objective_pair(h, 0, 0, 7, 1, 7, kInf); }, nullptr},
      {"pair a outside first", [](kv_model* h) { return kv_model_objective_pair(h, 0, 0, 7, 3, 8, 1.0); },
       "'v0' takes 0 or 1; 7 is not one of them"},
      {"pair b outside", [](kv_model* h) { return kv_model_objective_pair(h, 0, 0, 1, 3, 8, 1.0); },
       "'v3' takes the 3 values 0..2; 8 is not one of them"},
  };
  for (const auto& c : cases) {
    ModelPtr h = four_variables();
    set_marker(h.get());
    EXPECT_EQ(c.call(h.get()), 0) << c.what;
    EXPECT_EQ(error_of(h.get()), c.message ? c.message : kMarker) << c.what;
    EXPECT_TRUE(h->model.terms.empty()) << c.what;
  }
}

TEST(ModelObjective, ProductTakesTheWholeBuffer) {
  ModelPtr h = four_variables();
  // An empty buffer is refused with its own message.
  EXPECT_EQ(kv_model_objective_product(h.get(), 0, 1.0), 0);
  EXPECT_EQ(error_of(h.get()), "an objective term needs at least one literal");

  push(h.get(), {0, 1});
  // Unlike a single term, a non-finite coefficient here writes a message, and the buffer is
  // emptied even though nothing is added.
  EXPECT_EQ(kv_model_objective_product(h.get(), 0, std::nan("")), 0);
  EXPECT_EQ(error_of(h.get()), "an objective coefficient must be a real number, not NaN");
  EXPECT_EQ(kv_model_lits(h.get()), 0u);
  push(h.get(), {0});
  EXPECT_EQ(kv_model_objective_product(h.get(), 1, -kInf), 0);
  EXPECT_EQ(error_of(h.get()), "an objective coefficient must be a real number, not -inf");
  EXPECT_EQ(kv_model_lits(h.get()), 0u);
  EXPECT_TRUE(h->model.terms.empty());

  push(h.get(), {2, 0, 1});
  // Takes every buffered literal in push order, stores the negated coefficient for a nonzero first
  // argument, and empties the buffer.
  EXPECT_EQ(kv_model_objective_product(h.get(), 1, 0.5), 1);
  EXPECT_EQ(kv_model_lits(h.get()), 0u);
  ASSERT_EQ(h->model.terms.size(), 1u);
  EXPECT_EQ(h->model.terms[0].coef, -0.5);
  EXPECT_EQ(h->model.terms[0].lits, (std::vector<Lit>{{2, 1}, {0, 1}, {1, 1}}));
  // The text of the last failure stays after a success.
  EXPECT_EQ(error_of(h.get()), "an objective coefficient must be a real number, not -inf");
}

TEST(ModelPenalty, AutomaticAndFixed) {
  ModelPtr h = four_variables();
  // With no terms, the automatic penalty is 2.0; a 0.25 coefficient alone leaves it there.
  EXPECT_EQ(kv_model_penalty(h.get()), 2.0);
  ASSERT_EQ(kv_model_objective_term(h.get(), 0, 0, 1, 0.25), 1);
  EXPECT_EQ(kv_model_penalty(h.get()), 2.0);
  ASSERT_EQ(kv_model_objective_term(h.get(), 0, 0, 1, 3.0), 1);
  ASSERT_EQ(kv_model_objective_term(h.get(), 1, 1, 0, 5.0), 1);  // stored as -5
  // With coefficients 0.25, 3 and -5, the automatic penalty becomes 10.
  EXPECT_EQ(kv_model_penalty(h.get()), 10.0);

  const double bad[] = {0.0, -1.0, std::nan(""), kInf};
  const char* texts[] = {"0", "-1", "NaN", "inf"};
  for (size_t i = 0; i < std::size(bad); ++i) {
    // Each refused fixed penalty writes its message and leaves the automatic value of 10 in force.
    EXPECT_EQ(kv_model_fixed_penalty(h.get(), bad[i]), 0);
    EXPECT_EQ(error_of(h.get()), std::string("a penalty must be a positive number, not ") + texts[i]);
    EXPECT_EQ(kv_model_penalty(h.get()), 10.0);
  }
  EXPECT_EQ(kv_model_fixed_penalty(h.get(), 0.5), 1);
  EXPECT_EQ(kv_model_penalty(h.get()), 0.5);
  // Once fixed, the penalty no longer follows the terms: a coefficient of 100 leaves it at 0.5.
  ASSERT_EQ(kv_model_objective_term(h.get(), 0, 0, 1, 100.0), 1);
  EXPECT_EQ(kv_model_penalty(h.get()), 0.5);
}

}  // namespace
}  // namespace kv
