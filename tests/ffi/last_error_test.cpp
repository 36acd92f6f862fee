/*
 * Tests check the per-thread last-error text of the simulation exports. A table of failing calls
 * pairs each failure with the exact text it must leave. Each failure is followed by a successful
 * call, which must empty the text again. Calls on a null handle leave the text as it was, and
 * another thread starts with its own empty text. Texts are read in two steps: ask for the length,
 * then copy that many bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"

namespace kv {
namespace {

// Asking with a null buffer returns the length of the text, and the second call copies exactly
// that many bytes. An empty text gives an empty string.
std::string last_error() {
  std::string text(kv_last_error(nullptr, 0), '\0');
  kv_last_error(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

// A complete graph on 8 spins: its elimination order is 7 wide.
testing::SimPtr complete8() {
  // Every pair of the 8 spins is coupled, with +1 when i + j is odd and -1 when it is even.
  kv_builder* b = kv_builder_new(8);
  for (uint32_t i = 0; i < 8; ++i)
    for (uint32_t j = i + 1; j < 8; ++j) kv_builder_couple(b, i, j, (i + j) % 2 ? 1.0 : -1.0);
  return testing::SimPtr(kv_builder_build(b, 1, 1.0));
}

TEST(LastError, EachFailureSaysWhyAndASuccessEmptiesIt) {
  testing::SimPtr h = complete8();
  // Receives up to 8 spins from the exports that write a state.
  int8_t out[8];
  const uint64_t seed = 3;
  double energy = 0.0;
  // Entry 2 is 0, the one value that breaks the -1/+1 rule, and the expected text names it.
  const int8_t bad[8] = {1, 1, 0, 1, 1, 1, 1, 1};
  // Each case calls one export with bad input, checks that it returned its failure value, and
  // gives the exact text that must follow.
  const struct {
    const char* call;
    std::function<bool()> fails;  // true when the call returned its failure value
    std::string text;
  } cases[] = {
      {"exact ground", [&] { return std::isnan(kv_exact_ground(h.get(), 5)); },
       "elimination width of at least 7 exceeds the limit 5"},
      {"exact log z", [&] { return std::isnan(kv_exact_log_z(h.get(), 5, 1.0)); },
       "elimination width of at least 7 exceeds the limit 5"},
      {"ground state length", [&] { return kv_exact_ground_state(h.get(), 20, out, 7) == 0; },
       "the output array holds 7 spins, not the graph's 8"},
      {"set spins value", [&] { return kv_set_spins(h.get(), bad, 8) == 0; }, "spin 2 is 0; spins are -1 or +1"},
      {"field index", [&] { return std::isnan(kv_field(h.get(), 8)); }, "no spin 8 in a graph of 8"},
      {"planted size", [&] { return kv_planted_frustrated(2, 3, 1, 1.0) == nullptr; },
       "an L x L lattice needs 3 <= L <= 65535, not 2"},
      {"wishart alpha", [&] { return kv_planted_wishart(8, 1, -1.0, 1.0) == nullptr; },
       "alpha must be a positive number, not -1"},
      {"anneal ladder", [&] { return std::isnan(kv_anneal(h.get(), 1, 5, 0.1, 2.0)); },
       "an annealing ladder needs at least 2 rungs, not 1"},
      {"anneal betas", [&] { return std::isnan(kv_anneal(h.get(), 4, 5, 2.0, 0.5)); },
       "beta_min 2 must be below beta_max 0.5"},
      // One rule for every ladder: an infinite bound is refused as a NaN one is.
      {"anneal infinite", [&] { return std::isnan(kv_anneal(h.get(), 4, 5, 0.5, INFINITY)); },
       "beta_max must be finite, not inf"},
      {"anneal reads infinite",
       [&] { return kv_anneal_reads(h.get(), 1, &seed, 3, 2, 0.1, INFINITY, out, &energy) == 0; },
       "beta_max must be finite, not inf"},
      {"builder merged coupling",
       [] {
         kv_builder* b = kv_builder_new(3);
         // The same pair is coupled twice, in both orders, so the two 1e308 values are merged.
         // Their sum overflows to inf, and the build is refused.
         kv_builder_couple(b, 0, 1, 1e308);
         kv_builder_couple(b, 1, 0, 1e308);
         return kv_builder_build(b, 1, 1.0) == nullptr;
       },
       "the couplings of spins 0 and 1 add up to inf, which is not finite"},
      {"builder energy range",
       [] {
         kv_builder* b = kv_builder_new(4);
         // Each coupling is finite on its own, and they join different pairs. Their magnitudes add
         // up to 2e308, which overflows, so the energy range is refused.
         kv_builder_couple(b, 0, 1, 1e308);
         kv_builder_couple(b, 2, 3, -1e308);
         return kv_builder_build(b, 1, 1.0) == nullptr;
       },
       "the biases and couplings add up in magnitude to inf, so some energies are not finite"},
      {"builder bias sum",
       [] {
         kv_builder* b = kv_builder_new(2);
         // The first bias is accepted (1); the second makes spin 1's total 2e308, so it is refused
         // (0).
         const bool refused = kv_builder_bias(b, 1, 1e308) == 1 && kv_builder_bias(b, 1, 1e308) == 0;
         kv_builder_free(b);
         return refused;
       },
       "the biases of spin 1 add up to inf; biases must be finite"},
      {"builder batch bias sum",
       [] {
         kv_builder* b = kv_builder_new(2);
         // Entries 1 and 2 both add 1e308 to spin 1, so the sum overflows at entry 2. The text
         // says the whole batch was dropped, entry 0 included.
         const uint32_t i[3] = {0, 1, 1};
         const double h[3] = {1.0, 1e308, 1e308};
         const bool refused = kv_builder_biases(b, i, h, 3) == 0;
         kv_builder_free(b);
         return refused;
       },
       "entry 2: the biases of spin 1 add up to inf; biases must be finite; nothing was added"},
      {"popanneal beta", [&] { return std::isnan(kv_popanneal(h.get(), 8, 1, 4, -1.0)); },
       "population annealing needs a finite beta >= 0, not -1"},
      {"builder size", [] { return kv_builder_new(0) == nullptr; }, "a model needs at least one spin"},
      {"builder coupling",
       [] {
         kv_builder* b = kv_builder_new(3);
         const bool refused = kv_builder_couple(b, 0, 1, INFINITY) == 0;
         kv_builder_free(b);
         return refused;
       },
       "the coupling of spins 0 and 1 is inf; couplings must be finite"},
      {"builder batch",
       [] {
         kv_builder* b = kv_builder_new(3);
         const uint32_t i[2] = {0, 2};
         const double h[2] = {1.0, 0.5};
         // Both bias batches are accepted. The coupling batch passes i as both spin lists, so
         // entry 0 pairs spin 0 with itself and the batch is refused.
         const bool refused = kv_builder_biases(b, i, h, 2) == 1 && kv_builder_biases(b, i, h, 2) == 1 &&
                              kv_builder_couplings(b, i, i, h, 2) == 0;
         kv_builder_free(b);
         return refused;
       },
       "entry 0: a coupling needs two different spins; both are 0; nothing was added"},
      {"certify draws", [&] { return kv_certify(h.get(), 15, 1) == 0; },
       "a certificate needs at least 16 draws, not 15"},
      {"lattice size", [&] { return kv_ising2d_new(70000, 1, 1.0, 1.0) == nullptr; },
       "an L x L lattice of 4900000000 spins needs more than 32-bit indices"},
      {"anneal reads ladder",
       [&] { return kv_anneal_reads(h.get(), 1, &seed, 3, 0, 0.1, 1.0, out, &energy) == 0; },
       "an annealing ladder needs at least 1 sweep per rung"},
      {"anneal reads count", [&] { return kv_anneal_reads(h.get(), 0, &seed, 3, 2, 0.1, 1.0, out, &energy) == 0; },
       "reads must be at least 1"},
      {"tabu reads arrays", [&] { return kv_tabu_reads(h.get(), 1, &seed, 5, 0, 0, nullptr, &energy) == 0; },
       "seeds, samples and energies must all be given"},
      {"replicas empty ladder", [&] { return kv_replicas_new(h.get(), &energy, 0, 1) == nullptr; },
       "a replica ladder needs at least one inverse temperature"},
      {"replicas descending",
       [&] {
         // 0.75 comes after 1.0, so the ladder stops ascending at index 2.
         const double betas[3] = {0.5, 1.0, 0.75};
         return kv_replicas_new(h.get(), betas, 3, 1) == nullptr;
       },
       "inverse temperature 2 (0.75) does not exceed the one before it (1); the ladder must ascend strictly"},
      {"replicas geometric", [&] { return kv_replicas_new_geometric(h.get(), 4, 1.0, INFINITY, 1) == nullptr; },
       "a geometric ladder needs count >= 2 and 0 < beta_min < beta_max < inf, not count = 4, beta_min = 1, "
       "beta_max = inf"},
      {"replicas rounding", [&] { return kv_replicas_new_geometric(h.get(), 1000, 1.0, 1.000000000000001, 1) == nullptr; },
       "the 1000 rungs from 1 to 1.000000000000001 round to equal values: inverse temperature 1 (1) does not "
       "exceed the one before it (1); the ladder must ascend strictly"},
      {"replicas record cap",
       [&] {
         // 3 rungs recorded over 2 rounds need 3 * 2 = 6 entries, one more than the cap of 5.
         kv_replicas* r = kv_replicas_new_geometric(h.get(), 3, 0.5, 2.0, 1);
         const bool refused = kv_replicas_run(r, 2, &energy, nullptr, 5) == 0;
         kv_replicas_free(r);
         return refused;
       },
       "recording 2 rounds of 3 rungs needs 6 entries, and cap is 5"},
      {"beta range outputs", [&] { return kv_beta_range(h.get(), &energy, nullptr) == 0; },
       "beta_min and beta_max must both be given"},
      {"beta range flat",
       [&] {
         // A builder with no biases and no couplings gives a model whose coefficients are all
         // zero.
         testing::SimPtr flat(kv_builder_build(kv_builder_new(3), 1, 1.0));
         return kv_beta_range(flat.get(), &energy, &energy) == 0;
       },
       "every coefficient is zero, so there is no energy scale to read a range from"},
      {"beta range overflow",
       [&] {
         kv_builder* b = kv_builder_new(2);
         kv_builder_couple(b, 0, 1, 1e308);  // a flip costs 2e308
         testing::SimPtr wide(kv_builder_build(b, 1, 1.0));
         return kv_beta_range(wide.get(), &energy, &energy) == 0;
       },
       "the range read from the coefficients is not finite (a flip cost overflows, or the smallest coefficient "
       "is too small)"},
  };
  // Each case must fail and leave its own text. A success must then empty the text, so one case's
  // text can never leak into the next.
  for (const auto& c : cases) {
    EXPECT_TRUE(c.fails()) << c.call;
    EXPECT_EQ(last_error(), c.text) << c.call;
    // The next success empties it.
    EXPECT_EQ(kv_exact_ground(h.get(), 20), kv_exact_ground(h.get(), 7)) << c.call;
    // A length of 0 from the length query means the text is empty.
    EXPECT_EQ(kv_last_error(nullptr, 0), 0u) << c.call;
  }
  // The many-read exports and the range empty it when they succeed, too.
  double lo = 0.0, hi = 0.0;
  // Before each call a width limit of 5 fails and sets a text, so the success can be seen emptying
  // it.
  for (const std::function<bool()>& succeeds : std::initializer_list<std::function<bool()>>{
           [&] { return kv_anneal_reads(h.get(), 1, &seed, 3, 2, 0.1, 1.0, out, &energy) == 1; },
           [&] { return kv_tabu_reads(h.get(), 1, &seed, 5, 0, 0, out, &energy) == 1; },
           [&] { return kv_beta_range(h.get(), &lo, &hi) == 1; }}) {
    EXPECT_TRUE(std::isnan(kv_exact_ground(h.get(), 5)));
    EXPECT_TRUE(succeeds());
    EXPECT_EQ(kv_last_error(nullptr, 0), 0u);
  }
}

TEST(LastError, NullHandlesLeaveItAndThreadsKeepTheirOwn) {
  testing::SimPtr h = complete8();
  // A width limit of 2 is below the graph's 7, so this fails and sets a text.
  EXPECT_TRUE(std::isnan(kv_exact_ground(h.get(), 2)));
  const std::string text = last_error();
  // A null handle still returns NaN, but the text from the call before must survive.
  EXPECT_TRUE(std::isnan(kv_exact_ground(nullptr, 20)));
  EXPECT_EQ(last_error(), text);
  std::string other;
  // A fresh thread has its own text, so it reads empty even though this thread holds one.
  std::thread([&] { other = last_error(); }).join();
  EXPECT_EQ(other, "");
  // The buffer convention: a short copy without terminator.
  char prefix[4] = {'#', '#', '#', '#'};
  // With room for 3 bytes the call copies the first 3 and returns 3. The fourth byte keeps its
  // '#', so no terminator was written.
  EXPECT_EQ(kv_last_error(reinterpret_cast<uint8_t*>(prefix), 3), 3u);
  EXPECT_EQ(std::string(prefix, 4), "eli#");
}

}  // namespace
}  // namespace kv
