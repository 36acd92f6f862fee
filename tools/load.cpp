#include "problem.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "args.hpp"
#include "files.hpp"
#include "formats.hpp"
#include "numtext.hpp"
#include "ommx.hpp"
#include "progress.hpp"
#include "reduce.hpp"

namespace kv::tool {

namespace {

using kv::number_text;

std::string located(const std::string& path, const kv::ParseError& e) {
  std::string out = path;
  if (e.line > 0) {
    out += ':';
    out += kv::integer_text(e.line);
  }
  return out + ": " + e.message;
}

}  // namespace

namespace {

// The piece a file is read in: large enough that the reads cost nothing beside
// the parsing, small enough that the progress line moves.
constexpr size_t kChunk = size_t{1} << 20;

// The format chosen, or the one the library tells from the name and the
// first bytes; a Failure with its message when neither does.
kv::formats::Format problem_format(const std::string& path, std::string_view bytes, const std::string& chosen) {
  if (!chosen.empty()) return *kv::formats::format_named(chosen);
  auto guessed = kv::formats::guess(path, bytes.substr(0, 4096));
  if (auto* message = std::get_if<std::string>(&guessed)) fail(path + ": " + *message);
  return std::get<kv::formats::Format>(guessed);
}

bool held_whole(kv::formats::Format format) {
  return format == kv::formats::Format::kvp || format == kv::formats::Format::ommx;
}

}  // namespace

Input read_input(const std::string& path, const std::string& chosen) {
  InputFile file;
  if (const auto reason = file.open(path)) fail("cannot read " + path + ": " + *reason);
  ReadProgress progress(file.size());
  // A signal stops the reading of a regular file between two pieces, and the
  // tool with it. A pipe may wait for its writer, so there a signal ends the
  // tool at once, as anywhere else.
  struct Interruptible {
    bool on;
    explicit Interruptible(bool regular) : on(regular) {
      if (on) begin_interruptible();
    }
    ~Interruptible() {
      if (on) end_interruptible();
    }
  } interruptible(file.regular());
  // The end of the reading: a signal that came while it was interruptible,
  // even after the last piece, ends the tool.
  const auto finish_reading = [&] {
    if (interruptible.on) end_interruptible();
    interruptible.on = false;
    progress.end();
    if (const int signal = interrupted())
      fail(std::string("interrupted by ") + signal_name(signal) + " while reading " + path, 128 + signal);
  };
  uint64_t done = 0;
  // Appends the next piece to out; false at the end of the file.
  const auto more = [&](std::string& out) {
    const size_t before = out.size();
    const auto reason = file.append(out, kChunk);
    if (interrupted()) finish_reading();
    if (reason) {
      progress.end();
      fail("cannot read " + path + ": " + *reason);
    }
    done += out.size() - before;
    progress.step(done);
    return out.size() > before;
  };
  const auto rest = [&](std::string& out) {
    while (more(out)) {
    }
  };

  Input input;
  input.path = path;
  std::string bytes;
  more(bytes);
  const bool gzip = gzip_bytes(bytes);
  if (gzip || !file.regular()) {
    rest(bytes);
    finish_reading();
    if (gzip) {
      std::string plain;
      if (const auto reason = gunzip(bytes, plain)) fail("cannot read " + path + ": " + *reason);
      bytes = std::move(plain);
    }
    input.format = problem_format(path, bytes, chosen);
    input.bytes = std::move(bytes);
    return input;
  }
  input.format = problem_format(path, bytes, chosen);
  if (held_whole(input.format)) {
    rest(bytes);
    input.bytes = std::move(bytes);
  } else {
    // A declared spin count is checked against the file's size, as a read of
    // its whole bytes checks it.
    kv::formats::StreamReader reader(input.format, {}, file.size());
    // The first refusal is the reader's answer: nothing after it is read.
    bool refused = reader.feed(bytes).has_value();
    for (std::string piece; !refused && more(piece); piece.clear()) refused = reader.feed(piece).has_value();
    input.streamed = reader.finish();
  }
  finish_reading();
  return input;
}

bool has_integer_variables(const std::string& bytes) {
  auto read = kv::ommx::read_qubo(kv::wire::Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  const auto* error = std::get_if<kv::ommx::ImportError>(&read);
  if (error == nullptr) return false;
  const auto* kind = std::get_if<kv::ommx::BadKind>(&error->cause);
  return kind != nullptr && kind->kind == 2;  // KIND_INTEGER
}

namespace {

// The physical line of the entry-th `bias` (or `factor`) directive of a kvp
// text the reader accepted. Each line is read alone by the reader itself, so
// comments and every kind of white space count exactly as they do there.
uint64_t directive_line(std::string_view text, uint64_t n, bool bias, uint64_t entry) {
  const std::string head = "kvp 1\nspins " + kv::integer_text(n) + "\n";
  uint64_t number = 0, seen = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    auto one = kv::Program::from_kvp(head + std::string(text.substr(start, end - start)));
    start = end + 1;
    if (const auto* program = std::get_if<kv::Program>(&one)) {
      seen += bias ? program->biases.size() : program->factors.size();
      if (seen > entry) return number;
    }
  }
  return 0;
}

std::string spin_pair(uint64_t i, uint64_t j) { return "spins " + kv::integer_text(i) + " and " + kv::integer_text(j); }

// The kvp entry where the first NaN or infinity enters a bias or coupling, in
// the order the graph builder adds the entries up, as the start of a message.
std::optional<std::string> program_non_finite(const std::string& path, const kv::Program& program, std::string_view text) {
  // No entry is infinite and no partial sum can reach infinity: the common case, in one pass.
  double total = 0.0;
  for (const auto& b : program.biases) total += std::fabs(b.value);
  for (const auto& f : program.factors) total += std::fabs(f.weight);
  if (total < std::numeric_limits<double>::max() / 2) return std::nullopt;

  const auto at = [&](bool bias, uint64_t entry) {
    return path + ":" + kv::integer_text(directive_line(text, program.n, bias, entry)) + ": ";
  };
  std::map<uint64_t, double> bias;
  for (size_t k = 0; k < program.biases.size(); ++k) {
    const auto& b = program.biases[k];
    const double sum = bias[b.spin] += b.value;
    if (std::isfinite(sum)) continue;
    if (!std::isfinite(b.value))
      return at(true, k) + "bias " + number_text(b.value) + " on spin " + kv::integer_text(b.spin) + " is not finite";
    return at(true, k) + "the biases of spin " + kv::integer_text(b.spin) + " add up to " + number_text(sum) + " here";
  }
  std::map<std::pair<uint64_t, uint64_t>, double> coupling;
  for (size_t k = 0; k < program.factors.size(); ++k) {
    const auto& f = program.factors[k];
    if (f.spins.size() > 2) continue;
    const uint64_t i = f.spins[0], j = f.spins.size() == 1 ? i : f.spins[1];
    const std::pair<uint64_t, uint64_t> key{std::min(i, j), std::max(i, j)};
    const double sum = (i == j ? bias[i] : coupling[key]) += f.weight;
    if (std::isfinite(sum)) continue;
    return at(false, k) + "the " +
           (i == j ? "biases of spin " + kv::integer_text(i) : "couplings of " + spin_pair(key.first, key.second)) +
           " add up to " + number_text(sum) + " here";
  }
  return std::nullopt;
}

// The first NaN or infinity in the graph a solver would get or in the energy
// offset, as the start of a message; nullopt when all is finite.
std::optional<std::string> graph_non_finite(const Problem& p) {
  const kv::Graph& g = p.graph;
  const auto say = [&](const std::string& who, const std::string& what) {
    if (p.ancillas > 0) return p.path + ": lowering the products of three or more spins leaves " + who + " with " + what;
    return p.path + ": " + who + (who.rfind("spins", 0) == 0 ? " have " : " has ") + what;
  };
  for (uint64_t i = 0; i < g.n; ++i) {
    if (!std::isfinite(g.h[i])) return say("spin " + kv::integer_text(i), "bias " + number_text(g.h[i]));
    for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
      if (!std::isfinite(g.weights[k])) return say(spin_pair(i, g.neighbours[k]), "coupling " + number_text(g.weights[k]));
  }
  if (!std::isfinite(p.offset)) return say("the model", "an energy offset of " + number_text(p.offset));
  return std::nullopt;
}

// A NaN or infinity makes every energy, bound and test meaningless, and
// solvers would report it as an answer.
void refuse_non_finite(const Problem& p, const Accept& accept) {
  if (p.non_finite && !accept.non_finite)
    fail(*p.non_finite + "; only info and conversion to kvp take a model that is not finite");
}

}  // namespace

std::string chosen_format(const Args& args) {
  const auto it = args.options.find("format");
  if (it == args.options.end()) return {};
  if (!kv::formats::format_named(it->second))
    fail("unknown format `" + it->second + "`; use kvp, ommx, gset, qubo, coo or mtx");
  return it->second;
}

bool model_ommx(const Input& input) {
  if (input.format != kv::formats::Format::ommx) return false;
  const auto count = kv::ommx::constraint_count(
      kv::wire::Bytes(reinterpret_cast<const uint8_t*>(input.bytes.data()), input.bytes.size()));
  return (count && *count > 0) || has_integer_variables(input.bytes);
}

Problem load(const std::string& path, const Accept& accept, const std::string& chosen) {
  return load(read_input(path, chosen), accept);
}

Problem load(Input input, const Accept& accept) {
  Problem p;
  const std::string& path = input.path;
  p.path = path;
  const std::string& bytes = input.bytes;
  const kv::formats::Format format = input.format;
  p.format = kv::formats::name_of(format);
  if (format == kv::formats::Format::kvp) {
    auto parsed = kv::formats::read_kvp(bytes);
    if (auto* e = std::get_if<kv::ParseError>(&parsed)) fail(located(path, *e));
    auto& file = std::get<kv::formats::KvpFile>(parsed);
    p.program = std::move(file.program);
    p.vartype = file.terms.vartype;
    p.sense = file.terms.sense;
    p.input_spins = p.program.n;
    p.non_finite = program_non_finite(path, p.program, bytes);
    refuse_non_finite(p, accept);
    bool pairwise = true;
    for (const auto& f : p.program.factors) pairwise = pairwise && f.spins.size() <= 2;
    kv::GraphResult graph = kv::ParseError{};
    double lowered = 0.0;
    if (pairwise) {
      graph = p.program.to_graph();
    } else {
      // The lowering refuses a NaN or infinity; what info shows of the lowered
      // graph (ancillas, edges, colours, width) does not depend on the biases.
      kv::Program finite = p.program;
      if (p.non_finite) finite.biases.clear();
      auto reduced = kv::reduce::to_pairwise(finite);
      if (auto* e = std::get_if<kv::reduce::ReduceError>(&reduced)) fail(path + ": " + e->text());
      auto& r = std::get<kv::reduce::Reduction>(reduced);
      p.ancillas = r.ancillas;
      lowered = r.energy_offset;
      graph = r.program.to_graph();
    }
    p.offset = lowered + file.terms.offset;
    if (auto* e = std::get_if<kv::ParseError>(&graph)) fail(located(path, *e));
    p.graph = std::move(std::get<kv::Graph>(graph));
    if (p.graph.n == 0) fail(path + ": the program has no spins");
  } else {
    kv::formats::ReadOptions options;
    if (format == kv::formats::Format::ommx) {
      // The import reads the objective alone; answering without the constraints
      // would look like an answer to the constrained problem.
      const auto count = kv::ommx::constraint_count(kv::wire::Bytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      if (count) {
        p.constraints = *count;
        if (p.constraints > 0 && !accept.constraints)
          fail(path + ": the instance has " + kv::integer_text(p.constraints) +
               (p.constraints == 1 ? " constraint" : " constraints") +
               ", and kelvarin reads only the objective; pass --drop-constraints to go on without " +
               (p.constraints == 1 ? "it" : "them"));
      }
      options.drop_constraints = count.has_value();
    }
    auto read = input.streamed ? std::move(*input.streamed) : kv::formats::read(format, bytes, options);
    if (auto* e = std::get_if<kv::ParseError>(&read)) {
      if (format == kv::formats::Format::ommx && has_integer_variables(bytes))
        fail(located(path, *e) + " This command works on spins; `kelvarin solve` reads the instance as a model "
             "(it chooses the encodings), and `kelvarin info` describes it.");
      fail(located(path, *e));
    }
    auto& file = std::get<kv::formats::ProblemFile>(read);
    p.graph = std::move(file.graph);
    p.offset = file.terms.offset;
    p.vartype = file.terms.vartype;
    p.sense = file.terms.sense;
    p.input_spins = p.graph.n;
    p.program.n = p.graph.n;
  }
  if (!p.non_finite) p.non_finite = graph_non_finite(p);
  refuse_non_finite(p, accept);
  return p;
}

}  // namespace kv::tool
