/*
 * Reads and writes the model file formats kvp, OMMX, gset, qubo, coo and Matrix Market, converting
 * each to or from a Graph and its Terms (offset, vartype, sense). StreamReader is the single entry
 * for reading. It keeps kvp, OMMX and coo whole and reads them at finish. It splits gset, qubo and
 * mtx into numbered lines for GsetLines, QuboLines or MtxLines, whose first Refusal becomes a
 * ParseError at this module's edge. Each writer returns text or bytes, or a WriteRefusal when the
 * format cannot hold the model bit for bit; the 0/1 writers use qubo_form, which inverts what
 * QuboBuilder::qubo_model computes when such a file is read back.
 */
#include "formats.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "format_lines.hpp"
#include "numtext.hpp"
#include "ommx.hpp"
#include "utf8.hpp"

namespace kv::formats {

namespace {

using kv::integer_text;
using kv::number_text;
using namespace lines;

// The largest count a header may declare; every 0-based index stays below it, so each fits a
// uint32_t.
constexpr uint64_t kU32Max = 4294967295u;

// name_of indexes this array by a Format's numeric value, so its order has to follow the order of
// the Format values.
constexpr std::string_view kNames[] = {"kvp", "ommx", "gset", "qubo", "coo", "mtx"};

// The format names as refusals list them; gset also answers to the .rudy extension that guess
// accepts.
const std::string kFormatList = "kvp, ommx, gset (.gset, .rudy), qubo, coo or mtx";

std::string unknown_format(std::string_view why) {
  // Every refusal from guess goes through here, so each ends with the same advice on naming the
  // format.
  return std::string(why) + "; name the format with --format (format= in Python): " + kFormatList;
}

// A declared size is a claim: beyond kFreeSpins it must be backed by the file.
void check_declared(uint64_t n, std::string_view token, size_t bytes, uint64_t line, std::string_view what) {
  // Passes when n is within the free allowance or no larger than the input's byte count; a header
  // claiming 10^9 spins in a 2000-byte file is refused whenever 10^9 exceeds kFreeSpins.
  if (n <= kFreeSpins || n <= bytes) return;
  // what is plural, and the message drops its last letter for the singular, so "spins" gives
  // "spin".
  throw Refusal{line, shown(token) + " " + std::string(what) + ", but the file has only " +
                          integer_text(uint64_t{bytes}) + " bytes: beyond " + integer_text(kFreeSpins) + " " +
                          std::string(what) + " a file must hold at least one byte per " +
                          std::string(what.substr(0, what.size() - 1)) +
                          ", so that a short file cannot claim the memory of a large one"};
}

void refuse_byte_order_mark(std::string_view input) {
  if (starts_with(input, "\xEF\xBB\xBF"))
    throw Refusal{1, "the file starts with a UTF-8 byte-order mark (bytes EF BB BF), which this format does not "
                     "allow; save it without one"};
}

// The merged couplings of node i added up in storage order: the part of its
// bias that the pairs of a QUBO give, in the order reader and writers share.
double pair_sum(const Graph& g, uint64_t i) {
  double p = 0.0;
  // Sums the whole row i, lower and upper parts of its adjacency alike, so every coupling touching
  // i counts once; the fixed order keeps the rounding the same in qubo_model and qubo_form.
  for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k) p += g.weights[k];
  return p;
}

// E(all spins -1), the energy of x = 0, whose QUBO energy is the constant alone.
double energy_at_zero(const Graph& g) {
  const std::vector<int8_t> minus(g.n, -1);
  return g.energy(minus);
}

// The constant of a gset graph: its couplings added up in storage order.
double gset_offset(const Graph& g) {
  double offset = 0.0;
  for (uint64_t i = 0; i < g.n; ++i)
    for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k) offset += g.weights[k];
  return offset;
}

// Offsets are kept without the sign of a zero, which no format can spell.
double without_negative_zero(double v) { return v + 0.0; }

// Compares bit patterns, so 0.0 and -0.0 differ, which == cannot tell apart.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// An x with f(x) == target bit for bit, for f monotone non-decreasing over the
// doubles: the guess when it works (nearly always), else a bisection over the
// doubles in their order; nullopt when no double gives target.
template <class F>
std::optional<double> preimage(F f, double target, double guess) {
  // A non-finite guess, as an overflowing subtraction can give, skips straight to the search.
  if (std::isfinite(guess) && same_bits(f(guess), target)) return guess;
  // Doubles in their numeric order as unsigned keys (negative zero just below zero).
  const auto key = [](double v) {
    const auto b = std::bit_cast<uint64_t>(v);
    // Negative doubles get every bit flipped, so a larger magnitude gives a smaller key;
    // non-negative ones get the sign bit set, so they sort above all negatives, and -0.0 keys to
    // one below +0.0.
    return (b >> 63) != 0 ? ~b : b | (uint64_t{1} << 63);
  };
  const auto value_of = [](uint64_t k) {
    // Inverse of key: a key with the top bit set was non-negative, so clearing that bit restores
    // it; any other key is flipped back.
    return std::bit_cast<double>((k >> 63) != 0 ? k & ~(uint64_t{1} << 63) : ~k);
  };
  // A result equal to target but with a smaller key, such as -0.0 against a +0.0 target, still
  // counts as below.
  const auto below = [&](double a) { return a < target || (a == target && key(a) < key(target)); };
  // Only finite doubles are searched, from -max to max, so neither infinity nor a NaN is ever
  // tried.
  uint64_t lo = key(-std::numeric_limits<double>::max()), hi = key(std::numeric_limits<double>::max());
  // Finds the smallest key whose f is not below target; with f non-decreasing, every key after it
  // is not below either, which makes halving valid.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (below(f(value_of(mid))))
      lo = mid + 1;
    else
      hi = mid;
  }
  const double x = value_of(lo);
  // The first x not below target can overshoot it when f steps over target, as rounding can; then
  // no double gives target.
  if (same_bits(f(x), target)) return x;
  return std::nullopt;
}

// Among the doubles near x that f maps to the same target, the one of fewest
// significant digits, so that a file read and written back keeps its numbers
// as they were written (0.1, not 0.10000000000000003) whenever that is exact.
template <class F>
double shortest(F f, double target, double x) {
  char text[32];
  // A number whose shortest text takes at most 12 characters is kept, such as 0.1 with its 3; only
  // longer forms such as 0.30000000000000004 are shortened.
  if (std::to_chars(text, text + sizeof text, x).ptr - text <= 12) return x;
  for (int digits = 1; digits < 17; ++digits) {
    const auto end = std::to_chars(text, text + sizeof text, x, std::chars_format::scientific, digits - 1).ptr;
    double candidate = 0.0;
    std::from_chars(text, end, candidate);
    // Tries 1 to 16 significant digits in scientific form and parses each text back; the first
    // candidate whose f still matches target bit for bit wins, so 0.30000000000000004 becomes 0.3
    // whenever f(0.3) equals target.
    if (same_bits(f(candidate), target)) return candidate;
  }
  // No shorter text works, so x is kept, which the caller already knows gives target.
  return x;
}

