#include "numtext.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace kv {

namespace {

// "NaN" (either sign: x86 arithmetic produces negative NaNs), "inf", "-inf";
// false for a finite value, which the caller writes.
bool append_special(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

void append_number(std::string& out, double value) {
  if (append_special(out, value)) return;
  // The shortest digits come from the scientific form; fixed notation's own
  // shortest form would spell out the exact binary value of a large integer
  // (1e23 as 99999999999999991611392), which is no shorter in characters.
  char scientific[32];
  const auto result = std::to_chars(scientific, scientific + sizeof scientific, value, std::chars_format::scientific);
  const std::string_view text(scientific, static_cast<size_t>(result.ptr - scientific));
  const size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // At most 17 digits and a point: a buffer on the stack spares the writer of
  // a long program one allocation per number.
  char buffer[32];
  size_t length = 0;
  for (const char c : mantissa)
    if (c != '.') buffer[length++] = c;
  const std::string_view digits(buffer, length);
  // value = 0.digits x 10^point
  const long point = exponent + 1L;
  const long count = static_cast<long>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<size_t>(point - count), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
}

void append_fixed(std::string& out, double value, int digits) {
  if (append_special(out, value)) return;
  // 309 integral digits of the largest double, a sign, a point and the decimals.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
  out.append(buffer, result.ptr);
}

std::string number_text(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

std::string integer_text(uint64_t value) { return std::to_string(value); }
std::string integer_text(int64_t value) { return std::to_string(value); }

}  // namespace kv
