/*
 * Checks the readers and writers of formats.hpp on texts written by hand or generated here.
 * Readers are checked three ways: against energies written out from each format's definition,
 * against exact refusal lines and message prefixes, and by feeding a StreamReader in small pieces,
 * which must give what a whole read gives. Writers are checked by round trips: each format in
 * kFormats writes a model, and reading that text back must give the same graph and offset bit for
 * bit, as judged by same_graph and same_bits. Further tests compare number parsing with strtod and
 * check how a format is guessed from a file name or its first bytes.
 */
#include "formats.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.hpp"
#include "format_lines.hpp"
#include "numtext.hpp"
#include "protoc.hpp"
#include "rng.hpp"

namespace kv {
namespace {

using formats::Format;

// A ParseError becomes a non-fatal failure that names the format, line and message. A
// default-constructed ProblemFile is then returned, so the test keeps running and its later checks
// fail instead of the test stopping here.
formats::ProblemFile read_ok(Format format, std::string_view text) {
  auto read = formats::read(format, text);
  if (auto* e = std::get_if<ParseError>(&read)) {
    ADD_FAILURE() << formats::name_of(format) << ": line " << e->line << ": " << e->message;
    return {};
  }
  return std::move(std::get<formats::ProblemFile>(read));
}

// Bit patterns are compared rather than values, so 0.0 and -0.0 differ, and two NaNs match only
// when their bits do; this is the "bit for bit" the round-trip tests demand.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// The same graph bit for bit: spin count, adjacency, weights and biases.
::testing::AssertionResult same_graph(const Graph& a, const Graph& b) {
  // The spin count is checked first and reported with both counts, since every check after it
  // depends on it.
  if (a.n != b.n) return ::testing::AssertionFailure() << a.n << " spins against " << b.n;
  // The offsets and neighbours vectors are compared whole, so equal adjacency also means equal
  // slot order, and weight slot k then refers to the same edge in both graphs.
  if (a.offsets != b.offsets || a.neighbours != b.neighbours) return ::testing::AssertionFailure() << "other edges";
  // The first slot whose weight differs is reported with both values in number_text form, so a
  // rounding difference shows in the message.
  for (size_t k = 0; k < a.weights.size(); ++k)
    if (!same_bits(a.weights[k], b.weights[k]))
      return ::testing::AssertionFailure() << "weight slot " << k << ": " << number_text(a.weights[k]) << " against "
                                           << number_text(b.weights[k]);
  // Biases are checked per spin only after the edges match, so an edge difference is always
  // reported before a bias difference.
  for (uint64_t i = 0; i < a.n; ++i)
    if (!same_bits(a.h[i], b.h[i]))
      return ::testing::AssertionFailure() << "bias " << i << ": " << number_text(a.h[i]) << " against "
                                           << number_text(b.h[i]);
  // Reaching this line means the spin count, adjacency, every weight and every bias agree bit for
  // bit.
  return ::testing::AssertionSuccess();
}

// Every state of a small file: energy + offset against the file's own energy,
// written out here from each format's definition (x = (1 + s) / 2 for 0/1 files).
TEST(Formats, EachReaderGivesTheFilesOwnEnergy) {
  using X = std::vector<double>;
  // Each case gives a small 3-variable file along with the vartype and sense the reader must
  // report.
  const struct {
    Format format;
    std::string text;
    Vartype vartype;
    ObjectiveSense sense;
    // own receives s in ±1 form and x in 0/1 form; each case uses whichever its format is defined
    // in.
    std::function<double(const X& s, const X& x)> own;  // in minimise form
  } cases[] = {
      {Format::gset, "3 3\n1 2 1\n2 3 2\n1 3 -1\n", Vartype::spin, ObjectiveSense::maximise,
       [](const X& s, const X&) {  // minus the cut
         // For s = (1, -1, 1), edges 1-2 and 2-3 are cut, so the cut is 1 + 2 = 3 and own returns
         // -3.
         return -((s[0] != s[1] ? 1.0 : 0.0) + (s[1] != s[2] ? 2.0 : 0.0) + (s[0] != s[2] ? -1.0 : 0.0));
       }},
      {Format::qubo, "c constant=0.5\np qubo 0 3 2 2\n0 0 1.5\n2 2 -1\n0 1 -2\n2 1 3\n", Vartype::binary,
       ObjectiveSense::minimise,
       [](const X&, const X& x) { return 0.5 + 1.5 * x[0] - x[2] - 2 * x[0] * x[1] + 3 * x[2] * x[1]; }},
      {Format::coo, "0 0 1\n0 2 -2.5\n1 1 0.5\n2 0 0.75\n", Vartype::binary, ObjectiveSense::minimise,
       [](const X&, const X& x) { return x[0] - 1.75 * x[0] * x[2] + 0.5 * x[1]; }},
      {Format::coo, "# vartype=SPIN\n# constant=2\n0 0 1\n0 2 -2.5\n1 1 0.5\n", Vartype::spin,
       ObjectiveSense::minimise, [](const X& s, const X&) { return 2 + s[0] - 2.5 * s[0] * s[2] + 0.5 * s[1]; }},
      {Format::mtx, "%%MatrixMarket matrix coordinate real symmetric\n% constant=1\n3 3 3\n1 1 2\n3 1 -1\n2 2 0.5\n",
       Vartype::binary, ObjectiveSense::minimise,
       [](const X&, const X& x) { return 1 + 2 * x[0] - 2 * x[0] * x[2] + 0.5 * x[1]; }},
      {Format::mtx, "%%MatrixMarket matrix coordinate integer general\n3 3 2\n1 3 -1\n3 1 4\n", Vartype::binary,
       ObjectiveSense::minimise, [](const X&, const X& x) { return 3 * x[0] * x[2]; }},
      {Format::mtx, "%%MatrixMarket matrix coordinate pattern symmetric\n3 3 2\n2 1\n3 3\n", Vartype::binary,
       ObjectiveSense::minimise, [](const X&, const X& x) { return 2 * x[0] * x[1] + x[2]; }},
      {Format::kvp,
       "kvp 1\nspins 3\nbias 0 0.5\nfactor 1 0 1\nfactor -2 1 2\nobserve constant=0.25\nobserve sense=maximise\n",
       Vartype::spin, ObjectiveSense::maximise,
       [](const X& s, const X&) { return 0.25 - 0.5 * s[0] - s[0] * s[1] + 2 * s[1] * s[2]; }},
      {Format::kvp, "kvp 1\nspins 3\nbias 2 -1\nobserve vartype=BINARY\n", Vartype::binary, ObjectiveSense::minimise,
       [](const X& s, const X&) { return s[2]; }},
  };
  // For every case, the energy of the read graph plus its offset must equal the format's own
  // objective in every state.
  for (const auto& c : cases) {
    const auto file = read_ok(c.format, c.text);
    // The spin count is asserted first because the loop below indexes three spins.
    ASSERT_EQ(file.graph.n, 3u) << c.text;
    EXPECT_EQ(file.terms.vartype, c.vartype) << c.text;
    EXPECT_EQ(file.terms.sense, c.sense) << c.text;
    // Bit i of code sets variable i. For example, code 5 = 101b gives spins (1, -1, 1), s the
    // same, and x = (1, 0, 1), so all 8 states are covered.
    for (int code = 0; code < 8; ++code) {
      std::vector<int8_t> spins(3);
      X s(3), x(3);
      for (int i = 0; i < 3; ++i) {
        spins[i] = (code >> i) & 1 ? 1 : -1;
        s[i] = spins[i];
        x[i] = (code >> i) & 1;
      }
      // Equality is exact: every coefficient is a small binary fraction such as 0.25, 0.75 or
      // -2.5, so the sums carry no rounding.
      EXPECT_EQ(file.graph.energy(spins) + file.terms.offset, c.own(s, x)) << c.text << " state " << code;
    }
  }
}

// The variables are declared as id 10 and then id 3, while the expected objective gives spin 0 the
// +1 coefficient of id 3. The reader must therefore number spins by id, and must not follow
// declaration order.
TEST(Formats, AnOmmxInstanceKeepsItsSense) {
  // maximise 1 + x3 + 2 x3 x10 - x10: spin 0 is id 3, spin 1 id 10.
  const auto bytes = testing::encode_instance(R"(
    decision_variables { id: 10 kind: 1 }
    decision_variables { id: 3 kind: 1 }
    objective { constant: 1 linear { terms { id: 3 coefficient: 1 } terms { id: 10 coefficient: -1 } }
                quadratic { rows: [3] columns: [10] values: [2.0] } }
    sense: 2)");
  // The encoded bytes are viewed as text without copying, because read takes a string_view.
  const auto file = read_ok(Format::ommx, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  ASSERT_EQ(file.graph.n, 2u);
  EXPECT_EQ(file.terms.sense, ObjectiveSense::maximise);
  EXPECT_EQ(file.terms.vartype, Vartype::binary);
  for (int code = 0; code < 4; ++code) {
    const double a = code & 1, b = (code >> 1) & 1;
    const std::vector<int8_t> spins = {static_cast<int8_t>(a ? 1 : -1), static_cast<int8_t>(b ? 1 : -1)};
    const double objective = 1 + a + 2 * a * b - b;
    // terms.objective turns the minimise-form energy back into the instance's own objective. For
    // code 3 (a = b = 1) that is 1 + 1 + 2 - 1 = 3.
    EXPECT_EQ(file.terms.objective(file.graph.energy(spins)), objective) << code;
  }
}

TEST(Formats, RefusalsNameTheLineAndQuoteSafely) {
  // The expected message quotes only the first 60 of these 1000 nines, followed by an ellipsis.
  const std::string long_digits(1000, '9');
  const struct {
    Format format;
    std::string text;
    uint64_t line;
    std::string message;
  } cases[] = {
      {Format::gset, "3 2\n1 2 1\n", 1, "the header promises 2 edges but the file has 1"},
      {Format::gset, "3 1\n1 2 1\n2 3 1\n", 3, "more edges than the 1 the header promises"},
      {Format::gset, "3 1\n1 4 1\n", 2, "spin 4 is not one of 1 .. 3"},
      {Format::gset, "3 1\n\n2 2 1\n", 3, "edge 2 2 joins a spin to itself"},
      {Format::gset, "3 1\n1 2 1e999\n", 2, "weight `1e999` is not a finite number"},
      {Format::gset, "", 1, "empty file: expected the header `n m`"},
      {Format::gset, "0 0\n", 1, "0 spins: a graph needs 1 to 4294967295"},
      // A declared size is a claim the file must back.
      {Format::gset, "50000000 0", 1,
       "50000000 spins, but the file has only 10 bytes: beyond 1048576 spins a file must hold at least one byte "
       "per spin, so that a short file cannot claim the memory of a large one"},
      {Format::qubo, "p qubo 0 4000000000 0 0\n", 1,
       "4000000000 variables, but the file has only 24 bytes: beyond 1048576 variables a file must hold at least "
       "one byte per variable, so that a short file cannot claim the memory of a large one"},
      {Format::mtx, "%%MatrixMarket matrix coordinate real general\n4000000000 4000000000 0\n", 2,
       "4000000000 rows, but the file has only 70 bytes: beyond 1048576 rows a file must hold at least one byte "
       "per row, so that a short file cannot claim the memory of a large one"},
      {Format::coo, "0 4294967294 1\n", 1,
       "variable 4294967294 makes 4294967295 variables, but the file has only 15 bytes: beyond 1048576 variables "
       "a file must hold at least one byte per variable, so that a short file cannot claim the memory of a large "
       "one"},
      {Format::kvp, "kvp 1\nspins 4000000000\n", 2,
       "4000000000 spins, but the file has only 23 bytes: beyond 1048576 spins a file must hold at least one byte "
       "per spin, so that a short file cannot claim the memory of a large one"},
      // An index quoted as written, never saturated; a huge token cut short;
      // terminal controls escaped; a byte-order mark named.
      {Format::gset, "3 1\n1 99999999999999999999999 1\n", 2, "spin 99999999999999999999999 is not one of 1 .. 3"},
      {Format::gset, "3 1\n1 2 " + long_digits + "\n", 2,
       "weight `" + std::string(60, '9') + "\u2026` is not a finite number"},
      {Format::gset, "3 1\n1 2 \x1b[31mRED\x1b]0;title\x07\n", 2,
       "bad weight `\\x1B[31mRED\\x1B]0;title\\x07`: expected a decimal number"},
      {Format::qubo, "p qubo 0 2 1 0\n0 0 \xff\xfe\n", 2, "bad value `\\xFF\\xFE`: expected a decimal number"},
      {Format::gset, "\xEF\xBB\xBF" "3 1\n1 2 1\n", 1,
       "the file starts with a UTF-8 byte-order mark (bytes EF BB BF), which this format does not allow; save it "
       "without one"},
      {Format::kvp, "kvp 1\nspins 2\nbias 0 \x1b[2J\n", 3, "bad bias value: `\\x1B[2J`"},
      {Format::kvp, "kvp 1\nspins 3\nfactor 1 0 1 2\n", 3,
       "a product of 3 spins has no Ising form; lower it to pairs with ancilla spins first (kelvarin convert IN "
       "OUT.kvp), or build the problem as a model"},
      {Format::kvp, "kvp 1\nspins 2\nobserve constant=x\n", 3, "bad constant `x`: expected a decimal number"},
      {Format::kvp, "kvp 1\nspins 2\nobserve vartype=INTEGER\n", 3,
       "unknown vartype `INTEGER`; expected SPIN or BINARY"},
      {Format::qubo, "0 0 1\n", 1, "expected the `p qubo 0 maxnodes nnodes ncouplers` line before any entry"},
      {Format::qubo, "p qubo 0 2 1 0\n0 0 1\n0 1 2\n", 1,
       "the header promises 1 diagonal and 0 off-diagonal entries but the file has 1 and 1"},
      {Format::coo, "0 1 2\n# vartype=SPIN\n", 2, "the vartype must come before the entries"},
      {Format::coo, "# nothing\n", 1, "no entries `i j bias`"},
      {Format::mtx, "%%MatrixMarket matrix coordinate real symmetric\n2 2 1\n1 2 1\n", 3,
       "entry (1, 2) above the diagonal of a symmetric matrix"},
      // Sums that overflow: refused like any model that is not finite.
      {Format::gset, "2 3\n1 2 -1.7e308\n2 1 -1.7e308\n1 2 -1.7e308\n", 0,
       "the couplings of spins 0 and 1 add up to inf, which is not finite"},
      {Format::gset, "4 3\n1 2 -1.7e308\n2 3 -1.7e308\n3 4 -1.7e308\n", 0, "the constant comes to inf, which is not finite"},
  };
  for (const auto& c : cases) {
    auto read = formats::read(c.format, c.text);
    const auto* e = std::get_if<ParseError>(&read);
    // A case that reads without error fails here, and the test stops, since the checks below need
    // a ParseError.
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->line, c.line) << c.text;
    // Only a prefix of the message is compared, so a message may carry more text after the part
    // checked here.
    EXPECT_EQ(e->message.substr(0, c.message.size()), c.message) << c.text;
  }
}

// A single constraint is enough to refuse the instance by default; the same bytes must read once
// drop_constraints is set.
TEST(Formats, AnOmmxInstanceWithConstraintsIsReadOnlyWhenAskedFor) {
  const auto bytes = testing::encode_instance(R"(
    decision_variables { id: 0 kind: 1 }
    objective { constant: 1 }
    constraints { id: 0 function { constant: 1 } })");
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto refused = formats::read(Format::ommx, text);
  ASSERT_TRUE(std::holds_alternative<ParseError>(refused));
  // Only the first 30 characters, up to the constraint count, are compared.
  EXPECT_EQ(std::get<ParseError>(refused).message.substr(0, 30), "the instance has 1 constraint,");
  formats::ReadOptions objective_only;
  objective_only.drop_constraints = true;
  EXPECT_TRUE(std::holds_alternative<formats::ProblemFile>(formats::read(Format::ommx, text, objective_only)));
}

// A QUBO text with awkward values (sums that round), both triangles, repeated
// pairs and a constant, so that only the same operations in the same order
// give the same bits.
std::string awkward_qubo(uint64_t seed, uint32_t n) {
  // Stream 7 of the seeded generator makes the text the same for each seed, so a failing round
  // trip can be reproduced.
  Pcg32 rng(seed, 7);
  std::string entries;
  uint64_t diagonal = 0, pairs = 0;
  for (uint32_t k = 0; k < 3 * n; ++k) {
    // i and j are drawn independently, so entries fall in both triangles and on the diagonal, and
    // the same pair may appear more than once.
    const auto i = static_cast<uint32_t>(rng.index_below(n)), j = static_cast<uint32_t>(rng.index_below(n));
    // Values are multiples of 1/70 between -1000/70 and 1000/70; most are not exact in binary, so
    // adding up repeated pairs rounds.
    const double v = (static_cast<double>(rng.index_below(2001)) - 1000.0) / 70.0;
    entries += integer_text(uint64_t{i}) + " " + integer_text(uint64_t{j}) + " " + number_text(v) + "\n";
    // Diagonal and off-diagonal entries are counted separately, so that the header written below
    // matches the entries.
    ++(i == j ? diagonal : pairs);
  }
  // The constant is a uniform draw minus 0.3, so it can have either sign.
  return "c constant=" + number_text(rng.next_f64() - 0.3) + "\np qubo 0 " + integer_text(uint64_t{n}) + " " +
         integer_text(diagonal) + " " + integer_text(pairs) + "\n" + entries;
}

// What every writer must keep: reading its bytes back gives the same graph and
// offset bit for bit, and the same vartype and sense in the writer's own format.
void expect_round_trips(const formats::ProblemFile& model, Format own, const std::string& what) {
  // Every format is tried as a target, including the model's own format.
  for (const Format to : formats::kFormats) {
    auto written = formats::write(to, model.graph, model.terms);
    // A refusal is accepted only from gset, and that format is then skipped.
    if (auto* refusal = std::get_if<formats::WriteRefusal>(&written)) {
      // Only a gset graph cannot hold biases or another constant.
      EXPECT_EQ(to, Format::gset) << what << " to " << formats::name_of(to) << ": " << refusal->reason;
      continue;
    }
    // Reading back goes through read_ok, so text a writer produces but its reader rejects is
    // reported as a failure.
    const auto back = read_ok(to, std::get<std::string>(written));
    EXPECT_TRUE(same_graph(back.graph, model.graph)) << what << " to " << formats::name_of(to);
    EXPECT_TRUE(same_bits(back.terms.offset, model.terms.offset))
        << what << " to " << formats::name_of(to) << ": " << number_text(back.terms.offset) << " against "
        << number_text(model.terms.offset);
    // Vartype and sense only have to survive in the writer's own format and in kvp.
    if (to == own || to == Format::kvp) {
      EXPECT_EQ(back.terms.vartype, model.terms.vartype) << what << " to " << formats::name_of(to);
      EXPECT_EQ(back.terms.sense, model.terms.sense) << what << " to " << formats::name_of(to);
    }
  }
}

TEST(Formats, EveryWriterKeepsWhatAFileHeld) {
  // Twelve seeds, with n = 1 + seed % 7, cover sizes from 1 to 7 variables.
  for (uint64_t seed = 0; seed < 12; ++seed) {
    const uint32_t n = 1 + static_cast<uint32_t>(seed % 7);
    const std::string text = awkward_qubo(seed, n);
    const auto qubo = read_ok(Format::qubo, text);
    expect_round_trips(qubo, Format::qubo, text);
    // The same model as spins with random real values and a constant, from kvp.
    formats::ProblemFile spins{testing::random_graph(n, 0.5, seed), {1.0 / 3.0, Vartype::spin, ObjectiveSense::minimise}};
    auto kvp = formats::write(Format::kvp, spins.graph, spins.terms);
    const auto from_kvp = read_ok(Format::kvp, std::get<std::string>(kvp));
    // Only the graph is compared for this kvp round trip.
    EXPECT_TRUE(same_graph(from_kvp.graph, spins.graph));
  }
  // A gset graph of real weights keeps its own constant through every format.
  expect_round_trips(read_ok(Format::gset, "4 5\n1 2 0.1\n2 3 0.7\n3 4 -0.3\n1 3 1e-3\n2 1 0.2\n"), Format::gset,
                     "gset");
  // A maximising instance's sense goes through kvp and OMMX.
  auto maximise = read_ok(Format::qubo, awkward_qubo(99, 5));
  // The sense is changed after reading, and ommx is passed as the own format, so maximise must
  // come back from both OMMX and kvp.
  maximise.terms.sense = ObjectiveSense::maximise;
  expect_round_trips(maximise, Format::ommx, "maximise");
}

TEST(Formats, WritersKeepTheNumberOfVariables) {
  // Variable 2 has no term at all: a COO file must still say it exists.
  const auto file = read_ok(Format::qubo, "p qubo 0 3 0 1\n0 1 2\n");
  for (const Format to : formats::kFormats) {
    auto written = formats::write(to, file.graph, file.terms);
    // Formats that refuse this model are skipped; every other format must read back 3 variables.
    if (std::holds_alternative<formats::WriteRefusal>(written)) continue;
    EXPECT_EQ(read_ok(to, std::get<std::string>(written)).graph.n, 3u) << formats::name_of(to);
  }
  auto coo = formats::write(Format::coo, file.graph, file.terms);
  // The exact text shows how COO keeps variable 2: it writes a zero diagonal entry "2 2 0".
  EXPECT_EQ(std::get<std::string>(coo), "# vartype=BINARY\n0 1 2\n2 2 0\n");
}

TEST(Formats, A01FileWrittenBackReadsAsItWasWritten) {
  // The input spells one value as 1.3e-05.
  const std::string text = "c constant=0.1\np qubo 0 4 3 3\n0 0 0.3\n1 1 -0.7\n3 3 0.1\n0 1 0.1\n1 2 1.3e-05\n2 3 0.6\n";
  const auto file = read_ok(Format::qubo, text);
  // The writer spells it 0.000013 instead. Both decimals read as the same double, and every other
  // line comes back as it was written.
  EXPECT_EQ(std::get<std::string>(formats::write(Format::qubo, file.graph, file.terms)),
            "c constant=0.1\np qubo 0 4 3 3\n0 0 0.3\n1 1 -0.7\n3 3 0.1\n0 1 0.1\n1 2 0.000013\n2 3 0.6\n");
}

TEST(Formats, WritersRefuseWhatTheirFormatCannotHold) {
  // biased has a bias on spin 0, plain has none, and huge has a coupling of 1e308.
  const Graph biased = testing::make_graph(2, {{0, 1, 1.0}}, {0.5, 0.0});
  const Graph plain = testing::make_graph(2, {{0, 1, 1.0}});
  const Graph huge = testing::make_graph(2, {{0, 1, 1e308}});
  const struct {
    Format format;
    const Graph* graph;
    double offset;
    std::string reason;
  } cases[] = {
      {Format::gset, &biased, 1.0, "spin 0 has bias 0.5, and a gset graph has no biases; write another format"},
      {Format::gset, &plain, 0.0,
       "the model's constant is 0, and a gset graph's constant is always -(sum of w)/2, here 1; write another "
       "format, which keeps it"},
      {Format::gset, &huge, 1e308, "the coupling of spins 0 and 1, 100000000000000000000"},
      {Format::qubo, &huge, 0.0, "the coupling of spins 0 and 1, 100000000000000000000"},
      {Format::kvp, &plain, std::nan(""), "the constant comes to NaN, which is not finite"},
  };
  // Each case must be refused, with a reason that begins with the expected text.
  for (const auto& c : cases) {
    // Every case is written with spin vartype and minimise sense, so only the format, graph and
    // offset vary.
    auto written = formats::write(c.format, *c.graph, Terms{c.offset, Vartype::spin, ObjectiveSense::minimise});
    const auto* refusal = std::get_if<formats::WriteRefusal>(&written);
    ASSERT_NE(refusal, nullptr) << c.reason;
    EXPECT_EQ(refusal->reason.substr(0, c.reason.size()), c.reason);
  }
}

// The cases show how the name is read: case does not matter (.RUDY, .QUBO), a .gz suffix is looked
// past when the head starts with the gzip magic bytes, a dot in a directory name does not count as
// an extension, and a leading-dot name counts as having no extension.
TEST(Formats, TheFormatComesFromTheNameOrTheFirstBytes) {
  // Every failure message must end with this list of format names.
  const std::string unknown = "; name the format with --format (format= in Python): kvp, ommx, gset (.gset, .rudy), "
                              "qubo, coo or mtx";
  const struct {
    std::string name, head;
    std::variant<Format, std::string> expected;
  } cases[] = {
      {"a/b/G1.gset", "", Format::gset},
      {"g.RUDY", "", Format::gset},
      {"m.QUBO.gz", "\x1f\x8b", Format::qubo},
      {"dir.d/m.mtx", "", Format::mtx},
      {"plain", "# note\n\nkvp 1\n", Format::kvp},
      {"instance", "\x0a\x02\x08\x01", Format::ommx},
      {"instance.pb", "\x12\x04\x08\x03\x10\x01", Format::ommx},
      {"notes", "\n800 19176\n", "cannot tell the format: the name has no extension, and the file starts as neither "
                                  "kvp text nor an OMMX instance" + unknown},
      {"G1.txt", "800 19176\n", "cannot tell the format from the extension `.txt`" + unknown},
      {"G1", "800 19176\n",
       "cannot tell the format: the name has no extension, and the file starts as neither kvp text nor an OMMX "
       "instance" + unknown},
      {".hidden", "kvp 1", Format::kvp},
  };
  // guess returns either a Format or the refusal text, and the two are compared as a variant.
  for (const auto& c : cases) EXPECT_EQ(formats::guess(c.name, c.head), c.expected) << c.name;
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Every number token reads as the double strtod rounds it to, bit for bit,
// whichever path the reader takes (whole numbers short enough to be exact
// are converted directly).
TEST(Formats, NumbersReadAsTheirCorrectlyRoundedDoubles) {
  // The fixed tokens cover signed zeros, leading zeros and plus signs, 2^53 + 1 (which has to
  // round), 20 digits, underflow to zero, the smallest subnormal and the largest finite double.
  std::vector<std::string> tokens = {"0", "-0", "+0", "007", "+12", "-12", "123456789012345", "-999999999999999",
                                     "1234567890123456", "9007199254740993", "12345678901234567890", "0.1", "-.5",
                                     "5.", "1e-400", "4.9e-324", "2.5e-320", "1.7976931348623157e308"};
  Pcg32 rng(1, 2);
  // 2000 random integers of 1 to 19 digits, about half of them negative, fall on both sides of
  // 2^53. Both the direct path for exact whole numbers and the rounding path are therefore
  // exercised.
  for (int k = 0; k < 2000; ++k) {
    std::string t = rng.next_f64() < 0.5 ? "-" : "";
    const uint64_t digits = 1 + rng.index_below(19);
    for (uint64_t d = 0; d < digits; ++d) t += static_cast<char>('0' + rng.index_below(10));
    tokens.push_back(t);
  }
  for (const std::string& t : tokens) {
    // strtod's correctly rounded result is the reference each token must match bit for bit.
    const double expected = std::strtod(t.c_str(), nullptr);
    EXPECT_EQ(std::bit_cast<uint64_t>(lines::value(t, 1, "value")), std::bit_cast<uint64_t>(expected)) << t;
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Whatever the pieces a file arrives in (within a line, a number, a UTF-8
// character), the stream reader gives what the whole read gives.
TEST(Formats, AFileFedInPiecesReadsAsTheWholeFile) {
  // The cases include CRLF line ends, a missing final newline, a two-byte UTF-8 character and a
  // byte-order mark. Some texts are refused, and those refusals must also match.
  const struct {
    Format format;
    std::string text;
  } cases[] = {
      {Format::gset, "5 7\n1 2 3\n2 3 1\n3 4 2\n4 5 1\n5 1 2\n1 3 1\n2 4 -1\n"},
      {Format::gset, "4 5\r\n1 2 0.1\r\n2 3 0.7\n\n3 4 -0.3\n1 3 1e-3\n2 1 0.2"},
      {Format::gset, "3 2\n1 2 1\n"},
      {Format::gset, "3 1\n1 2 \xC3\xA9\n"},
      {Format::gset, "\xEF\xBB\xBF" "3 1\n1 2 1\n"},
      {Format::qubo, "c constant=0.1\np qubo 0 4 3 4\n0 0 0.3\n1 1 -0.7\n3 3 0.1\n0 1 0.1\n1 0 0.2\n1 2 1.3e-5\n2 3 0.6\n"},
      {Format::qubo, "p qubo 0 2 1 0\n0 0 1\n0 1 2\n"},
      {Format::mtx, "%%MatrixMarket matrix coordinate real symmetric\n% constant=1\n3 3 3\n1 1 2\n3 1 -1\n2 2 0.5\n"},
      {Format::mtx, "%%MatrixMarket matrix coordinate real general\n2 2 2\n1 2 1\n"},
      {Format::coo, "# vartype=SPIN\n0 0 1\n0 2 -2.5\n1 1 0.5\n"},
      {Format::kvp, "kvp 1\nspins 3\nfactor 1 0 1\nobserve constant=2\n"},
  };
  for (const auto& c : cases) {
    const auto whole = formats::read(c.format, c.text);
    // Pieces of 1 to 7 bytes split the texts inside numbers, inside CRLF pairs, inside the
    // two-byte character and inside the three-byte mark.
    for (size_t piece = 1; piece <= 7; ++piece) {
      // The reader is built with default options and told the total size of the text before any
      // byte arrives.
      formats::StreamReader reader(c.format, {}, c.text.size());
      std::optional<ParseError> refused;
      // Feeding stops at the first refusal, and any bytes left are never offered.
      for (size_t at = 0; at < c.text.size() && !refused; at += piece)
        refused = reader.feed(std::string_view(c.text).substr(at, piece));
      // A refusal during feeding stands as the result; otherwise finish produces the result.
      const auto streamed = refused ? decltype(whole)(*refused) : reader.finish();
      // Whole and streamed reads must agree on whether the text is refused before their contents
      // are compared.
      ASSERT_EQ(streamed.index(), whole.index()) << c.text << " in pieces of " << piece;
      // A refusal must match the whole read's message and line exactly, not just a prefix.
      if (const auto* e = std::get_if<ParseError>(&whole)) {
        EXPECT_EQ(std::get<ParseError>(streamed).message, e->message) << c.text;
        EXPECT_EQ(std::get<ParseError>(streamed).line, e->line) << c.text;
        continue;
      }
      const auto& a = std::get<formats::ProblemFile>(whole);
      const auto& b = std::get<formats::ProblemFile>(streamed);
      // An accepted text must give the same graph bit for bit, and the offset is checked on the
      // next line.
      EXPECT_TRUE(same_graph(a.graph, b.graph)) << c.text << " in pieces of " << piece;
      EXPECT_TRUE(same_bits(a.terms.offset, b.terms.offset)) << c.text;
    }
  }
}

}  // namespace
}  // namespace kv
