/*
 * Turns the words after a command's name into an Args record, then reads typed values out of its
 * options map. parse_args runs first and fills positional words, the option map and the three
 * booleans. unsigned_option, real_option, require_svg_name and refuse_unread only read that map
 * afterwards. Every error goes through fail, which throws a Failure carrying the message and an
 * exit code, kBadInput unless a caller names another.
 */
#include "args.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "numtext.hpp"

namespace kv::tool {

// Throws rather than returns, so each check that calls it stops at the first problem it meets.
void fail(std::string message, int code) { throw Failure{std::move(message), code}; }

Args parse_args(int argc, char** argv, int first, const std::vector<std::string>& valued, std::string_view flag,
                const std::vector<std::string>& switches) {
  Args args;
  // Words before `first` are skipped. Each word is tested in this order: help, json, the command's
  // flag, a switch, a valued option, and otherwise a positional word. An unknown option met before
  // --help therefore fails before help is seen.
  for (int k = first; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--help" || a == "-h") {
      args.help = true;
    } else if (a == "--json") {
      args.json = true;
    } else if (!flag.empty() && a == "--" + std::string(flag)) {
      args.drop_constraints = true;
    } else if (a.rfind("--", 0) == 0 && std::find(switches.begin(), switches.end(), a.substr(2)) != switches.end()) {
      args.options[a.substr(2)] = "";
    } else if (a.rfind("--", 0) == 0 && a.size() > 2) {
      std::string key = a.substr(2), value;
      const auto eq = key.find('=');
      if (eq != std::string::npos) {
        value = key.substr(eq + 1);
        key = key.substr(0, eq);
      }
      if (std::find(valued.begin(), valued.end(), key) == valued.end()) fail("unknown option --" + key);
      if (eq == std::string::npos) {
        // The next word is taken whatever it is, so `--seed --json` gives seed the text `--json`.
        if (k + 1 >= argc) fail("option --" + key + " needs a value");
        value = argv[++k];
      }
      args.options[key] = value;
    } else {
      args.positional.push_back(a);
    }
  }
  return args;
}

// Only plain decimal digits are accepted: no sign, space or `+`. The fallback is returned
// unchecked against min and max.
uint64_t unsigned_option(const Args& args, const std::string& key, uint64_t fallback, uint64_t min, uint64_t max) {
  const auto it = args.options.find(key);
  if (it == args.options.end()) return fallback;
  const std::string& text = it->second;
  uint64_t v = 0;
  // Twenty digits is the length of UINT64_MAX. A twenty-digit value above it, such as
  // 18446744073709551616, passes this test but sets ERANGE below and is refused.
  bool ok = !text.empty() && text.size() <= 20;
  for (const char c : text) ok = ok && c >= '0' && c <= '9';
  if (ok) {
    // strtoull sets errno only on failure, so a value left over from an earlier call must be
    // cleared first.
    errno = 0;
    v = std::strtoull(text.c_str(), nullptr, 10);
    ok = errno == 0 && min <= v && v <= max;
  }
  if (!ok)
    fail("--" + key + " needs a whole number from " + kv::integer_text(min) + " to " + kv::integer_text(max) +
         ", not `" + text + "`");
  return v;
}

uint64_t unsigned_option(const Args& args, const std::string& key, uint64_t fallback, uint64_t max) {
  return unsigned_option(args, key, fallback, 0, max);
}

void refuse_unread(const Args& args, const std::vector<std::string>& read,
                   const std::function<std::string(const std::string&)>& why) {
  // The map is sorted by key, so when several options are unread, the alphabetically first one is
  // named. Positional words and the json, help and flag booleans are never checked here.
  for (const auto& [key, value] : args.options)
    if (std::find(read.begin(), read.end(), key) == read.end()) fail("--" + key + " does not apply " + why(key));
}

double real_option(const Args& args, const std::string& key, double fallback) {
  const auto it = args.options.find(key);
  if (it == args.options.end()) return fallback;
  const char* text = it->second.c_str();
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  // strtod skips leading whitespace, so ` 2` is accepted. `1.5x` stops at `x` and is refused, and
  // `inf` and `nan` parse but fail the finiteness test.
  if (*text == '\0' || *end != '\0' || !std::isfinite(v)) fail("--" + key + " needs a finite number, not `" + it->second + "`");
  return v;
}

// The drawings are SVG: a name that promises another format is refused
// rather than filled with SVG. A name without an extension (a device, a
// pipe) is taken as it is.
void require_svg_name(const Args& args, const std::string& key) {
  const auto it = args.options.find(key);
  if (it == args.options.end()) return;
  const std::string& path = it->second;
  // Only `/` separates directories, so `dir.v2/plot` yields the name `plot`, which has no
  // extension and is accepted.
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // A leading dot, as in `.hidden`, is not taken as an extension.
  if (dot == std::string::npos || dot == 0) return;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The comparison is case-insensitive, so `a.SVG` passes, while `out.svg.gz` has the extension
  // `gz` and is refused.
  if (extension != "svg") fail("--" + key + " writes SVG; give it a .svg name, not `" + path + "`");
}

bool ends_with(std::string_view s, std::string_view tail) {
  // Case-sensitive, and an empty tail always matches.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace kv::tool
