// The command line: how a run fails, and the options a command was given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kv::tool {

// Exit codes: 0 done, 1 the problem was read but the request cannot be met,
// 2 the command line or the input file is wrong.
constexpr int kRefused = 1;
constexpr int kBadInput = 2;

// A failure that ends the program with one line on stderr.
struct Failure {
  std::string message;
  int code;
};

[[noreturn]] void fail(std::string message, int code = kBadInput);

struct Args {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  bool json = false;
  bool help = false;
  bool drop_constraints = false;
};

// The words from argv[first] on. valued are the options that take a value;
// flag is the one valueless option a command may take besides --json and
// --help (it sets drop_constraints), or empty. switches are valueless options
// kept in options with an empty value.
Args parse_args(int argc, char** argv, int first, const std::vector<std::string>& valued, std::string_view flag,
                const std::vector<std::string>& switches = {});

// The option's value as a whole number from min to max, or fallback when not
// given; any other text is refused with the same message, naming the range.
uint64_t unsigned_option(const Args& args, const std::string& key, uint64_t fallback, uint64_t min, uint64_t max);
// The same from 0.
uint64_t unsigned_option(const Args& args, const std::string& key, uint64_t fallback, uint64_t max);

// The one rule for options a run does not read: each given option outside
// `read` is refused with "--OPTION does not apply " + why(OPTION), never
// silently ignored.
void refuse_unread(const Args& args, const std::vector<std::string>& read,
                   const std::function<std::string(const std::string&)>& why);

// The option's value as a finite number, or fallback when not given.
double real_option(const Args& args, const std::string& key, double fallback);

// Refuses a drawing option whose file name has an extension other than .svg.
void require_svg_name(const Args& args, const std::string& key);

bool ends_with(std::string_view s, std::string_view tail);

}  // namespace kv::tool