// ---------------------------------------------------------------- readers

// The line formats read line by line, whole or fed in pieces: line() takes
// each line that is not blank, finish() the end of the file. size is the
// length of the whole input, which a declared count is checked against.

class GsetLines {
 public:
  // size is the length of the whole input rather than of the piece being fed, so check_declared
  // can run on the header.
  explicit GsetLines(uint64_t size) : size_(size) {}

  void line(uint64_t line, const Tokens& t) {
    // The first non-blank line is the header, and a non-null builder_ marks that it has been read.
    if (!builder_) {
      if (t.size() != 2) throw Refusal{line, "expected the header `n m` (spins and edges)"};
      n_ = index(t[0], line, "spin count");
      m_ = index(t[1], line, "edge count");
      // The range test comes before the size claim, so a count beyond 32 bits never reaches
      // check_declared or the builder.
      if (n_ < 1 || n_ > kU32Max)
        throw Refusal{line, shown(t[0]) + " spins: a graph needs 1 to " + integer_text(kU32Max)};
      check_declared(n_, t[0], size_, line, "spins");
      m_text_ = shown(t[1]);
      header_line_ = line;
      builder_ = std::make_unique<GraphBuilder>(n_);
      // The edge count is a claim too: an edge line takes at least 6 bytes.
      builder_->couplings.reserve(std::min<uint64_t>(m_, size_ / 6));
      return;
    }
    if (t.size() != 3) throw Refusal{line, "expected an edge `i j w`"};
    // Extra edges are refused at once; too few edges show only in finish, once the file has ended.
    if (seen_ == m_) throw Refusal{line, "more edges than the " + m_text_ + " the header promises"};
    const uint64_t i = index(t[0], line, "spin"), j = index(t[1], line, "spin");
    const double w = value(t[2], line, "weight");
    // Checks i, then j, so the message quotes the offending token as written.
    for (size_t c = 0; c < 2; ++c) {
      const uint64_t k = c == 0 ? i : j;
      if (k < 1 || k > n_) throw Refusal{line, "spin " + shown(t[c]) + " is not one of 1 .. " + integer_text(n_)};
    }
    if (i == j) throw Refusal{line, "edge " + shown(t[0]) + " " + shown(t[1]) + " joins a spin to itself"};
    // Stored 0-based with J = -w/2, so a gset weight of 1 becomes the coupling -0.5; both indices
    // are below kU32Max here, so the cast keeps them.
    builder_->add_coupling(static_cast<uint32_t>(i - 1), static_cast<uint32_t>(j - 1), -(w / 2.0));
    ++seen_;
  }

  ProblemFile finish() {
    if (!builder_) throw Refusal{1, "empty file: expected the header `n m`"};
    if (seen_ != m_)
      throw Refusal{header_line_, "the header promises " + m_text_ + " edges but the file has " + integer_text(seen_)};
    Graph graph = std::move(*builder_).build();
    builder_.reset();
    const double offset = gset_offset(graph);
    // Every gset file reads as a maximised spin model whose offset is gset_offset of the built
    // graph.
    return ProblemFile{std::move(graph), Terms{offset, Vartype::spin, ObjectiveSense::maximise}};
  }

 private:
  // header_line_ is where count errors point, and m_text_ keeps the edge count as the file wrote
  // it for messages.
  uint64_t size_, n_ = 0, m_ = 0, seen_ = 0, header_line_ = 0;
  std::string m_text_;
  std::unique_ptr<GraphBuilder> builder_;
};

// Reads the qubo format: c comments, one `p qubo` line giving the size and the entry counts, then
// 0-based entries, where i == j is a linear term and anything else a pair.
class QuboLines {
 public:
  explicit QuboLines(uint64_t size) : size_(size) {}

  void line(uint64_t line, const Tokens& t) {
    // Any first token starting with c is a comment, `c` or `comment` alike; only its later tokens
    // are searched for constant=, and a later constant replaces an earlier one.
    if (starts_with(t[0], "c")) {
      if (const auto c = lines::constant(Tokens(t.begin() + 1, t.end()), line)) constant_ = *c;
      return;
    }
    if (t[0] == "p") {
      if (qubo_) throw Refusal{line, "a second `p qubo` line"};
      // The third token of the p line is not checked.
      if (t.size() != 6 || t[1] != "qubo") throw Refusal{line, "expected `p qubo 0 maxnodes nnodes ncouplers`"};
      n_ = index(t[3], line, "maxnodes");
      if (n_ < 1 || n_ > kU32Max)
        throw Refusal{line, shown(t[3]) + " variables: a QUBO needs 1 to " + integer_text(kU32Max)};
      check_declared(n_, t[3], size_, line, "variables");
      want_nodes_ = index(t[4], line, "nnodes");
      want_couplers_ = index(t[5], line, "ncouplers");
      nodes_text_ = shown(t[4]);
      couplers_text_ = shown(t[5]);
      header_line_ = line;
      qubo_ = std::make_unique<QuboBuilder>(n_);
      // Capped at one entry per 6 bytes of input, like gset's edges.
      qubo_->reserve(std::min<uint64_t>(want_couplers_, size_ / 6));
      return;
    }
    // Comments may come anywhere, but every entry needs the p line before it.
    if (!qubo_) throw Refusal{line, "expected the `p qubo 0 maxnodes nnodes ncouplers` line before any entry"};
    if (t.size() != 3) throw Refusal{line, "expected an entry `i j v`"};
    const uint64_t i = index(t[0], line, "variable"), j = index(t[1], line, "variable");
    const double v = value(t[2], line, "value");
    // Indices are 0-based, so one equal to n_ is already out of range.
    for (size_t c = 0; c < 2; ++c)
      if ((c == 0 ? i : j) >= n_)
        throw Refusal{line, "variable " + shown(t[c]) + " is not one of 0 .. " + integer_text(n_ - 1)};
    // Diagonal and off-diagonal entries are counted apart, for nnodes and ncouplers; a repeated
    // entry counts each time it appears.
    if (i == j) {
      ++nodes_;
      qubo_->linear(static_cast<uint32_t>(i), v);
    } else {
      ++couplers_;
      qubo_->pair(static_cast<uint32_t>(i), static_cast<uint32_t>(j), v);
    }
  }

