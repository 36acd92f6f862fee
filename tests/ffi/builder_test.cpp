/*
 * Tests how the builder C API accepts entries and turns them into a graph. Single calls reject
 * out-of-range indices, self-couplings and non-finite values with 0 and leave the builder
 * unchanged. Accepted biases add up, and repeated or reversed couplings merge into one edge. The
 * batched forms must give the same graph, bit for bit, as single calls made in the same order;
 * they reject a whole batch over one bad entry and treat an empty batch as success whatever its
 * pointers.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"
#include "rng.hpp"

namespace kv {
namespace {

// Zero spins is refused with a null builder, and freeing null is accepted.
TEST(BuilderExports, NewRefusesZeroSpins) {
  EXPECT_EQ(kv_builder_new(0), nullptr);
  kv_builder* b = kv_builder_new(1);
  EXPECT_NE(b, nullptr);
  kv_builder_free(b);
  kv_builder_free(nullptr);
}

TEST(BuilderExports, RejectedArgumentsChangeNothing) {
  kv_builder* b = kv_builder_new(4);
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    uint32_t i, j;
    double J;
  } bad_couplings[] = {{3, 3, 1.0}, {0, 1, std::nan("")}, {0, 1, inf}, {0, 1, -inf}, {4, 1, 1.0}, {1, 4, 1.0}};
  // A self-coupling, a NaN, either infinity, and index 4 in either slot of a 4-spin builder are
  // each refused.
  for (const auto& c : bad_couplings) EXPECT_EQ(kv_builder_couple(b, c.i, c.j, c.J), 0);
  EXPECT_EQ(kv_builder_couple(nullptr, 0, 1, 1.0), 0);
  EXPECT_EQ(kv_builder_bias(b, 4, 1.0), 0);
  EXPECT_EQ(kv_builder_bias(b, 0, std::nan("")), 0);
  EXPECT_EQ(kv_builder_bias(b, 0, inf), 0);
  EXPECT_EQ(kv_builder_bias(nullptr, 0, 1.0), 0);
  EXPECT_EQ(kv_builder_build(nullptr, 1, 1.0), nullptr);
  // After every refusal the built graph still has no edges and all-zero biases, so nothing slipped
  // in.
  testing::SimPtr h(kv_builder_build(b, 1, 1.0));
  EXPECT_EQ(h->graph.edges, 0u);
  EXPECT_EQ(h->graph.h, (std::vector<double>{0, 0, 0, 0}));
}

TEST(BuilderExports, BiasesAccumulateAndCouplingsMerge) {
  kv_builder* b = kv_builder_new(6);
  EXPECT_EQ(kv_builder_bias(b, 1, 0.25), 1);
  EXPECT_EQ(kv_builder_bias(b, 1, 0.5), 1);
  EXPECT_EQ(kv_builder_couple(b, 2, 5, 1.0), 1);
  EXPECT_EQ(kv_builder_couple(b, 5, 2, 0.5), 1);
  testing::SimPtr h(kv_builder_build(b, 9, -3.0));
  // 0.25 + 0.5 = 0.75; the couplings (2,5,1.0) and (5,2,0.5) become one edge of weight 1.5, listed
  // once from each end, hence two weights.
  EXPECT_EQ(h->graph.h[1], 0.75);
  EXPECT_EQ(h->graph.edges, 1u);
  EXPECT_EQ(h->graph.weights, (std::vector<double>{1.5, 1.5}));
  // Seed and beta are stored as given, a negative beta included.
  EXPECT_EQ(h->beta, -3.0);
  EXPECT_EQ(h->seed, 9u);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Entries drawn at random with repeated and reversed pairs, so merging order matters.
struct Entries {
  std::vector<uint32_t> bias_i;
  std::vector<double> bias_h;
  std::vector<uint32_t> i, j;
  std::vector<double> J;
};

// Draws biases on random spins and couplings on random distinct pairs; self pairs are drawn again,
// so the loop runs until exactly `couplings` entries are kept.
Entries random_entries(uint32_t n, uint32_t biases, uint32_t couplings, uint64_t seed) {
  Pcg32 rng(seed, 3);
  Entries e;
  for (uint32_t k = 0; k < biases; ++k) {
    e.bias_i.push_back(static_cast<uint32_t>(rng.index_below(n)));
    e.bias_h.push_back(rng.normal(1e-15) * 1e3);
  }
  while (e.J.size() < couplings) {
    const auto a = static_cast<uint32_t>(rng.index_below(n)), b = static_cast<uint32_t>(rng.index_below(n));
    if (a == b) continue;
    e.i.push_back(a);
    e.j.push_back(b);
    // index_below(40) gives 0..39, so the scale runs from 2^-20 to 2^19, and merged weights summed
    // in another order would round differently.
    e.J.push_back(rng.normal(1e-15) * std::exp2(static_cast<double>(rng.index_below(40)) - 20.0));
  }
  return e;
}

// Compares by bits, so a merge that rounds differently or a -0.0 against 0.0 shows up; the
// streamed index names each mismatch.
void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) EXPECT_EQ(std::bit_cast<uint64_t>(a[k]), std::bit_cast<uint64_t>(b[k])) << k;
}

// Covers every stored part of the graph, adjacency layout included, plus the spins, since both
// sides are built with the same seed and beta.
void expect_same_graph(const kv_sim* a, const kv_sim* b) {
  EXPECT_EQ(a->graph.offsets, b->graph.offsets);
  EXPECT_EQ(a->graph.neighbours, b->graph.neighbours);
  expect_same_bits(a->graph.weights, b->graph.weights);
  expect_same_bits(a->graph.h, b->graph.h);
  EXPECT_EQ(a->graph.colour, b->graph.colour);
  EXPECT_EQ(a->graph.edges, b->graph.edges);
  EXPECT_EQ(a->spins, b->spins);
}

// Reference graph: every entry goes through the single-call forms, in the order random_entries
// drew them, and each is expected to succeed.
testing::SimPtr one_by_one(uint32_t n, const Entries& e) {
  kv_builder* b = kv_builder_new(n);
  for (size_t k = 0; k < e.bias_h.size(); ++k) EXPECT_EQ(kv_builder_bias(b, e.bias_i[k], e.bias_h[k]), 1);
  for (size_t k = 0; k < e.J.size(); ++k) EXPECT_EQ(kv_builder_couple(b, e.i[k], e.j[k], e.J[k]), 1);
  return testing::SimPtr(kv_builder_build(b, 5, 1.0));
}

TEST(BuilderBatchExports, EqualEntriesGivenOneByOneBitForBit) {
  for (const uint64_t seed : {1u, 2u, 3u}) {
    const uint32_t n = 50;
    // 600 couplings over 50·49/2 = 1225 unordered pairs leave many repeated and reversed pairs to
    // merge.
    const Entries e = random_entries(n, 120, 600, seed);
    kv_builder* b = kv_builder_new(n);
    ASSERT_EQ(kv_builder_biases(b, e.bias_i.data(), e.bias_h.data(), e.bias_h.size()), 1);
    ASSERT_EQ(kv_builder_couplings(b, e.i.data(), e.j.data(), e.J.data(), e.J.size()), 1);
    testing::SimPtr batched(kv_builder_build(b, 5, 1.0));
    expect_same_graph(batched.get(), one_by_one(n, e).get());
  }
}

TEST(BuilderBatchExports, BatchesInterleaveWithSingleCallsInCallOrder) {
  const uint32_t n = 20;
  const Entries e = random_entries(n, 40, 200, 9);
  kv_builder* b = kv_builder_new(n);
  // Split at uneven points and alternate with the single forms.
  ASSERT_EQ(kv_builder_biases(b, e.bias_i.data(), e.bias_h.data(), 17), 1);
  for (size_t k = 17; k < 23; ++k) ASSERT_EQ(kv_builder_bias(b, e.bias_i[k], e.bias_h[k]), 1);
  ASSERT_EQ(kv_builder_biases(b, e.bias_i.data() + 23, e.bias_h.data() + 23, e.bias_h.size() - 23), 1);
  // Biases went 0–16 by batch, 17–22 one at a time and 23–39 by batch; couplings go 0–98 by batch,
  // 99 alone, then 100–199 in ten batches of 10, an exact fit.
  ASSERT_EQ(kv_builder_couplings(b, e.i.data(), e.j.data(), e.J.data(), 99), 1);
  ASSERT_EQ(kv_builder_couple(b, e.i[99], e.j[99], e.J[99]), 1);
  for (size_t k = 100; k < e.J.size(); k += 10)
    ASSERT_EQ(kv_builder_couplings(b, e.i.data() + k, e.j.data() + k, e.J.data() + k, 10), 1);
  testing::SimPtr batched(kv_builder_build(b, 5, 1.0));
  expect_same_graph(batched.get(), one_by_one(n, e).get());
}

TEST(BuilderBatchExports, OneBadEntryAddsNothing) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  const struct {
    uint32_t i, j;
    double J;
  } bad_couplings[] = {{3, 3, 1.0}, {0, 1, nan}, {0, 1, inf}, {0, 1, -inf}, {4, 1, 1.0}, {1, 4, 1.0}};
  const struct {
    uint32_t i;
    double h;
  } bad_biases[] = {{4, 1.0}, {0, nan}, {0, inf}, {0, -inf}, {0xFFFFFFFF, 1.0}};
  // The bad entry goes first, in the middle and last of an otherwise good batch.
  for (const size_t at : {0u, 2u, 4u}) {
    for (const auto& c : bad_couplings) {
      std::vector<uint32_t> i{0, 1, 2, 0, 3}, j{1, 2, 3, 2, 0};
      std::vector<double> J{1.0, -2.0, 0.5, 0.25, 3.0};
      // Comma expressions overwrite one slot of the good batch with the bad entry.
      i[at] = c.i, j[at] = c.j, J[at] = c.J;
      kv_builder* b = kv_builder_new(4);
      // A refused batch keeps none of its entries, not even the good ones ahead of the bad one, so
      // the built graph has no edges.
      EXPECT_EQ(kv_builder_couplings(b, i.data(), j.data(), J.data(), i.size()), 0) << c.i << " " << c.j << " " << c.J;
      testing::SimPtr h(kv_builder_build(b, 1, 1.0));
      EXPECT_EQ(h->graph.edges, 0u);
    }
    for (const auto& e : bad_biases) {
      std::vector<uint32_t> i{0, 1, 2, 3, 0};
      std::vector<double> v{1.0, -2.0, 0.5, 0.25, 3.0};
      i[at] = e.i, v[at] = e.h;
      kv_builder* b = kv_builder_new(4);
      EXPECT_EQ(kv_builder_biases(b, i.data(), v.data(), i.size()), 0) << e.i << " " << e.h;
      testing::SimPtr h(kv_builder_build(b, 1, 1.0));
      EXPECT_EQ(h->graph.h, (std::vector<double>{0, 0, 0, 0}));
    }
  }
}

TEST(BuilderBatchExports, NullArgumentsAndEmptyBatches) {
  const uint32_t i[] = {0}, j[] = {1};
  const double v[] = {1.0};
  // A null builder, or any null array with a count of 1, is refused.
  EXPECT_EQ(kv_builder_biases(nullptr, i, v, 1), 0);
  EXPECT_EQ(kv_builder_couplings(nullptr, i, j, v, 1), 0);
  kv_builder* b = kv_builder_new(2);
  EXPECT_EQ(kv_builder_biases(b, nullptr, v, 1), 0);
  EXPECT_EQ(kv_builder_biases(b, i, nullptr, 1), 0);
  EXPECT_EQ(kv_builder_couplings(b, nullptr, j, v, 1), 0);
  EXPECT_EQ(kv_builder_couplings(b, i, nullptr, v, 1), 0);
  EXPECT_EQ(kv_builder_couplings(b, i, j, nullptr, 1), 0);
  // Nothing to add is a success, whatever the pointers.
  EXPECT_EQ(kv_builder_biases(b, nullptr, nullptr, 0), 1);
  EXPECT_EQ(kv_builder_couplings(b, nullptr, nullptr, nullptr, 0), 1);
  testing::SimPtr h(kv_builder_build(b, 1, 1.0));
  EXPECT_EQ(h->graph.edges, 0u);
  EXPECT_EQ(h->graph.h, (std::vector<double>{0, 0}));
}

}  // namespace
}  // namespace kv
