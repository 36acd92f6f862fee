// The kelvarin command-line tool: solve and inspect problem files.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "kelvarin.h"

#include "bound.hpp"
#include "branch.hpp"
#include "certify.hpp"
#include "exact.hpp"
#include "files.hpp"
#include "graph.hpp"
#include "kvp.hpp"
#include "numtext.hpp"
#include "ising.hpp"
#include "device.hpp"
#include "ommx.hpp"
#include "planted.hpp"
#include "plot.hpp"
#include "popanneal.hpp"
#include "reduce.hpp"
#include "schedule.hpp"
#include "sdp.hpp"
#include "tabu.hpp"
#include "tempering.hpp"

namespace {

using kv::number_text;
using kv::tool::print;
using kv::tool::print_text;

// Exit codes: 0 done, 1 the problem was read but the request cannot be met,
// 2 the command line or the input file is wrong.
constexpr int kRefused = 1;
// Exit status 2 is also the default code that fail throws with, so any failure not given a code
// counts as bad input.
constexpr int kBadInput = 2;

// A failure that ends the program with one line on stderr.
struct Failure {
  std::string message;
  // The exit status that main returns after it prints the message.
  int code;
};

// Throwing rather than exiting lets main's handlers print the single stderr line and still flush
// standard output before the tool ends.
[[noreturn]] void fail(std::string message, int code = kBadInput) { throw Failure{std::move(message), code}; }

// Printed to standard output for `--help`, `-h` or `help`; when no command is given, main prints
// it to stderr instead and exits with 2.
constexpr const char* kUsage =
    "usage: kelvarin <command> [options]\n"
    "\n"
    "commands:\n"
    "  solve FILE       find a low-energy configuration\n"
    "  bound FILE       lower bounds on the ground energy\n"
    "  certify FILE     test the Gibbs sampler against the Boltzmann distribution\n"
    "  info FILE        describe the model\n"
    "  convert IN OUT   rewrite a kvp program as OMMX or the reverse (by OUT's name)\n"
    "  gen KIND OUT     write a generated instance (lattice, planted, wishart, z1)\n"
    "\n"
    "FILE is a kvp program or an OMMX instance (by its .kvp or .ommx name, or\n"
    "else by its first bytes). For an OMMX instance the energy includes the\n"
    "instance's constant: it is the objective, negated when the instance maximises.\n"
    "An OMMX instance with constraints is refused unless --drop-constraints is\n"
    "given, which goes on with its objective alone.\n"
    "\n"
    "Run `kelvarin <command> --help` for the options of a command, and\n"
    "`kelvarin --version` for the version.\n";

// Each help text is printed only after parse_args succeeds, so an unknown option fails even when
// --help is also on the command line.
constexpr const char* kSolveHelp =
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

constexpr const char* kInfoHelp =
    "usage: kelvarin info FILE [--json]\n"
    "\n"
    "Prints the spins, couplings, colour classes and elimination width of the\n"
    "model in FILE (a kvp program or an OMMX instance), and what a program\n"
    "carries besides: the constraints of an OMMX instance, and whether every\n"
    "bias and coupling is finite (the other commands refuse a model that is not).\n";

constexpr const char* kBoundHelp =
    "usage: kelvarin bound FILE [options]\n"
    "\n"
    "Prints four lower bounds on the ground energy of the model in FILE, each\n"
    "with the method that gave it: decoupled, forest, odd-cycle and the\n"
    "semidefinite bound verified under floating-point rounding.\n"
    "\n"
    "  --forest-iterations N  subgradient steps of the forest bound (default 50)\n"
    "  --max-length N         longest frustrated cycle counted (default 8)\n"
    "  --sdp-iterations N     mixing sweeps of the semidefinite bound (default 100)\n"
    "  --seed N               seed of the semidefinite bound (default 0)\n"
    "  --drop-constraints     bound an OMMX instance's objective alone when it has\n"
    "                         constraints, which are otherwise refused\n"
    "  --json                 print the bounds as JSON\n";

constexpr const char* kCertifyHelp =
    "usage: kelvarin certify FILE [options]\n"
    "\n"
    "Runs the Gibbs sampler on the model in FILE and tests its draws against the\n"
    "Boltzmann distribution at beta: fitted effective beta, autocorrelation,\n"
    "drift and, for at most 20 spins, the total variation from the exact\n"
    "distribution. Prints each finding in plain words.\n"
    "\n"
    "  --beta X        inverse temperature (default 1)\n"
    "  --draws N       draws to test, at least 16 (default 2000)\n"
    "  --thin N        sweeps between draws (default 1)\n"
    "  --burn-in N     sweeps before the first draw (default 100)\n"
    "  --seed N        seed of the chain (default 0)\n"
    "  --plot OUT.svg  draw the energy and magnetization traces and, for at most\n"
    "                  20 spins, the empirical against the exact distribution\n"
    "  --drop-constraints  test on an OMMX instance's objective alone when it has\n"
    "                  constraints, which are otherwise refused\n"
    "  --json          print the certificate as JSON\n"
    "\n"
    "Exits 0 when the certificate passes and 1 when it does not: when a test\n"
    "fails, or when there are too few draws to tell (then it says inconclusive).\n";

constexpr const char* kConvertHelp =
    "usage: kelvarin convert IN OUT [--drop-constraints]\n"
    "\n"
    "Writes the model in IN to OUT: as an OMMX instance when OUT ends in .ommx,\n"
    "else as kvp program text. Only the model itself crosses over: a kvp\n"
    "program's colour classes, stages and annotations have no OMMX form, and an\n"
    "OMMX instance's constant is kept as the kvp annotation `observe constant=C`.\n"
    "Products of three or more spins have no OMMX form and are refused, and so\n"
    "are biases and couplings that are NaN or infinite (kvp text keeps them).\n"
    "An OMMX instance with constraints is refused unless --drop-constraints is\n"
    "given; then its objective alone is written.\n";

constexpr const char* kGenHelp =
    "usage: kelvarin gen KIND OUT [options]\n"
    "\n"
    "Writes a generated instance to OUT: OMMX when OUT ends in .ommx, else kvp\n"
    "program text. Planted instances written as kvp carry their ground energy\n"
    "as the `target` annotation.\n"
    "\n"
    "  lattice   periodic L x L square lattice: --size L (default 8), --coupling J (1)\n"
    "  planted   frustrated loops on an L x L lattice: --size L (8), --loops N (L * L / 4)\n"
    "  wishart   dense planted instance: --spins N (16), --alpha A (0.5)\n"
    "  z1        the z1 device grid: --width W (8), --height H (8), --coupling J (1), --bias H (0)\n"
    "  --seed N  seed of the random instances (default 0)\n";

// ---------------------------------------------------------------- arguments

struct Args {
  // Arguments that do not start with "--", plus a bare "--" and single-dash words such as "-x";
  // the command name itself is skipped because parsing starts at argv[2].
  std::vector<std::string> positional;
  // Option name without its dashes, mapped to its text; a repeated option keeps the value it was
  // given last.
  std::map<std::string, std::string> options;
  bool json = false;
  bool help = false;
  // Set by the command's one extra flag, whatever it is called; every caller in this tool names
  // that flag drop-constraints.
  bool drop_constraints = false;
};

// `flag` is the one valueless option a command may take besides --json and --help.
Args parse_args(int argc, char** argv, int first, const std::vector<std::string>& valued,
                const std::string& flag = std::string()) {
  // Arguments are read left to right; --help, --json and the extra flag are tested before the
  // general "--key" branch, so they can never be taken as valued options.
  Args args;
  for (int k = first; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--help" || a == "-h") {
      args.help = true;
    } else if (a == "--json") {
      args.json = true;
    } else if (!flag.empty() && a == "--" + flag) {
      args.drop_constraints = true;
    } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
      // "--key=value" is split at its first '=', so "--coupling=-1" gives the key coupling and the
      // value "-1".
      std::string key = a.substr(2), value;
      const auto eq = key.find('=');
      if (eq != std::string::npos) {
        value = key.substr(eq + 1);
        key = key.substr(0, eq);
      }
      // A name outside the command's valued list fails here, before any value is looked at.
      if (std::find(valued.begin(), valued.end(), key) == valued.end()) fail("unknown option --" + key);
      if (eq == std::string::npos) {
        if (k + 1 >= argc) fail("option --" + key + " needs a value");
        // Without '=', the next argument is taken whole as the value, even if it starts with
        // dashes: "--seed --json" sets seed to "--json", which the number check later refuses.
        value = argv[++k];
      }
      args.options[key] = value;
    } else {
      args.positional.push_back(a);
    }
  }
  return args;
}

