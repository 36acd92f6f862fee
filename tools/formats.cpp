#include "formats.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "numtext.hpp"

namespace kv::tool {

namespace {

using kv::integer_text;
using kv::number_text;

constexpr uint64_t kU32Max = 4294967295u;

// The first bad line; caught at the module's edge and returned as a value.
struct Refusal {
  uint64_t line;
  std::string reason;
};

using Tokens = std::vector<std::string_view>;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Calls each(number, tokens) for every line that is not blank, numbered from 1.
template <class Each>
void each_line(std::string_view text, Each each) {
  uint64_t number = 0;
  Tokens tokens;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    tokens.clear();
    for (size_t k = start; k < end;) {
      while (k < end && blank(text[k])) ++k;
      const size_t first = k;
      while (k < end && !blank(text[k])) ++k;
      if (k > first) tokens.push_back(text.substr(first, k - first));
    }
    if (!tokens.empty()) each(number, tokens);
    start = end + 1;
  }
}

std::string text(std::string_view token) { return std::string(token); }

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A whole number; one too large for 64 bits saturates, which every range
// test below then refuses.
uint64_t index(std::string_view token, uint64_t line, const std::string& what) {
  if (!digits(token)) throw Refusal{line, "bad " + what + " `" + text(token) + "`: expected a whole number"};
  uint64_t v = 0;
  for (const char c : token) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

// [+-]digits[.digits] or [+-].digits, then an optional exponent; with
// integer_only, [+-]digits alone.
bool decimal(std::string_view s, bool integer_only) {
  size_t k = 0;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  const size_t whole = k;
  while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
  bool any = k > whole;
  if (integer_only) return any && k == s.size();
  if (k < s.size() && s[k] == '.') {
    ++k;
    const size_t fraction = k;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
    any = any || k > fraction;
  }
  if (!any) return false;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    const size_t exponent = k;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
    if (k == exponent) return false;
  }
  return k == s.size();
}

double value(std::string_view token, uint64_t line, const std::string& what, bool integer_only = false) {
  if (!decimal(token, integer_only))
    throw Refusal{line, "bad " + what + " `" + text(token) + "`: expected a decimal number"};
  const std::string copy(token);
  const double v = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(v)) throw Refusal{line, what + " `" + copy + "` is not a finite number"};
  return v;
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// The value of a `constant=C` word of a comment, if it has one.
std::optional<double> constant(const Tokens& words, uint64_t line) {
  for (const auto word : words)
    if (starts_with(word, "constant=")) return value(word.substr(9), line, "constant");
  return std::nullopt;
}

// A comment's words: its first token without the marker, when anything is
// left of it, and the rest.
Tokens comment_words(const Tokens& tokens) {
  Tokens words;
  if (tokens[0].size() > 1) words.push_back(tokens[0].substr(1));
  words.insert(words.end(), tokens.begin() + 1, tokens.end());
  return words;
}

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
      builder.add_bias(a, -(v / 2.0));
      c += v / 2.0;
    } else {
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
      if (n < 1 || n > kU32Max)
        throw Refusal{line, integer_text(n) + " spins: a graph needs 1 to " + integer_text(kU32Max)};
      header = true;
      header_line = line;
      return;
    }
    if (t.size() != 3) throw Refusal{line, "expected an edge `i j w`"};
    if (edges.size() == m) throw Refusal{line, "more edges than the " + integer_text(m) + " the header promises"};
    const uint64_t i = index(t[0], line, "spin"), j = index(t[1], line, "spin");
    const double w = value(t[2], line, "weight");
    for (const uint64_t k : {i, j})
      if (k < 1 || k > n) throw Refusal{line, "spin " + integer_text(k) + " is not one of 1 .. " + integer_text(n)};
    if (i == j) throw Refusal{line, "edge " + integer_text(i) + " " + integer_text(j) + " joins a spin to itself"};
    edges.push_back({i - 1, j - 1, w});
  });
  if (!header) throw Refusal{1, "empty file: expected the header `n m`"};
  if (edges.size() != m)
    throw Refusal{header_line, "the header promises " + integer_text(m) + " edges but the file has " +
                                   integer_text(uint64_t{edges.size()})};
  kv::GraphBuilder builder(n);
  double total = 0.0;
  for (const auto& [i, j, w] : edges) {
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
    if (starts_with(t[0], "#")) {
      const Tokens words = comment_words(t);
      for (const auto word : words) {
        if (!starts_with(word, "vartype=")) continue;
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
    for (const uint64_t k : {i, j})
      if (k >= kU32Max)
        throw Refusal{line, "variable " + integer_text(k) + " is beyond the largest index, " + integer_text(kU32Max - 1)};
    entries.push_back({i, j, v});
  });
  if (entries.empty()) throw Refusal{1, "no entries `i j bias`"};
  uint64_t n = 0;
  for (const auto& e : entries) n = std::max({n, e.i + 1, e.j + 1});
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

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Foreign read_mtx(std::string_view input) {
  bool header = false, symmetric = false, sized = false;
  std::string field;
  uint64_t size_line = 0, n = 0, promised = 0, seen = 0;
  double offset = 0.0;
  std::vector<Entry> entries;
  each_line(input, [&](uint64_t line, const Tokens& t) {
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
    if (seen == promised)
      throw Refusal{line, "more entries than the " + integer_text(promised) + " the size line promises"};
    const uint64_t i = index(t[0], line, "row"), j = index(t[1], line, "column");
    const double v = pattern ? 1.0 : value(t[2], line, "value", field == "integer");
    for (const uint64_t k : {i, j})
      if (k < 1 || k > n) throw Refusal{line, "index " + integer_text(k) + " is not one of 1 .. " + integer_text(n)};
    if (symmetric && i < j)
      throw Refusal{line, "entry (" + integer_text(i) + ", " + integer_text(j) +
                              ") above the diagonal of a symmetric matrix"};
    ++seen;
    // A symmetric file's entry below the diagonal is Q_ij and Q_ji both.
    entries.push_back({i - 1, j - 1, v});
    if (symmetric && i != j) entries.push_back({j - 1, i - 1, v});
  });
  if (!header) throw Refusal{1, "empty file: expected the `%%MatrixMarket` banner"};
  if (!sized) throw Refusal{1, "no size line `rows columns entries`"};
  if (seen != promised)
    throw Refusal{size_line, "the size line promises " + integer_text(promised) + " entries but the file has " +
                                 integer_text(seen)};
  return from_qubo(n, entries, offset);
}

// The QUBO of a graph under s = 2x - 1: diagonal d, -4 J per edge, and the
// constant; the Python writer adds up in the same order.
struct Qubo {
  std::vector<double> d;
  std::vector<Entry> pairs;
  double constant;
};

Qubo qubo_of(const kv::Graph& g, double offset) {
  Qubo q{std::vector<double>(g.n, 0.0), {}, offset};
  for (uint64_t i = 0; i < g.n; ++i)
    for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k) {
      const uint64_t j = g.neighbours[k];
      if (j <= i) continue;
      const double J = g.weights[k];
      q.d[i] += 2.0 * J;
      q.d[j] += 2.0 * J;
      q.constant -= J;
      q.pairs.push_back({i, j, -4.0 * J});
    }
  for (uint64_t i = 0; i < g.n; ++i) {
    q.d[i] -= 2.0 * g.h[i];
    q.constant += g.h[i];
  }
  return q;
}

