#include "numtext.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

namespace kv {
namespace {

TEST(NumberText, Table) {
  const struct {
    double value;
    std::string text;
  } cases[] = {
      {0.0, "0"},           {-0.0, "-0"},          {1.0, "1"},        {-1.0, "-1"},
      {0.5, "0.5"},         {0.1, "0.1"},          {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"}, {123.456, "123.456"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {std::nan(""), "NaN"}, {-std::nan(""), "NaN"},
      {1e-7, "0.0000001"},  {0.001, "0.001"},      {100.0, "100"},    {12.5, "12.5"},
      // Large values keep their shortest digits, padded, not the exact binary expansion.
      {1e23, "100000000000000000000000"}, {-2.5e20, "-250000000000000000000"},
      {-1.8559937077621722e111, "-18559937077621722" + std::string(95, '0')},
  };
  for (const auto& c : cases) EXPECT_EQ(number_text(c.value), c.text) << c.text;
}

TEST(NumberText, RoundTripsExtremes) {
  for (const double v : {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                         -std::numeric_limits<double>::min(), 1.0 / 3.0}) {
    const std::string text = number_text(v);
    EXPECT_EQ(text.find('e'), std::string::npos);
    EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

TEST(NumberText, ShortestDigitsAtEveryMagnitude) {
  std::mt19937_64 bits(7);
  for (int k = 0; k < 50000; ++k) {
    const double v = std::bit_cast<double>(bits());
    if (!std::isfinite(v)) continue;
    const std::string text = number_text(v);
    ASSERT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<uint64_t>(v)) << text;
    // No more significant digits than the shortest round trip needs (17 at most).
    std::string digits;
    for (const char c : text)
      if (c >= '0' && c <= '9') digits += c;
    digits.erase(0, digits.find_first_not_of('0'));
    digits.erase(digits.find_last_not_of('0') + 1);
    ASSERT_LE(digits.size(), 17u) << text;
    // Below 2^53 the integral part is exact, so the text is fixed notation's shortest form.
    if (std::fabs(v) < 0x1p53) {
      char fixed[1100];
      const auto r = std::to_chars(fixed, fixed + sizeof fixed, v, std::chars_format::fixed);
      ASSERT_EQ(text, std::string(fixed, r.ptr));
    }
  }
}

// The writer as it was before ffb8058 moved its digits to a stack buffer.
std::string reference_number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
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
  std::string digits;
  for (const char c : mantissa)
    if (c != '.') digits += c;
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
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

TEST(NumberText, SameTextAsTheReferenceWriter) {
  std::mt19937_64 bits(11);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  for (int k = 0; k < 200000; ++k) {
    // Arbitrary bit patterns (every magnitude, NaNs and infinities included),
    // then short decimals scaled across the range where the point moves.
    const double v = k % 2 ? std::bit_cast<double>(bits()) : unit(bits) * std::pow(10.0, static_cast<int>(bits() % 41) - 20);
    // Appended after text already there, as the program writer does.
    std::string appended = "x", expected = "x";
    append_number(appended, v);
    expected += reference_number_text(v);
    ASSERT_EQ(appended, expected) << std::bit_cast<uint64_t>(v);
  }
}

}  // namespace
}  // namespace kv
