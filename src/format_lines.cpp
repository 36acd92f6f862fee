#include "format_lines.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "utf8.hpp"

namespace kv::lines {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string shown(std::string_view token) { return utf8::excerpt(token); }

uint64_t index(std::string_view token, uint64_t line, std::string_view what) {
  uint64_t v = 0;
  bool digits = !token.empty();
  for (const char c : token) {
    digits = digits && is_digit(c);
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (!digits)
    throw Refusal{line, "bad " + std::string(what) + " `" + shown(token) + "`: expected a whole number"};
  // Up to 19 digits cannot overflow; a longer number is redone with care.
  if (token.size() <= 19) return v;
  v = 0;
  for (const char c : token) {
    const auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

bool decimal(std::string_view s, bool integer_only) {
  size_t k = 0;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  const size_t whole = k;
  while (k < s.size() && is_digit(s[k])) ++k;
  bool any = k > whole;
  if (integer_only) return any && k == s.size();
  if (k < s.size() && s[k] == '.') {
    ++k;
    const size_t fraction = k;
    while (k < s.size() && is_digit(s[k])) ++k;
    any = any || k > fraction;
  }
  if (!any) return false;
  if (k < s.size() && (s[k] == 'e' || s[k] == 'E')) {
    ++k;
    if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
    const size_t exponent = k;
    while (k < s.size() && is_digit(s[k])) ++k;
    if (k == exponent) return false;
  }
  return k == s.size();
}

double value(std::string_view token, uint64_t line, std::string_view what, bool integer_only) {
  // Whole numbers of up to 15 digits, the common case, are exact as doubles:
  // converted directly they are the value from_chars rounds to.
  if (!token.empty() && token.size() <= 16) {
    const bool negative = token[0] == '-';
    const size_t first = negative || token[0] == '+' ? 1 : 0;
    if (token.size() > first && token.size() - first <= 15) {
      uint64_t v = 0;
      bool digits = true;
      for (size_t k = first; k < token.size(); ++k) {
        digits = digits && is_digit(token[k]);
        v = v * 10 + static_cast<uint64_t>(token[k] - '0');
      }
      if (digits) return negative ? -static_cast<double>(v) : static_cast<double>(v);
    }
  }
  if (!decimal(token, integer_only))
    throw Refusal{line, "bad " + std::string(what) + " `" + shown(token) + "`: expected a decimal number"};
  // from_chars takes no leading '+'; the grammar above allows one.
  std::string_view digits = token;
  if (digits[0] == '+') digits.remove_prefix(1);
  double v = 0.0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
  // Beyond the range of a double either way: strtod rounds to infinity or to
  // zero and the subnormals, as a correct conversion does.
  if (result.ec == std::errc::result_out_of_range) v = std::strtod(std::string(digits).c_str(), nullptr);
  if (!std::isfinite(v))
    throw Refusal{line, std::string(what) + " `" + shown(token) + "` is not a finite number"};
  return v;
}

std::optional<double> constant(const Tokens& words, uint64_t line) {
  for (const auto word : words)
    if (starts_with(word, "constant=")) return value(word.substr(9), line, "constant");
  return std::nullopt;
}

Tokens comment_words(const Tokens& tokens) {
  Tokens words;
  if (tokens[0].size() > 1) words.push_back(tokens[0].substr(1));
  words.insert(words.end(), tokens.begin() + 1, tokens.end());
  return words;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace kv::lines
