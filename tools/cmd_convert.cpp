// convert: a model from one file format to another.
#include <string>
#include <variant>

#include "command.hpp"
#include "formats.hpp"
#include "numtext.hpp"
#include "ommx.hpp"
#include "problem.hpp"
#include "report.hpp"
#include "schedule.hpp"

namespace kv::tool {

namespace {

constexpr const char* kHelp =
    "usage: kelvarin convert IN OUT [--format NAME] [--to NAME] [--drop-constraints]\n"
    "\n"
    "Writes the model in IN to OUT. A file's format is told by its extension,\n"
    "or named by --format (IN) and --to (OUT); OUT of no known extension gets\n"
    "kvp text, and IN of none is read as an OMMX instance or kvp text by its\n"
    "first byte. The formats, read by solve, info and bound as well:\n"
    "  kvp   .kvp          kvp program text\n"
    "  ommx  .ommx         OMMX instance (its objective; see --drop-constraints)\n"
    "  gset  .gset .rudy   max-cut graph: `n m`, then `i j w` (1-based). Edge\n"
    "                      weight w becomes the coupling -w/2 and the offset\n"
    "                      -(sum w)/2, so energy = -cut: the ground state is a\n"
    "                      maximum cut; solve reports the cut too\n"
    "  qubo  .qubo         qbsolv QUBO: `c` comments, `p qubo 0 maxnodes nnodes\n"
    "                      ncouplers`, then 0-based `i j v`\n"
    "  coo   .coo          `i j bias` lines, 0-based, after an optional\n"
    "                      `# vartype=SPIN|BINARY` (BINARY when absent)\n"
    "  mtx   .mtx          MatrixMarket coordinate matrix Q (real, integer or\n"
    "                      pattern; general or symmetric), energy x'Qx\n"
    "A QUBO (qubo, coo BINARY, mtx) becomes spins by x = (1 + s)/2, entry by\n"
    "entry: v x_i x_j adds -v/4 to h_i, h_j and J_ij and v/4 to the offset;\n"
    "v x_i adds -v/2 to h_i and v/2 to the offset (the energy here is\n"
    "-sum h s - sum J s s). A coo file written here is SPIN and exact; qubo,\n"
    "mtx and OMMX hold the QUBO of the spins, qubo and mtx with the offset in\n"
    "a comment (`c constant=C`, `% constant=C`) that their readers take back,\n"
    "OMMX in its objective's constant. A bad line is refused as FILE:LINE:\n"
    "reason.\n"
    "\n"
    "Only the model itself crosses over: a kvp program's colour classes,\n"
    "stages and annotations have no other form, and an OMMX instance's or\n"
    "other file's constant is kept as the kvp annotation `observe constant=C`.\n"
    "Products of three or more spins have no OMMX form and are refused, and so\n"
    "are biases and couplings that are NaN or infinite (kvp text keeps them).\n"
    "An OMMX instance with constraints is refused unless --drop-constraints is\n"
    "given; then its objective alone is written.\n";

int convert(const Args& args) {
  if (args.positional.size() != 2) fail("convert needs IN and OUT; see `kelvarin convert --help`");
  const std::string& out = args.positional[1];
  std::string to = format_of_extension(out).value_or("kvp");
  if (const auto it = args.options.find("to"); it != args.options.end()) {
    if (!known_format(it->second)) fail("unknown format `" + it->second + "`; use kvp, ommx, gset, qubo, coo or mtx");
    to = it->second;
  }
  // kvp text carries NaN and infinity and reads them back; the others cannot.
  const Problem p = load(args.positional[0], {to == "kvp", args.drop_constraints}, chosen_format(args));
  if (to != "kvp" && p.ancillas > 0)
    fail(p.path + ": products of three or more spins have no " + (to == "ommx" ? std::string("OMMX") : to) + " form",
         kRefused);
  if (to == "ommx") {
    const auto exported = kv::ommx::export_graph(p.graph, p.offset);
    write_file(out, std::string(exported.bytes.begin(), exported.bytes.end()));
  } else if (to != "kvp") {
    auto text = write_foreign(to, p.graph, p.offset);
    if (text.index() == 1) fail(p.path + ": " + std::get<1>(text), kRefused);
    write_file(out, std::get<0>(text));
  } else if (p.format == "kvp") {
    write_file(out, p.program.to_kvp());
  } else {
    auto program = kv::Program::from_graph(p.graph, kv::Schedule{});
    program.observe.push_back("constant=" + kv::number_text(p.offset));
    write_file(out, program.to_kvp());
  }
  return 0;
}

}  // namespace

const Command kConvert{"convert", kHelp, {"format", "to"}, "drop-constraints", convert, "convert IN OUT",
                       "rewrite a problem in another format (by OUT's name, or --to)"};

}  // namespace kv::tool
