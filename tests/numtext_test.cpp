#include "numtext.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace kv {
namespace {

TEST(NumberText, Table) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},           {-0.0, "-0"},          {1.0, "1"},        {-1.0, "-1"},
      {0.5, "0.5"},         {0.1, "0.1"},          {1e21, "1000000000000000000000"},
      {1.5e-7, "0.00000015"}, {123.456, "123.456"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"}, {std::nan(""), "NaN"}, {-std::nan(""), "NaN"},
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

}  // namespace
}  // namespace kv
