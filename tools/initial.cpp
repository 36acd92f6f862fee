/*
 * Reads the --initial file into one flat array of spins, n per state, for a problem without
 * ancilla spins. Each line that is not blank and does not start with # is one state, given either
 * as a word of + and - signs, optionally after the word spins, or as n values separated by blanks
 * or commas in the model's own 0/1 or -1/+1 form. The file must hold exactly one state or one per
 * read.
 */
#include "initial.hpp"

#include <algorithm>
#include <string_view>

#include "args.hpp"
#include "files.hpp"
#include "numtext.hpp"
#include "problem.hpp"

namespace kv::tool {

namespace {

constexpr std::string_view kBlank = " \t\r\f\v";

std::string_view trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlank) - first + 1);
}

// The values of a trimmed line: runs of blanks, or one comma with blanks
// around it, separate them; an empty value (two commas, or one at either end)
// is kept, to be refused.
std::vector<std::string_view> values_of(std::string_view line) {
  std::vector<std::string_view> values;
  size_t at = 0;
  for (;;) {
    const size_t end = std::min(line.find_first_of(" \t\r\f\v,", at), line.size());
    values.push_back(line.substr(at, end - at));
    if (end == line.size()) return values;
    at = line.find_first_not_of(kBlank, end);
    // A comma is skipped together with the blanks on both sides, so "1, 0,1" gives 1, 0, 1 while
    // "1,,0" gives 1, an empty value, 0.
    if (at != std::string_view::npos && line[at] == ',') at = line.find_first_not_of(kBlank, at + 1);
    if (at == std::string_view::npos) {
      // Only a trailing comma gets here, since the line is trimmed; it leaves an empty last value
      // to be refused.
      values.emplace_back();
      return values;
    }
  }
}

std::string counted(uint64_t count, const std::string& what) {
  // counted(1, "read") gives "1 read" and counted(3, "spin") gives "3 spins".
  return kv::integer_text(count) + " " + what + (count == 1 ? "" : "s");
}

bool spin_word(std::string_view word) { return !word.empty() && word.find_first_not_of("+-") == std::string_view::npos; }

}  // namespace

Starts read_starts(const std::string& path, const Problem& p, uint64_t reads) {
  if (p.ancillas > 0)
    fail(p.path + ": --initial cannot start it: lowering its products of three or more spins adds ancilla spins, "
                  "which a state does not give",
         kRefused);
  std::string bytes;
  if (const auto reason = read_file(path, bytes)) fail("cannot read " + path + ": " + *reason);
  const bool binary = p.vartype == kv::Vartype::binary;
  const std::string takes = binary ? "0 or 1" : "-1 or +1";
  const uint64_t n = p.input_spins;
  Starts starts;
  starts.n = n;
  uint64_t number = 0;
  // The test start < size means a final newline adds no empty last line; lines are still numbered
  // from 1 for the messages.
  for (size_t start = 0; start < bytes.size();) {
    size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    const std::string_view line = trimmed(std::string_view(bytes).substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const std::string where = path + ":" + kv::integer_text(number) + ": ";
    // Tested before the line is parsed, so the first state beyond reads is named at its own line.
    if (starts.rows == reads)
      fail(where + "a state beyond the " + counted(reads, "read") +
           " asked for; --initial takes one state for every read or one per read");
    std::vector<std::string_view> values = values_of(line);
    if (values.size() == 2 && values[0] == "spins") values.erase(values.begin());
    // + becomes +1 and - becomes -1; a value such as -1 holds a digit, so it is not a spin word
    // and goes to the value path.
    if (values.size() == 1 && spin_word(values[0])) {
      // The spins as solve prints them, whatever the model's values.
      if (values[0].size() != n)
        fail(where + "the state has " + counted(values[0].size(), "spin") + "; " + p.path + " has " + kv::integer_text(n));
      for (const char c : values[0]) starts.spins.push_back(c == '+' ? int8_t{1} : int8_t{-1});
      ++starts.rows;
      continue;
    }
    if (values.size() != n)
      fail(where + "the state has " + counted(values.size(), "value") + "; " + p.path + " has " +
           counted(n, "variable"));
    for (uint64_t k = 0; k < n; ++k) {
      const std::string_view v = values[k];
      int8_t spin = 0;
      // A binary model takes 1 and 0, a spin model 1, +1 and -1; anything else, 0 in a spin model
      // included, leaves spin 0 and is refused.
      if (binary ? v == "1" : (v == "1" || v == "+1")) spin = 1;
      if (binary ? v == "0" : v == "-1") spin = -1;
      if (spin == 0)
        fail(where + "variable " + kv::integer_text(k) + (v.empty() ? " is empty" : " is `" + std::string(v) + "`") +
             "; the variables of " + p.path + " take " + takes);
      starts.spins.push_back(spin);
    }
    ++starts.rows;
  }
  if (starts.rows == 0) fail(path + ": no state; --initial takes one state for every read or one per read");
  // Only a count of 1 or of reads passes.
  if (starts.rows != 1 && starts.rows != reads)
    fail(path + ": " + counted(starts.rows, "state") + " for " + counted(reads, "read") +
         "; --initial takes one state for every read or one per read");
  return starts;
}

}  // namespace kv::tool
