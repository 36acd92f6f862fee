// gen: a generated instance written as kvp text or OMMX.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "command.hpp"
#include "device.hpp"
#include "files.hpp"
#include "graph.hpp"
#include "kvp.hpp"
#include "lattice.hpp"
#include "numtext.hpp"
#include "ommx.hpp"
#include "planted.hpp"
#include "report.hpp"
#include "schedule.hpp"

namespace kv::tool {

namespace {

constexpr const char* kHelp =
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

int gen(const Args& args) {
  if (args.positional.size() != 2) fail("gen needs a KIND and an OUT file; see `kelvarin gen --help`");
  const std::string& kind = args.positional[0];
  const std::string& out = args.positional[1];
  // The options each kind reads; any other is refused, never ignored.
  static const std::map<std::string, std::vector<std::string>> kKindOptions = {
      {"lattice", {"size", "coupling"}},
      {"planted", {"size", "loops", "seed"}},
      {"wishart", {"spins", "alpha", "seed"}},
      {"z1", {"width", "height", "coupling", "bias"}},
  };
  const auto own = kKindOptions.find(kind);
  if (own == kKindOptions.end()) fail("unknown instance kind `" + kind + "`; use lattice, planted, wishart or z1");
  refuse_unread(args, own->second, [&](const std::string& key) {
    std::string users;
    for (const auto& [name, options] : kKindOptions)
      if (std::find(options.begin(), options.end(), key) != options.end()) users += (users.empty() ? "" : ", ") + name;
    return "to " + kind + " instances; it goes with " + users;
  });
  // It is read for every kind, but lattice and z1 refuse a given --seed above, so for them it is
  // always 0.
  const uint64_t seed = unsigned_option(args, "seed", 0, UINT64_MAX);
  kv::Graph graph;
  std::optional<double> ground;
  std::string name;  // of a kvp program
  if (kind == "lattice") {
    const uint64_t L = unsigned_option(args, "size", 8, 1, 65535);
    graph = kv::ising::lattice2d(L, real_option(args, "coupling", 1.0));
    name = kind + "-" + kv::integer_text(L);
  } else if (kind == "planted") {
    const uint64_t L = unsigned_option(args, "size", 8, 3, 65535);
    // The default is computed before the range check and is not checked. For example, L = 8 gives
    // 16 loops, and L = 3 gives 2.
    const uint64_t loops = unsigned_option(args, "loops", std::max<uint64_t>(1, L * L / 4), 1, UINT32_MAX);
    auto instance = kv::planted::frustrated_loops(L, loops, seed);
    graph = std::move(instance.graph);
    ground = instance.ground;
    name = kind + "-" + kv::integer_text(L);
  } else if (kind == "wishart") {
    const uint64_t n = unsigned_option(args, "spins", 16, 3, 1u << 16);
    const double alpha = real_option(args, "alpha", 0.5);
    // real_option has already refused non-finite text, so this catches zero and negative values.
    if (!(alpha > 0.0)) fail("--alpha must be positive");
    auto instance = kv::planted::wishart(n, seed, alpha);
    graph = std::move(instance.graph);
    ground = instance.ground;
    name = kind + "-" + kv::integer_text(n);
  } else if (kind == "z1") {
    const uint64_t w = unsigned_option(args, "width", 8, UINT32_MAX), h = unsigned_option(args, "height", 8, UINT32_MAX);
    // Each side is at most UINT32_MAX, so their product fits in 64 bits before it is compared. For
    // example, 65536 x 65536 is 2^32, one spin too many, and is refused.
    if (w == 0 || h == 0 || w * h > UINT32_MAX) fail("--width and --height must be at least 1, with at most 4294967295 spins");
    graph = kv::device::z1_grid(w, h, real_option(args, "coupling", 1.0), real_option(args, "bias", 0.0));
    name = kind + "-" + kv::integer_text(w) + "x" + kv::integer_text(h);
  }
  // The match is case-sensitive, so `x.OMMX` is written as kvp text.
  const bool ommx = ends_with(out, ".ommx");
  if (ommx) {
    const auto exported = kv::ommx::export_graph(graph);
    write_file(out, std::string(exported.bytes.begin(), exported.bytes.end()));
  } else {
    auto program = kv::Program::from_graph(graph, kv::Schedule{});
    program.name = name;
    // Only planted and wishart produce a ground energy, so only their kvp output carries a target.
    if (ground) program.target = kv::number_text(*ground);
    write_file(out, program.to_kvp());
  }
  // Said on stderr, beside the tool's other messages: stdout stays free for
  // results, and a closed stdout does not fail a file that was written.
  std::string said = "kelvarin: wrote " + out + " (" + (ommx ? "ommx" : "kvp") + "): " + kind + " instance of " +
                     kv::integer_text(graph.n) + " spins and " + kv::integer_text(graph.edges) + " couplings";
  if (ground) said += ", ground energy " + kv::number_text(*ground);
  std::fprintf(stderr, "%s\n", said.c_str());
  return 0;
}

}  // namespace

const Command kGen{"gen", kHelp, {"size", "coupling", "loops", "spins", "alpha", "width", "height", "bias", "seed"}, {},
                   gen, "gen KIND OUT", "write a generated instance (lattice, planted, wishart, z1)"};

}  // namespace kv::tool