  ProblemFile finish() {
    if (!qubo_) throw Refusal{1, "no `p qubo 0 maxnodes nnodes ncouplers` line"};
    // Both counts are compared only here, so too many entries are refused only at the end, unlike
    // gset and mtx.
    if (nodes_ != want_nodes_ || couplers_ != want_couplers_)
      throw Refusal{header_line_, "the header promises " + nodes_text_ + " diagonal and " + couplers_text_ +
                                      " off-diagonal entries but the file has " + integer_text(nodes_) + " and " +
                                      integer_text(couplers_)};
    // The constant is the last one read from a comment, or 0 when none was.
    ProblemFile file = std::move(*qubo_).finish(constant_);
    qubo_.reset();
    return file;
  }

 private:
  // want_nodes_ and want_couplers_ are the p line's promises; nodes_ and couplers_ count the
  // entries seen.
  uint64_t size_, header_line_ = 0, n_ = 0, want_nodes_ = 0, want_couplers_ = 0, nodes_ = 0, couplers_ = 0;
  std::string nodes_text_, couplers_text_;
  double constant_ = 0.0;
  std::unique_ptr<QuboBuilder> qubo_;
};

// Reads coo whole: 0-based `i j bias` entries plus # comments carrying vartype= and constant=.
ProblemFile read_coo(std::string_view input) {
  refuse_byte_order_mark(input);
  // Two passes: the first checks every line and finds the number of
  // variables, the second adds the entries (nothing is stored twice).
  std::string_view vartype;
  double constant = 0.0;
  bool any = false;
  uint64_t n = 0;
  // The highest index allowed: one variable per byte beyond the free allowance, and never past the
  // largest 32-bit index; when kFreeSpins is below 5000, a 5000-byte file may name variables 0 ..
  // 4999.
  const uint64_t largest = std::min<uint64_t>(kU32Max - 1, std::max<uint64_t>(kFreeSpins, input.size()) - 1);
  uint64_t pairs = 0;
  each_line(input, [&](uint64_t line, const Tokens& t) {
    // A token starting with # opens a comment, `#` alone or joined to a word as in
    // `#vartype=SPIN`; comment_words drops the mark.
    if (starts_with(t[0], "#")) {
      const Tokens words = comment_words(t);
      for (const auto word : words) {
        if (!starts_with(word, "vartype=")) continue;
        // Once an entry has been read, a vartype is refused.
        if (any) throw Refusal{line, "the vartype must come before the entries"};
        // A later vartype= word replaces an earlier one.
        vartype = word.substr(8);
        if (vartype != "SPIN" && vartype != "BINARY")
          throw Refusal{line, "unknown vartype `" + shown(vartype) + "`; expected SPIN or BINARY"};
      }
      if (const auto c = lines::constant(words, line)) constant = *c;
      return;
    }
    if (t.size() != 3) throw Refusal{line, "expected an entry `i j bias`"};
    const uint64_t i = index(t[0], line, "variable"), j = index(t[1], line, "variable");
    // Only checked here; the second pass parses the value again.
    value(t[2], line, "bias");
    for (size_t c = 0; c < 2; ++c) {
      const uint64_t k = c == 0 ? i : j;
      // An index of kU32Max would make kU32Max + 1 variables, beyond any count, so it is refused
      // before the byte test.
      if (k >= kU32Max)
        throw Refusal{line, "variable " + shown(t[c]) + " is beyond the largest index, " + integer_text(kU32Max - 1)};
      if (k > largest)
        throw Refusal{line, "variable " + shown(t[c]) + " makes " + integer_text(k + 1) +
                                " variables, but the file has only " + integer_text(uint64_t{input.size()}) +
                                " bytes: beyond " + integer_text(kFreeSpins) +
                                " variables a file must hold at least one byte per variable, so that a short file "
                                "cannot claim the memory of a large one"};
      // n ends one above the largest index any entry names, so a variable that no entry names is
      // not counted; write_coo writes a zero entry to keep the last one.
      n = std::max(n, k + 1);
    }
    // Counts off-diagonal entries, so the builders reserve room for exactly the couplings.
    pairs += i != j;
    any = true;
  });
  if (!any) throw Refusal{1, "no entries `i j bias`"};
  // The second pass sees the same text, already checked, so index and value cannot throw here;
  // entries reach add in file order.
  const auto entries = [&](auto add) {
    each_line(input, [&](uint64_t line, const Tokens& t) {
      if (starts_with(t[0], "#")) return;
      add(static_cast<uint32_t>(index(t[0], line, "variable")), static_cast<uint32_t>(index(t[1], line, "variable")),
          value(t[2], line, "bias"));
    });
  };
  // Only an explicit SPIN takes the spin path; a file with no vartype comment reads as BINARY.
  if (vartype != "SPIN") {
    QuboBuilder qubo(n);
    qubo.reserve(pairs);
    entries([&](uint32_t i, uint32_t j, double v) {
      if (i == j)
        qubo.linear(i, v);
      else
        qubo.pair(i, j, v);
    });
    return std::move(qubo).finish(constant);
  }
  GraphBuilder builder(n);
  builder.couplings.reserve(pairs);
  entries([&](uint32_t i, uint32_t j, double v) {
    // A SPIN entry's bias b is stored as -b, on the diagonal as a field and off it as a coupling;
    // write_coo negates them back.
    if (i == j)
      builder.add_bias(i, -v);
    else
      builder.add_coupling(i, j, -v);
  });
  return ProblemFile{std::move(builder).build(), Terms{constant, Vartype::spin, ObjectiveSense::minimise}};
}

// Reads Matrix Market coordinate files as a square QUBO matrix: banner, % comments, a size line,
// then exactly the promised number of 1-based entries.
class MtxLines {
 public:
  explicit MtxLines(uint64_t size) : size_(size) {}

