#include "numtext.hpp"

#include <charconv>
#include <cmath>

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
  // Fixed notation of the largest double needs 309 digits plus sign; the
  // smallest subnormal needs 1074 fractional digits.
  char buffer[1100];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  out.append(buffer, result.ptr);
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
