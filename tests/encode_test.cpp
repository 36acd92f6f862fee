/*
 * Checks Slot, which stores one variable of k values in a block of spins starting at a given
 * index, under a one-hot, binary or domain-wall encoding. The tests cover its width, its decoding
 * of spin patterns, and the penalty it adds to a GraphBuilder so that valid patterns have the
 * lowest energy. They also check add_product, which expands a weighted product of two linear spin
 * forms into biases and couplings. Model::expand_product and Model::emit expand a product of many
 * forms into monomials, sending degree 1 and 2 terms to the builder and longer ones to a
 * HigherOrder list. Energies follow E = -Σ h s - Σ J s s, so builder entries are negated
 * coefficients.
 */
#include "encode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "model.hpp"
#include "model_fixture.hpp"

namespace kv {
namespace {

constexpr Encoding kEncodings[] = {Encoding::OneHot, Encoding::Binary, Encoding::DomainWall};

// Narrows each value to int8_t so plain integer lists can spell patterns.
std::vector<int8_t> spins_of(std::initializer_list<int> values) {
  std::vector<int8_t> out;
  for (const int v : values) out.push_back(static_cast<int8_t>(v));
  return out;
}

// One-hot uses k spins, domain wall k - 1, and binary enough bits to hold k - 1. For example k = 5
// needs 3 bits, and even the largest uint64_t k needs only 64.
TEST(Slot, Widths) {
  const struct {
    Encoding encoding;
    uint64_t k, width;
  } cases[] = {
      {Encoding::OneHot, 2, 2},     {Encoding::OneHot, 5, 5},     {Encoding::DomainWall, 2, 1},
      {Encoding::DomainWall, 4, 3}, {Encoding::Binary, 2, 1},     {Encoding::Binary, 3, 2},
      {Encoding::Binary, 4, 2},     {Encoding::Binary, 5, 3},     {Encoding::Binary, 8, 3},
      {Encoding::Binary, 9, 4},     {Encoding::Binary, 1ULL << 32, 32},
      {Encoding::Binary, std::numeric_limits<uint64_t>::max(), 64},
  };
  for (const auto& c : cases) EXPECT_EQ((Slot{0, c.k, c.encoding}.width()), c.width) << c.k;
}

TEST(Slot, EncodingText) {
  EXPECT_EQ(encoding_text(Encoding::OneHot), "OneHot");
  EXPECT_EQ(encoding_text(Encoding::Binary), "Binary");
  EXPECT_EQ(encoding_text(Encoding::DomainWall), "DomainWall");
}

TEST(Slot, DecodingInvertsEncodingForEveryValue) {
  for (const Encoding e : kEncodings)
    for (uint64_t k = 2; k <= 9; ++k) {
      // The block sits after three unrelated spins, which must not matter.
      const Slot slot{3, k, e};
      for (uint64_t v = 0; v < k; ++v) {
        // The block is surrounded by spins at +1, including two after it, so decode must read only
        // its own width.
        std::vector<int8_t> spins(3 + slot.width() + 2, 1);
        testing::write_pattern(slot, v, spins);
        EXPECT_EQ(slot.decode(spins), std::optional<uint64_t>(v)) << encoding_text(e) << " k=" << k;
      }
    }
}

// Domain wall accepts only a run of +1 at the front and decodes to its length. Binary reads spin j
// = +1 as bit j set, lowest bit first, and rejects a value not below k.
TEST(Slot, DecodingPatterns) {
  const struct {
    Slot slot;
    std::vector<int8_t> spins;
    std::optional<uint64_t> value;
  } cases[] = {
      {{0, 3, Encoding::OneHot}, spins_of({-1, -1, -1}), std::nullopt},
      {{0, 3, Encoding::OneHot}, spins_of({1, -1, 1}), std::nullopt},
      {{0, 3, Encoding::OneHot}, spins_of({-1, 1, -1}), 1},
      {{0, 4, Encoding::DomainWall}, spins_of({1, 1, -1}), 2},
      {{0, 4, Encoding::DomainWall}, spins_of({-1, 1, -1}), std::nullopt},
      {{0, 4, Encoding::DomainWall}, spins_of({1, -1, 1}), std::nullopt},
      {{0, 4, Encoding::DomainWall}, spins_of({1, 1, 1}), 3},
      {{0, 4, Encoding::DomainWall}, spins_of({-1, -1, -1}), 0},
      {{0, 5, Encoding::Binary}, spins_of({1, -1, 1}), std::nullopt},  // 5 is not below 5
      {{0, 5, Encoding::Binary}, spins_of({-1, -1, 1}), 4},
      {{0, 3, Encoding::Binary}, spins_of({1, 1}), std::nullopt},
      {{1, 2, Encoding::Binary}, spins_of({-1, 1}), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(c.slot.decode(c.spins), c.value);
}

TEST(Slot, BinaryIntegerPattern) {
  // Integers(10, 13): the value 12 has index 2, spelled (-1, +1).
  const Domain d = Domain::make_integers(10, 13);
  const Slot slot{0, d.size(), Encoding::Binary};
  std::vector<int8_t> spins(2);
  testing::write_pattern(slot, *d.index_of(12), spins);
  EXPECT_EQ(spins, spins_of({-1, 1}));
}

// Energies of every pattern of the block under its penalty alone.
struct PatternEnergies {
  std::vector<double> valid, invalid;
};

// Builds a graph of the block alone and tries all 2^width patterns, with bit j giving spin j. Each
// energy is filed as valid or invalid by whether decode accepts its pattern.
PatternEnergies penalty_energies(const Slot& slot, double P) {
  GraphBuilder b(slot.width());
  slot.add_penalty(b, P);
  const Graph g = std::move(b).build();
  PatternEnergies out;
  std::vector<int8_t> spins(slot.width());
  for (uint64_t bits = 0; bits < (uint64_t{1} << slot.width()); ++bits) {
    for (uint64_t j = 0; j < slot.width(); ++j) spins[j] = (bits >> j) & 1 ? 1 : -1;
    (slot.decode(spins) ? out.valid : out.invalid).push_back(g.energy(spins));
  }
  return out;
}

TEST(SlotPenalty, ValidPatternsShareTheLowestEnergyAndInvalidOnesPayTheMargin) {
  const struct {
    Encoding encoding;
    double margin;  // in units of P
  } cases[] = {{Encoding::OneHot, 1.0}, {Encoding::DomainWall, 4.0}};
  for (const auto& c : cases)
    for (const double P : {2.0, 3.5})
      for (uint64_t k = 2; k <= 7; ++k) {
        const PatternEnergies e = penalty_energies(Slot{0, k, c.encoding}, P);
        ASSERT_EQ(e.valid.size(), k);
        // All valid patterns must tie, and every invalid one must lie at least margin times P
        // above them.
        for (const double v : e.valid) EXPECT_EQ(v, e.valid[0]) << encoding_text(c.encoding) << " k=" << k;
        for (const double v : e.invalid)
          EXPECT_GE(v, e.valid[0] + c.margin * P) << encoding_text(c.encoding) << " k=" << k;
        if (c.encoding == Encoding::DomainWall) {
          // For example k = 4 and P = 1.5 give -3, as traced in DomainWallOfFourValues.
          EXPECT_EQ(e.valid[0], -P * double(k - 2)) << k;
        }
      }
}

TEST(SlotPenalty, OneHotOfTwoValues) {
  GraphBuilder b(2);
  EXPECT_TRUE((Slot{0, 2, Encoding::OneHot}.add_penalty(b, 2.0)));
  const Graph g = std::move(b).build();
  EXPECT_EQ(g.h, (std::vector<double>{0.0, 0.0}));
  // The one coupling appears twice because each endpoint's row stores it.
  EXPECT_EQ(g.weights, (std::vector<double>{-1.0, -1.0}));
  EXPECT_EQ(g.energy(spins_of({1, -1})), -1.0);
  EXPECT_EQ(g.energy(spins_of({-1, 1})), -1.0);
  // Both invalid patterns sit 2 = P above the valid ones, the one-hot margin.
  EXPECT_EQ(g.energy(spins_of({1, 1})), 1.0);
  EXPECT_EQ(g.energy(spins_of({-1, -1})), 1.0);
}

TEST(SlotPenalty, OneHotOfFiveValuesInItsCallOrder) {
  GraphBuilder b(7);
  Slot{2, 5, Encoding::OneHot}.add_penalty(b, 4.0);
  // Five spins give 5 * 4 / 2 = 10 pairs.
  ASSERT_EQ(b.couplings.size(), 10u);
  // Row by row: every pair (j, l > j) before the next j.
  size_t n = 0;
  for (uint32_t j = 2; j < 7; ++j)
    for (uint32_t l = j + 1; l < 7; ++l) {
      EXPECT_EQ(b.couplings[n].i, j);
      EXPECT_EQ(b.couplings[n].j, l);
      EXPECT_EQ(b.couplings[n].J, -2.0);
      ++n;
    }
  // Each coupling is -P/2 = -2 and each bias -(k - 2)P/2 = -6, which matches P/4 (Σs + k - 2)^2 up
  // to a constant. Spins 0 and 1 lie outside the block and stay 0.
  EXPECT_EQ(b.h, (std::vector<double>{0, 0, -6, -6, -6, -6, -6}));
}

TEST(SlotPenalty, DomainWallOfFourValues) {
  GraphBuilder b(3);
  EXPECT_TRUE((Slot{0, 4, Encoding::DomainWall}.add_penalty(b, 1.5)));
  ASSERT_EQ(b.couplings.size(), 2u);
  EXPECT_EQ(b.couplings[0].i, 0u);
  EXPECT_EQ(b.couplings[0].j, 1u);
  EXPECT_EQ(b.couplings[0].J, 1.5);
  EXPECT_EQ(b.couplings[1].i, 1u);
  EXPECT_EQ(b.couplings[1].j, 2u);
  EXPECT_EQ(b.couplings[1].J, 1.5);
  // With all spins at -1 the energy is -(1.5 + 1.5) - (-1.5 + 1.5) = -3 = -P(k - 2). The invalid
  // pattern (-1, +1, -1) gives +3, which is 4P higher.
  EXPECT_EQ(b.h, (std::vector<double>{1.5, 0.0, -1.5}));
}

TEST(SlotPenalty, DomainWallOfTwoValuesCancelsOnItsOneSpin) {
  GraphBuilder b(1);
  EXPECT_TRUE((Slot{0, 2, Encoding::DomainWall}.add_penalty(b, 3.0)));
  EXPECT_TRUE(b.couplings.empty());
  // The chain's two end biases, +P and -P, land on the same single spin.
  EXPECT_EQ(b.h[0], 0.0);
}

TEST(SlotPenalty, BinaryAddsNothingAndIsExactOnlyForPowersOfTwo) {
  const struct {
    uint64_t k;
    bool exact;
  } cases[] = {{2, true}, {3, false}, {4, true}, {5, false}, {7, false}, {8, true}, {12, false}, {16, true}};
  for (const auto& c : cases) {
    const Slot slot{0, c.k, Encoding::Binary};
    GraphBuilder b(slot.width());
    // For binary, add_penalty reports true only for the k here that are powers of two, where every
    // pattern of the width decodes.
    EXPECT_EQ(slot.add_penalty(b, 2.0), c.exact) << c.k;
    EXPECT_TRUE(b.couplings.empty());
    EXPECT_TRUE(std::all_of(b.h.begin(), b.h.end(), [](double h) { return h == 0.0; }));
  }
}

TEST(SlotPenalty, FewerThanTwoValuesIsABrokenInvariant) {
  GraphBuilder b(2);
  // EXPECT_DEATH runs the call in a child process and matches the abort message.
  EXPECT_DEATH((Slot{0, 1, Encoding::OneHot}.add_penalty(b, 2.0)), "a variable with fewer than 2 values is a constant");
}

TEST(AddProduct, ExpandsWeightedProductOfTwoForms) {
  // w (c1 + a s0 + a' s1)(c2 + b s1 + b' s2): biases from the offsets, one
  // coupling per distinct pair, the s1*s1 pair only a constant.
  GraphBuilder b(3);
  const LinSpin L1{{{0, 0.5}, {1, 0.25}}, 0.5};
  const LinSpin L2{{{1, 2.0}, {2, -1.0}}, 3.0};
  add_product(b, L1, L2, 2.0);
  // With L1 = 0.5 + 0.5 s0 + 0.25 s1, L2 = 3 + 2 s1 - s2 and weight 2, the s1 coefficient is
  // 2(0.25 * 3 + 0.5 * 2) = 3.5, stored as bias -1.5 - 2.0. The s1 * s1 term, 2 * 0.25 * 2 = 1,
  // becomes a constant.
  EXPECT_EQ(b.h, (std::vector<double>{-3.0, -1.5 - 2.0, 1.0}));
  ASSERT_EQ(b.couplings.size(), 3u);
  // Coupling (0, 1) is -(2 * 0.5 * 2) = -2, coupling (0, 2) is -(2 * 0.5 * -1) = 1, and coupling
  // (1, 2) is -(2 * 0.25 * -1) = 0.5.
  const struct {
    uint32_t i, j;
    double J;
  } expected[] = {{0, 1, -2.0}, {0, 2, 1.0}, {1, 2, 0.5}};
  for (size_t n = 0; n < 3; ++n) {
    EXPECT_EQ(b.couplings[n].i, expected[n].i);
    EXPECT_EQ(b.couplings[n].j, expected[n].j);
    EXPECT_EQ(b.couplings[n].J, expected[n].J);
  }
}

TEST(AddProduct, MatchesTheProductOnEveryState) {
  const LinSpin L1{{{0, 0.5}, {1, -1.5}}, 0.75};
  const LinSpin L2{{{1, 0.5}, {2, 2.0}, {3, -0.25}}, -1.0};
  GraphBuilder b(4);
  add_product(b, L1, L2, 1.25);
  const Graph g = std::move(b).build();
  std::optional<double> constant;
  std::vector<int8_t> s(4);
  for (int bits = 0; bits < 16; ++bits) {
    for (int j = 0; j < 4; ++j) s[j] = (bits >> j) & 1 ? 1 : -1;
    auto value = [&](const LinSpin& L) {
      double v = L.offset;
      for (const auto& [i, a] : L.coeffs) v += a * s[i];
      return v;
    };
    // The graph drops the constant term, so only the gap must stay fixed across states. The first
    // state sets the gap that all others are held to.
    const double gap = g.energy(s) - 1.25 * value(L1) * value(L2);
    if (!constant) constant = gap;
    EXPECT_NEAR(gap, *constant, 1e-12) << bits;
  }
}

TEST(Emit, RepeatedSpinCancels) {
  GraphBuilder b(4);
  HigherOrder higher;
  const LinSpin f{{{3, 0.5}}, 0.5};
  const LinSpin factors[] = {f, f};
  // Since f = (1 + s3)/2 and s3 * s3 = 1, f * f = 0.5 + 0.5 s3, so only a bias of -0.5 on spin 3
  // remains.
  Model::emit(b, higher, factors, 1.0);
  EXPECT_TRUE(b.couplings.empty());
  EXPECT_TRUE(higher.empty());
  EXPECT_EQ(b.h, (std::vector<double>{0, 0, 0, -0.5}));
}

TEST(Emit, ExpandsIntoSortedMonomials) {
  // 8 (1 + s2)/2 (1 - s1)/2 (1 + s0)/2 = (1 + s2)(1 - s1)(1 + s0).
  const LinSpin factors[] = {{{{2, 0.5}}, 0.5}, {{{1, -0.5}}, 0.5}, {{{0, 0.5}}, 0.5}};
  // Keys list each monomial's spins in ascending order, with the empty key holding the constant,
  // whatever order the factors come in.
  const auto monomials = Model::expand_product(factors, 8.0);
  const std::map<std::vector<uint64_t>, double> expected{
      {{}, 1.0},      {{0}, 1.0},      {{1}, -1.0},     {{2}, 1.0},
      {{0, 1}, -1.0}, {{0, 2}, 1.0}, {{1, 2}, -1.0}, {{0, 1, 2}, -1.0},
  };
  EXPECT_EQ(monomials, expected);

  GraphBuilder b(3);
  HigherOrder higher;
  Model::emit(b, higher, factors, 8.0);
  // Builder biases and couplings are the negated coefficients, while the cubic term keeps its
  // sign, -1.
  EXPECT_EQ(b.h, (std::vector<double>{-1.0, 1.0, -1.0}));
  ASSERT_EQ(b.couplings.size(), 3u);
  EXPECT_EQ(b.couplings[0].J, 1.0);   // (0, 1)
  EXPECT_EQ(b.couplings[1].J, -1.0);  // (0, 2)
  EXPECT_EQ(b.couplings[2].J, 1.0);   // (1, 2)
  ASSERT_EQ(higher.size(), 1u);
  EXPECT_EQ(higher[0].spins, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_EQ(higher[0].coef, -1.0);
}

TEST(Emit, DropsMonomialsThatSumToZero) {
  // (1 + s0)(1 - s0) = 1 - s0^2 = 0 up to the constant: nothing is added.
  const LinSpin factors[] = {{{{0, 1.0}}, 1.0}, {{{0, -1.0}}, 1.0}};
  GraphBuilder b(1);
  HigherOrder higher;
  // The two s0 terms cancel to 0, so emit adds no bias and nothing to higher.
  Model::emit(b, higher, factors, 3.0);
  EXPECT_EQ(b.h[0], 0.0);
  EXPECT_TRUE(higher.empty());
}

}  // namespace
}  // namespace kv
