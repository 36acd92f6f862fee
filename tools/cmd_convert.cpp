// convert: a model from one file format to another.
#include <cstdio>
#include <string>
#include <variant>

#include "command.hpp"
#include "files.hpp"
#include "formats.hpp"
#include "numtext.hpp"
#include "problem.hpp"
#include "report.hpp"

namespace kv::tool {

namespace {

constexpr const char* kHelp =
    "usage: kelvarin convert IN OUT [--format NAME] [--to NAME] [--drop-constraints]\n"
    "\n"
    "Writes the model in IN to OUT and says on stderr, in one line, what it\n"
    "wrote. A file's format is told by its extension (a final .gz set aside; IN\n"
    "may be gzip-compressed, and OUT.gz is written so), or named by --format\n"
    "(IN) and --to (OUT); OUT of no extension gets kvp text, and IN of none is\n"
    "read as an OMMX instance or kvp text by its first bytes. The formats, read\n"
    "by every command:\n"
    "  kvp   .kvp          kvp program text; `observe constant=C`, `observe\n"
    "                      vartype=BINARY` and `observe sense=maximise` carry\n"
    "                      what other formats say of the problem\n"
    "  ommx  .ommx         OMMX instance (its objective; see --drop-constraints)\n"
    "  gset  .gset .rudy   max-cut graph: `n m`, then `i j w` (1-based). Edge\n"
    "                      weight w becomes the coupling -w/2 and the offset\n"
    "                      -(sum w)/2, so energy = -cut: the ground state is a\n"
    "                      maximum cut; solve and bound report the cut too\n"
    "  qubo  .qubo         qbsolv QUBO: `c` comments, `p qubo 0 maxnodes nnodes\n"
    "                      ncouplers`, then 0-based `i j v`\n"
    "  coo   .coo          `i j bias` lines, 0-based, after an optional\n"
    "                      `# vartype=SPIN|BINARY` (BINARY when absent)\n"
    "  mtx   .mtx          MatrixMarket coordinate matrix Q (real, integer or\n"
    "                      pattern; general or symmetric), energy x'Qx\n"
    "A QUBO (qubo, coo BINARY, mtx, OMMX) becomes spins by x = (1 + s)/2: the\n"
    "energy here is -sum h s - sum J s s, plus an offset that makes it the\n"
    "file's own energy. Every writer keeps the spin count, every bias and\n"
    "coupling and the offset exactly (reading OUT gives the same model bit for\n"
    "bit): qubo, mtx and coo keep the constant in a comment (`c constant=C`,\n"
    "`% constant=C`, `# constant=C`) that their readers take back, OMMX in its\n"
    "objective and kvp in `observe constant=C`; a coo file names its last\n"
    "variable in an entry (a zero one if need be). A model a format cannot hold\n"
    "is refused with the reason: a gset graph has no biases and no constant\n"
    "but -(sum w)/2. A bad line is refused as FILE:LINE: reason.\n"
    "\n"
    "A kvp program's colour classes, stages and other annotations have no other\n"
    "form. Products of three or more spins are written to kvp only, and so are\n"
    "biases and couplings that are NaN or infinite. An OMMX instance with\n"
    "constraints is refused unless --drop-constraints is given; then its\n"
    "objective alone is written.\n";

int convert(const Args& args) {
  if (args.positional.size() != 2) fail("convert needs IN and OUT; see `kelvarin convert --help`");
  const std::string& out = args.positional[1];
  // kvp is a placeholder: both branches below overwrite it.
  kv::formats::Format to = kv::formats::Format::kvp;
  if (const auto it = args.options.find("to"); it != args.options.end()) {
    const auto named = kv::formats::format_named(it->second);
    if (!named) fail("unknown format `" + it->second + "`; use kvp, ommx, gset, qubo, coo or mtx");
    to = *named;
  } else {
    // A name without an extension gets kvp text; an extension no format has is refused.
    auto guessed = kv::formats::guess(out, kv::formats::has_extension(out) ? "" : "kvp");
    if (auto* message = std::get_if<std::string>(&guessed)) {
      std::string text = *message;
      // The message names its format option for another caller, but here the output's format is
      // chosen by --to. The 28 is the length of that quoted phrase, and only its first occurrence
      // is replaced.
      if (const size_t at = text.find("--format (format= in Python)"); at != std::string::npos)
        text.replace(at, 28, "--to");
      fail(out + ": " + text);
    }
    to = std::get<kv::formats::Format>(guessed);
  }
  const std::string to_name(kv::formats::name_of(to));
  // kvp text carries NaN and infinity and reads them back; the others cannot.
  const bool to_kvp = to == kv::formats::Format::kvp;
  // The load is told whether the output is kvp, so that a model only kvp can hold is read only
  // when it can be written.
  const Problem p = load(args.positional[0], {to_kvp, args.drop_constraints}, chosen_format(args));
  if (!to_kvp && p.ancillas > 0)
    fail(p.path + ": products of three or more spins have no " + (to == kv::formats::Format::ommx ? std::string("OMMX") : to_name) +
             " form",
         kRefused);
  std::string content;
  // A kvp input written back as kvp is re-emitted from its program, which keeps the colour
  // classes, stages and annotations that the graph writers drop.
  if (to_kvp && p.format == "kvp") {
    content = p.program.to_kvp();
  } else {
    auto written = kv::formats::write(to, p.graph, terms_of(p));
    // A model the format cannot hold exits with 1, as the input itself was read without error.
    if (auto* refusal = std::get_if<kv::formats::WriteRefusal>(&written)) fail(p.path + ": " + refusal->reason, kRefused);
    content = std::move(std::get<std::string>(written));
  }
  // A name ending in .gz is written compressed, as it is read.
  const bool compressed = out.size() > 3 && (out.substr(out.size() - 3) == ".gz" || out.substr(out.size() - 3) == ".GZ");
  write_file(out, compressed ? gzip(content) : content);
  // Said on stderr as gen says it: stdout stays free for results.
  std::string line = "kelvarin: wrote " + out + " (" + to_name + "): " + kv::integer_text(p.input_spins) +
                     (p.input_spins == 1 ? " spin and " : " spins and ") + kv::integer_text(p.graph.edges) +
                     (p.graph.edges == 1 ? " coupling" : " couplings");
  // The constant is mentioned only when it is nonzero.
  if (p.offset != 0.0) line += ", constant " + kv::number_text(p.offset);
  if (p.sense == kv::ObjectiveSense::maximise) line += ", maximised";
  std::fprintf(stderr, "%s\n", line.c_str());
  return 0;
}

}  // namespace

const Command kConvert{"convert", kHelp, {"format", "to"}, "drop-constraints", convert, "convert IN OUT",
                       "rewrite a problem in another format (by OUT's name, or --to)"};

}  // namespace kv::tool