  void line(uint64_t line, const Tokens& t) {
    // The banner has to be the first non-blank line, and its words compare lowercased, so
    // `%%matrixmarket MATRIX Coordinate Real General` passes.
    if (!header_) {
      if (lower(t[0]) != "%%matrixmarket")
        throw Refusal{line, "expected the banner `%%MatrixMarket matrix coordinate FIELD SYMMETRY`"};
      if (t.size() != 5 || lower(t[1]) != "matrix" || lower(t[2]) != "coordinate")
        throw Refusal{line, "only `%%MatrixMarket matrix coordinate FIELD SYMMETRY` is read"};
      const std::string field = lower(t[3]);
      if (field != "real" && field != "integer" && field != "pattern")
        throw Refusal{line, "field `" + shown(t[3]) + "`: only real, integer and pattern are read"};
      const std::string symmetry = lower(t[4]);
      if (symmetry != "general" && symmetry != "symmetric")
        throw Refusal{line, "symmetry `" + shown(t[4]) + "`: only general and symmetric are read"};
      symmetric_ = symmetry == "symmetric";
      pattern_ = field == "pattern";
      // Pattern entries carry no value and count as 1.0; integer ones accept digits only.
      integer_ = field == "integer";
      header_ = true;
      return;
    }
    // Comments are read only after the banner, before or after the size line.
    if (starts_with(t[0], "%")) {
      if (const auto c = lines::constant(comment_words(t), line)) constant_ = *c;
      return;
    }
    if (!qubo_) {
      if (t.size() != 3) throw Refusal{line, "expected the size line `rows columns entries`"};
      const uint64_t rows = index(t[0], line, "rows"), columns = index(t[1], line, "columns");
      promised_ = index(t[2], line, "entries");
      if (rows != columns)
        throw Refusal{line, "a " + shown(t[0]) + " x " + shown(t[1]) + " matrix: a QUBO matrix must be square"};
      // Rows and columns are equal here, so rows alone sets the variable count.
      if (rows < 1 || rows > kU32Max)
        throw Refusal{line, shown(t[0]) + " rows: a QUBO matrix needs 1 to " + integer_text(kU32Max)};
      check_declared(rows, t[0], size_, line, "rows");
      n_ = rows;
      promised_text_ = shown(t[2]);
      size_line_ = line;
      qubo_ = std::make_unique<QuboBuilder>(n_);
      qubo_->reserve(std::min<uint64_t>(promised_, size_ / 6));
      return;
    }
    // A pattern file's entries have two tokens, the others three.
    if (t.size() != (pattern_ ? 2u : 3u))
      throw Refusal{line, pattern_ ? "expected an entry `i j`" : "expected an entry `i j v`"};
    if (seen_ == promised_)
      throw Refusal{line, "more entries than the " + promised_text_ + " the size line promises"};
    const uint64_t i = index(t[0], line, "row"), j = index(t[1], line, "column");
    const double v = pattern_ ? 1.0 : value(t[2], line, "value", integer_);
    for (size_t c = 0; c < 2; ++c) {
      const uint64_t k = c == 0 ? i : j;
      if (k < 1 || k > n_) throw Refusal{line, "index " + shown(t[c]) + " is not one of 1 .. " + integer_text(n_)};
    }
    // A symmetric file may hold only the diagonal and the part below it (i >= j): (3, 1) passes,
    // (1, 3) is refused.
    if (symmetric_ && i < j)
      throw Refusal{line, "entry (" + shown(t[0]) + ", " + shown(t[1]) + ") above the diagonal of a symmetric matrix"};
    ++seen_;
    // Both indices lie in 1 .. n_, so the 0-based values fit a uint32_t.
    const auto a = static_cast<uint32_t>(i - 1), b = static_cast<uint32_t>(j - 1);
    if (a == b) {
      qubo_->linear(a, v);
    } else {
      // A symmetric file's entry below the diagonal is Q_ij and Q_ji both.
      qubo_->pair(a, b, v);
      if (symmetric_) qubo_->pair(b, a, v);
    }
  }

  ProblemFile finish() {
    if (!header_) throw Refusal{1, "empty file: expected the `%%MatrixMarket` banner"};
    if (!qubo_) throw Refusal{1, "no size line `rows columns entries`"};
    if (seen_ != promised_)
      throw Refusal{size_line_, "the size line promises " + promised_text_ + " entries but the file has " +
                                    integer_text(seen_)};
    ProblemFile file = std::move(*qubo_).finish(constant_);
    qubo_.reset();
    return file;
  }

 private:
  uint64_t size_, size_line_ = 0, n_ = 0, promised_ = 0, seen_ = 0;
  bool header_ = false, symmetric_ = false, pattern_ = false, integer_ = false;
  std::string promised_text_;
  double constant_ = 0.0;
  std::unique_ptr<QuboBuilder> qubo_;
};

// An annotation `observe word=value` of a kvp program, applied to terms.
void annotate(std::string_view note, uint64_t line, Terms& terms) {
  // Returns true for a and false for b; the case has to match exactly, and anything else is
  // refused.
  const auto choose = [&](std::string_view given, std::string_view a, std::string_view b, std::string_view what) {
    if (given == a) return true;
    if (given == b) return false;
    throw Refusal{line, "unknown " + std::string(what) + " `" + shown(given) + "`; expected " + std::string(a) +
                            " or " + std::string(b)};
  };
  // Other words pass without effect, and a repeated word overwrites an earlier one, so the last
  // one wins.
  if (starts_with(note, "constant=")) {
    terms.offset = value(note.substr(9), line, "constant");
  } else if (starts_with(note, "vartype=")) {
    terms.vartype = choose(note.substr(8), "SPIN", "BINARY", "vartype") ? Vartype::spin : Vartype::binary;
  } else if (starts_with(note, "sense=")) {
    terms.sense = choose(note.substr(6), "minimise", "maximise", "sense") ? ObjectiveSense::minimise : ObjectiveSense::maximise;
  }
}

// Parses kvp text, checks its spin count against the input size, and applies its observe
// annotations to the file's terms, answering with a value rather than throwing.
std::variant<KvpFile, ParseError> read_kvp_file(std::string_view input) {
  // Same test as refuse_byte_order_mark, but returned, since this function answers with values.
  if (starts_with(input, "\xEF\xBB\xBF"))
    return ParseError{"the file starts with a UTF-8 byte-order mark (bytes EF BB BF), which kvp text does not "
                      "allow; save it without one",
                      1};
  auto parsed = Program::from_kvp(input);
  // The parser's message is passed through utf8::safe_message before being returned.
  if (auto* e = std::get_if<ParseError>(&parsed)) return ParseError{utf8::safe_message(e->message), e->line};
  KvpFile file{std::move(std::get<Program>(parsed)), {}};
  const Program& p = file.program;
  // The same one-byte-per-spin rule as check_declared, tested after parsing; the error points at
  // the last spins directive, or 0 when none is found.
  if (p.n > kFreeSpins && p.n > input.size()) {
    const auto spins = kvp_directive_lines(input, "spins");
    return ParseError{integer_text(p.n) + " spins, but the file has only " + integer_text(uint64_t{input.size()}) +
                          " bytes: beyond " + integer_text(kFreeSpins) +
                          " spins a file must hold at least one byte per spin, so that a short file cannot claim "
                          "the memory of a large one",
                      spins.empty() ? 0 : spins.back()};
  }
  std::vector<uint64_t> where;
  for (size_t k = 0; k < p.observe.size(); ++k) {
    try {
      annotate(p.observe[k], 0, file.terms);
    } catch (const Refusal& r) {
      if (where.empty()) where = kvp_directive_lines(input, "observe");
      // annotate gets no real line, so the lines of observe directives are looked up once, on the
      // first failure, taking the k-th directive as the k-th annotation's line.
      return ParseError{r.reason, k < where.size() ? where[k] : 0};
    }
  }
  // A -0.0 constant is kept as 0.0, as every reader keeps it.
  file.terms.offset = without_negative_zero(file.terms.offset);
  return file;
}

