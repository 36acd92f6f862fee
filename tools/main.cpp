// The kelvarin command-line tool: solve and inspect problem files. main
// finds the command, reads its options and turns every way out into one
// line on stderr and an exit code.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "kelvarin.h"

#include "args.hpp"
#include "command.hpp"
#include "files.hpp"

namespace {

using namespace kv::tool;

const Command* const kCommands[] = {&kSolve, &kInfo, &kBound, &kGen, &kCertify, &kConvert};

// The usage, made from the command table so that it lists what the tool has.
std::string usage() {
  std::string out = "usage: kelvarin <command> [options]\n\ncommands:\n";
  size_t width = 0;
  for (const Command* command : kCommands) width = std::max(width, command->synopsis.size());
  for (const Command* command : kCommands) {
    out += "  ";
    out += command->synopsis;
    out += std::string(width + 3 - command->synopsis.size(), ' ');
    out += command->summary;
    out += '\n';
  }
  out +=
      "\n"
      "FILE is a problem in one of the formats `kelvarin convert --help` lists,\n"
      "told by its extension or given with --format. Energies include the file's\n"
      "constant; an OMMX instance with constraints is solved as a model by `solve`,\n"
      "and the other commands read its objective alone when --drop-constraints is\n"
      "given.\n"
      "\n"
      "Run `kelvarin <command> --help` for the options of a command, and\n"
      "`kelvarin --version` for the version.\n";
  return out;
}

int run(int argc, char** argv) {
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    print_text(usage());
    return 0;
  }
  if (name == "--version") {
    const uint32_t v = kv_version();
    print("kelvarin %u.%u.%u (sweep kernels: %s)\n", v / 10000, v / 100 % 100, v % 100, kv_cpu_path());
    return 0;
  }
  for (const Command* command : kCommands) {
    if (command->name != name) continue;
    const Args args = parse_args(argc, argv, 2, command->valued, command->flag, command->switches);
    if (args.help) {
      print_text(command->help);
      return 0;
    }
    return command->run(args);
  }
  fail("unknown command `" + name + "`; see `kelvarin --help`");
}

}  // namespace

int main(int argc, char** argv) {
  install_signal_handlers();
  int code = 0;
  bool reported = false;
  // Nothing escapes: every way out is one line on stderr and an exit code.
  try {
    if (argc < 2 || argv[1][0] == '\0') {
      std::fputs(usage().c_str(), stderr);
      code = kBadInput;
      reported = true;
    } else {
      code = run(argc, argv);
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
  if (const auto reason = finish_stdout(); reason && !reported) {
    std::fprintf(stderr, "kelvarin: cannot write standard output: %s\n", reason->c_str());
    code = kRefused;
  }
  // A stop that came after the run had already finished still ends the tool as a stop.
  if (code == 0 && interrupted() != 0) code = 128 + interrupted();
  return code;
}
