// The library's number text, shared by messages and the program writer.
#pragma once

#include <cstdint>
#include <string>

namespace kv {

// Shortest decimal that reads back as the identical double, never in exponent
// form, no fractional part when integral: "1", "0.5", "-0", "NaN", "inf", "-inf".
std::string number_text(double value);
void append_number(std::string& out, double value);

// Fixed-point text with `digits` (at most 80) decimals at any magnitude; the same "NaN",
// "inf" and "-inf" as above.
void append_fixed(std::string& out, double value, int digits);

// Integers in plain decimal.
std::string integer_text(uint64_t value);
std::string integer_text(int64_t value);

}  // namespace kv
