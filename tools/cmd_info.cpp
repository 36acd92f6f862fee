// info: what the model in a file is made of.
#include <algorithm>
#include <cmath>
#include <span>
#include <variant>
#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "exact.hpp"
#include "numtext.hpp"
#include "ommx_model.hpp"
#include "problem.hpp"
#include "report.hpp"

namespace kv::tool {

namespace {

// Implements the `info` command, which reads one model file and prints its counts and ranges
// through a Report, as aligned text or, with --json, as JSON. An OMMX instance with integer
// variables goes to describe_instance, which reports straight from the imported instance. Every
// other file is loaded as a Problem and described from its spin graph and its program. The
// elimination width comes from a min-fill order capped at kWidthCounted, so a wider model is
// reported only as lying above that cap. kInfo registers the command with its help text and its
// one valued option, --format.
constexpr const char* kHelp =
    "usage: kelvarin info FILE [--format NAME] [--json]\n"
    "\n"
    "Describes the model in FILE (see `kelvarin convert --help` for the\n"
    "formats; a .gz file is read decompressed; on a terminal, the megabytes\n"
    "of a large file read so far are shown as it is read, by every command),\n"
    "in these terms:\n"
    "  spins       the variables, each -1 or +1 (a 0/1 variable x is (1 + s)/2)\n"
    "  ancillas    spins added to lower products of three or more spins\n"
    "  edges       pairs of spins joined by a coupling\n"
    "  colours     groups of spins with no coupling inside, which the sampler\n"
    "              updates together\n"
    "  width       the elimination width: exact solving takes about 2^width\n"
    "              steps. It is counted up to 64: a wider model is far beyond\n"
    "              exact solving, and finishing its order could take hours, so\n"
    "              it is reported as `width above 64` (\"width\": null,\n"
    "              \"width_above\": 64)\n"
    "  factors, max_arity, encoded, stages\n"
    "              what a kvp program carries: its products of spins, the\n"
    "              largest product, encoded variables and annealing stages\n"
    "  offset      the constant added to the energy to give the file's own\n"
    "  variables   spin, or 0/1 when the file's variables are x = (1 + s)/2\n"
    "  sense       minimise, or maximise: the file's objective is then\n"
    "              -(energy + offset), for a gset graph the cut\n"
    "  degree      the fewest and most couplings of one spin\n"
    "  biases, couplings\n"
    "              the smallest and largest bias and coupling\n"
    "  constraints of an OMMX instance, which only its objective gives here\n"
    "  finite      whether every bias and coupling is finite (the other\n"
    "              commands refuse a model that is not)\n"
    "An OMMX instance with integer variables, which solve reads as a model, is\n"
    "described by its variables by kind, its constraints, its sense and its\n"
    "objective's terms.\n";

// The width is counted this far and no further.
constexpr uint64_t kWidthCounted = 64;

// Joins two numbers in the tool's number text as "lo .. hi", the form the text output gives the
// bias and coupling ranges.
std::string range_text(double lo, double hi) { return kv::number_text(lo) + " .. " + kv::number_text(hi); }

// An OMMX instance only a model reads: its variables, constraints and objective.
int describe_instance(const Args& args, const std::string& path, const std::string& bytes) {
  // The importer reads the raw bytes as a span of uint8_t and returns a variant holding either an
  // error text or the imported instance.
  auto read = kv::ommx::import_instance(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // The error is reported with the path in front; the std::get below relies on the variant holding
  // an instance once fail has been passed by.
  if (auto* why = std::get_if<std::string>(&read)) fail(path + ": " + *why);
  const auto& instance = std::get<kv::ommx::ImportedInstance>(read);
  // binary counts the variables whose binary member is set; degree is the size of the largest
  // objective monomial, so terms {x1} and {x1, x2} give 2, and an empty objective gives 0.
  uint64_t binary = 0, degree = 0;
  for (const auto& v : instance.variables) binary += v.binary;
  for (const auto& [monomial, coefficient] : instance.objective) degree = std::max<uint64_t>(degree, monomial.size());
  Report report;
  report.json_only("file", json_string(path));
  report.add("format", "ommx", json_string("ommx"));
  report.add("variables", kv::integer_text(uint64_t{instance.variables.size()}));
  report.add("binary", kv::integer_text(binary));
  // Every variable not counted as binary is reported as integer, so binary plus integer always
  // equals the variable count.
  report.add("integer", kv::integer_text(uint64_t{instance.variables.size()} - binary));
  report.add("constraints", kv::integer_text(uint64_t{instance.rows.size()}));
  const std::string sense = instance.maximise ? "maximise" : "minimise";
  report.add("sense", sense, json_string(sense));
  report.add("objective_terms", kv::integer_text(uint64_t{instance.objective.size()}));
  report.add("objective_degree", kv::integer_text(degree));
  // A text-only note: the JSON output carries the counts alone.
  report.text_only("read as a model by solve, which chooses the spin encodings of its integers");
  report.print(args.json);
  return 0;
}

// Runs the command: reads the one FILE, routes an integer OMMX instance elsewhere, and otherwise
// reports the loaded Problem's shape, width, program, offset, sense, degree and coefficient
// ranges.
int info(const Args& args) {
  if (args.positional.size() != 1) fail("info needs exactly one FILE; see `kelvarin info --help`");
  const std::string& path = args.positional[0];
  // read_input settles the format, from --format or the file, before anything is parsed, so the
  // OMMX test below can look at the raw bytes.
  Input input = read_input(path, chosen_format(args));
  // This test runs before load, so an instance with integer variables is never turned into spins
  // here.
  if (input.format == kv::formats::Format::ommx && has_integer_variables(input.bytes))
    return describe_instance(args, path, input.bytes);
  const Problem p = load(std::move(input), {true, true});
  uint64_t arity = 0;
  // arity is the size of the largest factor's spin list, and 0 for a program with no factors.
  for (const auto& f : p.program.factors) arity = std::max<uint64_t>(arity, f.spins.size());
  // min_fill_order is handed kWidthCounted as its limit, and only the width, the pair's second
  // member, is kept; a result above the limit is read as the count having stopped there.
  const size_t width = kv::exact::min_fill_order(p.graph.n, kv::exact::adjacency(p.graph), kWidthCounted).second;
  // The four shape counts are reported in this order, each as an integer.
  const std::vector<std::pair<std::string, uint64_t>> shape = {
      {"spins", p.input_spins},
      {"ancillas", p.ancillas},
      {"edges", p.graph.edges},
      {"colours", p.graph.classes.size()},
  };
  const std::vector<std::pair<std::string, uint64_t>> program = {
      {"factors", p.program.factors.size()},
      {"max_arity", arity},
      {"encoded", p.program.encoded.size()},
      {"stages", p.program.stages.size()},
  };
  Report report;
  report.json_only("file", json_string(p.path));
  report.add("format", p.format, json_string(p.format));
  // A program without a name adds no "name" entry at all.
  if (p.program.name) report.add("name", *p.program.name, json_string(*p.program.name));
  for (const auto& [key, count] : shape) report.add(key, kv::integer_text(count));
  // A width past the cap prints as "above 64" in text, while JSON gets "width": null plus
  // "width_above": 64, matching the help text.
  if (width > kWidthCounted) {
    report.add("width", "above " + kv::integer_text(kWidthCounted), "null");
    report.json_only("width_above", kv::integer_text(kWidthCounted));
  } else {
    report.add("width", kv::integer_text(uint64_t{width}));
  }
  for (const auto& [key, count] : program) report.add(key, kv::integer_text(count));
  report.add("offset", kv::number_text(p.offset), json_number(p.offset));
  // A 0/1 model prints "0/1"; any other vartype prints "spin".
  const std::string variables = p.vartype == kv::Vartype::binary ? "0/1" : "spin";
  report.add("variables", variables, json_string(variables));
  const std::string sense = p.sense == kv::ObjectiveSense::maximise ? "maximise" : "minimise";
  // Only the text output carries the explanation: a maximising gset file prints "maximise (the
  // cut, -(energy + offset))", while JSON always gets the bare "maximise" or "minimise".
  report.add("sense", sense + (p.sense == kv::ObjectiveSense::maximise
                                   ? (p.format == "gset" ? " (the cut, -(energy + offset))" : " (-(energy + offset))")
                                   : ""),
             json_string(sense));
  const kv::Graph& g = p.graph;
  // Each starts at the far end of its range, so the first spin's own degree, bias and couplings
  // replace it.
  uint64_t least = UINT64_MAX, most = 0;
  double h_lo = INFINITY, h_hi = -INFINITY, j_lo = INFINITY, j_hi = -INFINITY;
  for (uint64_t i = 0; i < g.n; ++i) {
    least = std::min(least, g.degree(i));
    most = std::max(most, g.degree(i));
    h_lo = std::min(h_lo, g.h[i]);
    h_hi = std::max(h_hi, g.h[i]);
    // Couplings are read from row i of the compressed adjacency starting at upper[i] rather than
    // offsets[i], so only that part of each row enters the coupling range.
    for (uint64_t k = g.upper[i]; k < g.offsets[i + 1]; ++k) {
      j_lo = std::min(j_lo, g.weights[k]);
      j_hi = std::max(j_hi, g.weights[k]);
    }
  }
  // Degree, bias and coupling ranges take one line each in text but a min and a max key each in
  // JSON.
  report.text_only("degree " + kv::integer_text(least) + " .. " + kv::integer_text(most));
  report.json_only("degree_min", kv::integer_text(least));
  report.json_only("degree_max", kv::integer_text(most));
  report.text_only("biases " + range_text(h_lo, h_hi));
  report.json_only("bias_min", json_number(h_lo));
  report.json_only("bias_max", json_number(h_hi));
  // With no edges the coupling bounds are still at their infinite starting values, so the range is
  // left out rather than printed.
  if (g.edges > 0) {
    report.text_only("couplings " + range_text(j_lo, j_hi));
    report.json_only("coupling_min", json_number(j_lo));
    report.json_only("coupling_max", json_number(j_hi));
  }
  // Only an OMMX file carries a constraint count.
  if (p.format == "ommx") report.add("constraints", kv::integer_text(p.constraints));
  // non_finite holds a description of the offending value when there is one; JSON gets both a
  // boolean and that text, the text output one line.
  report.json_only("finite", p.non_finite ? "false" : "true");
  if (p.non_finite) report.json_only("non_finite", json_string(*p.non_finite));
  report.text_only(p.non_finite ? "finite no: " + *p.non_finite : "finite yes");
  report.print(args.json);
  return 0;
}

}  // namespace

// Registers info with --format as its only valued option and no extra flag.
const Command kInfo{"info", kHelp, {"format"}, {}, info, "info FILE", "describe the model"};

}  // namespace kv::tool
