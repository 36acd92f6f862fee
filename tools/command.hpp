// The commands of the tool, each in a file of its own, as main dispatches them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"

namespace kv::tool {

struct Command {
  std::string_view name;
  std::string_view help;
  std::vector<std::string> valued;  // the options that take a value
  std::string_view flag;            // the one valueless option besides --json and --help, or empty
  int (*run)(const Args& args);     // the exit code
  std::string_view synopsis;        // its arguments, as `kelvarin --help` lists them
  std::string_view summary;         // what it does, in a few words
  // Valueless options read like the valued ones: given, they are in
  // Args::options with an empty value.
  std::vector<std::string> switches = {};
};

extern const Command kSolve;
extern const Command kInfo;
extern const Command kBound;
extern const Command kGen;
extern const Command kCertify;
extern const Command kConvert;

}  // namespace kv::tool
