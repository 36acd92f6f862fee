// info: what the model in a file is made of.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "command.hpp"
#include "exact.hpp"
#include "numtext.hpp"
#include "problem.hpp"
#include "report.hpp"

namespace kv::tool {

namespace {

constexpr const char* kHelp =
    "usage: kelvarin info FILE [--format NAME] [--json]\n"
    "\n"
    "Prints the spins, couplings, colour classes and elimination width of the\n"
    "model in FILE (see `kelvarin convert --help` for the formats), and what a program\n"
    "carries besides: the constraints of an OMMX instance, and whether every\n"
    "bias and coupling is finite (the other commands refuse a model that is not).\n"
    "The width is that of the min-fill order, counted up to 64: a wider model is\n"
    "far beyond exact solving, and finishing its order could take hours, so it\n"
    "is reported as `width above 64` (\"width\": null, \"width_above\": 64).\n";

// The width is counted this far and no further.
constexpr uint64_t kWidthCounted = 64;

int info(const Args& args) {
  if (args.positional.size() != 1) fail("info needs exactly one FILE; see `kelvarin info --help`");
  const Problem p = load(args.positional[0], {true, true}, chosen_format(args));
  uint64_t arity = 0;
  for (const auto& f : p.program.factors) arity = std::max<uint64_t>(arity, f.spins.size());
  const size_t width = kv::exact::min_fill_order(p.graph.n, kv::exact::adjacency(p.graph), kWidthCounted).second;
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
  if (p.program.name) report.add("name", *p.program.name, json_string(*p.program.name));
  for (const auto& [key, count] : shape) report.add(key, kv::integer_text(count));
  if (width > kWidthCounted) {
    report.add("width", "above " + kv::integer_text(kWidthCounted), "null");
    report.json_only("width_above", kv::integer_text(kWidthCounted));
  } else {
    report.add("width", kv::integer_text(uint64_t{width}));
  }
  for (const auto& [key, count] : program) report.add(key, kv::integer_text(count));
  if (p.format == "ommx") report.add("constraints", kv::integer_text(p.constraints));
  report.json_only("finite", p.non_finite ? "false" : "true");
  if (p.non_finite) report.json_only("non_finite", json_string(*p.non_finite));
  report.text_only(p.non_finite ? "finite no: " + *p.non_finite : "finite yes");
  report.print(args.json);
  return 0;
}

}  // namespace

const Command kInfo{"info", kHelp, {"format"}, {}, info, "info FILE", "describe the model"};

}  // namespace kv::tool
