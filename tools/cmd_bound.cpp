// bound: four lower bounds on the ground energy, each with its method.
#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>
#include <vector>

#include "bound.hpp"
#include "command.hpp"
#include "numtext.hpp"
#include "problem.hpp"
#include "report.hpp"
#include "sdp.hpp"

namespace kv::tool {

namespace {

constexpr const char* kHelp =
    "usage: kelvarin bound FILE [options]\n"
    "\n"
    "Prints four lower bounds on the ground energy of the model in FILE, each\n"
    "with the method that gave it: decoupled, forest, odd-cycle and the\n"
    "semidefinite bound verified under floating-point rounding. The energy is\n"
    "the file's own, its constant included; for a file that maximises, each\n"
    "lower bound on the energy is an upper bound on what the file maximises,\n"
    "printed beside it: `cut at most X` for a gset graph (\"cut\": X in JSON),\n"
    "`objective at most X` otherwise (\"objective\": X).\n"
    "\n"
    "  --forest-iterations N  subgradient steps of the forest bound (default 50)\n"
    "  --max-length N         longest frustrated cycle counted (default 8)\n"
    "  --sdp-iterations N     mixing sweeps of the semidefinite bound (default 100)\n"
    "  --seed N               seed of the semidefinite bound (default 0)\n"
    "  --format NAME          the format of FILE, instead of its extension's\n"
    "                         (see `kelvarin convert --help`)\n"
    "  --drop-constraints     bound an OMMX instance's objective alone when it has\n"
    "                         constraints, which are otherwise refused\n"
    "  --json                 print the bounds as JSON\n";

// Every option is parsed and range-checked before the file is loaded, so a bad option fails
// without reading the input.
int bound(const Args& args) {
  if (args.positional.size() != 1) fail("bound needs exactly one FILE; see `kelvarin bound --help`");
  // The limits are 1048576 steps and 65536 for the cycle length. Zero is accepted for both, since
  // these overloads start their ranges at 0.
  const uint64_t forest_iterations = unsigned_option(args, "forest-iterations", 50, 1u << 20);
  const uint64_t max_length = unsigned_option(args, "max-length", 8, 1u << 16);
  const uint64_t sdp_iterations = unsigned_option(args, "sdp-iterations", 100, 1u << 20);
  const uint64_t seed = unsigned_option(args, "seed", 0, UINT64_MAX);
  // The load is told whether constraints are to be dropped, and the --format choice overrides the
  // file's extension.
  const Problem p = load(args.positional[0], {false, args.drop_constraints}, chosen_format(args));
  // This is refused with exit 1 rather than 2: the file was read correctly, but the bounds handle
  // only pairwise terms.
  if (p.ancillas > 0) fail(p.path + ": bounds are computed for pairwise models; this program has products of three or more spins", kRefused);
  const auto decoupled = kv::bound::decoupled(p.graph);
  const auto forest = kv::bound::forest(p.graph, forest_iterations);
  const auto cycles = kv::bound::odd_cycle(p.graph, max_length);
  kv::sdp::SdpParams params;
  // --sdp-iterations 0 passes the range check, so it is raised to one sweep here.
  params.iterations = std::max<uint64_t>(1, sdp_iterations);
  const auto sdp = kv::sdp::certified(p.graph, params, seed);
  // Each bound is on the energy without the constant, so p.offset is added to put every value on
  // the file's own energy scale.
  const std::vector<std::tuple<std::string, double, std::string>> rows = {
      {"decoupled", decoupled.value + p.offset, std::string(decoupled.method)},
      {"forest", forest.value + p.offset, std::string(forest.method)},
      {"odd_cycle", cycles.value + p.offset, std::string(cycles.method)},
      {"sdp", sdp.value + p.offset, std::string(sdp.method)},
  };
  Report report;
  report.json_only("file", json_string(p.path));
  std::string bounds;
  // What the file maximises is at most minus each bound on its energy.
  const bool maximise = p.sense == kv::ObjectiveSense::maximise;
  const std::string objective = p.format == "gset" ? "cut" : "objective";
  // The JSON array and the text lines are built in one loop, so both list the four bounds in the
  // same order.
  for (const auto& [name, value, method] : rows) {
    if (!bounds.empty()) bounds += ',';
    bounds += "{\"name\":" + json_string(name) + ",\"value\":" + json_number(value);
    // For example, a maximising file with a bound of -12.5 gets `"objective":12.5`, or
    // `"cut":12.5` for gset.
    if (maximise) bounds += ",\"" + objective + "\":" + json_number(-value);
    bounds += ",\"method\":" + json_string(method) + "}";
    char line[64];
    // The name is left-aligned in ten columns; `odd_cycle`, the longest, takes nine.
    std::snprintf(line, sizeof line, "%-10s ", name.c_str());
    std::string text = line + kv::number_text(value);
    if (maximise) text += "  " + objective + " at most " + kv::number_text(-value);
    report.text_only(text + "  (" + method + ")");
  }
  report.json_only("bounds", "[" + bounds + "]");
  report.print(args.json);
  return 0;
}

}  // namespace

const Command kBound{"bound", kHelp, {"forest-iterations", "max-length", "sdp-iterations", "seed", "format"}, "drop-constraints",
                     bound, "bound FILE", "lower bounds on the ground energy"};

}  // namespace kv::tool