ProblemFile read_ommx(std::string_view input, const ReadOptions& options) {
  const wire::Bytes bytes(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  auto read = ommx::read_qubo(bytes);
  if (auto* e = std::get_if<ommx::ImportError>(&read)) throw Refusal{0, utf8::safe_message(e->message())};
  const auto& objective = std::get<ommx::QuboObjective>(read);
  // Unless the caller asks for the objective alone, the instance has to have no constraints; a
  // count that cannot be read is refused too.
  if (!options.drop_constraints) {
    const auto count = ommx::constraint_count(bytes);
    if (!count) throw Refusal{0, "the instance's constraints (field 4) cannot be read"};
    if (*count > 0)
      throw Refusal{0, "the instance has " + integer_text(*count) + (*count == 1 ? " constraint" : " constraints") +
                           ", and reading it as an Ising model keeps only its objective, so answers could break " +
                           (*count == 1 ? "it" : "them") +
                           "; read it as a model to enforce them, or ask for the objective alone "
                           "(--drop-constraints, drop_constraints=True)"};
  }
  // A maximising objective is negated into a minimised QUBO, which is exact, and the sense is set
  // back afterwards; maximising 3 x0 gives the linear term -3.
  const double sign = objective.maximise ? -1.0 : 1.0;
  QuboBuilder qubo(objective.n);
  qubo.reserve(objective.pairs.size());
  for (const auto& p : objective.pairs) qubo.pair(p.i, p.j, p.w * sign);
  // Pairs go in before linear terms, and each variable's linear term is added even when it is
  // zero.
  for (uint64_t i = 0; i < objective.n; ++i) qubo.linear(static_cast<uint32_t>(i), objective.lin[i] * sign);
  ProblemFile file = std::move(qubo).finish(objective.constant * sign);
  if (objective.maximise) file.terms.sense = ObjectiveSense::maximise;
  return file;
}

// ---------------------------------------------------------------- writers

void put_line(std::string& out, uint64_t i, uint64_t j, double v) {
  // 24 bytes hold any uint64_t in decimal, which takes at most 20 digits.
  char buffer[24];
  auto r = std::to_chars(buffer, buffer + sizeof buffer, i);
  out.append(buffer, r.ptr);
  out += ' ';
  r = std::to_chars(buffer, buffer + sizeof buffer, j);
  out.append(buffer, r.ptr);
  out += ' ';
  append_number(out, v);
  out += '\n';
}

std::string pair_text(uint64_t i, uint64_t j) { return "spins " + integer_text(i) + " and " + integer_text(j); }

// The graph as a QUBO that the 0/1 readers turn back into it exactly: pairs
// -4 J in storage order, linear terms and constant found so that the reading
// order of QuboBuilder gives the same bits.
struct QuboForm {
  // linear[i] is the diagonal value a_i to write for spin i; constant is the value for the file's
  // constant= line.
  std::vector<double> linear;
  double constant = 0.0;
};

std::variant<QuboForm, WriteRefusal> qubo_form(const Graph& g, double offset) {
  // Each edge once, from its upper entry: the written pair is -4 J, which has to be finite for the
  // file to hold it.
  for (uint64_t i = 0; i < g.n; ++i)
    for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k)
      if (!std::isfinite(-4.0 * g.weights[k]))
        return WriteRefusal{"the coupling of " + pair_text(i, g.neighbours[k]) + ", " + number_text(g.weights[k]) +
                            ", has no finite 0/1 form (-4 J overflows); write kvp or a SPIN coo file"};
  QuboForm form;
  form.linear.resize(g.n);
  for (uint64_t i = 0; i < g.n; ++i) {
    const double p = pair_sum(g, i);
    // The reader gives p - a/2; with y = -a/2 that is p + y, rising with y.
    const auto y = preimage([p](double v) { return p + v; }, g.h[i], g.h[i] - p);
    // -2 y overflows only near the top of the double range; either failure is refused naming the
    // coupling sum p.
    if (!y || !std::isfinite(-2.0 * *y))
      return WriteRefusal{"the bias of spin " + integer_text(i) + ", " + number_text(g.h[i]) +
                          ", has no exact 0/1 form beside its couplings (no double a gives it as " +
                          number_text(p) + " - a/2); write kvp or a SPIN coo file, which keep it"};
    // The written a is -2 y for the shortest y that still gives h; halving it is exact, so the
    // reader gets y back, and h with it.
    form.linear[i] = -2.0 * shortest([p](double v) { return p + v; }, g.h[i], *y);
  }
  const double e0 = energy_at_zero(g);
  // The reader sets offset = constant - E(x = 0) for this same graph, so the constant c to write
  // has to give without_negative_zero(c - e0) == offset; offset + e0 is tried first.
  const auto c = preimage([e0](double x) { return without_negative_zero(x - e0); }, offset, offset + e0);
  if (!c)
    return WriteRefusal{"the constant " + number_text(offset) +
                        " has no exact 0/1 form beside the energy of x = 0, " + number_text(e0) +
                        "; write kvp or a SPIN coo file, which keep it"};
  // As with the linear terms, the constant read back is offset for any candidate, and the one with
  // fewest digits is written.
  form.constant = shortest([e0](double x) { return without_negative_zero(x - e0); }, offset, *c);
  return form;
}

// True for -0.0 too, unlike v != 0.0.
bool nonzero_bits(double v) { return std::bit_cast<uint64_t>(v) != 0; }

std::string write_kvp(const Graph& g, const Terms& terms) {
  Program program = Program::from_graph(g, Schedule{});
  // An annotation is written only for a constant with nonzero bits, for BINARY and for maximise;
  // the others are left to what the reader's Terms holds when it finds none.
  if (nonzero_bits(terms.offset)) program.observe.push_back("constant=" + number_text(terms.offset));
  if (terms.vartype == Vartype::binary) program.observe.push_back("vartype=BINARY");
  if (terms.sense == ObjectiveSense::maximise) program.observe.push_back("sense=maximise");
  return program.to_kvp();
}

// Writes gset, 1-based `i j w` lines under an `n m` header, for models with no biases.
std::variant<std::string, WriteRefusal> write_gset(const Graph& g, const Terms& terms) {
  for (uint64_t i = 0; i < g.n; ++i)
    if (g.h[i] != 0.0)
      return WriteRefusal{"spin " + integer_text(i) + " has bias " + number_text(g.h[i]) +
                          ", and a gset graph has no biases; write another format"};
  const double own = gset_offset(g);
  // A gset file cannot state a constant, since the reader computes gset_offset from the couplings,
  // so only an offset that already equals it bit for bit is written.
  if (!same_bits(own, terms.offset))
    return WriteRefusal{"the model's constant is " + number_text(terms.offset) +
                        ", and a gset graph's constant is always -(sum of w)/2, here " + number_text(own) +
                        "; write another format, which keeps it"};
  std::string out = integer_text(g.n) + " " + integer_text(g.edges) + "\n";
  // A rough 16 bytes per edge line.
  out.reserve(out.size() + g.edges * 16);
  for (uint64_t i = 0; i < g.n; ++i)
    for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k) {
      // w = -2 J undoes the reader's J = -w/2 exactly, so J = -0.5 is written as 1.
      const double w = -2.0 * g.weights[k];
      if (!std::isfinite(w))
        return WriteRefusal{"the coupling of " + pair_text(i, g.neighbours[k]) + ", " + number_text(g.weights[k]) +
                            ", has no finite gset weight (-2 J overflows); write another format"};
      put_line(out, i + 1, uint64_t{g.neighbours[k]} + 1, w);
    }
  return out;
}

