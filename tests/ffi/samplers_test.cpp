/*
 * Tests the C exports that drive a simulation handle (plain and recorded sweeps, annealing,
 * many-read annealing and the update-rule setters) by rebuilding each result with an in-process
 * Sampler or tempering::anneal from the same seed and comparing spins, sweep counts, ledger
 * updates and the bit patterns of energies. The seed of each call is derived from the handle's own
 * seed and the sweeps it has done so far, so split or interleaved calls each start a new stream
 * yet repeat exactly from the same state. Refused arguments and null handles must leave the handle
 * and the caller's arrays as they were.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "fixtures.hpp"
#include "gibbs.hpp"
#include "graph_classes.hpp"
#include "kelvarin.h"
#include "schedule.hpp"
#include "tempering.hpp"

namespace kv {
namespace {

using testing::build_sim;
using testing::lattice_sim;
using testing::SimPtr;

// Copies the kv_len spins behind kv_spins into a vector, so that a state can be kept and compared
// by value after later calls change the handle.
std::vector<int8_t> spins_of(const kv_sim* h) { return {kv_spins(h), kv_spins(h) + kv_len(h)}; }

TEST(SweepExport, FollowsTheDerivedSeedChain) {
  // The reference below is built with seed 99 and beta 0.4; the ledger check at the end implies 36
  // spins for this 6 by 6 lattice.
  auto h = lattice_sim(6, 1.0, 99, 0.4);
  std::vector<int8_t> spins = spins_of(h.get());
  uint64_t total = 0;
  for (const uint32_t count : {3u, 1u, 0u, 5u}) {
    // What the export must do: a fresh sampler from the derived seed, given the handle's spins.
    Sampler reference(h->graph, total * 0x9E3779B97F4A7C15ULL ^ 99, 0.4);
    reference.spins = spins;
    for (uint32_t t = 0; t < count; ++t) reference.sweep();
    spins = reference.spins;
    total += count;
    EXPECT_EQ(kv_sweep(h.get(), count), total);
    EXPECT_EQ(spins_of(h.get()), spins);
  }
  // Counts 3, 1, 0 and 5 make 9 sweeps, each updating all 36 spins once, so 324 updates; the
  // zero-count call adds none.
  EXPECT_EQ(kv_ledger_updates(h.get()), 9u * 36u);
}

TEST(SweepExport, SplittingCallsChangesTheStreamButRepeatsReproduce) {
  auto one = lattice_sim(8, 0.3, 5, 0.5);
  auto two = lattice_sim(8, 0.3, 5, 0.5);
  auto again = lattice_sim(8, 0.3, 5, 0.5);
  kv_sweep(one.get(), 10);
  kv_sweep(two.get(), 5);
  kv_sweep(two.get(), 5);
  kv_sweep(again.get(), 5);
  kv_sweep(again.get(), 5);
  // Both handles did 10 sweeps, but the second call on two reseeds from a total of 5, so its
  // stream differs from one call of 10.
  EXPECT_NE(spins_of(one.get()), spins_of(two.get()));
  EXPECT_EQ(spins_of(two.get()), spins_of(again.get()));
}

TEST(SweepExport, ZeroCountAndStablePointer) {
  auto h = lattice_sim(4, 1.0, 3, 1.0);
  const int8_t* p = kv_spins(h.get());
  const auto before = spins_of(h.get());
  // A zero count returns the unchanged total and leaves the spins as they were.
  EXPECT_EQ(kv_sweep(h.get(), 0), 0u);
  EXPECT_EQ(spins_of(h.get()), before);
  EXPECT_EQ(kv_sweep(h.get(), 3), 3u);
  // Sweeping writes the spins in place: the pointer read before the sweeps is still the one the
  // handle gives.
  EXPECT_EQ(kv_spins(h.get()), p);
  // A 4 by 4 lattice has 16 spins; 3 sweeps make 48 updates.
  EXPECT_EQ(kv_ledger_updates(h.get()), 3u * 16u);
}

// Doubles are compared by bit pattern, so 0.0 and -0.0 or results that differ in the last bit
// count as different.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// Handles of several kinds: integer fields (the lattice), real weights and
// biases, a lone spin, uncoupled spins with biases.
const struct RecordCase {
  const char* name;
  std::function<SimPtr()> make;
} kRecordCases[] = {
    {"lattice", [] { return lattice_sim(6, 1.0, 21, 0.44); }},
    {"antiferromagnetic lattice", [] { return lattice_sim(5, -0.7, 3, 1.3); }},
    {"frustrated", [] {
       return build_sim(7, {{0, 1, 0.9}, {1, 2, -1.25}, {2, 0, 0.5}, {2, 3, 1.5}, {3, 4, -0.3}, {4, 5, 2.0},
                            {5, 6, -0.75}, {6, 0, 0.125}, {1, 5, 0.6}},
                        {0.25, -0.5, 0.0, 0.75, -1.1, 0.3, 0.05}, 17, 0.8);
     }},
    {"one spin", [] { return build_sim(1, {}, {0.4}, 5, 2.0); }},
    {"uncoupled", [] { return build_sim(4, {}, {1.0, -0.5, 0.0, 0.2}, 8, 0.6); }},
};

TEST(SweepRecordExport, LeavesTheHandleAsKvSweepDoes) {
  for (const auto& c : kRecordCases) {
    SCOPED_TRACE(c.name);
    auto swept = c.make();
    auto recorded = c.make();
    const uint32_t n = kv_len(swept.get());
    int which = 0;
    for (const uint32_t count : {4u, 0u, 1u, 9u, 2u}) {
      std::vector<double> energy(count), magnetization(count);
      // Every combination of given and NULL arrays takes its turn.
      double* e = which & 1 ? nullptr : energy.data();
      double* m = which & 2 ? nullptr : magnetization.data();
      ++which;
      const uint64_t total = kv_sweep(swept.get(), count);
      EXPECT_EQ(kv_sweep_record(recorded.get(), count, e, m), total);
      EXPECT_EQ(spins_of(recorded.get()), spins_of(swept.get()));
      EXPECT_EQ(recorded->sweeps, swept->sweeps);
      EXPECT_EQ(kv_ledger_updates(recorded.get()), kv_ledger_updates(swept.get()));
      // Each sweep updates every one of the n spins once, whichever arrays were given.
      EXPECT_EQ(kv_ledger_updates(recorded.get()), total * n);
      EXPECT_EQ(bits(recorded->beta), bits(swept->beta));
    }
  }
}

TEST(SweepRecordExport, RecordsEnergyAndMagnetizationAfterEachSweep) {
  // kv_sweep(h, t + 1) from the same state reaches the configuration the
  // recording call holds after its sweep t: one call is one stream.
  for (const auto& c : kRecordCases) {
    SCOPED_TRACE(c.name);
    constexpr uint32_t kCount = 12;
    auto h = c.make();
    kv_sweep(h.get(), 3);  // start away from sweep 0 so the derived seed matters
    std::vector<double> energy(kCount), magnetization(kCount);
    kv_sweep_record(h.get(), kCount, energy.data(), magnetization.data());
    for (uint32_t t = 0; t < kCount; ++t) {
      auto prefix = c.make();
      kv_sweep(prefix.get(), 3);
      // Both handles start from the same 3 sweeps and so the same derived seed; because one
      // recording call is one stream, t + 1 sweeps in one call reach the state recorded at index
      // t.
      kv_sweep(prefix.get(), t + 1);
      EXPECT_EQ(bits(energy[t]), bits(kv_energy(prefix.get()))) << t;
      EXPECT_EQ(bits(magnetization[t]), bits(kv_magnetization(prefix.get()))) << t;
    }
    // The last recorded energy is that of the state the handle is left in.
    EXPECT_EQ(bits(energy.back()), bits(kv_energy(h.get())));
  }
}

TEST(SweepRecordExport, NullHandleAndZeroCountWriteNothing) {
  double energy = 7.5, magnetization = -2.5;
  EXPECT_EQ(kv_sweep_record(nullptr, 1, &energy, &magnetization), 0u);
  auto h = lattice_sim(4, 1.0, 3, 1.0);
  const auto before = spins_of(h.get());
  // The zero-count call checks that a count of 0 writes no entry, even with both arrays given.
  EXPECT_EQ(kv_sweep_record(h.get(), 0, &energy, &magnetization), 0u);
  EXPECT_EQ(spins_of(h.get()), before);
  EXPECT_EQ(kv_sweep_record(h.get(), 2, nullptr, nullptr), 2u);
  // The return is the handle's total sweeps, here 2, and the sentinel values 7.5 and -2.5 survive
  // because nothing was written.
  EXPECT_EQ(kv_sweep_record(h.get(), 0, &energy, &magnetization), 2u);
  EXPECT_EQ(energy, 7.5);
  EXPECT_EQ(magnetization, -2.5);
  EXPECT_EQ(kv_ledger_updates(h.get()), 2u * 16u);
}

// kv_sweep as it was before it kept its sampler on the handle (commit
// 4fdfd0c): a fresh sampler from the derived seed on every call.
void fresh_sweep(kv_sim* h, uint32_t count, std::vector<double>* energies = nullptr) {
  // The sampler is built from the handle's current derived seed, beta and spins, so each call
  // restarts the stream; with energies given, each sweep's energy is recomputed from the sampler's
  // spins.
  Sampler sampler(h->graph, h->derived_seed(), h->beta, h->spins);
  for (uint32_t t = 0; t < count; ++t) {
    sampler.sweep(&h->ledger.updates);
    if (energies) energies->push_back(testing::reference_energy(h->graph, sampler.spins));
  }
  std::copy(sampler.spins.begin(), sampler.spins.end(), h->spins.begin());
  // Advancing the count moves the derived seed, so the next call starts a different stream.
  h->sweeps += count;
}

TEST(SweepExport, KeptSamplerGivesAFreshSamplersBitsOnEveryClass) {
  // The steps mix sweeps with changes of beta, written spins, annealing and tabu search; after
  // each one the handle that keeps its sampler must match the handle that builds a fresh sampler
  // on every call.
  enum Kind { sweep, record, beta, set_spins, poke_spins, anneal, tabu };
  const struct Step {
    Kind kind;
    uint32_t count;
  } steps[] = {{sweep, 1}, {sweep, 1}, {sweep, 3}, {beta, 0},      {sweep, 1}, {record, 2}, {set_spins, 0},
               {sweep, 1}, {sweep, 0}, {sweep, 1}, {poke_spins, 0}, {sweep, 2}, {anneal, 0}, {sweep, 1},
               {tabu, 0},  {sweep, 1}, {beta, 1},  {sweep, 1}};
  for (const auto& c : testing::every_class()) {
    SCOPED_TRACE(c.name);
    const auto range = coefficient_beta_range(c.graph);
    ASSERT_TRUE(range);
    // A beta step uses its count as an index: 0 sets beta_max, 1 sets beta_min.
    const double betas[] = {range->beta_max, range->beta_min};
    // Both handles start at the geometric mean of the coefficient range and seed 31.
    SimPtr kept(new kv_sim(c.graph, 31, std::sqrt(range->beta_min * range->beta_max)));
    SimPtr fresh(new kv_sim(c.graph, 31, kept->beta));
    const uint32_t n = kv_len(kept.get());
    for (size_t i = 0; i < std::size(steps); ++i) {
      const Step& step = steps[i];
      switch (step.kind) {
        case sweep:
          kv_sweep(kept.get(), step.count);
          fresh_sweep(fresh.get(), step.count);
          break;
        case record: {
          std::vector<double> got(step.count), want;
          kv_sweep_record(kept.get(), step.count, got.data(), nullptr);
          fresh_sweep(fresh.get(), step.count, &want);
          for (uint32_t t = 0; t < step.count; ++t) EXPECT_EQ(bits(got[t]), bits(want[t])) << "step " << i;
          break;
        }
        case beta:
          kv_set_beta(kept.get(), betas[step.count]);
          kv_set_beta(fresh.get(), betas[step.count]);
          break;
        case set_spins:
        case poke_spins: {
          std::vector<int8_t> s = spins_of(kept.get());
          // Flips every third spin, so both the exported and the direct write change the state the
          // kept sampler holds.
          for (uint32_t v = 0; v < n; v += 3) s[v] = static_cast<int8_t>(-s[v]);
          if (step.kind == set_spins) {
            ASSERT_EQ(kv_set_spins(kept.get(), s.data(), n), 1);
          } else {
            // Written past the exports, as a later one might: the kept
            // sampler must notice by itself.
            std::copy(s.begin(), s.end(), kept->spins.begin());
          }
          ASSERT_EQ(kv_set_spins(fresh.get(), s.data(), n), 1);
          break;
        }
        case anneal:
          EXPECT_EQ(bits(kv_anneal(kept.get(), 4, 2, range->beta_min, range->beta_max)),
                    bits(kv_anneal(fresh.get(), 4, 2, range->beta_min, range->beta_max)));
          break;
        case tabu:
          EXPECT_EQ(bits(kv_tabu(kept.get(), 50, 0, 0)), bits(kv_tabu(fresh.get(), 50, 0, 0)));
          break;
      }
      // Spins, sweep count and ledger must agree after every step, not only at the end.
      ASSERT_EQ(spins_of(kept.get()), spins_of(fresh.get())) << "step " << i;
      EXPECT_EQ(kept->sweeps, fresh->sweeps) << "step " << i;
      EXPECT_EQ(kv_ledger_updates(kept.get()), kv_ledger_updates(fresh.get())) << "step " << i;
    }
  }
}

TEST(AnnealExport, RejectsBadArgumentsAndChangesNothing) {
  auto h = lattice_sim(4, 1.0, 3, 0.25);
  const auto before = spins_of(h.get());
  const struct {
    uint32_t rungs, sweeps;
    double lo, hi;
  } bad[] = {{1, 5, 0.1, 1.0}, {0, 5, 0.1, 1.0}, {4, 0, 0.1, 1.0}, {4, 5, 0.0, 1.0}, {4, 5, -1.0, 1.0},
             {4, 5, 1.0, 1.0}, {4, 5, 2.0, 1.0}, {4, 5, std::nan(""), 1.0}, {4, 5, 0.1, std::nan("")}};
  for (const auto& c : bad) EXPECT_TRUE(std::isnan(kv_anneal(h.get(), c.rungs, c.sweeps, c.lo, c.hi)));
  EXPECT_EQ(spins_of(h.get()), before);
  // A refused call leaves the sweep count, beta and ledger as they were.
  EXPECT_EQ(h->sweeps, 0u);
  EXPECT_EQ(h->beta, 0.25);
  EXPECT_EQ(kv_ledger_updates(h.get()), 0u);
}

TEST(AnnealExport, StoresTheBestAndAdvancesTheHandle) {
  auto h = lattice_sim(6, 1.0, 12, 0.25);
  // Two sweeps first make the derived seed differ from the handle's own seed.
  kv_sweep(h.get(), 2);
  const uint64_t derived = h->derived_seed();
  std::vector<tempering::Rung> ladder;
  // Five geometric rungs of 4 sweeps each, 20 sweeps in all, seeded like a sweep call.
  for (const double b : geometric_betas(5, 0.1, 2.0)) ladder.push_back({b, 4});
  const auto want = tempering::anneal(h->graph, ladder, derived, nullptr);

  const double e = kv_anneal(h.get(), 5, 4, 0.1, 2.0);
  EXPECT_EQ(e, want.energy);
  EXPECT_EQ(spins_of(h.get()), want.spins);
  EXPECT_EQ(kv_energy(h.get()), e);
  // The annealing sweeps add to the count, and the handle keeps the last rung's beta, the high
  // end.
  EXPECT_EQ(h->sweeps, 2u + 20u);
  EXPECT_EQ(h->beta, 2.0);
  // 22 sweeps over 36 spins.
  EXPECT_EQ(kv_ledger_updates(h.get()), 22u * 36u);
}

TEST(AnnealExport, RepeatsOnAFreshHandle) {
  auto a = lattice_sim(7, -1.0, 4, 1.0);
  auto b = lattice_sim(7, -1.0, 4, 1.0);
  const double a1 = kv_anneal(a.get(), 6, 3, 0.2, 3.0);
  // The second anneal starts from the first one's stored best and a derived seed that counts its
  // sweeps, and must repeat on b.
  const double a2 = kv_anneal(a.get(), 6, 3, 0.2, 3.0);
  EXPECT_EQ(kv_anneal(b.get(), 6, 3, 0.2, 3.0), a1);
  EXPECT_EQ(kv_anneal(b.get(), 6, 3, 0.2, 3.0), a2);
  EXPECT_EQ(spins_of(a.get()), spins_of(b.get()));
}

std::string error_text() {
  // A null buffer with capacity 0 asks for the length; the second call fills a buffer of exactly
  // that size.
  std::string text(kv_last_error(nullptr, 0), '\0');
  kv_last_error(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

TEST(RuleExport, SetsReadsAndRefusesUnknownCodes) {
  auto h = lattice_sim(4, 1.0, 3, 0.25);
  const double betas[] = {0.5, 1.0};
  std::unique_ptr<kv_replicas, void (*)(kv_replicas*)> run(kv_replicas_new(h.get(), betas, 2, 1), kv_replicas_free);
  const struct {
    const char* name;
    std::function<int32_t(uint32_t)> set;
    std::function<uint32_t()> get;
  } targets[] = {
      {"handle", [&](uint32_t r) { return kv_set_rule(h.get(), r); }, [&] { return kv_rule(h.get()); }},
      {"replicas", [&](uint32_t r) { return kv_replicas_set_rule(run.get(), r); },
       [&] { return kv_replicas_rule(run.get()); }},
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t.name);
    // A new handle and a new replica run start with the heat-bath rule.
    EXPECT_EQ(t.get(), KV_RULE_HEAT_BATH);
    EXPECT_EQ(t.set(KV_RULE_METROPOLIS), 1);
    EXPECT_TRUE(error_text().empty());
    EXPECT_EQ(t.get(), KV_RULE_METROPOLIS);
    // Unknown codes are refused with a message naming the code, and the rule set before stays.
    for (const uint32_t bad : {2u, 7u, UINT32_MAX}) {
      EXPECT_EQ(t.set(bad), 0);
      EXPECT_NE(error_text().find("update rule " + std::to_string(bad) + " is unknown"), std::string::npos)
          << error_text();
      EXPECT_EQ(t.get(), KV_RULE_METROPOLIS);  // unchanged
    }
    EXPECT_EQ(t.set(KV_RULE_HEAT_BATH), 1);
    EXPECT_EQ(t.get(), KV_RULE_HEAT_BATH);
  }
  EXPECT_EQ(kv_set_rule(nullptr, KV_RULE_METROPOLIS), 0);
  // A null target reads as UINT32_MAX, and setting on it is refused.
  EXPECT_EQ(kv_rule(nullptr), UINT32_MAX);
  EXPECT_EQ(kv_replicas_set_rule(nullptr, KV_RULE_METROPOLIS), 0);
  EXPECT_EQ(kv_replicas_rule(nullptr), UINT32_MAX);
}

TEST(RuleExport, SweepsAndAnnealsFollowTheHandlesRule) {
  // Real weights and fields: the exports must hand the rule to the sampler they run.
  const auto make = [] {
    // A ring of 30 spins with couplings to the next and the eleventh-next spin and sine-shaped
    // fields; real values leave integer_fields empty, as asserted below.
    kv_builder* b = kv_builder_new(30);
    for (uint32_t i = 0; i < 30; ++i) {
      kv_builder_bias(b, i, 0.2 * std::sin(i + 0.5));
      kv_builder_couple(b, i, (i + 1) % 30, 0.6 + 0.3 * std::cos(i));
      kv_builder_couple(b, i, (i + 11) % 30, -0.7 + 0.02 * i);
    }
    return SimPtr(kv_builder_build(b, 5, 0.6));
  };
  auto h = make(), plain = make();
  const Graph& g = h->graph;
  ASSERT_FALSE(g.integer_fields.has_value());
  ASSERT_EQ(kv_set_rule(h.get(), KV_RULE_METROPOLIS), 1);
  std::vector<int8_t> spins = spins_of(h.get());
  // The handle has no sweeps yet, so the derived seed is 0 times the constant XOR 5, which is 5.
  Sampler reference(g, 5, 0.6, spins);
  reference.rule = Rule::metropolis;
  for (int t = 0; t < 4; ++t) reference.sweep();
  std::vector<double> energy(4), magnetization(4);
  kv_sweep(plain.get(), 4);
  EXPECT_EQ(kv_sweep_record(h.get(), 4, energy.data(), magnetization.data()), 4u);
  EXPECT_EQ(spins_of(h.get()), reference.spins);
  // The plain handle keeps heat-bath and so ends elsewhere, showing the rule reached the sampler.
  EXPECT_NE(spins_of(h.get()), spins_of(plain.get()));  // heat-bath went elsewhere
  EXPECT_EQ(bits(energy[3]), bits(kv_energy(h.get())));
  // After 4 sweeps the next call derives its seed from a total of 4.
  Sampler next(g, 4 * 0x9E3779B97F4A7C15ULL ^ 5, 0.6, reference.spins);
  next.rule = Rule::metropolis;
  next.sweep();
  kv_sweep(h.get(), 1);
  EXPECT_EQ(spins_of(h.get()), next.spins);

  std::vector<tempering::Rung> ladder;
  for (const double b : geometric_betas(5, 0.1, 2.0)) ladder.push_back({b, 3});
  // The anneal after 5 sweeps uses the derived seed and the Metropolis rule.
  const auto want = tempering::anneal(g, ladder, h->derived_seed(), nullptr, nullptr, {}, Rule::metropolis);
  EXPECT_EQ(bits(kv_anneal(h.get(), 5, 3, 0.1, 2.0)), bits(want.energy));
  EXPECT_EQ(spins_of(h.get()), want.spins);

  // Many reads: read r is kv_anneal on a fresh handle of the same rule.
  const uint64_t seeds[] = {3, 0xFFFFFFFFFFFFFFFFULL};
  // Samples are stored row after row, 30 spins per read; the reads from a start begin every read
  // at all spins +1.
  std::vector<int8_t> samples(2 * 30), from(2 * 30), start(30, 1);
  std::vector<double> energies(2), from_energies(2);
  ASSERT_EQ(kv_anneal_reads(h.get(), 2, seeds, 5, 3, 0.1, 2.0, samples.data(), energies.data()), 2u);
  ASSERT_EQ(kv_anneal_reads_from(h.get(), 2, seeds, start.data(), 1, 5, 3, 0.1, 2.0, from.data(),
                                 from_energies.data()),
            2u);
  for (uint32_t r = 0; r < 2; ++r) {
    const auto read = tempering::anneal(g, ladder, seeds[r], nullptr, nullptr, {}, Rule::metropolis);
    EXPECT_EQ(bits(energies[r]), bits(read.energy)) << r;
    EXPECT_EQ(std::vector<int8_t>(samples.begin() + r * 30, samples.begin() + (r + 1) * 30), read.spins) << r;
    const auto started = tempering::anneal(g, ladder, seeds[r], nullptr, nullptr, start, Rule::metropolis);
    EXPECT_EQ(bits(from_energies[r]), bits(started.energy)) << r;
  }
}

}  // namespace
}  // namespace kv
