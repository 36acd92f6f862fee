/*
 * Writes a graph and its offset in the four foreign text formats, undoing the readers' mappings.
 * gset and coo print biases and couplings directly; qubo and mtx first turn the model into a QUBO
 * with qubo_of and then print its nonzero diagonal and its pair terms. Each stored pair is printed
 * once, from its smaller end.
 */
#include <vector>

#include "formats.hpp"
#include "numtext.hpp"

namespace kv::tool {

namespace {

using kv::integer_text;
using kv::number_text;

struct Entry {
  uint64_t i, j;
  double v;
};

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
      // Neighbours at or below i are skipped, so each pair is taken only from its smaller end.
      if (j <= i) continue;
      const double J = g.weights[k];
      // -J s_i s_j under s = 2x - 1 is -4J x_i x_j + 2J x_i + 2J x_j - J: for J = 1, pair -4, 2
      // added to both diagonals and 1 taken from the constant.
      q.d[i] += 2.0 * J;
      q.d[j] += 2.0 * J;
      q.constant -= J;
      q.pairs.push_back({i, j, -4.0 * J});
    }
  for (uint64_t i = 0; i < g.n; ++i) {
    // -h s_i becomes -2h x_i + h.
    q.d[i] -= 2.0 * g.h[i];
    q.constant += g.h[i];
  }
  return q;
}

void line(std::string& out, uint64_t i, uint64_t j, double v) {
  out += integer_text(i) + " " + integer_text(j) + " " + number_text(v) + "\n";
}


}  // namespace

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
    // Only nonzero diagonal terms are written and counted; pairs are listed even when their value
    // is zero.
    for (const double d : q.d) diagonal += d != 0.0;
    const bool mtx = format == "mtx";
    const uint64_t base = mtx ? 1 : 0;
    if (mtx) {
      // Declared general, with each pair once above the diagonal, so the reader takes each as a
      // single Q_ij and not twice.
      out = "%%MatrixMarket matrix coordinate real general\n";
      if (q.constant != 0.0) out += "% constant=" + number_text(q.constant) + "\n";
      out += integer_text(g.n) + " " + integer_text(g.n) + " " + integer_text(diagonal + q.pairs.size()) + "\n";
    } else {
      // The constant comment precedes the p line; the qubo reader accepts c lines anywhere.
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