std::variant<std::string, WriteRefusal> write_coo(const Graph& g, const Terms& terms) {
  std::string out;
  out.reserve(g.edges * 20 + 64);
  // The last variable is named by an entry even when nothing touches it (a
  // zero one), since the readers count variables by the largest index.
  bool last_named = g.degree(g.n - 1) > 0;
  if (terms.vartype == Vartype::spin) {
    out = "# vartype=SPIN\n";
    // The spin constant is written as it is, since read_coo takes it unchanged.
    if (nonzero_bits(terms.offset)) out += "# constant=" + number_text(terms.offset) + "\n";
    for (uint64_t i = 0; i < g.n; ++i)
      if (g.h[i] != 0.0) put_line(out, i, i, -g.h[i]);
    last_named = last_named || g.h[g.n - 1] != 0.0;
    for (uint64_t i = 0; i < g.n; ++i)
      for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k) put_line(out, i, g.neighbours[k], -g.weights[k]);
  } else {
    // BINARY goes through qubo_form, so the 0/1 reader rebuilds the same bits.
    auto form = qubo_form(g, terms.offset);
    if (auto* refusal = std::get_if<WriteRefusal>(&form)) return std::move(*refusal);
    const QuboForm& q = std::get<QuboForm>(form);
    out = "# vartype=BINARY\n";
    if (nonzero_bits(q.constant)) out += "# constant=" + number_text(q.constant) + "\n";
    for (uint64_t i = 0; i < g.n; ++i)
      if (q.linear[i] != 0.0) put_line(out, i, i, q.linear[i]);
    last_named = last_named || q.linear[g.n - 1] != 0.0;
    for (uint64_t i = 0; i < g.n; ++i)
      for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k) put_line(out, i, g.neighbours[k], -4.0 * g.weights[k]);
  }
  // A zero diagonal entry names the last variable; g.n - 1 is a spin here because write refuses a
  // model with no spins before calling.
  if (!last_named) put_line(out, g.n - 1, g.n - 1, 0.0);
  return out;
}

std::variant<std::string, WriteRefusal> write_qubo_text(Format format, const Graph& g, const Terms& terms) {
  auto form = qubo_form(g, terms.offset);
  if (auto* refusal = std::get_if<WriteRefusal>(&form)) return std::move(*refusal);
  const QuboForm& q = std::get<QuboForm>(form);
  uint64_t diagonal = 0;
  // Counts the linear terms that will be written: the p line's nnodes, and part of the mtx entry
  // count.
  for (const double a : q.linear) diagonal += a != 0.0;
  const bool mtx = format == Format::mtx;
  // Matrix Market indices are 1-based, qubo's 0-based.
  const uint64_t base = mtx ? 1 : 0;
  std::string out;
  out.reserve(g.edges * 20 + 128);
  if (mtx) {
    // Written as general, each pair once, and MtxLines adds a general entry just once.
    out = "%%MatrixMarket matrix coordinate real general\n";
    if (nonzero_bits(q.constant)) out += "% constant=" + number_text(q.constant) + "\n";
    // The entry count is diagonal + edges, matching the lines written below.
    out += integer_text(g.n) + " " + integer_text(g.n) + " " + integer_text(diagonal + g.edges) + "\n";
  } else {
    // The constant comment comes before the p line, which QuboLines allows because comments need
    // no header.
    if (nonzero_bits(q.constant)) out = "c constant=" + number_text(q.constant) + "\n";
    out += "p qubo 0 " + integer_text(g.n) + " " + integer_text(diagonal) + " " + integer_text(g.edges) + "\n";
  }
  for (uint64_t i = 0; i < g.n; ++i)
    if (q.linear[i] != 0.0) put_line(out, i + base, i + base, q.linear[i]);
  for (uint64_t i = 0; i < g.n; ++i)
    for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k)
      put_line(out, i + base, g.neighbours[k] + base, -4.0 * g.weights[k]);
  return out;
}

std::variant<std::string, WriteRefusal> write_ommx(const Graph& g, const Terms& terms) {
  using namespace wire;
  auto form = qubo_form(g, terms.offset);
  if (auto* refusal = std::get_if<WriteRefusal>(&form)) return std::move(*refusal);
  const QuboForm& q = std::get<QuboForm>(form);
  // A maximising instance holds the negated 0/1 objective; negation is exact.
  const double sign = terms.sense == ObjectiveSense::maximise ? -1.0 : 1.0;
  std::vector<uint8_t> rows, columns, values;
  for (uint64_t i = 0; i < g.n; ++i)
    for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k) {
      put_varint(rows, i);
      put_varint(columns, g.neighbours[k]);
      // Pairs go into three parallel packed arrays of rows, columns and values, one element per
      // edge.
      put_f64(values, -4.0 * g.weights[k] * sign);
    }
  std::vector<uint8_t> linear, term;
  for (uint64_t i = 0; i < g.n; ++i) {
    if (q.linear[i] == 0.0) continue;
    term.clear();
    put_key(term, 1, kVarint);
    put_varint(term, i);
    put_key(term, 2, kFixed64);
    put_f64(term, q.linear[i] * sign);
    // Each linear term is a nested message, with the variable index as field 1 and the coefficient
    // as field 2, appended as a field-1 entry of linear.
    put_len_field(linear, 1, term);
  }
  // The constant is field 2 of the linear part, present only when its bits are nonzero.
  if (nonzero_bits(q.constant)) {
    put_key(linear, 2, kFixed64);
    put_f64(linear, q.constant * sign);
  }
  std::vector<uint8_t> quadratic;
  // The pair arrays are left out when there are no edges, while the linear part is always written,
  // even when empty.
  if (g.edges > 0) {
    put_len_field(quadratic, 1, rows);
    put_len_field(quadratic, 2, columns);
    put_len_field(quadratic, 3, values);
  }
  put_len_field(quadratic, 4, linear);
  std::vector<uint8_t> function;
  put_len_field(function, 3, quadratic);
  std::vector<uint8_t> bound;
  // One bound message, 0 to 1, shared by every variable.
  put_key(bound, 1, kFixed64);
  put_f64(bound, 0.0);
  put_key(bound, 2, kFixed64);
  put_f64(bound, 1.0);
  std::vector<uint8_t> instance, variable;
  std::string name;
  for (uint64_t i = 0; i < g.n; ++i) {
    variable.clear();
    put_key(variable, 1, kVarint);
    put_varint(variable, i);
    put_key(variable, 2, kVarint);
    put_varint(variable, 1);  // KIND_BINARY
    put_len_field(variable, 3, bound);
    // Each variable is named s followed by its index, such as s0.
    name.assign(1, 's');
    name += integer_text(i);
    put_len_field(variable, 4, Bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    put_len_field(instance, 2, variable);
  }
  put_len_field(instance, 3, function);
  put_key(instance, 5, kVarint);
  // Field 5 gives the sense, 2 for maximise and 1 for minimise; the values above were negated for
  // maximise, which read_ommx undoes for a maximising instance.
  put_varint(instance, terms.sense == ObjectiveSense::maximise ? 2 : 1);
  return std::string(instance.begin(), instance.end());
}

}  // namespace

