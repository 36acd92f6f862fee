// solve: a low-energy configuration by one of the library's methods.
#include <cstdio>
#include <optional>
#include <span>
#include <variant>

#include "bound.hpp"
#include "command.hpp"
#include "exact.hpp"
#include "files.hpp"
#include "methods.hpp"
#include "numtext.hpp"
#include "plot.hpp"
#include "problem.hpp"
#include "report.hpp"
#include "sdp.hpp"

namespace kv::tool {

namespace {

constexpr const char* kHelp =
    "usage: kelvarin solve FILE [options]\n"
    "\n"
    "Finds a low-energy configuration of the model in FILE (a kvp program or an\n"
    "OMMX instance).\n"
    "Products of three or more spins are lowered to pairwise form with ancilla\n"
    "spins first; the reported energy and spins are those of the program itself.\n"
    "\n"
    "  --method M        anneal (default), tabu, popanneal, exact or branch\n"
    "  --seed N          random seed (default 0)\n"
    "  --rungs N         anneal: rungs of the geometric ladder (default 32; the\n"
    "                    program's own stages are used when it has any and no\n"
    "                    ladder option is given)\n"
    "  --sweeps N        anneal, popanneal: sweeps per rung (default 16; popanneal 4)\n"
    "  --beta-min X      anneal: first inverse temperature (default 0.1)\n"
    "  --beta-max X      anneal: last inverse temperature (default 5)\n"
    "  --iterations N    tabu: iterations (default 10000)\n"
    "  --tenure N        tabu: tenure (default max(n / 10, 10))\n"
    "  --restart-after N tabu: restart after N iterations without progress\n"
    "  --population N    popanneal: replicas (default 200)\n"
    "  --steps N         popanneal: rungs from beta 0 (default 50)\n"
    "  --beta X          popanneal: final inverse temperature (default 5)\n"
    "  --max-width N     exact: largest elimination width allowed (default 24)\n"
    "  --node-limit N    branch: search steps allowed (default 10000000); the\n"
    "                    answer is proved optimal when the search finishes\n"
    "  --trace OUT.svg   anneal: draw the best energy per rung against the exact\n"
    "                    ground energy, or the tightest lower bound (named in the\n"
    "                    legend; the semidefinite one up to 1000 spins) when the\n"
    "                    model is too wide to solve exactly\n"
    "  --drop-constraints  go on with an OMMX instance's objective alone when it\n"
    "                    has constraints, which are otherwise refused\n"
    "  --json            print the result as JSON\n"
    "\n"
    "SIGINT or SIGTERM stops an anneal after the sweep in progress; the best\n"
    "configuration so far is still reported (and drawn), marked as interrupted.\n";

// The exact ground energy as a reference line, when it is cheap to have.
std::optional<double> reference_ground(const kv::Graph& graph) {
  auto outcome = kv::exact::Elimination{16}.run(graph, true, 1.0);
  if (auto* o = std::get_if<kv::exact::ExactOutcome>(&outcome)) return o->ground_energy;
  return std::nullopt;
}

struct Reference {
  std::string name;
  double value;
};

// The tightest lower bound on the ground energy worth its cost at this size:
// the semidefinite one is held densely and its proof is a Cholesky
// factorisation, cubic in the spins, so it is left out above kSdpSpins.
constexpr uint64_t kSdpSpins = 1000;

Reference best_lower_bound(const kv::Graph& graph) {
  std::vector<Reference> bounds = {
      {"decoupled", kv::bound::decoupled(graph).value},
      {"forest", kv::bound::forest(graph, 50).value},
      {"odd-cycle", kv::bound::odd_cycle(graph, 8).value},
  };
  if (graph.n <= kSdpSpins) {
    kv::sdp::SdpParams params;
    params.iterations = 100;
    bounds.push_back({"SDP", kv::sdp::certified(graph, params, 0).value});
  }
  Reference best = bounds.front();
  for (const auto& b : bounds)
    if (b.value > best.value) best = b;
  return best;
}

void write_trace(const Problem& p, const Solved& s, const std::string& out) {
  const bool stopped = interrupted() != 0;
  const std::string title = "Annealing " + p.path +
                            (stopped ? " (interrupted after " + kv::integer_text(uint64_t{s.trace.size()}) + " of " +
                                           kv::integer_text(s.rungs) + " rungs)"
                                     : std::string());
  Chart chart{title, "rung", "energy", {}};
  Series best{"best energy", {}, {}, false};
  for (size_t r = 0; r < s.trace.size(); ++r) {
    best.x.push_back(static_cast<double>(r + 1));
    best.y.push_back(s.trace[r] + p.offset);
  }
  chart.series.push_back(best);
  const double last = static_cast<double>(s.trace.size());
  // A stopped run is drawn at once, without the reference that may take seconds.
  if (stopped) {
  } else if (auto ground = reference_ground(p.graph)) {
    const double g = *ground + p.offset;
    chart.series.push_back({"exact ground energy", {1.0, last}, {g, g}, true});
  } else if (p.ancillas == 0) {
    // Too wide to solve exactly: the best lower bound instead.
    const Reference b = best_lower_bound(p.graph);
    const double v = b.value + p.offset;
    chart.series.push_back({"lower bound (" + b.name + ")", {1.0, last}, {v, v}, true});
  }
  write_file(out, render_svg(chart));
}

int solve(const Args& args) {
  if (args.positional.size() != 1) fail("solve needs exactly one FILE; see `kelvarin solve --help`");
  const auto m = args.options.find("method");
  const std::string method = m == args.options.end() ? "anneal" : m->second;
  if (method != "anneal" && method != "tabu" && method != "popanneal" && method != "exact" && method != "branch")
    fail("unknown method `" + method + "`; use anneal, tabu, popanneal, exact or branch");
  const auto trace = args.options.find("trace");
  if (trace != args.options.end() && method != "anneal") fail("--trace is drawn for --method anneal only");
  require_svg_name(args, "trace");

  const Problem p = load(args.positional[0], {false, args.drop_constraints});
  // Only the anneal runs here, sweep by sweep, and can stop with what it has;
  // the other methods run inside one library call and end with the tool.
  if (method == "anneal") begin_interruptible();
  Solved s = method == "anneal"   ? run_anneal(p, args)
             : method == "tabu"   ? run_tabu(p, args)
             : method == "exact"  ? run_exact(p, args)
             : method == "branch" ? run_branch(p, args)
                                  : run_popanneal(p, args);
  const double energy = s.energy + p.offset;
  const std::span<const int8_t> spins(s.spins.data(), p.input_spins);
  Report report;
  report.json_only("file", json_string(p.path));
  report.json_only("method", json_string(method));
  report.add("energy", kv::number_text(energy), json_number(energy));
  report.add("spins", spin_text(spins), json_spins(spins));
  if (p.ancillas > 0) report.json_only("ancillas", kv::integer_text(p.ancillas));
  for (const auto& [key, value] : s.extra) report.add(key, value);
  report.print(args.json);
  // After the result, so that a trace that cannot be written does not take it along.
  if (trace != args.options.end()) write_trace(p, s, trace->second);
  if (const int signal = interrupted()) {
    std::fprintf(stderr, "kelvarin: interrupted by %s after %llu of %llu rungs; the best found so far is reported\n",
                 signal_name(signal), static_cast<unsigned long long>(s.trace.size()),
                 static_cast<unsigned long long>(s.rungs));
    return 128 + signal;
  }
  return 0;
}

}  // namespace

const Command kSolve{"solve", kHelp,
                     {"method", "seed", "rungs", "sweeps", "beta-min", "beta-max", "iterations", "tenure",
                      "restart-after", "population", "steps", "beta", "max-width", "node-limit", "trace"},
                     "drop-constraints", solve};

}  // namespace kv::tool
