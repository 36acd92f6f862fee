/*
 * Tests the kvp text form of Program: to_kvp writes fields in a fixed order, and from_kvp reads
 * them back or returns a ParseError with a message and a physically counted line. Round trips are
 * compared with expect_same, which matches reals bit for bit except that any NaN matches any NaN.
 * Reader cases cover the header, each directive's arguments, real-number syntax, lexical rules,
 * later lines replacing or extending earlier ones, and stopping at the end of the view.
 * Conversions to and from Graph are checked, including the refusal of factors above arity 2.
 */
#include "kvp.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "numtext.hpp"

namespace kv {
namespace {

using testing::make_graph;

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

// Equal bit for bit, except that any NaN matches any NaN: the text form has
// one spelling for every NaN.
bool same_real(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

// ASSERT on each size returns from this helper before any loop could index past the shorter
// vector.
void expect_same(const Program& a, const Program& b) {
  EXPECT_EQ(a.n, b.n);
  EXPECT_EQ(a.name, b.name);
  ASSERT_EQ(a.biases.size(), b.biases.size());
  for (size_t k = 0; k < a.biases.size(); ++k) {
    EXPECT_EQ(a.biases[k].spin, b.biases[k].spin);
    EXPECT_TRUE(same_real(a.biases[k].value, b.biases[k].value)) << "bias " << k;
  }
  ASSERT_EQ(a.factors.size(), b.factors.size());
  for (size_t k = 0; k < a.factors.size(); ++k) {
    EXPECT_EQ(a.factors[k].spins, b.factors[k].spins);
    EXPECT_TRUE(same_real(a.factors[k].weight, b.factors[k].weight)) << "factor " << k;
  }
  EXPECT_EQ(a.classes, b.classes);
  ASSERT_EQ(a.encoded.size(), b.encoded.size());
  for (size_t k = 0; k < a.encoded.size(); ++k) {
    EXPECT_EQ(a.encoded[k].base, b.encoded[k].base);
    EXPECT_EQ(a.encoded[k].k, b.encoded[k].k);
    EXPECT_EQ(a.encoded[k].encoding, b.encoded[k].encoding);
  }
  ASSERT_EQ(a.stages.size(), b.stages.size());
  for (size_t k = 0; k < a.stages.size(); ++k) {
    EXPECT_TRUE(same_real(a.stages[k].beta, b.stages[k].beta));
    EXPECT_EQ(a.stages[k].sweeps, b.stages[k].sweeps);
    EXPECT_TRUE(same_real(a.stages[k].domain_wall_penalty, b.stages[k].domain_wall_penalty));
    EXPECT_TRUE(same_real(a.stages[k].copy_penalty, b.stages[k].copy_penalty));
  }
  EXPECT_EQ(a.observe, b.observe);
  EXPECT_EQ(a.target, b.target);
  EXPECT_EQ(a.price, b.price);
}

// On a ParseError it records a failure showing the line, message and text, then returns an empty
// Program so the test can continue.
Program parse(const std::string& text) {
  ProgramResult r = Program::from_kvp(text);
  if (const auto* error = std::get_if<ParseError>(&r)) {
    ADD_FAILURE() << "line " << error->line << ": " << error->message << "\n" << text;
    return {};
  }
  return std::get<Program>(std::move(r));
}

// std::get throws if Factor::make returned an error, so only valid arguments belong here.
Factor factor(std::vector<uint64_t> spins, uint64_t n, double weight) {
  return std::get<Factor>(Factor::make(spins, n, weight));
}

// A program touching every field, with reals the text must carry exactly.
Program full_program() {
  Program p;
  p.n = 5;
  p.name = "demo";
  // Spin 0 appears twice; bias lines are written as given, not summed.
  p.biases = {{0, 1.5}, {4, -0.0}, {0, kNaN}, {2, -kInf}, {3, 0.0}};
  p.factors = {factor({3, 1}, 5, 0.1), factor({0, 2, 4}, 5, -1e21), factor({1}, 5, 1e-7)};
  p.classes = {{0, 2, 4}, {}, {1, 3}};
  p.encoded = {{0, 3, Encoding::OneHot}, {3, 4, Encoding::Binary}, {1, 2, Encoding::DomainWall}};
  p.stages = {{0.05, 40, 1.0, 2.5}, {kInf, 0, kNaN, -0.0}};
  p.observe = {"energy", ""};
  p.target = "z1";
  p.price = "0.25";
  return p;
}

TEST(KvpWriter, WritesEveryFieldInFixedOrder) {
  // Reals print in plain decimal with no exponent, so -1e21 is written in full and 1e-7 as
  // 0.0000001. Zeros keep their sign, and infinity and NaN print as inf, -inf and NaN. Factor
  // lines put the weight before the spins, and an empty observe entry still writes its line.
  EXPECT_EQ(full_program().to_kvp(),
            "kvp 1\n"
            "name demo\n"
            "spins 5\n"
            "bias 0 1.5\n"
            "bias 4 -0\n"
            "bias 0 NaN\n"
            "bias 2 -inf\n"
            "bias 3 0\n"
            "factor 0.1 3 1\n"
            "factor -1000000000000000000000 0 2 4\n"
            "factor 0.0000001 1\n"
            "color 0 0 2 4\n"
            "color 1\n"
            "color 2 1 3\n"
            "encode 0 3 onehot\n"
            "encode 3 4 binary\n"
            "encode 1 2 domainwall\n"
            "stage 0.05 40 1 2.5\n"
            "stage inf 0 NaN -0\n"
            "observe energy\n"
            "observe \n"
            "target z1\n"
            "price 0.25\n");
}

TEST(KvpWriter, OmitsAbsentAnnotations) {
  Program p;
  p.n = 2;
  EXPECT_EQ(p.to_kvp(), "kvp 1\nspins 2\n");
}

TEST(KvpRoundTrip, ReadsBackWhatItWrote) {
  Program negative_nan;
  negative_nan.n = 1;
  negative_nan.biases = {{0, -std::nan("")}};
  Program extremes;
  // 4294967295 is the largest spin count the reader accepts.
  extremes.n = 4294967295;
  extremes.biases = {{4294967294, std::numeric_limits<double>::denorm_min()},
                     {0, -std::numeric_limits<double>::max()},
                     {1, 1.0 / 3.0}};
  extremes.stages = {{std::numeric_limits<double>::min(), UINT64_MAX, -kInf, 123456.789}};
  extremes.encoded = {{UINT64_MAX, UINT64_MAX, Encoding::Binary}};
  Program empty_name;
  empty_name.n = 1;
  // An empty name or target is present rather than absent, so it must still write and read back.
  empty_name.name = "";
  empty_name.target = "";
  empty_name.classes = {{}};

  // The parsed text must equal the program, and writing it again must reproduce the text byte for
  // byte.
  for (const Program& p : {full_program(), negative_nan, extremes, empty_name}) {
    const std::string text = p.to_kvp();
    expect_same(parse(text), p);
    EXPECT_EQ(parse(text).to_kvp(), text);
  }
}

TEST(KvpRoundTrip, RandomPrograms) {
  for (uint64_t seed = 0; seed < 20; ++seed) {
    Pcg32 rng(seed, 7);
    Program p;
    p.n = 1 + rng.index_below(9);
    // Three draws in eight give inf, NaN or -0.0; the rest are scaled between roughly 2^-101 and
    // 2^98.
    const auto real = [&] {
      const uint32_t kind = rng.index_below(8);
      if (kind == 0) return kInf;
      if (kind == 1) return kNaN;
      if (kind == 2) return -0.0;
      return (rng.next_f64() - 0.5) * std::ldexp(1.0, static_cast<int>(rng.index_below(200)) - 100);
    };
    for (uint32_t k = rng.index_below(6); k > 0; --k) p.biases.push_back({rng.index_below(p.n), real()});
    for (uint32_t k = rng.index_below(6); k > 0; --k) {
      std::vector<uint64_t> spins;
      for (uint64_t s = 0; s < p.n; ++s)
        if (rng.index_below(2)) spins.insert(spins.begin() + rng.index_below(spins.size() + 1), s);
      // A factor needs at least one variable, so an empty draw becomes {0}.
      if (spins.empty()) spins.push_back(0);
      p.factors.push_back(factor(spins, p.n, (rng.next_f64() - 0.5) * 1e3));
    }
    // Fewer classes than spins, each holding one spin, because the reader refuses a class index at
    // or above n.
    for (uint64_t c = rng.index_below(p.n); c > 0; --c) p.classes.push_back({rng.index_below(p.n)});
    for (uint32_t k = rng.index_below(3); k > 0; --k)
      p.stages.push_back({real(), rng.next_u32(), real(), real()});
    expect_same(parse(p.to_kvp()), p);
  }
}

TEST(KvpReader, RefusesWithMessageAndLine) {
  const std::string shrink_spin =
      "`spins 4` leaves spin 4, used on line 3, out of range; a later `spins` line may not lower the count below "
      "an index in use";
  const std::string shrink_class =
      "`spins 3` leaves colour class 3, used on line 3, out of range; a later `spins` line may not lower the count "
      "below an index in use";
  const std::string repeated =
      "variable 0 appears 2 times in one factor; s*s = 1, so this is not the factor you wrote -- an even count "
      "collapses it to a constant and an odd count lowers its order";
  const struct {
    std::string text;
    std::string message;
    uint64_t line;
  } cases[] = {
      // header and end of text
      {"", "empty or missing `kvp <version>` header", 0},
      {"# only a comment\n\n   \t\n# another\n", "empty or missing `kvp <version>` header", 0},
      {"kvp 1", "missing `spins <n>`", 0},
      {"kvp 1\nname x\n", "missing `spins <n>`", 0},
      {"kvp 2\n", "unsupported format version 2, expected 1", 1},
      {"\n# c\nkvp 0\n", "unsupported format version 0, expected 1", 3},
      {"spins 4\n", "expected `kvp <version>` first, found `spins`", 1},
      {"KVP 1\n", "expected `kvp <version>` first, found `KVP`", 1},
      {"kvp\n", "missing kvp version", 1},
      {"kvp one\n", "bad kvp version: `one`", 1},
      {"kvp 4294967296\n", "bad kvp version: `4294967296`", 1},
      {"kvp 4294967295\n", "unsupported format version 4294967295, expected 1", 1},
      {"kvp -1\n", "bad kvp version: `-1`", 1},
      {"kvp 1\nspins 2\nkvp 3\n", "unsupported format version 3, expected 1", 3},
      // spins
      {"kvp 1\nspins\n", "missing spins", 2},
      {"kvp 1\nspins +\n", "bad spins: `+`", 2},
      {"kvp 1\nspins -3\n", "bad spins: `-3`", 2},
      {"kvp 1\nspins 3.0\n", "bad spins: `3.0`", 2},
      {"kvp 1\nspins 4294967296\n",
       "4294967296 spins, but spin indices are u32 so at most 4294967295 can be addressed", 2},
      {"kvp 1\nspins 18446744073709551615\n",
       "18446744073709551615 spins, but spin indices are u32 so at most 4294967295 can be addressed", 2},
      {"kvp 1\nspins 18446744073709551616\n", "bad spins: `18446744073709551616`", 2},
      {"kvp 1\nspins 5\nbias 4 1\nspins 4\n", shrink_spin, 4},
      {"kvp 1\nspins 5\nfactor 1 2 4\nspins 9\nspins 4\n", shrink_spin, 5},
      {"kvp 1\nspins 5\ncolor 3\nspins 3\n", shrink_class, 4},
      // bias
      {"kvp 1\nbias 0 1\n", "`spins <n>` must appear before anything that refers to a spin", 2},
      {"kvp 1\nspins 3\nbias 3 1\n", "spin 3 is out of range for a program of 3 spins", 3},
      {"kvp 1\nspins 3\nbias\n", "missing bias index", 3},
      {"kvp 1\nspins 3\nbias 1\n", "missing bias value", 3},
      {"kvp 1\nspins 3\nbias one 1\n", "bad bias index: `one`", 3},
      {"kvp 1\nspins 3\nbias 9 x\n", "bad bias value: `x`", 3},
      {"kvp 1\nbias 9 x\n", "bad bias value: `x`", 2},
      {"kvp 1\nspins 3\nbias 0 1e\n", "bad bias value: `1e`", 3},
      {"kvp 1\nspins 3\nbias 0 0x10\n", "bad bias value: `0x10`", 3},
      // factor
      {"kvp 1\nspins 3\nfactor\n", "missing factor weight", 3},
      {"kvp 1\nspins 3\nfactor w 0\n", "bad factor weight: `w`", 3},
      {"kvp 1\nspins 3\nfactor 1 0 y\n", "bad variable `y`", 3},
      {"kvp 1\nspins 3\nfactor 1 0 -1\n", "bad variable `-1`", 3},
      {"kvp 1\nspins 3\nfactor 1\n", "a factor needs at least one variable", 3},
      {"kvp 1\nfactor nan\n", "a factor needs at least one variable", 2},
      {"kvp 1\nspins 3\nfactor inf 0\n", "a factor's weight must be finite", 3},
      {"kvp 1\nspins 3\nfactor NaN 0 1\n", "a factor's weight must be finite", 3},
      {"kvp 1\nspins 3\nfactor nan 0 7\n", "spin 7 is out of range for a program of 3 spins", 3},
      {"kvp 1\nfactor 1 0\n", "`spins <n>` must appear before anything that refers to a spin", 2},
      {"kvp 1\nspins 3\nfactor 1 0 2 0\n", repeated, 3},
      // color
      {"kvp 1\nspins 3\ncolor\n", "missing colour index", 3},
      {"kvp 1\nspins 3\ncolor x 1\n", "bad colour index: `x`", 3},
      {"kvp 1\nspins 3\ncolor 0 a\n", "bad spin `a`", 3},
      {"kvp 1\nspins 3\ncolor 0 1 3\n", "spin 3 is out of range for a program of 3 spins", 3},
      {"kvp 1\nspins 3\ncolor 3\n", "colour class 3 is out of range for a program of 3 spins (and at most 1048576 classes)", 3},
      {"kvp 1\nspins 2000000\ncolor 1048576\n",
       "colour class 1048576 is out of range for a program of 2000000 spins (and at most 1048576 classes)", 3},
      {"kvp 1\ncolor 0\n", "colour class 0 is out of range for a program of 0 spins (and at most 1048576 classes)", 2},
      // The largest class held back until the text is known valid.
      {"kvp 1\nspins 2000000\ncolor 1048575 7\nfactor x 0\n", "bad factor weight: `x`", 4},
      {"kvp 1\nspins 0\ncolor 0\n", "colour class 0 is out of range for a program of 0 spins (and at most 1048576 classes)", 3},
      {"kvp 1\ncolour 0 1\n", "unknown directive `colour`", 2},
      // encode
      {"kvp 1\nspins 3\nencode\n", "missing encode base", 3},
      {"kvp 1\nspins 3\nencode 0\n", "missing encode k", 3},
      {"kvp 1\nspins 3\nencode b 2 onehot\n", "bad encode base: `b`", 3},
      {"kvp 1\nspins 3\nencode 0 two onehot\n", "bad encode k: `two`", 3},
      {"kvp 1\nspins 3\nencode 0 1 onehot\n", "a 1-valued variable is a constant", 3},
      {"kvp 1\nspins 3\nencode 0 0 binary\n", "a 0-valued variable is a constant", 3},
      {"kvp 1\nspins 3\nencode 0 3 gray\n", "unknown encoding `gray`; expected onehot, binary or domainwall", 3},
      {"kvp 1\nspins 3\nencode 0 1\n", "unknown encoding ``; expected onehot, binary or domainwall", 3},
      {"kvp 1\nspins 3\nencode 0 3 OneHot\n", "unknown encoding `OneHot`; expected onehot, binary or domainwall", 3},
      // stage
      {"kvp 1\nspins 3\nstage\n", "missing stage beta", 3},
      {"kvp 1\nspins 3\nstage 1\n", "missing stage sweeps", 3},
      {"kvp 1\nspins 3\nstage 1 2\n", "missing domain-wall penalty", 3},
      {"kvp 1\nspins 3\nstage 1 2 3\n", "missing copy penalty", 3},
      {"kvp 1\nspins 3\nstage b 2 3 4\n", "bad stage beta: `b`", 3},
      {"kvp 1\nspins 3\nstage 1 -2 3 4\n", "bad stage sweeps: `-2`", 3},
      {"kvp 1\nspins 3\nstage 1 2 d 4\n", "bad domain-wall penalty: `d`", 3},
      {"kvp 1\nspins 3\nstage 1 2 3 c\n", "bad copy penalty: `c`", 3},
      // directives are exact and case-sensitive
      {"kvp 1\nspins 3\nSpins 3\n", "unknown directive `Spins`", 3},
      {"kvp 1\nspins 3\nfactors 1 0\n", "unknown directive `factors`", 3},
      // lines are numbered physically, comments and blank lines included
      {"# head\n\nkvp 1\r\nspins 2\r\n\r\nbias 2 1\r\n", "spin 2 is out of range for a program of 2 spins", 6},
      {"kvp 1\nspins 2\nname \xff\n", "line is not valid UTF-8", 3},
      {"kvp 1\nspins 2\n# \xc0\x80 overlong\n", "line is not valid UTF-8", 3},
  };
  // Every case must fail, and both the message and the line must match.
  for (const auto& c : cases) {
    const ProgramResult r = Program::from_kvp(c.text);
    const auto* error = std::get_if<ParseError>(&r);
    ASSERT_NE(error, nullptr) << c.text;
    EXPECT_EQ(error->message, c.message) << c.text;
    EXPECT_EQ(error->line, c.line) << c.text;
  }
}

// Reals take an optional sign, digits with an optional point and an optional exponent, or a
// case-insensitive inf, infinity or nan. Values beyond range become a signed infinity or a signed
// zero instead of failing.
TEST(KvpReader, RealSyntax) {
  const struct {
    const char* token;
    double value;
  } accepted[] = {
      {"1.5", 1.5},      {"1.", 1.0},         {".5", 0.5},       {"+2.5e-1", 0.25},     {"1E3", 1000.0},
      {"-0", -0.0},      {"007", 7.0},        {"inf", kInf},     {"-Infinity", -kInf},  {"+INF", kInf},
      {"1e400", kInf},   {"-1e400", -kInf},   {"1e-400", 0.0},   {"-1e-400", -0.0},     {"0e999999999999", 0.0},
  };
  const std::string subnormal = number_text(std::numeric_limits<double>::denorm_min());
  // huge is 1 followed by 400 zeros, so huge + ".5e-100" is 1e300 written with over 400 digits;
  // tiny is 1e-401, which times 1e400 gives 0.1.
  const std::string huge = "1" + std::string(400, '0');
  const std::string tiny = "0." + std::string(400, '0') + "1";
  const std::vector<std::pair<std::string, double>> long_tokens = {
      {subnormal, std::numeric_limits<double>::denorm_min()}, {huge, kInf}, {huge + ".5e-100", 1e300},
      {tiny, 0.0}, {"-" + tiny + "e400", -1e-1}};
  for (const auto& [token, value] : long_tokens) {
    const Program p = parse("kvp 1\nspins 1\nbias 0 " + token + "\n");
    ASSERT_EQ(p.biases.size(), 1u);
    EXPECT_TRUE(same_real(p.biases[0].value, value)) << token << " read as " << p.biases[0].value;
  }
  for (const auto& c : accepted) {
    const Program p = parse(std::string("kvp 1\nspins 1\nbias 0 ") + c.token + "\n");
    ASSERT_EQ(p.biases.size(), 1u) << c.token;
    EXPECT_TRUE(same_real(p.biases[0].value, c.value)) << c.token << " read as " << p.biases[0].value;
  }
  for (const char* token : {"nan", "NaN", "-nAn"}) {
    const Program p = parse(std::string("kvp 1\nspins 1\nbias 0 ") + token + "\n");
    ASSERT_EQ(p.biases.size(), 1u);
    EXPECT_TRUE(std::isnan(p.biases[0].value)) << token;
  }
  // A lone sign or point, a dangling exponent, doubled signs, digit separators, hex and NaN
  // payloads are each refused with the token quoted.
  for (const char* token : {".", "e5", "1e+", "--1", "+-1", "1.2.3", "infinit", "nan(1)", "1,5", "1_000", "+", "0x1p3"}) {
    const ProgramResult r = Program::from_kvp(std::string("kvp 1\nspins 1\nbias 0 ") + token + "\n");
    const auto* error = std::get_if<ParseError>(&r);
    ASSERT_NE(error, nullptr) << token;
    EXPECT_EQ(error->message, std::string("bad bias value: `") + token + "`");
  }
}

TEST(KvpReader, LexicalRules) {
  // A comment ends the line, extra tokens are ignored, "+" is a sign for
  // unsigned numbers, and any white space separates tokens.
  const Program p = parse(
      "kvp 1 trailing\n"
      "spins +4 # four\n"
      "bias 0 1.5 # note\n"
      "bias\t1\t2 extra tokens\n"
      "bias 2 0\n"
      "\xc2\xa0 bias\xe2\x80\x83" "3 -1\xe3\x80\x80\n"
      "factor 2 3 1#glued\n"
      "name a b\n"
      "observe\n"
      "target t\n"
      "price p # c\n"
      "kvp 1\n");
  EXPECT_EQ(p.n, 4u);
  // The line with multibyte white space still reads as `bias 3 -1`.
  ASSERT_EQ(p.biases.size(), 4u);
  const std::vector<std::pair<uint64_t, double>> biases = {{0, 1.5}, {1, 2.0}, {2, 0.0}, {3, -1.0}};
  for (size_t k = 0; k < biases.size(); ++k) {
    EXPECT_EQ(p.biases[k].spin, biases[k].first);
    EXPECT_EQ(p.biases[k].value, biases[k].second);
  }
  ASSERT_EQ(p.factors.size(), 1u);
  // `#` ends a token even without a space before it, so `1#glued` is spin 1, and variables keep
  // their written order 3, 1.
  EXPECT_EQ(p.factors[0].spins, (std::vector<uint32_t>{3, 1}));
  // name keeps only its first token, a bare observe adds one empty entry, and the closing `kvp 1`
  // repeats an accepted version.
  EXPECT_EQ(p.name, "a");
  EXPECT_EQ(p.observe, std::vector<std::string>{""});
  EXPECT_EQ(p.target, "t");
  EXPECT_EQ(p.price, "p");
}

TEST(KvpReader, LaterLinesReplaceOrExtend) {
  const Program p = parse(
      "kvp 1\n"
      "spins 2\n"
      "name first\n"
      "bias 1 1\n"
      "spins 6\n"
      "color 3 5 4\n"
      "color 1 0\n"
      "color 3 2\n"
      "name second\n"
      "spins 6\n");
  EXPECT_EQ(p.n, 6u);
  EXPECT_EQ(p.name, "second");
  // A later color line replaces the class, so class 3 ends as {2}. Classes below the largest exist
  // empty, and the bias on spin 1 survives raising spins to 6.
  EXPECT_EQ(p.classes, (std::vector<std::vector<uint64_t>>{{}, {0}, {}, {2}}));

  // The largest class number: every class below it exists, empty.
  const Program wide = parse("kvp 1\nspins 2000000\ncolor 1048575 7\ncolor 2 1\ncolor 1048575 8 9\n");
  ASSERT_EQ(wide.classes.size(), 1048576u);
  EXPECT_EQ(wide.classes[1048575], (std::vector<uint64_t>{8, 9}));
  EXPECT_EQ(wide.classes[2], (std::vector<uint64_t>{1}));
  EXPECT_TRUE(wide.classes[0].empty() && wide.classes[1048574].empty());
}

TEST(KvpReader, StopsAtTheEndOfTheView) {
  // The reader never reads past the text it is given: a view into a larger
  // buffer parses the same as a copy of the view.
  const std::string buffer = "kvp 1\nspins 3\nbias 0 1.25\nfactor 2 0 1 2\nbias 1 77";
  // Every prefix, including ones cut mid-token such as `bias 1 7`, must give the same result kind,
  // and when it parses it must write the same text.
  for (size_t end = 0; end <= buffer.size(); ++end) {
    const ProgramResult a = Program::from_kvp(std::string_view(buffer).substr(0, end));
    const ProgramResult b = Program::from_kvp(std::string(buffer, 0, end));
    ASSERT_EQ(a.index(), b.index()) << end;
    if (const auto* pa = std::get_if<Program>(&a)) {
      EXPECT_EQ(pa->to_kvp(), std::get<Program>(b).to_kvp());
    }
  }
}

TEST(ProgramFromGraph, CouplingsBiasesClassesAndStages) {
  // Zero couplings stay; zero biases go; NaN biases stay.
  const Graph g = make_graph(4, {{2, 0, 1.5}, {1, 3, 0.0}, {0, 1, -2.0}, {3, 2, 0.25}}, {0.0, kNaN, 0.0, -1.0});
  Schedule schedule;
  schedule.stages = {{0.5, 10, 1.0, 1.0}, {2.0, 20, 3.0, 4.0}};
  const Program p = Program::from_graph(g, schedule);
  EXPECT_EQ(p.n, 4u);
  const struct {
    std::vector<uint32_t> spins;
    double weight;
  } factors[] = {{{0, 1}, -2.0}, {{0, 2}, 1.5}, {{1, 3}, 0.0}, {{2, 3}, 0.25}};
  ASSERT_EQ(p.factors.size(), 4u);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(p.factors[k].spins, factors[k].spins);
    EXPECT_EQ(p.factors[k].weight, factors[k].weight);
  }
  ASSERT_EQ(p.biases.size(), 2u);
  EXPECT_EQ(p.biases[0].spin, 1u);
  EXPECT_TRUE(std::isnan(p.biases[0].value));
  EXPECT_EQ(p.biases[1].spin, 3u);
  EXPECT_EQ(p.biases[1].value, -1.0);
  // Classes are copied from the graph's colouring, widened to 64-bit indices.
  ASSERT_EQ(p.classes.size(), g.classes.size());
  for (size_t c = 0; c < g.classes.size(); ++c)
    EXPECT_EQ(p.classes[c], std::vector<uint64_t>(g.classes[c].begin(), g.classes[c].end()));
  ASSERT_EQ(p.stages.size(), 2u);
  EXPECT_EQ(p.stages[1].sweeps, 20u);
  EXPECT_EQ(p.stages[1].copy_penalty, 4.0);
  EXPECT_FALSE(p.name || p.target || p.price);
  EXPECT_TRUE(p.encoded.empty() && p.observe.empty());
}

// The one empty class that a zero-node graph keeps is written as `color 0`, which the reader
// refuses for 0 spins, so this text does not read back.
TEST(ProgramFromGraph, ZeroSpinGraphWritesAClassTheReaderRefuses) {
  const Program p = Program::from_graph(make_graph(0, {}), Schedule{});
  const std::string text = p.to_kvp();
  EXPECT_EQ(text, "kvp 1\nspins 0\ncolor 0\n");
  const ProgramResult r = Program::from_kvp(text);
  const auto* error = std::get_if<ParseError>(&r);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->message, "colour class 0 is out of range for a program of 0 spins (and at most 1048576 classes)");
  EXPECT_EQ(error->line, 3u);
}

TEST(ProgramToGraph, SumsBiasesAndCouplings) {
  // Spin 0's biases add to 1.5, and the one-spin factor of weight 2 also lands in h, giving 3.5.
  // The factors -1 on (2,1) and 0.25 on (1,2) merge into a single edge of weight -0.75.
  const Program p = parse(
      "kvp 1\nspins 3\n"
      "bias 0 1\nbias 0 0.5\n"
      "factor 2 0\n"
      "factor -1 2 1\nfactor 0.25 1 2\n"
      "color 0 2\n");
  const GraphResult r = p.to_graph();
  const auto* g = std::get_if<Graph>(&r);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->h, (std::vector<double>{3.5, 0.0, 0.0}));
  EXPECT_EQ(g->edges, 1u);
  // Spins (+1, -1, +1): -3.5 - (-0.75 * -1 * +1) = -4.25.
  EXPECT_EQ(g->energy(std::vector<int8_t>{1, -1, 1}), -4.25);
  // Round trip through the graph: the same energy for every state.
  const Program back = Program::from_graph(*g, Schedule{});
  const Graph again = std::get<Graph>(back.to_graph());
  for (int mask = 0; mask < 8; ++mask) {
    const std::vector<int8_t> s = {int8_t(mask & 1 ? 1 : -1), int8_t(mask & 2 ? 1 : -1), int8_t(mask & 4 ? 1 : -1)};
    EXPECT_EQ(again.energy(s), g->energy(s));
  }
}

TEST(ProgramToGraph, RefusesHigherArity) {
  for (const uint64_t arity : {3u, 5u}) {
    Program p;
    p.n = 6;
    std::vector<uint64_t> spins;
    for (uint64_t s = 0; s < arity; ++s) spins.push_back(s);
    p.factors = {factor({0, 1}, 6, 1.0), factor(spins, 6, 1.0)};
    const GraphResult r = p.to_graph();
    const auto* error = std::get_if<ParseError>(&r);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "factor of arity " + std::to_string(arity) +
                                  " cannot become a graph directly; lower it with `kelvarin::reduce::to_pairwise`, "
                                  "which adds an ancilla spin per substituted pair and preserves every state's "
                                  "ordering");
    EXPECT_EQ(error->line, 0u);
  }
}

}  // namespace
}  // namespace kv