ProblemFile QuboBuilder::qubo_model(GraphBuilder&& builder, double constant) {
  Graph g = std::move(builder).build();
  // g.h holds the linear terms a_i until here.
  for (uint64_t i = 0; i < g.n; ++i) g.h[i] = pair_sum(g, i) - g.h[i] / 2.0;
  // Runs only once h holds its final values.
  g.settle_sums();
  // The offset makes E(x = 0) plus offset equal the QUBO constant: a constant of 5 with E = 2 at
  // all spins -1 gives an offset of 3.
  const double offset = without_negative_zero(constant - energy_at_zero(g));
  return ProblemFile{std::move(g), Terms{offset, Vartype::binary, ObjectiveSense::minimise}};
}

// Valid only for the six Format values that kNames lists.
std::string_view name_of(Format format) { return kNames[static_cast<uint32_t>(format)]; }

std::optional<Format> format_named(std::string_view name) {
  // An exact, case-sensitive match; guess lowercases an extension before calling.
  for (const Format f : kFormats)
    if (name_of(f) == name) return f;
  return std::nullopt;
}

namespace {

// The file name without its directory and a final .gz.
std::string_view base_name(std::string_view name) {
  const size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Only '/' separates directories; .gz is dropped in any case, and only when something precedes
  // it, so data.GSET.gz becomes data.GSET.
  if (base.size() > 3 && lower(base.substr(base.size() - 3)) == ".gz") base.remove_suffix(3);
  return base;
}

}  // namespace

bool has_extension(std::string_view name) {
  const std::string_view base = base_name(name);
  const size_t dot = base.rfind('.');
  // A name whose only dot comes first, such as .rudy, has no extension.
  return dot != std::string_view::npos && dot > 0;
}

std::variant<Format, std::string> guess(std::string_view name, std::string_view head) {
  const std::string_view base = base_name(name);
  const size_t dot = base.rfind('.');
  const bool extension = has_extension(name);
  if (extension) {
    // Extensions compare lowercased, so .QUBO and .Mtx count, and rudy is a second name for gset.
    const std::string given = lower(base.substr(dot + 1));
    if (given == "rudy") return Format::gset;
    if (const auto f = format_named(given)) return *f;
  }
  // Otherwise the first bytes may tell: kvp text reaches `kvp` past the blank
  // lines and comments its reader skips; an OMMX instance starts with one of
  // the Instance's field tags and, unlike text, holds control bytes (the
  // tags of a variable's fields are some).
  size_t k = 0;
  // Skips whitespace and whole # comment lines; find leaves k on the newline, which the next round
  // skips as whitespace, and a comment with no newline ends the scan.
  while (k < head.size()) {
    const char c = head[k];
    if (c == '#') {
      k = head.find('\n', k);
      if (k == std::string_view::npos) break;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') {
      ++k;
    } else {
      break;
    }
  }
  // substr stops at the end of head, so a head ending in `kv` does not match.
  if (k < head.size() && head.substr(k, 3) == "kvp") return Format::kvp;
  if (!head.empty()) {
    const auto first = static_cast<unsigned char>(head[0]);
    // Both tests have to hold: a first byte from this set, and a control byte other than tab
    // through carriage return anywhere in head.
    const bool tag = first == 0x0A || first == 0x12 || first == 0x1A || first == 0x22 || first == 0x28;
    const bool binary = std::any_of(head.begin(), head.end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b < 0x09 || (b > 0x0D && b < 0x20) || b == 0x7F;
    });
    if (tag && binary) return Format::ommx;
  }
  // A file with an unknown extension is still sniffed first; the extension is named only when its
  // bytes don't tell either.
  if (extension)
    return unknown_format("cannot tell the format from the extension `." + utf8::excerpt(base.substr(dot + 1)) + "`");
  return unknown_format("cannot tell the format: the name has no extension, and the file starts as neither kvp "
                        "text nor an OMMX instance");
}

std::variant<KvpFile, ParseError> read_kvp(std::string_view bytes) { return read_kvp_file(bytes); }

namespace {

// What every reader's model must be: finite, its offset without a signed zero.
std::variant<ProblemFile, ParseError> checked(ProblemFile file) {
  // Applied to every reader's result, line formats included.
  file.terms.offset = without_negative_zero(file.terms.offset);
  // Reported with 0 as its line, since totals rather than one line are at fault.
  if (auto reason = non_finite(file.graph, file.terms.offset)) return ParseError{std::move(*reason), 0};
  return file;
}

std::variant<ProblemFile, ParseError> read_whole(Format format, std::string_view bytes, const ReadOptions& options) {
  try {
    if (format == Format::kvp) {
      auto read = read_kvp_file(bytes);
      if (auto* e = std::get_if<ParseError>(&read)) return std::move(*e);
      KvpFile& kvp = std::get<KvpFile>(read);
      for (size_t k = 0; k < kvp.program.factors.size(); ++k) {
        const size_t arity = kvp.program.factors[k].spins.size();
        if (arity <= 2) continue;
        // A factor with more than two spins cannot become a pair coupling, so the first such
        // factor is refused at the line of the k-th factor directive.
        const auto where = kvp_directive_lines(bytes, "factor");
        return ParseError{"a product of " + integer_text(uint64_t{arity}) +
                              " spins has no Ising form; lower it to pairs with ancilla spins first "
                              "(kelvarin convert IN OUT.kvp), or build the problem as a model",
                          k < where.size() ? where[k] : 0};
      }
      // An empty program is refused before to_graph.
      if (kvp.program.n == 0) return ParseError{"the program has no spins", 0};
      auto graph = kvp.program.to_graph();
      if (auto* e = std::get_if<ParseError>(&graph)) return std::move(*e);
      return checked(ProblemFile{std::move(std::get<Graph>(graph)), kvp.terms});
    }
    if (format == Format::ommx) return checked(read_ommx(bytes, options));
    return checked(read_coo(bytes));
  } catch (const Refusal& r) {
    return ParseError{r.reason, r.line};
  }
}

}  // namespace

