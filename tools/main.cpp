// The kelvarin command-line tool: solve and inspect problem files. main
// finds the command, reads its options and turns every way out into one
// line on stderr and an exit code.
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

const Command* const kCommands[] = {&kSolve, &kInfo, &kBound, &kGen, &kCertify, &kConvert};

int run(int argc, char** argv) {
  const std::string name = argv[1];
  if (name == "--help" || name == "-h" || name == "help") {
    print_text(kUsage);
    return 0;
  }
  if (name == "--version") {
    const uint32_t v = kv_version();
    print("kelvarin %u.%u.%u (sweep kernels: %s)\n", v / 10000, v / 100 % 100, v % 100, kv_cpu_path());
    return 0;
  }
  for (const Command* command : kCommands) {
    if (command->name != name) continue;
    const Args args = parse_args(argc, argv, 2, command->valued, command->flag);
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
      std::fputs(kUsage, stderr);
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
