// Checkpoints: a run saved halfway and loaded into a new handle ends exactly
// where the uninterrupted run ends; damaged bytes are refused, never read.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"

namespace kv {
namespace {

using testing::SimPtr;

// Lets std::unique_ptr free replica-exchange runs through kv_replicas_free.
struct ReplicasDeleter {
  void operator()(kv_replicas* r) const { kv_replicas_free(r); }
};
using ReplicasPtr = std::unique_ptr<kv_replicas, ReplicasDeleter>;

std::string last_error() {
  // The first call, with no buffer, returns the length of the last error text; the second copies
  // it into a string of that size.
  std::string text(kv_last_error(nullptr, 0), '\0');
  kv_last_error(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

std::vector<uint8_t> saved(const kv_sim* h) {
  // Sizes the buffer with a no-buffer query, then checks that the real save writes exactly that
  // many bytes.
  std::vector<uint8_t> bytes(kv_save(h, nullptr, 0));
  EXPECT_EQ(kv_save(h, bytes.data(), bytes.size()), bytes.size());
  return bytes;
}

std::vector<uint8_t> saved(const kv_replicas* r) {
  // Same two-step save for a replica-exchange run.
  std::vector<uint8_t> bytes(kv_replicas_save(r, nullptr, 0));
  EXPECT_EQ(kv_replicas_save(r, bytes.data(), bytes.size()), bytes.size());
  return bytes;
}

// Saves and loads into a fresh handle; on refusal the last error text is printed.
SimPtr reloaded(const kv_sim* h) {
  const std::vector<uint8_t> bytes = saved(h);
  SimPtr copy(kv_load(bytes.data(), bytes.size()));
  EXPECT_NE(copy, nullptr) << last_error();
  return copy;
}

// Real weights (no exact sums), fields and a few cycles: every kind of
// sampler state has to survive.
SimPtr real_graph(uint64_t seed) {
  // 40 spins on a ring, each with a second coupling to (7i + 3) mod 40 (or i + 2 where that would
  // be i itself), e.g. 1 to 10 and 5 to 38. Some pairs come twice, such as 6 → 45 mod 40 = 5 next
  // to the ring's (5,6), and the builder sums them into one edge.
  kv_builder* b = kv_builder_new(40);
  for (uint32_t i = 0; i < 40; ++i) {
    kv_builder_bias(b, i, 0.1 * std::sin(i + 0.5));
    kv_builder_couple(b, i, (i + 1) % 40, 0.7 + 0.3 * std::cos(i));
    kv_builder_couple(b, i, (i * 7 + 3) % 40 == i ? (i + 2) % 40 : (i * 7 + 3) % 40, -0.9 + 0.01 * i);
  }
  return SimPtr(kv_builder_build(b, seed, 0.9));
}

// Everything a user can read back from a simulation handle.
void expect_same_handle(const kv_sim* a, const kv_sim* b) {
  // Compares through the public readers only, and doubles by bit pattern, so NaN results and -0.0
  // must match exactly.
  const uint32_t n = kv_len(a);
  ASSERT_EQ(kv_len(b), n);
  EXPECT_EQ(std::vector<int8_t>(kv_spins(a), kv_spins(a) + n), std::vector<int8_t>(kv_spins(b), kv_spins(b) + n));
  EXPECT_EQ(std::bit_cast<uint64_t>(kv_energy(a)), std::bit_cast<uint64_t>(kv_energy(b)));
  EXPECT_EQ(kv_sweeps(a), kv_sweeps(b));
  EXPECT_EQ(kv_ledger_updates(a), kv_ledger_updates(b));
  EXPECT_EQ(std::bit_cast<uint64_t>(kv_offset(a)), std::bit_cast<uint64_t>(kv_offset(b)));
  EXPECT_EQ(kv_vartype(a), kv_vartype(b));
  EXPECT_EQ(kv_sense(a), kv_sense(b));
  EXPECT_EQ(kv_rule(a), kv_rule(b));
  EXPECT_EQ(kv_tabu_iterations(a), kv_tabu_iterations(b));
  EXPECT_EQ(std::bit_cast<uint64_t>(kv_popanneal_ln_z(a)), std::bit_cast<uint64_t>(kv_popanneal_ln_z(b)));
  EXPECT_EQ(std::bit_cast<uint64_t>(kv_popanneal_rho(a)), std::bit_cast<uint64_t>(kv_popanneal_rho(b)));
  EXPECT_EQ(kv_popanneal_steps(a), kv_popanneal_steps(b));
  EXPECT_EQ(kv_popanneal_rungs_left(a), kv_popanneal_rungs_left(b));
  // The model itself: written out, the bytes are the same.
  std::vector<uint8_t> ka(kv_write(a, KV_FORMAT_KVP, nullptr, 0)), kb(kv_write(b, KV_FORMAT_KVP, nullptr, 0));
  kv_write(a, KV_FORMAT_KVP, ka.data(), ka.size());
  kv_write(b, KV_FORMAT_KVP, kb.data(), kb.size());
  EXPECT_EQ(ka, kb);
}

using Step = std::function<void(kv_sim*)>;

// A run split in two: first runs before the checkpoint, second after it.
struct Continuation {
  const char* name;
  Step first;
  Step second;
};

TEST(Checkpoint, HandleContinuesBitForBitAfterLoad) {
  const std::vector<Continuation> cases = {
      {"sweeps", [](kv_sim* h) { kv_sweep(h, 7); }, [](kv_sim* h) { kv_sweep(h, 9); }},
      {"anneal then sweeps", [](kv_sim* h) { kv_anneal(h, 20, 2, 0.1, 3.0); }, [](kv_sim* h) { kv_sweep(h, 5); }},
      {"tabu then anneal", [](kv_sim* h) { kv_tabu(h, 200, 0, 0); },
       [](kv_sim* h) { kv_anneal(h, 10, 1, 0.2, 2.0); }},
      {"population annealing in rungs",
       [](kv_sim* h) {
         // The run has 13 rungs, one more than the 12 passed to begin: 5 run here, and in the
         // second step a request for 100 returns only the 8 left.
         ASSERT_EQ(kv_popanneal_begin(h, 30, 2, 12, 1.5, 77), 1);
         ASSERT_EQ(kv_popanneal_advance(h, 5), 5u);
       },
       [](kv_sim* h) { EXPECT_EQ(kv_popanneal_advance(h, 100), 8u); }},
      {"terms and a set beta",
       [](kv_sim* h) {
         // Changes the offset, vartype, sense and beta, which the checkpoint must carry.
         kv_set_terms(h, -2.5, KV_VARTYPE_BINARY, KV_SENSE_MAXIMISE);
         kv_set_beta(h, 0.37);
         kv_sweep(h, 3);
       },
       [](kv_sim* h) { kv_sweep(h, 3); }},
      {"metropolis sweeps, then anneal and many reads",
       [](kv_sim* h) {
         ASSERT_EQ(kv_set_rule(h, KV_RULE_METROPOLIS), 1);
         kv_sweep(h, 7);
       },
       [](kv_sim* h) {
         kv_anneal(h, 10, 2, 0.2, 2.5);
         kv_sweep(h, 4);
         // The reads leave the handle alone: their results are written into it.
         const uint64_t seeds[] = {9, 10};
         std::vector<int8_t> samples(2 * kv_len(h));
         double energies[2];
         // Two reads with seeds 9 and 10 fill two samples and two energies; the second sample then
         // becomes the handle's spins.
         ASSERT_EQ(kv_anneal_reads(h, 2, seeds, 6, 2, 0.2, 2.5, samples.data(), energies), 2u);
         ASSERT_EQ(kv_set_spins(h, samples.data() + kv_len(h), kv_len(h)), 1);
       }},
  };
  // Every case runs on a real-weighted graph and on a lattice.
  for (const auto& c : cases) {
    for (const auto& make : {std::function<SimPtr()>([] { return real_graph(5); }),
                             std::function<SimPtr()>([] { return testing::lattice_sim(6, 1.0, 3, 0.6); })}) {
      SCOPED_TRACE(c.name);
      // straight runs both steps in one handle. halted runs the first step and is saved and
      // loaded; the copy must equal it, and after the second step it must equal straight.
      SimPtr straight = make(), halted = make();
      c.first(straight.get());
      c.second(straight.get());
      c.first(halted.get());
      SimPtr resumed = reloaded(halted.get());
      ASSERT_NE(resumed, nullptr);
      expect_same_handle(halted.get(), resumed.get());
      c.second(resumed.get());
      expect_same_handle(straight.get(), resumed.get());
    }
  }
}

TEST(Checkpoint, PopulationRunInRungsEqualsOneCall) {
  for (const uint32_t split : {1u, 3u, 11u}) {
    SCOPED_TRACE(split);
    // whole does the run in one call; parts goes through begin and then advance in pieces of split
    // rungs, reloaded between pieces.
    SimPtr whole = real_graph(9), parts = real_graph(9);
    const double e = kv_popanneal_seeded(whole.get(), 40, 2, 10, 2.0, 123);
    ASSERT_EQ(kv_popanneal_begin(parts.get(), 40, 2, 10, 2.0, 123), 1);
    // One more rung than the 10 passed to begin, as in the other runs here.
    EXPECT_EQ(kv_popanneal_rungs_left(parts.get()), 11u);
    uint32_t rungs = 0;
    while (kv_popanneal_rungs_left(parts.get()) > 0) {
      SimPtr next = reloaded(parts.get());  // a new handle between every part
      rungs += kv_popanneal_advance(next.get(), split);
      // Keeps the reloaded handle and drops the one it came from, so each piece runs on a handle
      // rebuilt from bytes.
      parts = std::move(next);
    }
    EXPECT_EQ(rungs, 11u);
    EXPECT_EQ(std::bit_cast<uint64_t>(kv_energy(parts.get())), std::bit_cast<uint64_t>(e));
    expect_same_handle(whole.get(), parts.get());
    // ln_zs follows the query-then-fill convention; it holds 10 values, the last being the run's
    // ln_z.
    std::vector<double> a(kv_popanneal_ln_zs(whole.get(), nullptr, 0)), b(kv_popanneal_ln_zs(parts.get(), nullptr, 0));
    ASSERT_EQ(a.size(), 10u);
    ASSERT_EQ(kv_popanneal_ln_zs(whole.get(), a.data(), 10), 10u);
    ASSERT_EQ(kv_popanneal_ln_zs(parts.get(), b.data(), 10), 10u);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::bit_cast<uint64_t>(a.back()), std::bit_cast<uint64_t>(kv_popanneal_ln_z(whole.get())));
    // The run is gone once it ended.
    EXPECT_EQ(kv_popanneal_advance(parts.get(), 1), 0u);
    EXPECT_NE(last_error().find("kv_popanneal_begin"), std::string::npos);
  }
}

TEST(Checkpoint, StoppedPopulationRunIsFinishedByAdvance) {
  SimPtr whole = real_graph(4), stopped = real_graph(4);
  kv_popanneal(whole.get(), 20, 1, 8, 1.0);
  kv_stop(stopped.get());  // before the call: it sweeps nothing
  kv_popanneal(stopped.get(), 20, 1, 8, 1.0);
  // Stopped before any sweep, the run is still set up, with 0 steps taken and all 9 rungs (8 + 1)
  // left.
  EXPECT_EQ(kv_popanneal_steps(stopped.get()), 0u);
  EXPECT_EQ(kv_popanneal_rungs_left(stopped.get()), 9u);
  kv_stop_clear(stopped.get());
  SimPtr resumed = reloaded(stopped.get());
  // UINT32_MAX asks for every rung left; the resumed run must end where the uninterrupted one did.
  EXPECT_EQ(kv_popanneal_advance(resumed.get(), UINT32_MAX), 9u);
  expect_same_handle(whole.get(), resumed.get());
}

TEST(Checkpoint, ReplicaExchangeContinuesBitForBit) {
  for (const uint32_t rule : {KV_RULE_HEAT_BATH, KV_RULE_METROPOLIS}) {
    SCOPED_TRACE(rule);
    SimPtr sim = real_graph(2);
    const double betas[] = {0.1, 0.4, 0.9, 1.6};
    // Two runs built with the same arguments, each using the rule under test.
    ReplicasPtr straight(kv_replicas_new(sim.get(), betas, 4, 31)), halted(kv_replicas_new(sim.get(), betas, 4, 31));
    ASSERT_EQ(kv_replicas_set_rule(straight.get(), rule), 1);
    ASSERT_EQ(kv_replicas_set_rule(halted.get(), rule), 1);
    kv_replicas_run(straight.get(), 25, nullptr, nullptr, 0);
    kv_replicas_run(halted.get(), 25, nullptr, nullptr, 0);
    // Saved after 25 steps, before both runs continue for 35.
    const std::vector<uint8_t> bytes = saved(halted.get());
    ReplicasPtr resumed(kv_replicas_load(bytes.data(), bytes.size()));
    ASSERT_NE(resumed, nullptr) << last_error();
    EXPECT_EQ(saved(resumed.get()), bytes);  // nothing lost or added by a round trip
    EXPECT_EQ(kv_replicas_rule(resumed.get()), rule);
    // The buffers hold one value per replica per step: 35 × 4.
    std::vector<double> e1(35 * 4), e2(35 * 4), m1(35 * 4), m2(35 * 4);
    kv_replicas_run(straight.get(), 35, e1.data(), m1.data(), 35 * 4);
    // Returns the steps of the whole run, before and after the load: 25 + 35 = 60.
    EXPECT_EQ(kv_replicas_run(resumed.get(), 35, e2.data(), m2.data(), 35 * 4), 60u);
    // Same doubles in the same places; compare bits so that -0.0 counts too.
    for (size_t k = 0; k < e1.size(); ++k) {
      ASSERT_EQ(std::bit_cast<uint64_t>(e1[k]), std::bit_cast<uint64_t>(e2[k])) << k;
      ASSERT_EQ(std::bit_cast<uint64_t>(m1[k]), std::bit_cast<uint64_t>(m2[k])) << k;
    }
    EXPECT_EQ(saved(straight.get()), saved(resumed.get()));
    // Labels for each of the 4 slots, and acceptance counts for the 3 neighbouring pairs among the
    // 4 betas.
    for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(kv_replicas_label(straight.get(), k), kv_replicas_label(resumed.get(), k));
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(kv_replicas_accepts(straight.get(), k), kv_replicas_accepts(resumed.get(), k));
    EXPECT_EQ(kv_replicas_round_trips(straight.get()), kv_replicas_round_trips(resumed.get()));
  }
}

uint64_t fnv1a(const uint8_t* p, size_t len) {
  uint64_t hash = 0xCBF29CE484222325ULL;
  for (size_t k = 0; k < len; ++k) hash = (hash ^ p[k]) * 0x100000001B3ULL;
  return hash;
}

// Rewrites the trailing hash so that only the content check can refuse.
void reseal(std::vector<uint8_t>& bytes) {
  const uint64_t sum = fnv1a(bytes.data(), bytes.size() - 8);
  for (int k = 0; k < 8; ++k) bytes[bytes.size() - 8 + static_cast<size_t>(k)] = static_cast<uint8_t>(sum >> (8 * k));
}

TEST(Checkpoint, PairedReplicaExchangeContinuesBitForBit) {
  // Real weights: the cluster moves' energies are summed, not kept in integers.
  SimPtr sim = real_graph(3);
  const double betas[] = {0.1, 0.4, 0.9, 1.6};
  // Paired runs keep 2 copies per beta and take 0.4 as cluster_beta_min, as read back below.
  ReplicasPtr straight(kv_replicas_new_paired(sim.get(), betas, 4, 31, 0.4));
  ReplicasPtr halted(kv_replicas_new_paired(sim.get(), betas, 4, 31, 0.4));
  kv_replicas_run(straight.get(), 25, nullptr, nullptr, 0);
  kv_replicas_run(halted.get(), 25, nullptr, nullptr, 0);
  const std::vector<uint8_t> bytes = saved(halted.get());
  ReplicasPtr resumed(kv_replicas_load(bytes.data(), bytes.size()));
  ASSERT_NE(resumed, nullptr) << last_error();
  EXPECT_EQ(saved(resumed.get()), bytes);
  EXPECT_EQ(kv_replicas_copies(resumed.get()), 2u);
  EXPECT_EQ(kv_replicas_cluster_beta_min(resumed.get()), 0.4);
  // Compared after every single step, so a divergence is caught at the step where it starts.
  for (int step = 0; step < 35; ++step) {
    kv_replicas_run(straight.get(), 1, nullptr, nullptr, 0);
    kv_replicas_run(resumed.get(), 1, nullptr, nullptr, 0);
    for (uint32_t c = 0; c < 2; ++c)
      for (uint32_t k = 0; k < 4; ++k) {
        ASSERT_EQ(std::bit_cast<uint64_t>(kv_replicas_copy_energy(straight.get(), c, k)),
                  std::bit_cast<uint64_t>(kv_replicas_copy_energy(resumed.get(), c, k)))
            << step << " " << c << " " << k;
        ASSERT_EQ(kv_replicas_copy_label(straight.get(), c, k), kv_replicas_copy_label(resumed.get(), c, k));
      }
  }
  uint64_t moves = 0;
  for (uint32_t k = 0; k < 4; ++k) {
    EXPECT_EQ(kv_replicas_cluster_moves(straight.get(), k), kv_replicas_cluster_moves(resumed.get(), k));
    moves += kv_replicas_cluster_moves(resumed.get(), k);
  }
  // At least one cluster move must have happened, or the cluster generator's state would go
  // untested.
  EXPECT_GT(moves, 0u);
  EXPECT_EQ(kv_replicas_round_trips(straight.get()), kv_replicas_round_trips(resumed.get()));
  EXPECT_EQ(saved(straight.get()), saved(resumed.get()));

  // The run's tail: cluster_beta_min, the cluster generator, 4 tallies, the hash.
  const size_t beta_min_at = bytes.size() - 8 - 4 * 16 - 16 - 8;
  std::vector<uint8_t> bad = bytes;
  const uint64_t nan = std::bit_cast<uint64_t>(std::nan(""));
  // Writes a NaN, little-endian, into cluster_beta_min; resealing makes the value check, not the
  // hash, refuse it.
  for (int k = 0; k < 8; ++k) bad[beta_min_at + static_cast<size_t>(k)] = static_cast<uint8_t>(nan >> (8 * k));
  reseal(bad);
  EXPECT_EQ(kv_replicas_load(bad.data(), bad.size()), nullptr);
  EXPECT_NE(last_error().find("NaN"), std::string::npos) << last_error();
  // A plain run's last byte before the hash counts its copies.
  ReplicasPtr plain(kv_replicas_new(sim.get(), betas, 4, 31));
  bad = saved(plain.get());
  ASSERT_EQ(bad[bad.size() - 9], 1);
  // 3 copies where a plain run stores 1.
  bad[bad.size() - 9] = 3;
  reseal(bad);
  EXPECT_EQ(kv_replicas_load(bad.data(), bad.size()), nullptr);
  EXPECT_NE(last_error().find("3 copies"), std::string::npos) << last_error();
}

TEST(Checkpoint, DamagedBytesAreRefusedWithAReason) {
  SimPtr sim = real_graph(1);
  // Leaves a population run half done and tabu state behind, so the checkpoint carries those
  // sections too.
  ASSERT_EQ(kv_popanneal_begin(sim.get(), 5, 1, 4, 1.0, 3), 1);
  kv_popanneal_advance(sim.get(), 2);
  kv_tabu(sim.get(), 10, 0, 0);
  const std::vector<uint8_t> good = saved(sim.get());
  const double betas[] = {0.5, 1.0};
  ReplicasPtr run(kv_replicas_new(sim.get(), betas, 2, 1));
  const std::vector<uint8_t> good_run = saved(run.get());

  // Every truncation and every flipped byte, of both kinds.
  for (size_t len = 0; len < good.size(); ++len) {
    // Every strict prefix is refused, the empty one included, and each refusal leaves an error
    // text.
    ASSERT_EQ(kv_load(good.data(), len), nullptr) << len;
    ASSERT_FALSE(last_error().empty());
  }
  for (size_t len = 0; len < good_run.size(); ++len) ASSERT_EQ(kv_replicas_load(good_run.data(), len), nullptr) << len;
  // Every single-byte change is refused, whichever byte is hit.
  for (size_t at = 0; at < good.size(); ++at) {
    std::vector<uint8_t> bad = good;
    bad[at] ^= 0x40;
    ASSERT_EQ(kv_load(bad.data(), bad.size()), nullptr) << at;
  }
  for (size_t at = 0; at < good_run.size(); ++at) {
    std::vector<uint8_t> bad = good_run;
    bad[at] ^= 0x01;
    ASSERT_EQ(kv_replicas_load(bad.data(), bad.size()), nullptr) << at;
  }

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* says;
  };
  // The payload follows a 24-byte header, which holds the tag at byte 0, the version at byte 8 and
  // the kind at byte 12 used below.
  const size_t payload = 24;
  const std::vector<Case> cases = {
      {"truncated", [](std::vector<uint8_t>& b) { b.erase(b.end() - 9, b.end()); }, "truncated"},
      {"extended", [](std::vector<uint8_t>& b) { b.push_back(0); }, "after its end"},
      {"hash", [](std::vector<uint8_t>& b) { b.back() ^= 1; }, "checksum"},
      {"not a checkpoint", [](std::vector<uint8_t>& b) { b[0] = 'X'; }, "not a kelvarin checkpoint"},
      {"newer version",
       [](std::vector<uint8_t>& b) {
         // Resealing makes the hash match, so the version check is what refuses.
         b[8] = 2;
         reseal(b);
       },
       "format version 2"},
      {"other kind",
       [](std::vector<uint8_t>& b) {
         // Byte 12 tells the kind of checkpoint, and 2 is read as a replica-exchange run.
         b[12] = 2;
         reseal(b);
       },
       "holds a replica-exchange run, not a simulation handle"},
      // n, then n biases: the first bias's bytes say 40; make n 41.
      {"sizes disagree",
       [&](std::vector<uint8_t>& b) {
         // n is little-endian, so byte 24 is its low byte.
         b[payload] = 41;
         reseal(b);
       },
       "corrupt"},
      {"spin out of range",
       [&](std::vector<uint8_t>& b) {
         // The handle's spins follow the graph: find them by their length field.
         const size_t edges_at = payload + 8 + 8 + 40 * 8;
         // The edge count sits at 24 + 8 + 8 + 40·8 = 360; it is read as 8 little-endian bytes,
         // and each edge after it takes 16 bytes.
         uint64_t edges = 0;
         for (int k = 7; k >= 0; --k) edges = (edges << 8) | b[edges_at + static_cast<size_t>(k)];
         const size_t graph_end = edges_at + 8 + 16 * edges;
         // The spin vector's length field must read 40, so a layout shift fails here instead of
         // damaging the wrong byte.
         ASSERT_EQ(b[graph_end], 40);
         // Past the 8-byte length, spin 3 becomes 0.
         b[graph_end + 8 + 3] = 0;
         reseal(b);
       },
       "not -1 or +1"},
      {"unknown update rule",
       [&](std::vector<uint8_t>& b) {
         const size_t edges_at = payload + 8 + 8 + 40 * 8;
         uint64_t edges = 0;
         for (int k = 7; k >= 0; --k) edges = (edges << 8) | b[edges_at + static_cast<size_t>(k)];
         // Past the spins, beta, seed, sweeps, three ledgers, the ground
         // (flag and value), the offset, vartype and sense.
         const size_t rule_at = edges_at + 8 + 16 * edges + 8 + 40 + 6 * 8 + 1 + 8 + 8 + 2;
         // The byte must read the heat-bath rule before it is overwritten with 2, so a wrong
         // offset fails here instead of damaging another field.
         ASSERT_EQ(b[rule_at], KV_RULE_HEAT_BATH);
         b[rule_at] = 2;
         reseal(b);
       },
       "update rule is unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bad = good;
    c.damage(bad);
    // Each damaged copy is refused, and the error text names the reason given for its case.
    EXPECT_EQ(kv_load(bad.data(), bad.size()), nullptr);
    EXPECT_NE(last_error().find(c.says), std::string::npos) << last_error();
  }
  // Null input is refused, and saving from a null handle or run reports 0 bytes.
  EXPECT_EQ(kv_load(nullptr, 0), nullptr);
  EXPECT_EQ(kv_save(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(kv_replicas_save(nullptr, nullptr, 0), 0u);
  // A good checkpoint after all the refusals still loads.
  SimPtr again(kv_load(good.data(), good.size()));
  ASSERT_NE(again, nullptr);
  expect_same_handle(sim.get(), again.get());
}

}  // namespace
}  // namespace kv
