#include "numtext.hpp"

#include <charconv>
#include <cmath>

namespace kv {

void append_number(std::string& out, double value) {
  // A NaN of either sign reads "NaN": x86 arithmetic produces negative NaNs.
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation of the largest double needs 309 digits plus sign; the
  // smallest subnormal needs 1074 fractional digits.
  char buffer[1100];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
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