void line(std::string& out, uint64_t i, uint64_t j, double v) {
  out += integer_text(i) + " " + integer_text(j) + " " + number_text(v) + "\n";
}

}  // namespace

std::optional<std::string> format_of_extension(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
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
    return read_mtx(input);
  } catch (const Refusal& r) {
    return kv::ParseError{r.reason, r.line};
  }
}

std::variant<std::string, std::string> write_foreign(std::string_view format, const kv::Graph& g, double offset) {
  std::string out;
  if (format == "gset") {
    for (uint64_t i = 0; i < g.n; ++i)
      if (g.h[i] != 0.0)
        return std::variant<std::string, std::string>(
            std::in_place_index<1>, "spin " + integer_text(i) + " has bias " + number_text(g.h[i]) +
                                        ", and a gset graph has no biases; write another format");
    out = integer_text(g.n) + " " + integer_text(g.edges) + "\n";
    for (uint64_t i = 0; i < g.n; ++i)
      for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
        if (g.neighbours[k] > i) line(out, i + 1, uint64_t{g.neighbours[k]} + 1, -2.0 * g.weights[k]);
  } else if (format == "coo") {
    out = "# vartype=SPIN\n";
    if (offset != 0.0) out += "# constant=" + number_text(offset) + "\n";
    for (uint64_t i = 0; i < g.n; ++i)
      if (g.h[i] != 0.0) line(out, i, i, -g.h[i]);
    for (uint64_t i = 0; i < g.n; ++i)
      for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
        if (g.neighbours[k] > i) line(out, i, g.neighbours[k], -g.weights[k]);
  } else {
    const Qubo q = qubo_of(g, offset);
    uint64_t diagonal = 0;
    for (const double d : q.d) diagonal += d != 0.0;
    const bool mtx = format == "mtx";
    const uint64_t base = mtx ? 1 : 0;
    if (mtx) {
      out = "%%MatrixMarket matrix coordinate real general\n";
      if (q.constant != 0.0) out += "% constant=" + number_text(q.constant) + "\n";
      out += integer_text(g.n) + " " + integer_text(g.n) + " " + integer_text(diagonal + q.pairs.size()) + "\n";
    } else {
      if (q.constant != 0.0) out = "c constant=" + number_text(q.constant) + "\n";
      out += "p qubo 0 " + integer_text(g.n) + " " + integer_text(diagonal) + " " +
             integer_text(uint64_t{q.pairs.size()}) + "\n";
    }
    for (uint64_t i = 0; i < g.n; ++i)
      if (q.d[i] != 0.0) line(out, i + base, i + base, q.d[i]);
    for (const auto& [i, j, v] : q.pairs) line(out, i + base, j + base, v);
  }
  return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(out));
}

double cut_value(const kv::Graph& g, std::span<const int8_t> spins) {
  double cut = 0.0;
  for (uint64_t i = 0; i < g.n; ++i)
    for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
      if (g.neighbours[k] > i && spins[i] != spins[g.neighbours[k]]) cut += -2.0 * g.weights[k];
  return cut;
}

}  // namespace kv::tool