// Returns the fallback unchanged when the option is absent; the fallback is not compared against
// max.
uint64_t unsigned_option(const Args& args, const std::string& key, uint64_t fallback, uint64_t max) {
  const auto it = args.options.find(key);
  if (it == args.options.end()) return fallback;
  const std::string& text = it->second;
  uint64_t v = 0;
  // Only plain digits pass, since strtoull by itself would accept leading space, a sign and a
  // wrapped "-1". Twenty characters is the digit count of UINT64_MAX.
  bool ok = !text.empty() && text.size() <= 20;
  for (const char c : text) ok = ok && c >= '0' && c <= '9';
  if (ok) {
    errno = 0;
    // errno is cleared first so that ERANGE comes from this call alone; "18446744073709551616",
    // one more than UINT64_MAX, sets it and is refused.
    v = std::strtoull(text.c_str(), nullptr, 10);
    // Leading zeros are accepted: "007" gives 7. A value above max, such as --rungs 2000000
    // against 1 << 20, is refused with the range named.
    ok = errno == 0 && v <= max;
  }
  if (!ok) fail("--" + key + " needs a whole number from 0 to " + kv::integer_text(max) + ", not `" + text + "`");
  return v;
}

// Returns the fallback when the option is absent; otherwise the whole text must parse as one
// finite double.
double real_option(const Args& args, const std::string& key, double fallback) {
  const auto it = args.options.find(key);
  if (it == args.options.end()) return fallback;
  const char* text = it->second.c_str();
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // Empty text, trailing characters ("1.5x") and the "inf" and "nan" that strtod accepts are all
  // refused.
  if (*text == '\0' || *end != '\0' || !std::isfinite(v)) fail("--" + key + " needs a finite number, not `" + it->second + "`");
  return v;
}

// The drawings are SVG: a name that promises another format is refused
// rather than filled with SVG. A name without an extension (a device, a
// pipe) is taken as it is.
void require_svg_name(const Args& args, const std::string& key) {
  // Only the last path component is examined, so dots in directory names do not count;
  // "out.d/trace" has no extension and is taken as it is.
  const auto it = args.options.find(key);
  if (it == args.options.end()) return;
  const std::string& path = it->second;
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A name starting with its only dot, such as ".trace", counts as having no extension.
  if (dot == std::string::npos || dot == 0) return;
  std::string extension = name.substr(dot + 1);
  // The extension is compared in lower case, so "plot.SVG" passes and "plot.png" is refused.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != "svg") fail("--" + key + " writes SVG; give it a .svg name, not `" + path + "`");
}

// ---------------------------------------------------------------- output

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// JSON has no NaN or infinity: those become null.
std::string json_number(double v) { return std::isfinite(v) ? number_text(v) : "null"; }

// Any value above zero prints as '+' and anything else as '-'; with spins of ±1 this is the same
// `++-+` form that the initial-state reader accepts.
std::string spin_text(std::span<const int8_t> spins) {
  std::string s;
  for (const int8_t v : spins) s += v > 0 ? '+' : '-';
  return s;
}

// Spins are written as the integers -1 and 1, separated by commas with no spaces.
std::string json_spins(std::span<const int8_t> spins) {
  std::string s = "[";
  for (size_t i = 0; i < spins.size(); ++i) s += (i ? "," : "") + std::to_string(int{spins[i]});
  return s + "]";
}

// An output file that cannot be replaced ends the tool with status 1, unlike an unreadable input,
// which is status 2.
void write_file(const std::string& path, const std::string& content) {
  if (const auto reason = kv::tool::replace_file(path, content)) fail("cannot write " + path + ": " + *reason, kRefused);
}

// ---------------------------------------------------------------- problems

// The model to work on: the program as read, and the pairwise graph its
// energies are computed on (with ancilla spins after the program's own).
struct Problem {
  // Used as the prefix of every message about the model and printed as "file" in JSON output.
  std::string path;
  std::string format;  // "kvp" or "ommx"
  kv::Program program;
  kv::Graph graph;
  // The program's own spin count; results are cut to this prefix, leaving out the ancillas that
  // lowering appends.
  uint64_t input_spins = 0;
  // Zero for OMMX input and for programs whose factors all have at most two spins.
  uint64_t ancillas = 0;
  double offset = 0.0;  // graph energy + offset = program energy
  // Counted even when constraints are accepted, so that info can report them.
  uint64_t constraints = 0;  // of an OMMX instance, which only its objective gives
  // Where the first NaN or infinity enters the model, as the start of a message.
  std::optional<std::string> non_finite;
};

// What a command takes besides a model it can work on; info only describes,
// so it takes anything that reads.
struct Accept {
  // Set only by info and by conversion to kvp, the callers that can handle a NaN or infinity.
  bool non_finite = false;
  // When false, an OMMX instance with at least one constraint is refused.
  bool constraints = false;
};

// A read failure counts as bad input (status 2) and names the path.
std::string read_file(const std::string& path) {
  std::string bytes;
  if (const auto reason = kv::tool::read_file(path, bytes)) fail("cannot read " + path + ": " + *reason);
  return bytes;
}

// A line of 0 means the error has no position: the result is "a.kvp:7: message" or "a.kvp:
// message".
std::string located(const std::string& path, const kv::ParseError& e) {
  return path + (e.line > 0 ? ":" + kv::integer_text(e.line) : std::string()) + ": " + e.message;
}

