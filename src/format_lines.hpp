// The line grammar the text formats of other tools share: whitespace-separated
// tokens, numbers checked as text before conversion, comments with
// `constant=C`, and the first bad line thrown as a Refusal that the readers
// turn into a value at the module's edge.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::lines {

// The first bad line; caught inside the formats module and returned as a value.
struct Refusal {
  uint64_t line;
  std::string reason;
};

using Tokens = std::vector<std::string_view>;

inline bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The tokens of one line (without its newline), into tokens.
inline void tokenize(std::string_view line, Tokens& tokens) {
  tokens.clear();
  const char* const data = line.data();
  const size_t end = line.size();
  for (size_t k = 0; k < end;) {
    while (k < end && blank(data[k])) ++k;
    const size_t first = k;
    while (k < end && !blank(data[k])) ++k;
    if (k > first) tokens.emplace_back(data + first, k - first);
  }
}

// Calls each(number, tokens) for every line that is not blank, numbered from 1.
template <class Each>
void each_line(std::string_view text, Each each) {
  uint64_t number = 0;
  Tokens tokens;
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++number;
    tokenize(text.substr(start, end - start), tokens);
    if (!tokens.empty()) each(number, tokens);
    start = end + 1;
  }
}

// The token as a message quotes it: an excerpt, safe to print.
std::string shown(std::string_view token);

// A whole number (ASCII digits only). One too large for 64 bits comes back as
// UINT64_MAX, which every range test then refuses; the message quotes the
// token as written, never that value.
uint64_t index(std::string_view token, uint64_t line, std::string_view what);

// [+-]digits[.digits] or [+-].digits, then an optional exponent; with
// integer_only, [+-]digits alone.
bool decimal(std::string_view s, bool integer_only);

// A finite decimal number, or a Refusal naming what it was to be.
double value(std::string_view token, uint64_t line, std::string_view what, bool integer_only = false);

inline bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// The value of a `constant=C` word of a comment, if it has one.
std::optional<double> constant(const Tokens& words, uint64_t line);

// A comment's words: its first token without the marker, when anything is
// left of it, and the rest.
Tokens comment_words(const Tokens& tokens);

std::string lower(std::string_view s);

}  // namespace kv::lines
