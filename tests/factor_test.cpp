/*
 * Tests Factor::make, which returns a FactorResult variant holding either a Factor or a
 * FactorError. Each refusal case breaks more than one rule at once, so the error kind it expects
 * shows which check runs first: an empty spin list, then a non-finite weight, then a spin at or
 * above n, then a repeated spin. The second test checks that accepted factors keep their spins in
 * the given order and keep the weight exactly, including the sign of a zero.
 */
#include "factor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kv {
namespace {

// Infinity counts as non-finite, just as NaN does.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The case with spins {9, 0} and a NaN weight reports NonFinite rather than OutOfRange, so the
// weight is checked before the range. The case {2, 0, 2, 2, 5} reports OutOfRange at n = 3 and
// RepeatedVariable at n = 6, so the range is checked before repeats. The last case puts a spin
// equal to n, which is out of range.
TEST(Factor, RefusalsInCheckOrder) {
  const struct {
    std::vector<uint64_t> spins;
    uint64_t n;
    double weight;
    FactorError::Kind kind;
    const char* message;
  } cases[] = {
      {{}, 3, std::nan(""), FactorError::Kind::Empty, "a factor needs at least one variable"},
      {{0}, 3, kInf, FactorError::Kind::NonFinite, "a factor's weight must be finite"},
      {{9, 0}, 3, std::nan(""), FactorError::Kind::NonFinite, "a factor's weight must be finite"},
      {{2, 0, 2, 2, 5}, 3, 1.0, FactorError::Kind::OutOfRange,
       "variable 5 is out of range for a model of 3 variables"},
      {{2, 0, 2, 2, 5}, 6, 1.0, FactorError::Kind::RepeatedVariable,
       "variable 2 appears 3 times in one factor; s*s = 1, so this is not the factor you wrote -- an even count "
       "collapses it to a constant and an odd count lowers its order"},
      // The smallest repeated spin is named, not the first one met.
      {{7, 7, 1, 4, 1}, 8, -2.0, FactorError::Kind::RepeatedVariable,
       "variable 1 appears 2 times in one factor; s*s = 1, so this is not the factor you wrote -- an even count "
       "collapses it to a constant and an odd count lowers its order"},
      {{4294967295}, 4294967295, 1.0, FactorError::Kind::OutOfRange,
       "variable 4294967295 is out of range for a model of 4294967295 variables"},
  };
  for (const auto& c : cases) {
    const FactorResult r = Factor::make(c.spins, c.n, c.weight);
    const auto* error = std::get_if<FactorError>(&r);
    // ASSERT stops this iteration if make accepted the input, and the streamed message names the
    // case.
    ASSERT_NE(error, nullptr) << c.message;
    EXPECT_EQ(error->kind, c.kind);
    EXPECT_EQ(error->text(), c.message);
  }
}

TEST(Factor, KeepsGivenOrderAndWeight) {
  const struct {
    std::vector<uint64_t> spins;
    uint64_t n;
    double weight;
  } cases[] = {
      {{3, 1}, 4, 1.0},
      {{0}, 1, -0.0},
      {{5, 0, 9, 2}, 10, 0.125},
      {{4294967294}, 4294967295, -3.5},
  };
  // The largest in-range spin is n - 1, as in the last case, 4294967294 with n = 4294967295.
  for (const auto& c : cases) {
    const FactorResult r = Factor::make(c.spins, c.n, c.weight);
    const auto* f = std::get_if<Factor>(&r);
    ASSERT_NE(f, nullptr);
    // The spins are copied into a vector to compare them, which also checks that {3, 1} and {5, 0,
    // 9, 2} come back unsorted.
    EXPECT_EQ(std::vector<uint64_t>(f->spins.begin(), f->spins.end()), c.spins);
    // -0.0 == 0.0 compares true, so only signbit shows whether the sign of the zero weight
    // survived.
    EXPECT_EQ(std::signbit(f->weight), std::signbit(c.weight));
    EXPECT_EQ(f->weight, c.weight);
  }
}

}  // namespace
}  // namespace kv