struct StreamReader::State {
  Format format;
  ReadOptions options;
  uint64_t size;
  std::string kept;     // the bytes of a format read whole
  std::string pending;  // the start of a line whose end has not come yet
  uint64_t number = 0;  // lines seen
  lines::Tokens tokens;
  // Holds the reader for gset, qubo or mtx, and stays monostate for the formats read whole.
  std::variant<std::monostate, GsetLines, QuboLines, MtxLines> lines;
  // The first failure, kept so that later feed and finish calls return it without reading more.
  std::optional<ParseError> error;

  // kvp and OMMX need the whole input, and coo reads it in two passes, so all three are kept and
  // read at finish.
  bool whole() const { return format == Format::kvp || format == Format::ommx || format == Format::coo; }

  void line(std::string_view text) {
    // Blank lines are numbered too, so refusals point at the file's own line numbers.
    ++number;
    // Only the first line can start with the mark.
    if (number == 1) refuse_byte_order_mark(text);
    lines::tokenize(text, tokens);
    if (tokens.empty()) return;
    std::visit(
        [&](auto& reader) {
          // Formats read whole have no line reader; feed keeps their bytes and never gets here for
          // them.
          if constexpr (!std::is_same_v<std::decay_t<decltype(reader)>, std::monostate>) reader.line(number, tokens);
        },
        lines);
  }
};

StreamReader::StreamReader(Format format, const ReadOptions& options, uint64_t size)
    : state_(std::make_unique<State>(State{format, options, size, {}, {}, 0, {}, {}, std::nullopt})) {
  // The formats read whole leave lines as monostate.
  if (format == Format::gset) state_->lines.emplace<GsetLines>(size);
  if (format == Format::qubo) state_->lines.emplace<QuboLines>(size);
  if (format == Format::mtx) state_->lines.emplace<MtxLines>(size);
}

StreamReader::~StreamReader() = default;

std::optional<ParseError> StreamReader::feed(std::string_view bytes) {
  State& st = *state_;
  // Once a refusal is stored, every later piece is ignored and the same error returned.
  if (st.error) return st.error;
  if (st.whole()) {
    st.kept.append(bytes);
    return std::nullopt;
  }
  try {
    // Finish the line that was cut, then every whole line, and keep the rest.
    if (!st.pending.empty()) {
      const size_t end = bytes.find('\n');
      // The cut line has still not ended, so the whole piece joins it, as when one long line spans
      // three pieces.
      if (end == std::string_view::npos) {
        st.pending.append(bytes);
        return std::nullopt;
      }
      // With pending "1 2" and the piece " 5\n3 4", the line "1 2 5" is completed, and "3 4" is
      // left to end up as the new pending.
      st.pending.append(bytes.substr(0, end));
      st.line(st.pending);
      st.pending.clear();
      bytes.remove_prefix(end + 1);
    }
    for (size_t end = bytes.find('\n'); end != std::string_view::npos; end = bytes.find('\n')) {
      st.line(bytes.substr(0, end));
      bytes.remove_prefix(end + 1);
    }
    // Whatever follows the last newline, possibly empty, waits for the next feed or for finish.
    st.pending.assign(bytes);
  } catch (const Refusal& r) {
    // The refusal already carries its line, and storing it stops all further reading.
    st.error = ParseError{r.reason, r.line};
  }
  return st.error;
}

std::variant<ProblemFile, ParseError> StreamReader::finish() {
  State& st = *state_;
  if (st.error) return *st.error;
  if (st.whole()) return read_whole(st.format, st.kept, st.options);
  try {
    st.line(st.pending);  // the last line, which no newline ends (maybe empty)
    return checked(std::visit(
        [](auto& reader) -> ProblemFile {
          // monostate has no reader: gset, qubo and mtx each got one in the constructor, and the
          // formats read whole have returned above.
          if constexpr (std::is_same_v<std::decay_t<decltype(reader)>, std::monostate>)
            return {};
          else
            return reader.finish();
        },
        st.lines));
  } catch (const Refusal& r) {
    return ParseError{r.reason, r.line};
  }
}

std::variant<ProblemFile, ParseError> read(Format format, std::string_view bytes, const ReadOptions& options) {
  // The whole input is one piece, so declared counts are checked against its full size.
  StreamReader reader(format, options, bytes.size());
  if (auto error = reader.feed(bytes)) return std::move(*error);
  return reader.finish();
}

std::variant<std::string, WriteRefusal> write(Format format, const Graph& graph, const Terms& terms) {
  // Refused first, since a model with no spins has no file form and the writers index spin n - 1.
  if (graph.n == 0) return WriteRefusal{"a model without spins has no file form"};
  // Every writer after this point can count on finite values and energies.
  if (auto reason = non_finite(graph, terms.offset)) return WriteRefusal{std::move(*reason)};
  switch (format) {
    case Format::kvp:
      return write_kvp(graph, terms);
    case Format::ommx:
      return write_ommx(graph, terms);
    case Format::gset:
      return write_gset(graph, terms);
    case Format::coo:
      return write_coo(graph, terms);
    case Format::qubo:
    case Format::mtx:
      return write_qubo_text(format, graph, terms);
  }
  // Reached only for a Format value outside the cases above.
  return WriteRefusal{"unknown format"};
}

double cut_value(const Graph& g, std::span<const int8_t> spins) {
  double cut = 0.0;
  for (uint64_t i = 0; i < g.n; ++i)
    for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k)
      if (spins[i] != spins[g.neighbours[k]]) cut += -2.0 * g.weights[k];
  return cut;
}

std::optional<std::string> non_finite(const Graph& g, double offset) {
  for (uint64_t i = 0; i < g.n; ++i) {
    // Biases are checked before couplings for each spin, so the message names the lowest spin at
    // fault.
    if (!std::isfinite(g.h[i]))
      return "the bias terms of spin " + integer_text(i) + " add up to " + number_text(g.h[i]) +
             ", which is not finite";
    for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k)
      if (!std::isfinite(g.weights[k]))
        return "the couplings of " + pair_text(i, g.neighbours[k]) + " add up to " + number_text(g.weights[k]) +
               ", which is not finite";
  }
  if (!std::isfinite(offset)) return "the constant comes to " + number_text(offset) + ", which is not finite";
  // Every energy is within the sum of the magnitudes, and every partial sum of one.
  double range = 0.0;
  for (uint64_t i = 0; i < g.n; ++i) {
    range += std::fabs(g.h[i]);
    for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k) range += std::fabs(g.weights[k]);
  }
  // Two couplings of 1e308 are each finite, but their magnitudes add up to infinity, so such a
  // model is refused.
  if (!std::isfinite(range))
    return "the biases and couplings add up in magnitude to " + number_text(range) +
           ", so some energies are not finite";
  return std::nullopt;
}

}  // namespace kv::formats