// The comparison is case-sensitive, so "x.OMMX" does not count as an .ommx name.
bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An OMMX instance starts with one of the Instance's field tags; kvp text
// starts with text. Anything else goes to the kvp reader for its message.
bool looks_like_ommx(const std::string& path, const std::string& bytes) {
  // The file name decides before the content does: a .ommx name is read as OMMX even when the file
  // holds text.
  if (ends_with(path, ".ommx")) return true;
  // An empty file goes to the kvp reader, which gives its own message.
  if (ends_with(path, ".kvp") || bytes.empty()) return false;
  const auto first = static_cast<unsigned char>(bytes[0]);
  return first == 0x0A || first == 0x12 || first == 0x1A || first == 0x22 || first == 0x28;
}

// The physical line of the entry-th `bias` (or `factor`) directive of a kvp
// text the reader accepted. Each line is read alone by the reader itself, so
// comments and every kind of white space count exactly as they do there.
uint64_t directive_line(std::string_view text, uint64_t n, bool bias, uint64_t entry) {
  // Each line is parsed after a minimal header that declares n spins, so spin indices in the line
  // stay in range. A line that does not parse on its own adds no entries.
  const std::string head = "kvp 1\nspins " + kv::integer_text(n) + "\n";
  uint64_t number = 0, seen = 0;
  // `<=` reads a last line that has no newline; a text that ends in '\n' also gets one empty extra
  // line, which adds nothing.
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
  // fabs of a NaN is NaN, which makes the total NaN, so the test below fails and NaN input also
  // takes the slow path.
  for (const auto& b : program.biases) total += std::fabs(b.value);
  for (const auto& f : program.factors) total += std::fabs(f.weight);
  // Every partial sum is bounded by the sum of all absolute values, so a total below half the
  // largest double proves that every per-spin and per-pair sum is finite.
  if (total < std::numeric_limits<double>::max() / 2) return std::nullopt;

  const auto at = [&](bool bias, uint64_t entry) {
    return path + ":" + kv::integer_text(directive_line(text, program.n, bias, entry)) + ": ";
  };
  // Running sums per spin: the biases in file order first, then the one-spin factors, so a message
  // names the entry where a sum first stops being finite.
  std::map<uint64_t, double> bias;
  for (size_t k = 0; k < program.biases.size(); ++k) {
    const auto& b = program.biases[k];
    // operator[] starts a new spin at 0.0.
    const double sum = bias[b.spin] += b.value;
    if (std::isfinite(sum)) continue;
    // The message says whether the entry itself is not finite, or whether finite entries
    // overflowed. For two biases of 1e308 on spin 0, the second is reported as "add up to inf".
    if (!std::isfinite(b.value))
      return at(true, k) + "bias " + number_text(b.value) + " on spin " + kv::integer_text(b.spin) + " is not finite";
    return at(true, k) + "the biases of spin " + kv::integer_text(b.spin) + " add up to " + number_text(sum) + " here";
  }
  std::map<std::pair<uint64_t, uint64_t>, double> coupling;
  for (size_t k = 0; k < program.factors.size(); ++k) {
    const auto& f = program.factors[k];
    // Products of three or more spins are skipped here; after lowering, graph_non_finite checks
    // what they become.
    if (f.spins.size() > 2) continue;
    // A one-spin factor acts as a bias on that spin, so j is set equal to i.
    const uint64_t i = f.spins[0], j = f.spins.size() == 1 ? i : f.spins[1];
    // The pair is ordered so that factors on (2, 1) and on (1, 2) add into the same sum.
    const std::pair<uint64_t, uint64_t> key{std::min(i, j), std::max(i, j)};
    // One-spin factors add into the same bias sums as the bias entries do; pairs use their own
    // sums.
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
  // Checks each spin's bias, then the couplings listed in that spin's range offsets[i] to
  // offsets[i + 1], then the offset; the first value that is not finite is reported.
  const kv::Graph& g = p.graph;
  const auto say = [&](const std::string& who, const std::string& what) {
    // With ancillas, the wording blames the lowering, since the value may sit on an ancilla or
    // come from a product.
    if (p.ancillas > 0) return p.path + ": lowering the products of three or more spins leaves " + who + " with " + what;
    // A subject starting with "spins" takes "have": "a.kvp: spins 1 and 2 have coupling inf".
    return p.path + ": " + who + (who.rfind("spins", 0) == 0 ? " have " : " has ") + what;
  };
  for (uint64_t i = 0; i < g.n; ++i) {
    if (!std::isfinite(g.h[i])) return say("spin " + kv::integer_text(i), "bias " + number_text(g.h[i]));
    for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
      if (!std::isfinite(g.weights[k])) return say(spin_pair(i, g.neighbours[k]), "coupling " + number_text(g.weights[k]));
  }
  // The offset comes from an OMMX constant or from lowering, so it is checked separately from the
  // graph.
  if (!std::isfinite(p.offset)) return say("the model", "an energy offset of " + number_text(p.offset));
  return std::nullopt;
}

// A NaN or infinity makes every energy, bound and test meaningless, and
// solvers would report it as an answer.
void refuse_non_finite(const Problem& p, const Accept& accept) {
  // The text found when loading is extended with the reason for refusing, which ends the tool with
  // status 2.
  if (p.non_finite && !accept.non_finite)
    fail(*p.non_finite + "; only info and conversion to kvp take a model that is not finite");
}

// Reads the file, builds the pairwise graph from OMMX or kvp, records ancillas, offset and
// constraints, and refuses what this caller's Accept does not take.
Problem load(const std::string& path, const Accept& accept) {
  Problem p;
  p.path = path;
  const std::string bytes = read_file(path);
  if (looks_like_ommx(path, bytes)) {
    p.format = "ommx";
    const kv::wire::Bytes wire(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto imported = kv::ommx::import(wire);
    if (auto* e = std::get_if<kv::ommx::ImportError>(&imported)) fail(path + ": " + e->message());
    auto& i = std::get<kv::ommx::Imported>(imported);
    p.graph = std::move(i.graph);
    // The instance's constant becomes the offset, so every reported energy includes it.
    p.offset = i.constant;
    p.input_spins = p.graph.n;
    // An OMMX model carries only its spin count in the program: no factors, biases or stages. Info
    // therefore shows zero factors, and anneal always uses the geometric ladder.
    p.program.n = p.graph.n;
    if (p.graph.n == 0) fail(path + ": the instance has no spins");
    // The import reads the objective alone; answering without the constraints
    // would look like an answer to the constrained problem.
    const auto count = kv::ommx::constraint_count(wire);
    // A constraint count that cannot be read is refused rather than taken as zero.
    if (!count) fail(path + ": the instance's constraints (field 4) cannot be read");
    p.constraints = *count;
    if (p.constraints > 0 && !accept.constraints)
      fail(path + ": the instance has " + kv::integer_text(p.constraints) +
           (p.constraints == 1 ? " constraint" : " constraints") +
           ", and kelvarin reads only the objective; pass --drop-constraints to go on without " +
           (p.constraints == 1 ? "it" : "them"));
  } else {
    p.format = "kvp";
    auto parsed = kv::Program::from_kvp(bytes);
    if (auto* e = std::get_if<kv::ParseError>(&parsed)) fail(located(path, *e));
    p.program = std::move(std::get<kv::Program>(parsed));
    p.input_spins = p.program.n;
    // The scan works on the raw text so that a message can carry the line of the entry.
    p.non_finite = program_non_finite(path, p.program, bytes);
    // A kvp model that is not finite is refused here, before lowering, which refuses such values
    // with its own message.
    refuse_non_finite(p, accept);
    bool pairwise = true;
    // The model is pairwise when every factor has at most two spins; only then is the graph built
    // directly.
    for (const auto& f : p.program.factors) pairwise = pairwise && f.spins.size() <= 2;
    // Starts as an error value only to have something to hold; both branches below assign it
    // before it is read.
    kv::GraphResult graph = kv::ParseError{};
    if (pairwise) {
      graph = p.program.to_graph();
    } else {
      // The lowering refuses a NaN or infinity; what info shows of the lowered
      // graph (ancillas, edges, colours, width) does not depend on the biases.
      kv::Program finite = p.program;
      // This branch runs with a non-finite model only for info and conversion to kvp. It drops the
      // biases so that lowering still runs, and the counts that info reports stay the same.
      if (p.non_finite) finite.biases.clear();
      auto reduced = kv::reduce::to_pairwise(finite);
      if (auto* e = std::get_if<kv::reduce::ReduceError>(&reduced)) fail(path + ": " + e->text());
      auto& r = std::get<kv::reduce::Reduction>(reduced);
      p.ancillas = r.ancillas;
      // The lowering's constant replaces the zero offset, so graph energy plus offset gives the
      // program's energy.
      p.offset = r.energy_offset;
      graph = r.program.to_graph();
    }
    // Building the graph can fail with a parse error, which is reported with its file position.
    if (auto* e = std::get_if<kv::ParseError>(&graph)) fail(located(path, *e));
    p.graph = std::move(std::get<kv::Graph>(graph));
    if (p.graph.n == 0) fail(path + ": the program has no spins");
  }
  // The graph is checked only when the program scan found nothing; this catches OMMX values and
  // whatever the lowering produced.
  if (!p.non_finite) p.non_finite = graph_non_finite(p);
  // A second check, for what the graph scan found; callers that accept non-finite models pass
  // through.
  refuse_non_finite(p, accept);
  return p;
}

// Progress on a terminal only, overwritten in place; never in pipes or logs.
class Progress {
 public:
  // Drawing is switched off unless stderr is a terminal; the clock for the rate starts at
  // construction.
  Progress() : on_(isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

  // '\r' returns to the start of the line so that each call overwrites the one before. The rate is
  // updates per second since construction, and 0 before any time has passed.
  void rung(uint64_t done, uint64_t total, double best, uint64_t updates) {
    if (!on_) return;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    const double rate = seconds > 0 ? static_cast<double>(updates) / seconds : 0.0;
    std::fprintf(stderr, "\rrung %llu/%llu  best %s  %.3g updates/s ", static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total), number_text(best).c_str(), rate);
    // The line stays open until done reaches total; for example 32 of 32 ends it with a newline.
    open_ = done != total;
    if (!open_) std::fputc('\n', stderr);
    std::fflush(stderr);
  }

  // Ends the line of a run cut short, so that what follows starts on its own.
  void stop() {
    // Does nothing when no line is open, so it can be called after every run.
    if (open_) std::fputc('\n', stderr);
    open_ = false;
  }

 private:
  bool on_;
  bool open_ = false;  // a progress line waits for its end
  std::chrono::steady_clock::time_point start_;
};

struct Solved {
  // The spins are in graph order: the program's spins first, then the ancillas.
  std::vector<int8_t> spins;  // all graph spins, ancillas included
  double energy = 0.0;        // graph energy of spins
  std::vector<double> trace;  // best graph energy after each rung (anneal)
  std::vector<std::pair<std::string, std::string>> extra;  // further results: key, JSON value
  // The planned length of the ladder; the trace may be shorter when a stop cut the run short.
  uint64_t rungs = 0;  // the rungs of the ladder, run or not (anneal)
};

Solved run_anneal(const Problem& p, const Args& args) {
  // Any one of these options means the geometric ladder replaces the program's own stages.
  const bool ladder_given = args.options.count("rungs") || args.options.count("sweeps") ||
                            args.options.count("beta-min") || args.options.count("beta-max");
  std::vector<kv::Stage> stages;
  if (!p.program.stages.empty() && !ladder_given) {
    stages = p.program.stages;
  } else {
    // At most 2^20 rungs and 2^30 sweeps per rung are accepted.
    const uint64_t rungs = unsigned_option(args, "rungs", 32, 1u << 20);
    const uint64_t sweeps = unsigned_option(args, "sweeps", 16, 1u << 30);
    const double lo = real_option(args, "beta-min", 0.1), hi = real_option(args, "beta-max", 5.0);
    if (rungs < 2) fail("--rungs must be at least 2");
    if (sweeps == 0) fail("--sweeps must be at least 1");
    // Written with negations so that the check holds for any value. A beta-min of 0, or equal
    // betas such as 5 and 5, are refused.
    if (!(lo > 0.0) || !(lo < hi)) fail("the ladder needs 0 < --beta-min < --beta-max");
    stages = kv::Schedule::geometric(rungs, sweeps, lo, hi).stages;
  }
  // Seed parsing comes after the ladder checks, so a bad ladder is reported first.
  const uint64_t seed = unsigned_option(args, "seed", 0, UINT64_MAX);
  uint64_t updates = 0;
  Progress progress;
  std::vector<double> trace;  // best graph energy after each rung
  kv::tempering::Observer observer;
  // A stop is honoured after the sweep in progress; the rung it cuts short
  // still gets its point in the trace.
  observer.proceed = [] { return kv::tool::interrupted() == 0; };
  observer.rung = [&](const kv::tempering::RungEnd& end) {
    trace.push_back(end.best);
    // The progress line shows the program's energy by adding the offset, and is no longer drawn
    // once a stop has arrived.
    if (!kv::tool::interrupted()) progress.rung(end.rung + 1, stages.size(), end.best + p.offset, updates);
  };
  // updates is written through the pointer while the run goes on, and the rung callback reads it
  // for the rate.
  auto annealed = kv::tempering::anneal_scheduled(p.graph, kv::Schedule{stages}, seed, &updates, observer);
  // The trace is moved only after the anneal has returned, so it holds every rung that ran.
  Solved s{std::move(annealed.spins), annealed.energy, std::move(trace), {}};
  progress.stop();
  // s.rungs is the planned ladder length, while the "rungs" result is the number of rungs actually
  // run.
  s.rungs = stages.size();
  s.extra.emplace_back("rungs", kv::integer_text(uint64_t{s.trace.size()}));
  s.extra.emplace_back("updates", kv::integer_text(updates));
  // The JSON value true is added only when a stop arrived; then solve exits with 128 plus the
  // signal number.
  if (kv::tool::interrupted()) s.extra.emplace_back("interrupted", "true");
  return s;
}

Solved run_tabu(const Problem& p, const Args& args) {
  kv::tabu::Params params;
  // An iteration count of 0 is raised to 1.
  params.iterations = std::max<uint64_t>(1, unsigned_option(args, "iterations", 10000, UINT32_MAX));
  // Passed on as given, 0 included.
  params.tenure = unsigned_option(args, "tenure", 0, UINT32_MAX);
  // restart_after is set only for a positive value; otherwise the Params default stays.
  if (const uint64_t r = unsigned_option(args, "restart-after", 0, UINT32_MAX); r > 0) params.restart_after = r;
  // The seed is parsed inside the call; nullptr is given for the last argument.
  auto result = kv::tabu::search_metered(p.graph, params, unsigned_option(args, "seed", 0, UINT64_MAX), nullptr);
  Solved s{std::move(result.spins), result.energy, {}, {}};
  s.extra.emplace_back("iterations", kv::integer_text(result.iterations));
  s.extra.emplace_back("restarts", kv::integer_text(result.restarts));
  return s;
}

Solved run_popanneal(const Problem& p, const Args& args) {
  const double beta = real_option(args, "beta", 5.0);
  // A beta of 0 is allowed; only negative values are refused.
  if (beta < 0) fail("--beta must not be negative");
  // Steps, population and sweeps are each raised to at least 1.
  auto params = kv::popanneal::Params::linear_from_zero(beta, std::max<uint64_t>(1, unsigned_option(args, "steps", 50, 1u << 20)));
  params.population = std::max<uint64_t>(1, unsigned_option(args, "population", 200, 1u << 24));
  params.sweeps = std::max<uint64_t>(1, unsigned_option(args, "sweeps", 4, 1u << 20));
  auto result = kv::popanneal::run(p.graph, params, unsigned_option(args, "seed", 0, UINT64_MAX));
  Solved s{std::move(result.spins), result.energy, {}, {}};
  // ln Z is of the graph the program became; with ancillas it is not the program's.
  if (p.ancillas == 0) s.extra.emplace_back("ln_z", result.ln_z_valid ? json_number(result.ln_z) : "null");
  s.extra.emplace_back("rho", json_number(result.rho));
  return s;
}

Solved run_exact(const Problem& p, const Args& args) {
  // The width limit is capped at 64.
  const uint64_t max_width = unsigned_option(args, "max-width", 24, 64);
  auto outcome = kv::exact::Elimination{max_width}.run(p.graph, true, 1.0);
  // A model wider than the limit ends the tool with status 1, naming the file.
  if (auto* e = std::get_if<kv::exact::TooWide>(&outcome)) fail(p.path + ": " + e->text(), kRefused);
  auto& o = std::get<kv::exact::ExactOutcome>(outcome);
  // A successful outcome is taken to hold both the ground state and its energy, and both are
  // dereferenced.
  Solved s{std::move(*o.ground_state), *o.ground_energy, {}, {}};
  s.extra.emplace_back("width", kv::integer_text(uint64_t{o.width}));
  return s;
}

Solved run_branch(const Problem& p, const Args& args) {
  kv::branch::Params params;
  params.node_limit = std::max<uint64_t>(1, unsigned_option(args, "node-limit", 10000000, UINT64_MAX));
  auto result = kv::branch::solve(p.graph, params);
  Solved s{std::move(result.spins), result.energy, {}, {}};
  s.extra.emplace_back("nodes", kv::integer_text(result.nodes));
  s.extra.emplace_back("proved", result.proved ? "true" : "false");
  return s;
}

// The exact ground energy as a reference line, when it is cheap to have.
std::optional<double> reference_ground(const kv::Graph& graph) {
  // A fixed width limit of 16 keeps the reference quick; a wider graph gets no exact line.
  auto outcome = kv::exact::Elimination{16}.run(graph, true, 1.0);
  if (auto* o = std::get_if<kv::exact::ExactOutcome>(&outcome)) return o->ground_energy;
  return std::nullopt;
}

// A bound's name for the legend, with its value in graph energy, without the offset.
struct Reference {
  std::string name;
  double value;
};

// The tightest lower bound on the ground energy worth its cost at this size:
// the semidefinite one is held densely and its proof is a Cholesky
// factorisation, cubic in the spins, so it is left out above kSdpSpins.
constexpr uint64_t kSdpSpins = 1000;

// Every bound is a lower bound, so the largest is the tightest. Ties keep the earlier bound
// because the comparison is strict. The parameters match the bound command's defaults.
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

// Draws the best energy per rung, one point for each rung that ran, plus a flat reference line
// when one can be had.
void write_trace(const Problem& p, const Solved& s, const std::string& out) {
  const bool stopped = kv::tool::interrupted() != 0;
  const std::string title = "Annealing " + p.path +
                            (stopped ? " (interrupted after " + kv::integer_text(uint64_t{s.trace.size()}) + " of " +
                                           kv::integer_text(s.rungs) + " rungs)"
                                     : std::string());
  kv::tool::Chart chart{title, "rung", "energy", {}};
  kv::tool::Series best{"best energy", {}, {}, false};
  for (size_t r = 0; r < s.trace.size(); ++r) {
    // Rungs are numbered from 1, so the first point is at x = 1.
    best.x.push_back(static_cast<double>(r + 1));
    best.y.push_back(s.trace[r] + p.offset);
  }
  chart.series.push_back(best);
  // The reference line runs from rung 1 to the last rung drawn: 32 rungs give a line from x = 1 to
  // x = 32.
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
  // Written after the result has been printed, so a failure here loses no result.
  write_file(out, kv::tool::render_svg(chart));
}

int solve(int argc, char** argv) {
  // The valued options of every method are accepted together; checks on which method may use which
  // option happen later.
  const Args args = parse_args(argc, argv, 2,
                               {"method", "seed", "rungs", "sweeps", "beta-min", "beta-max", "iterations", "tenure",
                                "restart-after", "population", "steps", "beta", "max-width", "node-limit", "trace"},
                               "drop-constraints");
  if (args.help) {
    print_text(kSolveHelp);
    return 0;
  }
  // Exactly one positional argument, the FILE, is required.
  if (args.positional.size() != 1) fail("solve needs exactly one FILE; see `kelvarin solve --help`");
  const auto m = args.options.find("method");
  const std::string method = m == args.options.end() ? "anneal" : m->second;
  if (method != "anneal" && method != "tabu" && method != "popanneal" && method != "exact" && method != "branch")
    fail("unknown method `" + method + "`; use anneal, tabu, popanneal, exact or branch");
  const auto trace = args.options.find("trace");
  // --trace with another method is refused before the file is loaded.
  if (trace != args.options.end() && method != "anneal") fail("--trace is drawn for --method anneal only");
  require_svg_name(args, "trace");

  // Non-finite models are never accepted for solving; constraints are accepted only with
  // --drop-constraints.
  const Problem p = load(args.positional[0], {false, args.drop_constraints});
  // Only the anneal runs here, sweep by sweep, and can stop with what it has;
  // the other methods run inside one library call and end with the tool.
  if (method == "anneal") kv::tool::begin_interruptible();
  // The method has been checked above, so the final branch is popanneal.
  Solved s = method == "anneal"  ? run_anneal(p, args)
             : method == "tabu"  ? run_tabu(p, args)
             : method == "exact" ? run_exact(p, args)
             : method == "branch" ? run_branch(p, args)
                                 : run_popanneal(p, args);
  // Graph energy plus offset gives the program's energy, which includes any OMMX constant.
  const double energy = s.energy + p.offset;
  // The ancillas sit after the program's spins, so the first input_spins entries are the program's
  // own configuration.
  const std::span<const int8_t> spins(s.spins.data(), p.input_spins);
  if (args.json) {
    std::string out = "{\"file\":" + json_string(p.path) + ",\"method\":" + json_string(method) +
                      ",\"energy\":" + json_number(energy) + ",\"spins\":" + json_spins(spins);
    if (p.ancillas > 0) out += ",\"ancillas\":" + kv::integer_text(p.ancillas);
    // Each extra value is already JSON text (a number, true, false or null) and is inserted as it
    // is.
    for (const auto& [key, value] : s.extra) out += ",\"" + key + "\":" + value;
    print("%s}\n", out.c_str());
  } else {
    print("energy %s\n", number_text(energy).c_str());
    print("spins %s\n", spin_text(spins).c_str());
    // In text output, the same extras follow as "key value" lines.
    for (const auto& [key, value] : s.extra) print("%s %s\n", key.c_str(), value.c_str());
  }
  // After the result, so that a trace that cannot be written does not take it along.
  if (trace != args.options.end()) write_trace(p, s, trace->second);
  // SIGINT, which is 2 on common systems, gives exit status 130 under the 128 + signal convention.
  if (const int signal = kv::tool::interrupted()) {
    std::fprintf(stderr, "kelvarin: interrupted by %s after %llu of %llu rungs; the best found so far is reported\n",
                 kv::tool::signal_name(signal), static_cast<unsigned long long>(s.trace.size()),
                 static_cast<unsigned long long>(s.rungs));
    return 128 + signal;
  }
  return 0;
}

// Computes all four lower bounds; each is reported with the offset added, so it is in the
// program's energy.
int bound(int argc, char** argv) {
  const Args args =
      parse_args(argc, argv, 2, {"forest-iterations", "max-length", "sdp-iterations", "seed"}, "drop-constraints");
  if (args.help) {
    print_text(kBoundHelp);
    return 0;
  }
  if (args.positional.size() != 1) fail("bound needs exactly one FILE; see `kelvarin bound --help`");
  // Options are parsed before the file is loaded, so a bad option is reported first.
  const uint64_t forest_iterations = unsigned_option(args, "forest-iterations", 50, 1u << 20);
  const uint64_t max_length = unsigned_option(args, "max-length", 8, 1u << 16);
  const uint64_t sdp_iterations = unsigned_option(args, "sdp-iterations", 100, 1u << 20);
  const uint64_t seed = unsigned_option(args, "seed", 0, UINT64_MAX);
  const Problem p = load(args.positional[0], {false, args.drop_constraints});
  // Models with ancillas are refused with status 1, since the bounds would be of the lowered
  // graph.
  if (p.ancillas > 0) fail(p.path + ": bounds are computed for pairwise models; this program has products of three or more spins", kRefused);
  const auto decoupled = kv::bound::decoupled(p.graph);
  const auto forest = kv::bound::forest(p.graph, forest_iterations);
  const auto cycles = kv::bound::odd_cycle(p.graph, max_length);
  kv::sdp::SdpParams params;
  // An iteration count of 0 is raised to 1.
  params.iterations = std::max<uint64_t>(1, sdp_iterations);
  const auto sdp = kv::sdp::certified(p.graph, params, seed);
  const std::vector<std::tuple<std::string, double, std::string>> rows = {
      {"decoupled", decoupled.value + p.offset, std::string(decoupled.method)},
      {"forest", forest.value + p.offset, std::string(forest.method)},
      {"odd_cycle", cycles.value + p.offset, std::string(cycles.method)},
      {"sdp", sdp.value + p.offset, std::string(sdp.method)},
  };
  if (args.json) {
    std::string out = "{\"file\":" + json_string(p.path) + ",\"bounds\":[";
    for (size_t k = 0; k < rows.size(); ++k) {
      const auto& [name, value, method] = rows[k];
      out += std::string(k ? "," : "") + "{\"name\":" + json_string(name) + ",\"value\":" + json_number(value) +
             ",\"method\":" + json_string(method) + "}";
    }
    print("%s]}\n", out.c_str());
  } else {
    for (const auto& [name, value, method] : rows)
      print("%-10s %s  (%s)\n", name.c_str(), number_text(value).c_str(), method.c_str());
  }
  return 0;
}

int gen(int argc, char** argv) {
  // gen takes no drop-constraints flag, since it reads no model.
  const Args args = parse_args(argc, argv, 2, {"size", "coupling", "loops", "spins", "alpha", "width", "height", "bias", "seed"});
  if (args.help) {
    print_text(kGenHelp);
    return 0;
  }
  if (args.positional.size() != 2) fail("gen needs a KIND and an OUT file; see `kelvarin gen --help`");
  const std::string& kind = args.positional[0];
  const std::string& out = args.positional[1];
  const uint64_t seed = unsigned_option(args, "seed", 0, UINT64_MAX);
  kv::Graph graph;
  std::optional<double> ground;
  std::string name = kind;
  if (kind == "lattice") {
    // L is capped at 65535; 0 is refused below.
    const uint64_t L = unsigned_option(args, "size", 8, 65535);
    if (L == 0) fail("--size must be at least 1");
    graph = kv::ising::lattice2d(L, real_option(args, "coupling", 1.0));
    name += "-" + kv::integer_text(L);
  } else if (kind == "planted") {
    const uint64_t L = unsigned_option(args, "size", 8, 65535);
    if (L < 3) fail("--size must be at least 3 for planted loops");
    // The default is L * L / 4, but at least 1: L = 8 gives 16 loops and L = 3 gives 2.
    const uint64_t loops = unsigned_option(args, "loops", std::max<uint64_t>(1, L * L / 4), UINT32_MAX);
    // An explicit 0 is refused, although the default is never 0.
    if (loops == 0) fail("--loops must be at least 1");
    auto instance = kv::planted::frustrated_loops(L, loops, seed);
    graph = std::move(instance.graph);
    ground = instance.ground;
    name += "-" + kv::integer_text(L);
  } else if (kind == "wishart") {
    const uint64_t n = unsigned_option(args, "spins", 16, 1u << 16);
    const double alpha = real_option(args, "alpha", 0.5);
    if (n < 3) fail("--spins must be at least 3");
    if (!(alpha > 0.0)) fail("--alpha must be positive");
    auto instance = kv::planted::wishart(n, seed, alpha);
    graph = std::move(instance.graph);
    ground = instance.ground;
    name += "-" + kv::integer_text(n);
  } else if (kind == "z1") {
    const uint64_t w = unsigned_option(args, "width", 8, UINT32_MAX), h = unsigned_option(args, "height", 8, UINT32_MAX);
    // Each side is at most UINT32_MAX, so the product fits in 64 bits; 65536 by 65536 is 2^32 and
    // is refused.
    if (w == 0 || h == 0 || w * h > UINT32_MAX) fail("--width and --height must be at least 1, with at most 4294967295 spins");
    graph = kv::device::z1_grid(w, h, real_option(args, "coupling", 1.0), real_option(args, "bias", 0.0));
    // The width and height go into the name, for example "z1-8x8".
    name += "-" + kv::integer_text(w) + "x" + kv::integer_text(h);
  } else {
    fail("unknown instance kind `" + kind + "`; use lattice, planted, wishart or z1");
  }
  // OMMX output carries only the graph; the name and the planted ground energy are not written.
  if (ends_with(out, ".ommx")) {
    const auto exported = kv::ommx::export_graph(graph);
    write_file(out, std::string(exported.bytes.begin(), exported.bytes.end()));
  } else {
    // An empty schedule gives a program with no stages, so annealing it uses the geometric ladder.
    auto program = kv::Program::from_graph(graph, kv::Schedule{});
    program.name = name;
    // Only the planted kinds set a ground energy, which kvp keeps as the target annotation.
    if (ground) program.target = number_text(*ground);
    write_file(out, program.to_kvp());
  }
  return 0;
}

// Draws states from a Gibbs chain, tests them against the Boltzmann distribution, prints the
// verdict and optionally plots the traces.
int certify(int argc, char** argv) {
  const Args args = parse_args(argc, argv, 2, {"beta", "draws", "thin", "burn-in", "seed", "plot"}, "drop-constraints");
  if (args.help) {
    print_text(kCertifyHelp);
    return 0;
  }
  if (args.positional.size() != 1) fail("certify needs exactly one FILE; see `kelvarin certify --help`");
  const double beta = real_option(args, "beta", 1.0);
  const uint64_t draws = unsigned_option(args, "draws", 2000, 1u << 24);
  // A thin of 0 becomes 1.
  const uint64_t thin = std::max<uint64_t>(1, unsigned_option(args, "thin", 1, 1u << 20));
  const uint64_t burn_in = unsigned_option(args, "burn-in", 100, 1u << 30);
  const uint64_t seed = unsigned_option(args, "seed", 0, UINT64_MAX);
  // The minimum of 16 draws is checked before loading, along with the plot name.
  if (draws < 16) fail("--draws must be at least 16");
  require_svg_name(args, "plot");
  const Problem p = load(args.positional[0], {false, args.drop_constraints});
  // Models with ancillas are refused with status 1.
  if (p.ancillas > 0) fail(p.path + ": certification needs a pairwise model; this program has products of three or more spins", kRefused);
  const uint64_t n = p.graph.n;
  Progress progress;
  uint64_t updates = 0;
  // Starts at infinity so that the first draw sets it.
  double best = std::numeric_limits<double>::infinity();
  auto drawn = kv::certify::record_fresh(p.graph, seed, beta, burn_in, draws, thin, &updates, [&](uint64_t k, double e) {
    best = std::min(best, e);
    // The progress line is redrawn every 256 draws and at the last one: 2000 draws give updates at
    // 256, 512, ..., 1792 and 2000.
    if ((k + 1) % 256 == 0 || k + 1 == draws) progress.rung(k + 1, draws, best + p.offset, updates);
  });
  // The draws are stored one after another, n spins each, so draw k starts at index k * n.
  const std::vector<int8_t>& spins = drawn.spins;
  const std::vector<double>& energies = drawn.energies;
  std::vector<double> magnetization(draws);
  for (uint64_t k = 0; k < draws; ++k) {
    double m = 0.0;
    for (uint64_t j = 0; j < n; ++j) m += spins[k * n + j];
    // The mean spin of a draw, from -1 to 1.
    magnetization[k] = m / static_cast<double>(n);
  }
  const auto cert = kv::certify::certify(p.graph, spins, energies, beta);

  std::vector<std::string> findings;
  for (const auto& f : cert.findings) findings.push_back(kv::certify::text(f));
  // Too few draws is no evidence either way, unless another test failed anyway.
  bool inconclusive = !cert.passed();
  // Inconclusive only when the certificate failed and every finding is a TooFewDraws; any other
  // finding makes the verdict no.
  for (const auto& f : cert.findings) inconclusive = inconclusive && std::holds_alternative<kv::certify::TooFewDraws>(f);
  const std::string verdict = cert.passed() ? "yes" : inconclusive ? "inconclusive" : "no";
  // Absent values become null, and present values are passed through json_number.
  auto optional_number = [](const std::optional<double>& v) { return v ? json_number(*v) : std::string("null"); };
  if (args.json) {
    std::string out = "{\"file\":" + json_string(p.path) + ",\"passed\":" + (cert.passed() ? "true" : "false") +
                      ",\"inconclusive\":" + (inconclusive ? "true" : "false") +
                      ",\"draws\":" + kv::integer_text(cert.draws) + ",\"beta\":" + json_number(beta) +
                      ",\"beta_eff\":" + json_number(cert.beta_eff) + ",\"beta_lo\":" + json_number(cert.beta_lo) +
                      ",\"beta_hi\":" + json_number(cert.beta_hi) + ",\"tau\":" + json_number(cert.tau) +
                      ",\"ess\":" + json_number(cert.ess) + ",\"tv\":" + optional_number(cert.tv) +
                      ",\"floor\":" + optional_number(cert.floor) + ",\"findings\":[";
    for (size_t k = 0; k < findings.size(); ++k) out += (k ? "," : "") + json_string(findings[k]);
    print("%s]}\n", out.c_str());
  } else {
    print("passed %s\n", verdict.c_str());
    print("beta_eff %s [%s, %s]\n", number_text(cert.beta_eff).c_str(), number_text(cert.beta_lo).c_str(),
                number_text(cert.beta_hi).c_str());
    print("tau %s\ness %s\n", number_text(cert.tau).c_str(), number_text(cert.ess).c_str());
    // A total variation is reported together with its floor, and the floor is dereferenced
    // whenever the total variation is present.
    if (cert.tv) print("tv %s (floor %s)\n", number_text(*cert.tv).c_str(), number_text(*cert.floor).c_str());
    for (const auto& f : findings) print("finding: %s\n", f.c_str());
  }
  // After the certificate, so that a plot that cannot be written does not take it along.
  if (const auto plot = args.options.find("plot"); plot != args.options.end()) {
    std::vector<kv::tool::Chart> panels;
    kv::tool::Series e{"energy", {}, {}, false}, m{"magnetization", {}, {}, false};
    for (uint64_t k = 0; k < draws; ++k) {
      e.x.push_back(static_cast<double>(k + 1));
      e.y.push_back(energies[k] + p.offset);
      m.x.push_back(static_cast<double>(k + 1));
      m.y.push_back(magnetization[k]);
    }
    panels.push_back({"Energy trace", "draw", "energy", {e}});
    panels.push_back({"Magnetization trace", "draw", "magnetization", {m}});
    // Enumerating the exact distribution takes 2^n states, at most 2^20 for n = 20.
    if (n <= 20) {
      // Probability of each energy level: exact against the share of draws.
      const auto exact = kv::ising::exact_boltzmann(p.graph, beta);
      // Exact and empirical shares fall on the same level only when their energies are the same
      // double.
      std::map<double, std::pair<double, double>> levels;  // energy -> (exact, empirical)
      std::vector<int8_t> state(n);
      for (uint64_t i = 0; i < exact.size(); ++i) {
        // Bit j of the state index sets spin j: for n = 2, index 2 (binary 10) gives spin 0 = -1
        // and spin 1 = +1.
        for (uint64_t j = 0; j < n; ++j) state[j] = (i >> j) & 1 ? 1 : -1;
        levels[p.graph.energy(state) + p.offset].first += exact[i];
      }
      // Each draw adds 1/draws to its level, so the empirical shares add up to 1.
      for (const double v : energies) levels[v + p.offset].second += 1.0 / static_cast<double>(draws);
      kv::tool::Series ex{"exact", {}, {}, true}, em{"empirical", {}, {}, false};
      for (const auto& [level, probability] : levels) {
        ex.x.push_back(level);
        ex.y.push_back(probability.first);
        em.x.push_back(level);
        em.y.push_back(probability.second);
      }
      panels.push_back({"Distribution of the energy", "energy", "probability", {ex, em}});
    }
    // Written after the certificate has been printed, so a failure here loses no result.
    write_file(plot->second, kv::tool::render_svg(panels, "Certification of " + p.path));
  }
  // Status 1 also covers an inconclusive verdict.
  return cert.passed() ? 0 : kRefused;
}

int convert(int argc, char** argv) {
  const Args args = parse_args(argc, argv, 2, {}, "drop-constraints");
  if (args.help) {
    print_text(kConvertHelp);
    return 0;
  }
  if (args.positional.size() != 2) fail("convert needs IN and OUT; see `kelvarin convert --help`");
  const std::string& out = args.positional[1];
  // kvp text carries NaN and infinity and reads them back; OMMX cannot.
  const Problem p = load(args.positional[0], {!ends_with(out, ".ommx"), args.drop_constraints});
  if (ends_with(out, ".ommx")) {
    // Lowered programs are refused for OMMX output with status 1.
    if (p.ancillas > 0) fail(p.path + ": products of three or more spins have no OMMX form", kRefused);
    const auto exported = kv::ommx::export_graph(p.graph);
    write_file(out, std::string(exported.bytes.begin(), exported.bytes.end()));
  } else if (p.format == "kvp") {
    write_file(out, p.program.to_kvp());
  } else {
    auto program = kv::Program::from_graph(p.graph, kv::Schedule{});
    // The OMMX constant, which is the offset for OMMX input, is kept as an annotation.
    program.observe.push_back("constant=" + number_text(p.offset));
    write_file(out, program.to_kvp());
  }
  return 0;
}

int info(int argc, char** argv) {
  // Takes no extra flag: info accepts constraints and non-finite models anyway.
  const Args args = parse_args(argc, argv, 2, {});
  if (args.help) {
    print_text(kInfoHelp);
    return 0;
  }
  if (args.positional.size() != 1) fail("info needs exactly one FILE; see `kelvarin info --help`");
  // Both kinds of input are accepted, so any file that reads can be described.
  const Problem p = load(args.positional[0], {true, true});
  uint64_t arity = 0;
  // The largest factor size; 0 for OMMX input, whose program holds no factors.
  for (const auto& f : p.program.factors) arity = std::max<uint64_t>(arity, f.spins.size());
  // The width is measured on the pairwise graph, ancillas included.
  const uint64_t width = kv::exact::Elimination{0}.width(p.graph);
  std::vector<std::pair<std::string, std::string>> rows = {
      {"spins", kv::integer_text(p.input_spins)},
      {"ancillas", kv::integer_text(p.ancillas)},
      {"edges", kv::integer_text(p.graph.edges)},
      {"colours", kv::integer_text(uint64_t{p.graph.classes.size()})},
      {"width", kv::integer_text(width)},
      {"factors", kv::integer_text(uint64_t{p.program.factors.size()})},
      {"max_arity", kv::integer_text(arity)},
      {"encoded", kv::integer_text(uint64_t{p.program.encoded.size()})},
      {"stages", kv::integer_text(uint64_t{p.program.stages.size()})},
  };
  if (p.format == "ommx") rows.emplace_back("constraints", kv::integer_text(p.constraints));
  if (args.json) {
    // JSON gets finite as a boolean plus the message; text output prints its own finite line at
    // the end.
    rows.emplace_back("finite", p.non_finite ? "false" : "true");
    if (p.non_finite) rows.emplace_back("non_finite", json_string(*p.non_finite));
  }
  if (args.json) {
    std::string out = "{\"file\":" + json_string(p.path) + ",\"format\":" + json_string(p.format);
    if (p.program.name) out += ",\"name\":" + json_string(*p.program.name);
    for (const auto& [key, value] : rows) out += ",\"" + key + "\":" + value;
    print("%s}\n", out.c_str());
  } else {
    print("format %s\n", p.format.c_str());
    if (p.program.name) print("name %s\n", p.program.name->c_str());
    for (const auto& [key, value] : rows) print("%s %s\n", key.c_str(), value.c_str());
    print("finite %s\n", p.non_finite ? ("no: " + *p.non_finite).c_str() : "yes");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Handlers are installed before any command runs, so a stop is recorded wherever it arrives.
  kv::tool::install_signal_handlers();
  int code = 0;
  // Set once a message has gone to stderr, so a later output error adds no second line.
  bool reported = false;
  // Nothing escapes: every way out is one line on stderr and an exit code.
  try {
    // With no arguments, the command is empty and reaches the usage branch below.
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h" || command == "help") {
      print_text(kUsage);
    } else if (command == "--version") {
      const uint32_t v = kv_version();
      // The version is packed as major * 10000 + minor * 100 + patch: 10203 prints as 1.2.3.
      print("kelvarin %u.%u.%u\n", v / 10000, v / 100 % 100, v % 100);
    } else if (command == "solve") {
      code = solve(argc, argv);
    } else if (command == "info") {
      code = info(argc, argv);
    } else if (command == "bound") {
      code = bound(argc, argv);
    } else if (command == "gen") {
      code = gen(argc, argv);
    } else if (command == "certify") {
      code = certify(argc, argv);
    } else if (command == "convert") {
      code = convert(argc, argv);
    } else if (command.empty()) {
      // The usage text goes to stderr because running without a command is an input error (status
      // 2).
      std::fputs(kUsage, stderr);
      code = kBadInput;
      reported = true;
    } else {
      fail("unknown command `" + command + "`; see `kelvarin --help`");
    }
  } catch (const Failure& f) {
    std::fprintf(stderr, "kelvarin: %s\n", f.message.c_str());
    code = f.code;
    reported = true;
  } catch (const std::bad_alloc&) {
    std::fputs("kelvarin: out of memory\n", stderr);
    code = kRefused;
    reported = true;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kelvarin: %s\n", e.what());
    code = kRefused;
    reported = true;
  } catch (...) {
    std::fputs("kelvarin: unexpected failure\n", stderr);
    code = kRefused;
    reported = true;
  }
  // The flush of standard output can fail, for example on a closed pipe. That failure is reported
  // only when no other message has been printed, and it turns status 0 into 1.
  if (const auto reason = kv::tool::finish_stdout(); reason && !reported) {
    std::fprintf(stderr, "kelvarin: cannot write standard output: %s\n", reason->c_str());
    code = kRefused;
  }
  // A stop that came after the run had already finished still ends the tool as a stop.
  if (code == 0 && kv::tool::interrupted() != 0) code = 128 + kv::tool::interrupted();
  return code;
}
