// gen: a generated instance written as kvp text or OMMX.
#include <algorithm>
#include <optional>
#include <string>

#include "command.hpp"
#include "device.hpp"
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
  const uint64_t seed = unsigned_option(args, "seed", 0, UINT64_MAX);
  kv::Graph graph;
  std::optional<double> ground;
  std::string name;  // of a kvp program
  if (kind == "lattice") {
    const uint64_t L = unsigned_option(args, "size", 8, 65535);
    if (L == 0) fail("--size must be at least 1");
    graph = kv::ising::lattice2d(L, real_option(args, "coupling", 1.0));
    name = kind + "-" + kv::integer_text(L);
  } else if (kind == "planted") {
    const uint64_t L = unsigned_option(args, "size", 8, 65535);
    if (L < 3) fail("--size must be at least 3 for planted loops");
    const uint64_t loops = unsigned_option(args, "loops", std::max<uint64_t>(1, L * L / 4), UINT32_MAX);
    if (loops == 0) fail("--loops must be at least 1");
    auto instance = kv::planted::frustrated_loops(L, loops, seed);
    graph = std::move(instance.graph);
    ground = instance.ground;
    name = kind + "-" + kv::integer_text(L);
  } else if (kind == "wishart") {
    const uint64_t n = unsigned_option(args, "spins", 16, 1u << 16);
    const double alpha = real_option(args, "alpha", 0.5);
    if (n < 3) fail("--spins must be at least 3");
    if (!(alpha > 0.0)) fail("--alpha must be positive");
    auto instance = kv::planted::wishart(n, seed, alpha);
    graph = std::move(instance.graph);
    ground = instance.ground;
    name = kind + "-" + kv::integer_text(n);
  } else if (kind == "z1") {
    const uint64_t w = unsigned_option(args, "width", 8, UINT32_MAX), h = unsigned_option(args, "height", 8, UINT32_MAX);
    if (w == 0 || h == 0 || w * h > UINT32_MAX) fail("--width and --height must be at least 1, with at most 4294967295 spins");
    graph = kv::device::z1_grid(w, h, real_option(args, "coupling", 1.0), real_option(args, "bias", 0.0));
    name = kind + "-" + kv::integer_text(w) + "x" + kv::integer_text(h);
  } else {
    fail("unknown instance kind `" + kind + "`; use lattice, planted, wishart or z1");
  }
  if (ends_with(out, ".ommx")) {
    const auto exported = kv::ommx::export_graph(graph);
    write_file(out, std::string(exported.bytes.begin(), exported.bytes.end()));
  } else {
    auto program = kv::Program::from_graph(graph, kv::Schedule{});
    program.name = name;
    if (ground) program.target = kv::number_text(*ground);
    write_file(out, program.to_kvp());
  }
  return 0;
}

}  // namespace

const Command kGen{"gen", kHelp, {"size", "coupling", "loops", "spins", "alpha", "width", "height", "bias", "seed"}, {},
                   gen};

}  // namespace kv::tool
