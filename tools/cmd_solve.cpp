// solve: a low-energy configuration by one of the library's methods.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>
#include <optional>
#include <span>
#include <variant>

#include "command.hpp"
#include "files.hpp"
#include "formats.hpp"
#include "methods.hpp"
#include "numtext.hpp"
#include "problem.hpp"
#include "report.hpp"
#include "solve_model.hpp"
#include "solve_portfolio.hpp"
#include "solve_reads.hpp"
#include "trace.hpp"

namespace kv::tool {

namespace {

// Implements `solve`, which chooses a method, refuses any option that method would not read, loads
// the model and hands it to a runner, then reports the energy, the spins and the seconds taken. An
// OMMX instance read as a model goes to solve_constrained before any method is chosen, unless
// --drop-constraints is given. --reads goes to solve_reads and the portfolio to solve_portfolio,
// each returning its own exit code. A single run of anneal, tabu or popanneal is first made
// interruptible, so a signal ends it with the best found so far and an exit code of 128 plus the
// signal number.
constexpr const char* kHelp =
    "usage: kelvarin solve FILE [options]\n"
    "\n"
    "Finds a low-energy configuration of the model in FILE (a kvp program, an\n"
    "OMMX instance, a gset/rudy graph, a qubo, COO or MatrixMarket file; see\n"
    "`kelvarin convert --help`; a .gz file is read decompressed). The energy\n"
    "is the file's own in minimise form, its constant included; for a file that\n"
    "maximises, the objective it means is reported beside it: the cut of a gset\n"
    "graph (energy = -cut), otherwise the objective (= -energy).\n"
    "Products of three or more spins are lowered to pairwise form with ancilla\n"
    "spins first; the reported energy and spins are those of the program itself.\n"
    "The output always gives the seconds the solve took.\n"
    "\n"
    "  --method M        anneal (default), tabu, popanneal, exact, branch or\n"
    "                    portfolio (the default with --time-limit or\n"
    "                    --generations and no --reads)\n"
    "  --format NAME     the format of FILE, instead of its extension's\n"
    "  --seed N          random seed (default 0)\n"
    "  --rungs N         anneal: rungs of the geometric ladder (default 32; the\n"
    "                    program's own stages are used when it has any and no\n"
    "                    ladder option is given)\n"
    "  --sweeps N        anneal, popanneal: sweeps per rung (default 16; popanneal 4)\n"
    "  --beta-min X      anneal: first inverse temperature (default ln 2 / dE_max,\n"
    "                    dE_max = 2 max_i (|h_i| + sum_j |J_ij|): the costliest\n"
    "                    flip is taken about half the time)\n"
    "  --beta-max X      anneal: last inverse temperature (default ln 100 / dE_min,\n"
    "                    dE_min = 2 min of the non-zero |h_i|, |J_ij|: the cheapest\n"
    "                    flip is taken about 1% of the time); both defaults scale\n"
    "                    with the coefficients, and (1, 2) when all are zero\n"
    "  --rule R          anneal: how a sweep updates a spin, heat-bath (default)\n"
    "                    or metropolis (flip when u < exp(-beta dE))\n"
    "  --iterations N    tabu: iterations (default 10000)\n"
    "  --tenure N        tabu: tenure (default max(n / 10, 10))\n"
    "  --restart-after N tabu: restart after N iterations without progress\n"
    "                    (with --multistart: default max(1000, 10 n))\n"
    "  --multistart      tabu: restart a stalled search from one of the 8 best\n"
    "                    states found, perturbed, until the iterations are spent\n"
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
    "  --drop-constraints  solve an OMMX instance's objective alone when it has\n"
    "                    constraints; without it such an instance is read as a\n"
    "                    model (binaries on one spin, integers, one-hot families\n"
    "                    as categoricals, linear constraints, the instance's\n"
    "                    sense), compiled and annealed in --reads reads on\n"
    "                    --jobs threads (seeds as below from --seed; --rungs 120,\n"
    "                    --sweeps 40, beta range from the compiled coefficients;\n"
    "                    --time-limit applies), each read decoded and checked;\n"
    "                    the best read (feasible first, then the objective in the\n"
    "                    instance's sense) is reported with its values, objective,\n"
    "                    violated constraints and the compile's caveats and notes,\n"
    "                    and with --json every read's seed, energy, feasibility\n"
    "                    and objective\n"
    "  --json            print the result as JSON\n"
    "\n"
    "Many reads (anneal and tabu):\n"
    "  --reads N         N independent reads; read r runs alone from seed\n"
    "                    seeds[r] = splitmix64(seed + (r + 1) * 0x9E3779B97F4A7C15),\n"
    "                    as the Python sample sets do. The best (lowest energy,\n"
    "                    earliest on ties) is printed; with --json every read's\n"
    "                    energy and seed as well\n"
    "  --jobs K          run the reads on K threads (default 1); the output is the\n"
    "                    same for any K\n"
    "  --time-limit S    stop after S seconds: the reads running stop between\n"
    "                    two sweeps (tabu: iterations), so the overrun is one\n"
    "                    sweep, and no read starts\n"
    "  --target E        stop at the first read whose energy is at most E: reads\n"
    "                    0 .. that one are reported, for any K\n"
    "  --initial STATES  start the reads from the states in the text file STATES\n"
    "                    instead of random ones: one state a line, the model's\n"
    "                    values separated by spaces or commas (-1 and +1, or 0\n"
    "                    and 1 for a 0/1 model) or its spins as solve prints\n"
    "                    them (`++-+`); one state for every read or N, one per\n"
    "                    read; blank lines and lines starting with # are\n"
    "                    skipped. A read's later draws stay its seed's, so it\n"
    "                    depends on its seed and its start alone, and it never\n"
    "                    ends above its start's energy. Not for a program with\n"
    "                    products of three or more spins (their ancillas)\n"
    "The reads reported are those that ran to the end, in read order; a read cut\n"
    "short is not reported. With the target alone they are the same for any K\n"
    "and any machine; with a time limit or a signal, which reads ended depends on\n"
    "the machine.\n"
    "\n"
    "The portfolio (--method portfolio, or a budget without a method):\n"
    "  runs the library's methods in generations of four tasks on --jobs\n"
    "  threads (default: every core): an anneal, a tabu search from the best\n"
    "  state of the generations before (a few percent of its spins flipped),\n"
    "  a replica-exchange run and a population annealing, with settings read\n"
    "  from the model; each generation does twice the work of the one before.\n"
    "  It reports the best state, the method that found it and when. It ends\n"
    "  at --time-limit S (the tasks running stop between two of their steps),\n"
    "  after --generations G, or after the generation that meets --target E.\n"
    "  The best after whole generations is the same for any --jobs and any\n"
    "  machine; only where a time limit or a signal cut a generation short does\n"
    "  the answer depend on the machine. Takes --seed too.\n"
    "\n"
    "SIGINT or SIGTERM stops annealing after the sweep in progress, tabu before\n"
    "its next iteration and popanneal before the next replica's sweeps (with\n"
    "--reads, the reads running, as a time limit does); the best configuration\n"
    "so far is still reported (and drawn), marked as interrupted. exact and\n"
    "branch end at once.\n";

// The options each method reads, beside --method and --format; any other is
// refused, never ignored. --reads (with --jobs, --time-limit, --target and
// --initial) goes with the methods that run independent reads.
const std::map<std::string, std::vector<std::string>> kMethodOptions = {
    {"anneal", {"seed", "rungs", "sweeps", "beta-min", "beta-max", "rule", "trace", "reads"}},
    {"tabu", {"seed", "iterations", "tenure", "restart-after", "multistart", "reads"}},
    {"popanneal", {"seed", "population", "steps", "sweeps", "beta"}},
    {"exact", {"max-width"}},
    {"branch", {"node-limit"}},
    {"portfolio", {"seed", "jobs", "time-limit", "target", "generations"}},
};
// Options accepted only when --reads is given; they are added to the allowed list in that case,
// and otherwise are refused with the reason "without --reads".
const std::vector<std::string> kWithReads = {"jobs", "time-limit", "target", "initial"};

// Builds the list of options the chosen method reads and hands it to refuse_unread, with a
// callback that explains why any other given option is refused. The callback names the methods
// that would read the option; kMethodOptions is a std::map, so they come in alphabetical order.
// For example, `--method exact --seed 3` gives "to --method exact; it goes with --method anneal,
// --method popanneal, --method portfolio, --method tabu".
void refuse_unread_solve_options(const Args& args, const std::string& method, const std::vector<std::string>& own) {
  const bool many = args.options.count("reads") > 0;
  std::vector<std::string> read = {"method", "format"};
  for (const auto& option : own)
    if (!(many && option == "trace")) read.push_back(option);
  if (many) read.insert(read.end(), kWithReads.begin(), kWithReads.end());
  // runs_reads is whether the method accepts --reads at all; it decides whether a reads-only
  // option is refused as "without --reads" or as not belonging to this method.
  const bool runs_reads = std::find(own.begin(), own.end(), "reads") != own.end();
  refuse_unread(args, read, [&](const std::string& key) -> std::string {
    if (key == "trace" && many) return "with --reads: the trace draws a single run";
    const bool with_reads = std::find(kWithReads.begin(), kWithReads.end(), key) != kWithReads.end();
    // For example, `--method anneal --jobs 4` without --reads is refused here, since anneal could
    // take --jobs once --reads is given.
    if (with_reads && runs_reads) return "without --reads";
    std::string users;
    for (const auto& [name, options] : kMethodOptions) {
      // A method reads the key when it lists the key itself, or when the key is a reads-only
      // option and the method lists "reads"; the portfolio lists --jobs, --time-limit and --target
      // directly.
      const bool reads_it = std::find(options.begin(), options.end(), key) != options.end() ||
                            (with_reads && std::find(options.begin(), options.end(), "reads") != options.end());
      if (reads_it) users += (users.empty() ? "" : ", ") + std::string("--method ") + name;
    }
    return "to --method " + method + (users.empty() ? std::string() : "; it goes with " + users);
  });
}

// Runs the command and returns the exit code: 0, or 128 plus the signal when a single run was
// interrupted.
int solve(const Args& args) {
  // The clock starts before the file is read, so the reported seconds include reading and loading.
  const auto start = std::chrono::steady_clock::now();
  if (args.positional.size() != 1) fail("solve needs exactly one FILE; see `kelvarin solve --help`");
  // Whether the file is read as a model is known once it is read.
  std::optional<Input> input;
  // The input is kept in the optional so that, when the file is not a model instance, load below
  // reuses it and the file is read only once.
  if (!args.drop_constraints) {
    input = read_input(args.positional[0], chosen_format(args));
    // This return comes before the method is looked up, so the method-option check below is never
    // applied to an OMMX instance read as a model.
    if (model_ommx(*input)) return solve_constrained(args, args.positional[0], input->bytes, start);
  }
  const auto m = args.options.find("method");
  // A time limit without reads asks for the best answer in that time.
  const bool budgeted =
      (args.options.count("time-limit") > 0 || args.options.count("generations") > 0) && args.options.count("reads") == 0;
  // Without --method: `--time-limit 10` alone picks portfolio, while `--time-limit 10 --reads 8`
  // picks anneal, since reads take a time limit too.
  const std::string method = m != args.options.end() ? m->second : budgeted ? "portfolio" : "anneal";
  // The lookup checks the method name as well as giving its options; any name outside the table is
  // refused here.
  const auto reads = kMethodOptions.find(method);
  if (reads == kMethodOptions.end())
    fail("unknown method `" + method + "`; use anneal, tabu, popanneal, exact, branch or portfolio");
  refuse_unread_solve_options(args, method, reads->second);
  const auto trace = args.options.find("trace");
  // Called whether or not --trace is given.
  require_svg_name(args, "trace");
  const bool many = args.options.count("reads") > 0;

  // When --drop-constraints is given the optional is empty and the file is read only now.
  const Problem p = load(input ? std::move(*input) : read_input(args.positional[0], chosen_format(args)),
                         {false, args.drop_constraints});
  // With --reads and with the portfolio, the runners take over from here, reporting and the exit
  // code included.
  if (many) return solve_reads(args, p, method, start);
  if (method == "portfolio") return solve_portfolio(args, p, start);
  // Annealing, tabu and population annealing stop at a signal between two of
  // their steps with what they have; exact and branch end with the tool.
  if (method == "anneal" || method == "tabu" || method == "popanneal") begin_interruptible();
  // The last branch is reached only by popanneal, since the names are already checked and
  // portfolio has already returned.
  Solved s = method == "anneal"   ? run_anneal(p, args)
             : method == "tabu"   ? run_tabu(p, args)
             : method == "exact"  ? run_exact(p, args)
             : method == "branch" ? run_branch(p, args)
                                  : run_popanneal(p, args);
  const double seconds = seconds_since(start);
  // The runner's energy excludes the constant, so the offset is added to give the file's own
  // energy.
  const double energy = s.energy + p.offset;
  // Only the first input_spins entries are reported, which leaves out the ancillas added to lower
  // higher-order products.
  const std::span<const int8_t> spins(s.spins.data(), p.input_spins);
  Report report;
  report.json_only("file", json_string(p.path));
  report.json_only("method", json_string(method));
  report.add("energy", kv::number_text(energy), json_number(energy));
  report.add("spins", spin_text(spins), json_spins(spins));
  add_objective(report, p, spins, energy);
  if (p.ancillas > 0) report.json_only("ancillas", kv::integer_text(p.ancillas));
  // Method-specific entries from the runner, added in its order before the seconds.
  for (const auto& [key, value] : s.extra) report.add(key, value);
  report.add("seconds", json_number(seconds));
  report.print(args.json);
  // After the result, so that a trace that cannot be written does not take it along.
  if (trace != args.options.end()) write_trace(p, s, trace->second);
  // interrupted() is the number of the first signal seen while interruptible, or 0; SIGINT (2)
  // gives exit code 130 after the report has been printed.
  if (const int signal = interrupted()) {
    std::fprintf(stderr, "kelvarin: interrupted by %s after %s; the best found so far is reported\n",
                 signal_name(signal), s.how_far.c_str());
    return 128 + signal;
  }
  return 0;
}

}  // namespace

// Every option any method reads is listed as valued, so the per-method check, rather than the
// parser, refuses the ones that do not apply; drop-constraints is the flag and multistart a
// switch.
const Command kSolve{"solve", kHelp,
                     {"method", "seed", "rungs", "sweeps", "beta-min", "beta-max", "iterations", "tenure",
                      "restart-after", "population", "steps", "beta", "max-width", "node-limit", "trace", "format",
                      "rule", "reads", "jobs", "time-limit", "target", "initial", "generations"},
                     "drop-constraints", solve, "solve FILE", "find a low-energy configuration, or a constrained problem's answer",
                     {"multistart"}};

}  // namespace kv::tool
