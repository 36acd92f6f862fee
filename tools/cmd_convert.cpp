// convert: a kvp program as an OMMX instance, or the reverse.
#include <string>

#include "command.hpp"
#include "numtext.hpp"
#include "ommx.hpp"
#include "problem.hpp"
#include "report.hpp"
#include "schedule.hpp"

namespace kv::tool {

namespace {

constexpr const char* kHelp =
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

int convert(const Args& args) {
  if (args.positional.size() != 2) fail("convert needs IN and OUT; see `kelvarin convert --help`");
  const std::string& out = args.positional[1];
  // kvp text carries NaN and infinity and reads them back; OMMX cannot.
  const Problem p = load(args.positional[0], {!ends_with(out, ".ommx"), args.drop_constraints});
  if (ends_with(out, ".ommx")) {
    if (p.ancillas > 0) fail(p.path + ": products of three or more spins have no OMMX form", kRefused);
    const auto exported = kv::ommx::export_graph(p.graph);
    write_file(out, std::string(exported.bytes.begin(), exported.bytes.end()));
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

const Command kConvert{"convert", kHelp, {}, "drop-constraints", convert};

}  // namespace kv::tool
