/*
 * Parses the four foreign text formats into a Graph and an energy offset. Each reader walks the
 * non-blank lines with each_line, checks every token as text before converting it, and throws a
 * Refusal at the first bad line; read_foreign catches it and returns it as a ParseError. Readers
 * gather their entries first and compare promised counts only after the last line, then feed the
 * builder. qubo, BINARY coo and mtx all go through from_qubo, while gset and SPIN coo map their
 * weights directly.
 */
#include "formats.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "format_lines.hpp"
#include "numtext.hpp"

namespace kv::tool {

namespace {

using kv::integer_text;
using kv::number_text;

// The largest 32-bit unsigned value; spin counts stop at it so that every 0-based index still fits
// the uint32_t the builder takes.
constexpr uint64_t kU32Max = 4294967295u;

using namespace lines;

struct Entry {
  uint64_t i, j;
  double v;
};

// The QUBO sum of v x_i x_j + offset over the entries, in their order, under
// x = (1 + s) / 2; the builder sums repeated terms in call order.
Foreign from_qubo(uint64_t n, const std::vector<Entry>& entries, double offset) {
  kv::GraphBuilder builder(n);
  double c = offset;
  for (const auto& [i, j, v] : entries) {
    const auto a = static_cast<uint32_t>(i), b = static_cast<uint32_t>(j);
    if (i == j) {
      // x_i squared is x_i, so v x_i = v/2 + (v/2) s_i, and with energy -h s the spin part is the
      // bias -v/2. Example: v = 4 gives bias -2 and offset 2, so energy 4 at s_i = +1 and 0 at s_i
      // = -1, as v x_i gives.
      builder.add_bias(a, -(v / 2.0));
      c += v / 2.0;
    } else {
      // v x_i x_j = (v/4)(1 + s_i + s_j + s_i s_j), so each spin term gets -v/4 and the constant
      // v/4. Example: v = 4 gives biases -1, coupling -1 and offset 1, which is energy 4 only when
      // both spins are +1.
      const double quarter = v / 4.0;
      builder.add_bias(a, -quarter);
      builder.add_bias(b, -quarter);
      builder.add_coupling(a, b, -quarter);
      c += quarter;
    }
  }
  return Foreign{std::move(builder).build(), c};
}

Foreign read_gset(std::string_view input) {
  bool header = false;
  uint64_t header_line = 0, n = 0, m = 0;
  std::vector<Entry> edges;
  each_line(input, [&](uint64_t line, const Tokens& t) {
    if (!header) {
      if (t.size() != 2) throw Refusal{line, "expected the header `n m` (spins and edges)"};
      n = index(t[0], line, "spin count");
      m = index(t[1], line, "edge count");
      // Only n is range-checked here; an edge count too large to reach is caught by the comparison
      // after the last line.
      if (n < 1 || n > kU32Max)
        throw Refusal{line, integer_text(n) + " spins: a graph needs 1 to " + integer_text(kU32Max)};
      header = true;
      header_line = line;
      return;
    }
    if (t.size() != 3) throw Refusal{line, "expected an edge `i j w`"};
    // Tested before the edge's values are parsed, so the first surplus edge line is the one named.
    if (edges.size() == m) throw Refusal{line, "more edges than the " + integer_text(m) + " the header promises"};
    const uint64_t i = index(t[0], line, "spin"), j = index(t[1], line, "spin");
    const double w = value(t[2], line, "weight");
    for (const uint64_t k : {i, j})
      if (k < 1 || k > n) throw Refusal{line, "spin " + integer_text(k) + " is not one of 1 .. " + integer_text(n)};
    if (i == j) throw Refusal{line, "edge " + integer_text(i) + " " + integer_text(j) + " joins a spin to itself"};
    edges.push_back({i - 1, j - 1, w});
  });
  if (!header) throw Refusal{1, "empty file: expected the header `n m`"};
  // Fewer edges than promised are found only here, and named at the header's line.
  if (edges.size() != m)
    throw Refusal{header_line, "the header promises " + integer_text(m) + " edges but the file has " +
                                   integer_text(uint64_t{edges.size()})};
  kv::GraphBuilder builder(n);
  double total = 0.0;
  for (const auto& [i, j, w] : edges) {
    // Coupling -w/2 with offset -(sum w)/2: for w = 3, equal spins give 1.5 - 1.5 = 0 and unequal
    // ones -1.5 - 1.5 = -3, the cut negated.
    builder.add_coupling(static_cast<uint32_t>(i), static_cast<uint32_t>(j), -(w / 2.0));
    total += w;
  }
  return Foreign{std::move(builder).build(), -(total / 2.0)};
}

Foreign read_qubo(std::string_view input) {
  bool header = false;
  uint64_t header_line = 0, n = 0, want_nodes = 0, want_couplers = 0, nodes = 0, couplers = 0;
  double offset = 0.0;
  std::vector<Entry> entries;
  each_line(input, [&](uint64_t line, const Tokens& t) {
    // Any first token starting with c marks a comment, tested before the p line and the entries,
    // so comments may come anywhere; only the words after that first token are searched, and a
    // later constant replaces an earlier one.
    if (starts_with(t[0], "c")) {
      if (const auto c = constant(Tokens(t.begin() + 1, t.end()), line)) offset = *c;
      return;
    }
    if (t[0] == "p") {
      if (header) throw Refusal{line, "a second `p qubo` line"};
      if (t.size() != 6 || t[1] != "qubo") throw Refusal{line, "expected `p qubo 0 maxnodes nnodes ncouplers`"};
      n = index(t[3], line, "maxnodes");
      if (n < 1 || n > kU32Max)
        throw Refusal{line, integer_text(n) + " variables: a QUBO needs 1 to " + integer_text(kU32Max)};
      want_nodes = index(t[4], line, "nnodes");
      want_couplers = index(t[5], line, "ncouplers");
      header = true;
      header_line = line;
      return;
    }
    if (!header) throw Refusal{line, "expected the `p qubo 0 maxnodes nnodes ncouplers` line before any entry"};
    if (t.size() != 3) throw Refusal{line, "expected an entry `i j v`"};
    const uint64_t i = index(t[0], line, "variable"), j = index(t[1], line, "variable");
    const double v = value(t[2], line, "value");
    for (const uint64_t k : {i, j})
      if (k >= n)
        throw Refusal{line, "variable " + integer_text(k) + " is not one of 0 .. " + integer_text(n - 1)};
    // A diagonal entry counts toward nnodes and any other toward ncouplers, whichever of i and j
    // is larger; surplus entries are refused only after the last line.
    ++(i == j ? nodes : couplers);
    entries.push_back({i, j, v});
  });
  if (!header) throw Refusal{1, "no `p qubo 0 maxnodes nnodes ncouplers` line"};
  if (nodes != want_nodes || couplers != want_couplers)
    throw Refusal{header_line, "the header promises " + integer_text(want_nodes) + " diagonal and " +
                                   integer_text(want_couplers) + " off-diagonal entries but the file has " +
                                   integer_text(nodes) + " and " + integer_text(couplers)};
  return from_qubo(n, entries, offset);
}

Foreign read_coo(std::string_view input) {
  std::string_view vartype;
  double offset = 0.0;
  std::vector<Entry> entries;
  each_line(input, [&](uint64_t line, const Tokens& t) {
    // comment_words also finds a word glued to the marker, as in #vartype=SPIN.
    if (starts_with(t[0], "#")) {
      const Tokens words = comment_words(t);
      for (const auto word : words) {
        if (!starts_with(word, "vartype=")) continue;
        // A vartype word after the first entry is refused even when it repeats the type already
        // set; before the entries, a later word replaces an earlier one.
        if (!entries.empty()) throw Refusal{line, "the vartype must come before the entries"};
        vartype = word.substr(8);
        if (vartype != "SPIN" && vartype != "BINARY")
          throw Refusal{line, "unknown vartype `" + text(vartype) + "`; expected SPIN or BINARY"};
      }
      if (const auto c = constant(words, line)) offset = *c;
      return;
    }
    if (t.size() != 3) throw Refusal{line, "expected an entry `i j bias`"};
    const uint64_t i = index(t[0], line, "variable"), j = index(t[1], line, "variable");
    const double v = value(t[2], line, "bias");
    // COO gives no size, so each index is bounded itself: at most kU32Max - 1, so that n = index +
    // 1 still fits.
    for (const uint64_t k : {i, j})
      if (k >= kU32Max)
        throw Refusal{line, "variable " + integer_text(k) + " is beyond the largest index, " + integer_text(kU32Max - 1)};
    entries.push_back({i, j, v});
  });
  if (entries.empty()) throw Refusal{1, "no entries `i j bias`"};
  uint64_t n = 0;
  // n is one more than the largest index on either side, so entries (0, 5) and (2, 2) give n = 6,
  // and unused indices still become spins.
  for (const auto& e : entries) n = std::max({n, e.i + 1, e.j + 1});
  // With no vartype word at all the entries are read as BINARY.
  if (vartype != "SPIN") return from_qubo(n, entries, offset);
  kv::GraphBuilder builder(n);
  for (const auto& [i, j, v] : entries) {
    if (i == j)
      builder.add_bias(static_cast<uint32_t>(i), -v);
    else
      builder.add_coupling(static_cast<uint32_t>(i), static_cast<uint32_t>(j), -v);
  }
  return Foreign{std::move(builder).build(), offset};
}

Foreign read_mtx(std::string_view input) {
  bool header = false, symmetric = false, sized = false;
  std::string field;
  uint64_t size_line = 0, n = 0, promised = 0, seen = 0;
  double offset = 0.0;
  std::vector<Entry> entries;
  each_line(input, [&](uint64_t line, const Tokens& t) {
    // The banner must be the first non-blank line, matched without regard to case; a % comment
    // before it is refused as a bad banner.
    if (!header) {
      if (lower(t[0]) != "%%matrixmarket")
        throw Refusal{line, "expected the banner `%%MatrixMarket matrix coordinate FIELD SYMMETRY`"};
      if (t.size() != 5 || lower(t[1]) != "matrix" || lower(t[2]) != "coordinate")
        throw Refusal{line, "only `%%MatrixMarket matrix coordinate FIELD SYMMETRY` is read"};
      field = lower(t[3]);
      if (field != "real" && field != "integer" && field != "pattern")
        throw Refusal{line, "field `" + text(t[3]) + "`: only real, integer and pattern are read"};
      const std::string symmetry = lower(t[4]);
      if (symmetry != "general" && symmetry != "symmetric")
        throw Refusal{line, "symmetry `" + text(t[4]) + "`: only general and symmetric are read"};
      symmetric = symmetry == "symmetric";
      header = true;
      return;
    }
    if (starts_with(t[0], "%")) {
      if (const auto c = constant(comment_words(t), line)) offset = *c;
      return;
    }
    if (!sized) {
      if (t.size() != 3) throw Refusal{line, "expected the size line `rows columns entries`"};
      const uint64_t rows = index(t[0], line, "rows"), columns = index(t[1], line, "columns");
      promised = index(t[2], line, "entries");
      if (rows != columns)
        throw Refusal{line, "a " + integer_text(rows) + " x " + integer_text(columns) +
                                " matrix: a QUBO matrix must be square"};
      if (rows < 1 || rows > kU32Max)
        throw Refusal{line, integer_text(rows) + " rows: a QUBO matrix needs 1 to " + integer_text(kU32Max)};
      n = rows;
      sized = true;
      size_line = line;
      return;
    }
    const bool pattern = field == "pattern";
    if (t.size() != (pattern ? 2u : 3u))
      throw Refusal{line, pattern ? "expected an entry `i j`" : "expected an entry `i j v`"};
    // More entries than promised are refused at the first surplus line; fewer are found after the
    // last.
    if (seen == promised)
      throw Refusal{line, "more entries than the " + integer_text(promised) + " the size line promises"};
    const uint64_t i = index(t[0], line, "row"), j = index(t[1], line, "column");
    // A pattern entry has no value and counts as 1; an integer field accepts only a sign and
    // digits.
    const double v = pattern ? 1.0 : value(t[2], line, "value", field == "integer");
    for (const uint64_t k : {i, j})
      if (k < 1 || k > n) throw Refusal{line, "index " + integer_text(k) + " is not one of 1 .. " + integer_text(n)};
    if (symmetric && i < j)
      throw Refusal{line, "entry (" + integer_text(i) + ", " + integer_text(j) +
                              ") above the diagonal of a symmetric matrix"};
    ++seen;
    // A symmetric file's entry below the diagonal is Q_ij and Q_ji both.
    entries.push_back({i - 1, j - 1, v});
    // The second copy makes a symmetric entry count twice through from_qubo: (2, 1, 4) gives
    // coupling -2, bias -2 on both spins and offset 2, the QUBO 8 x_1 x_2.
    if (symmetric && i != j) entries.push_back({j - 1, i - 1, v});
  });
  if (!header) throw Refusal{1, "empty file: expected the `%%MatrixMarket` banner"};
  if (!sized) throw Refusal{1, "no size line `rows columns entries`"};
  if (seen != promised)
    throw Refusal{size_line, "the size line promises " + integer_text(promised) + " entries but the file has " +
                                 integer_text(seen)};
  return from_qubo(n, entries, offset);
}

}  // namespace

std::optional<std::string> format_of_extension(std::string_view path) {
  // Only the part after the last slash is examined, so a dot in a directory name is ignored, and a
  // name whose last dot is its first character has no extension.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // The extension is compared in lower case: data/G1.RUDY gives gset and run.QUBO gives qubo.
  const std::string extension = lower(name.substr(dot + 1));
  if (extension == "rudy") return "gset";
  if (known_format(extension)) return extension;
  return std::nullopt;
}

bool known_format(std::string_view name) {
  return name == "kvp" || name == "ommx" || name == "gset" || name == "qubo" || name == "coo" || name == "mtx";
}

std::variant<Foreign, kv::ParseError> read_foreign(std::string_view format, std::string_view input) {
  try {
    if (format == "gset") return read_gset(input);
    if (format == "qubo") return read_qubo(input);
    if (format == "coo") return read_coo(input);
    // Any format name other than the three above is read as MatrixMarket.
    return read_mtx(input);
  } catch (const Refusal& r) {
    return kv::ParseError{r.reason, r.line};
  }
}

}  // namespace kv::tool
