// The line grammar the foreign formats share: whitespace-separated tokens,
// numbers checked as text before conversion, comments with `constant=C`, and
// the first bad line thrown as a Refusal that the readers turn into a value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::tool::lines {

// The first bad line; caught at the module's edge and returned as a value.
struct Refusal {
  uint64_t line;
  std::string reason;
};

using Tokens = std::vector<std::string_view>;

inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Calls each(number, tokens) for every line that is not blank, numbered from 1.
template <class Each>
void each_line(std::string_view text, Each each) {
  uint64_t number = 0;
  Tokens tokens;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    tokens.clear();
    for (size_t k = start; k < end;) {
      while (k < end && blank(text[k])) ++k;
      const size_t first = k;
      while (k < end && !blank(text[k])) ++k;
      if (k > first) tokens.push_back(text.substr(first, k - first));
    }
    if (!tokens.empty()) each(number, tokens);
    start = end + 1;
  }
}

std::string text(std::string_view token);
bool digits(std::string_view s);
// A whole number; one too large for 64 bits saturates, which every range
// test of the readers then refuses.
uint64_t index(std::string_view token, uint64_t line, const std::string& what);
// [+-]digits[.digits] or [+-].digits, then an optional exponent; with
// integer_only, [+-]digits alone.
bool decimal(std::string_view s, bool integer_only);
// A finite decimal number, or a Refusal naming what it was to be.
double value(std::string_view token, uint64_t line, const std::string& what, bool integer_only = false);
bool starts_with(std::string_view s, std::string_view head);
// The value of a `constant=C` word of a comment, if it has one.
std::optional<double> constant(const Tokens& words, uint64_t line);
// A comment's words: its first token without the marker, when anything is
// left of it, and the rest.
Tokens comment_words(const Tokens& tokens);
std::string lower(std::string_view s);

}  // namespace kv::tool::lines
