// Problem files: kvp program text, OMMX instances, max-cut graphs (gset,
// rudy), qbsolv QUBO text, COO text and MatrixMarket coordinate matrices,
// read from bytes into one record and written from it. Every path (the C
// exports, the tool, the Python package) reads and writes through here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "graph.hpp"
#include "kvp.hpp"

namespace kv {

// How a file's variables map to spins: as they are, or x = (1 + s) / 2.
enum class Vartype : uint8_t { spin = 0, binary = 1 };

// What the file asks of its objective. The energy + offset is always the
// objective in minimise form; a maximising file's objective is its negation.
enum class ObjectiveSense : uint8_t { minimise = 0, maximise = 1 };

// What a graph's energy means in the terms of the problem it came from.
struct Terms {
  double offset = 0.0;  // graph energy + offset = the file's own energy (minimise form)
  Vartype vartype = Vartype::spin;
  ObjectiveSense sense = ObjectiveSense::minimise;

  // The objective of a state of the given energy, in the problem's sense.
  double objective(double energy) const {
    const double own = energy + offset;
    return sense == ObjectiveSense::maximise ? -own : own;
  }
};

namespace formats {

enum class Format : uint32_t { kvp = 0, ommx = 1, gset = 2, qubo = 3, coo = 4, mtx = 5 };

inline constexpr Format kFormats[] = {Format::kvp, Format::ommx, Format::gset, Format::qubo, Format::coo, Format::mtx};

std::string_view name_of(Format format);
std::optional<Format> format_named(std::string_view name);

// A file's format from its name and its first bytes (after any
// decompression): the extension tells it (.kvp, .ommx, .gset and .rudy, .qubo,
// .coo, .mtx, in any letter case, a final .gz set aside); otherwise the first
// bytes, when they are kvp text or an OMMX instance. Otherwise the message
// that names the formats and how to name one.
std::variant<Format, std::string> guess(std::string_view name, std::string_view head);

// Whether the file name (a final .gz set aside) has an extension at all.
bool has_extension(std::string_view name);

// Above this many spins a declared size must be backed by the file: at least
// one byte of it per spin, so that a few bytes cannot claim gigabytes.
inline constexpr uint64_t kFreeSpins = uint64_t{1} << 20;

struct ProblemFile {
  Graph graph;
  Terms terms;
};

struct ReadOptions {
  // An OMMX instance with constraints is refused unless its objective alone is asked for.
  bool drop_constraints = false;
};

// Reads untrusted bytes. Refusals carry the 1-based line they concern (0 for
// the file as a whole) and a message that quotes at most an excerpt of the
// input, safe to print. Mappings:
//  kvp:  the pairwise program as its graph; the annotations `observe
//        constant=C`, `observe vartype=SPIN|BINARY` and `observe
//        sense=minimise|maximise` give the terms;
//  gset: edge weight w becomes the coupling -w/2; offset = the merged
//        couplings added up in storage order = -(sum w)/2, so energy + offset
//        = -cut; sense maximise;
//  coo SPIN: bias -v for i == j, coupling -v otherwise; offset the constant;
//  qubo, coo BINARY, mtx, ommx: the QUBO sum v x_i x_j + C under
//        x = (1 + s)/2 (see read_qubo_terms), vartype binary; an OMMX
//        instance that maximises is negated first and has sense maximise.
std::variant<ProblemFile, ParseError> read(Format format, std::string_view bytes, const ReadOptions& options = {});

// A file read as it arrives, in pieces of any size, so that its bytes need
// not all be held at once: the line formats (gset, qubo, mtx) take each
// complete line as it comes; kvp, OMMX and COO (read twice) keep the bytes
// until finish. size is the length of the whole input, which a declared size
// is checked against (read passes the length of its bytes). The result is
// read's for the same bytes, however they were cut.
class StreamReader {
 public:
  StreamReader(Format format, const ReadOptions& options, uint64_t size);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The first refusal, which every later call gives again.
  std::optional<ParseError> feed(std::string_view bytes);
  std::variant<ProblemFile, ParseError> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A kvp program as written, products of any arity included, with the terms
// of its annotations: for callers that lower products themselves.
struct KvpFile {
  Program program;
  Terms terms;
};
std::variant<KvpFile, ParseError> read_kvp(std::string_view bytes);

struct WriteRefusal {
  std::string reason;
};

// The bytes of the model in format, keeping the spin count, every bias,
// coupling and the terms so that reading them back gives the same graph and
// terms bit for bit; or why the format cannot hold it (a gset graph has no
// biases and no constant other than its own; a 0/1 form that no double can
// give exactly).
std::variant<std::string, WriteRefusal> write(Format format, const Graph& graph, const Terms& terms);

// The QUBO conversion, in the one order every reader of 0/1 files uses:
// pairs v x_i x_j (i != j) merge into J_ij = the sum of -v/4 in file order,
// linear terms a_i are summed in file order, then
//   h_i = (J of i's slots added in storage order) - a_i / 2,
//   offset = C - E(all spins -1),
// which in exact arithmetic is the sum of v x_i x_j + C, and which the writers
// invert exactly.
class QuboBuilder {
 public:
  explicit QuboBuilder(uint64_t n) : builder_(n) {}
  void linear(uint32_t i, double a) { builder_.add_bias(i, a); }
  void pair(uint32_t i, uint32_t j, double v) { builder_.add_coupling(i, j, -(v / 4.0)); }
  void reserve(size_t pairs) { builder_.couplings.reserve(pairs); }
  ProblemFile finish(double constant) && { return qubo_model(std::move(builder_), constant); }

  // The model of a builder whose biases hold the linear terms a_i and whose
  // couplings the pairs' -v/4, in the order above.
  static ProblemFile qubo_model(GraphBuilder&& builder, double constant);

 private:
  GraphBuilder builder_;  // its biases hold the linear terms until finish
};

// The cut of spins on a graph read from a gset file: the sum of -2 J over the
// edges whose spins differ, each edge from its smaller end in storage order.
double cut_value(const Graph& graph, std::span<const int8_t> spins);

// The first bias, coupling or offset that is not finite, or an energy range
// that is not (the magnitudes of all terms added up), as a sentence.
std::optional<std::string> non_finite(const Graph& graph, double offset);

}  // namespace formats
}  // namespace kv
