#include "format_lines.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace kv::tool::lines {

std::string text(std::string_view token) { return std::string(token); }

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A whole number; one too large for 64 bits saturates, which every range
// test of the readers then refuses.
uint64_t index(std::string_view token, uint64_t line, const std::string& what) {
  if (!digits(token)) throw Refusal{line, "bad " + what + " `" + text(token) + "`: expected a whole number"};
  uint64_t v = 0;
  for (const char c : token) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  return v;
}

// [+-]digits[.digits] or [+-].digits, then an optional exponent; with
// integer_only, [+-]digits alone.
bool decimal(std::string_view s, bool integer_only) {
  size_t k = 0;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  const size_t whole = k;
  while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
  bool any = k > whole;
  if (integer_only) return any && k == s.size();
  if (k < s.size() && s[k] == '.') {
    ++k;
    const size_t fraction = k;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
    any = any || k > fraction;
  }
  if (!any) return false;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    const size_t exponent = k;
    while (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
    if (k == exponent) return false;
  }
  return k == s.size();
}

double value(std::string_view token, uint64_t line, const std::string& what, bool integer_only) {
  if (!decimal(token, integer_only))
    throw Refusal{line, "bad " + what + " `" + text(token) + "`: expected a decimal number"};
  const std::string copy(token);
  const double v = std::strtod(copy.c_str(), nullptr);
  if (!std::isfinite(v)) throw Refusal{line, what + " `" + copy + "` is not a finite number"};
  return v;
}

bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// The value of a `constant=C` word of a comment, if it has one.
std::optional<double> constant(const Tokens& words, uint64_t line) {
  for (const auto word : words)
    if (starts_with(word, "constant=")) return value(word.substr(9), line, "constant");
  return std::nullopt;
}

// A comment's words: its first token without the marker, when anything is
// left of it, and the rest.
Tokens comment_words(const Tokens& tokens) {
  Tokens words;
  if (tokens[0].size() > 1) words.push_back(tokens[0].substr(1));
  words.insert(words.end(), tokens.begin() + 1, tokens.end());
  return words;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace kv::tool::lines
