/*
 * Tests the batch exports that run many independent reads on one handle, along with kv_beta_range,
 * graph readback through kv_biases and kv_couplings, and kv_read_seeds. Each batch result is
 * checked bit for bit against the single-read export on a fresh handle built from the same Model
 * with that read's seed. This shows read r depends only on the graph and seeds[r], not on the
 * batch, the handle's state or the thread. Outputs are row-major: read r's spins fill samples[r*n,
 * (r+1)*n) and its energy sits at energies[r]. Refusals return 0, write nothing, and leave a
 * reason in ffi::last_error.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"
#include "rng.hpp"

namespace kv {
namespace {

// Coefficients in builder order: i, j and J are parallel coupling lists, and h gives biases for
// the first h.size() spins.
struct Model {
  uint32_t n;
  std::vector<uint32_t> i, j;
  std::vector<double> J, h;

  testing::SimPtr build(uint64_t seed) const {
    kv_builder* b = kv_builder_new(n);
    // Only spins below h.size() receive a bias call, so an empty h sets no biases.
    for (uint32_t k = 0; k < h.size(); ++k) kv_builder_bias(b, k, h[k]);
    for (size_t k = 0; k < J.size(); ++k) kv_builder_couple(b, i[k], j[k], J[k]);
    // The seed becomes the handle's seed and the starting beta is 1.0.
    return testing::SimPtr(kv_builder_build(b, seed, 1.0));
  }
};

// A sparse frustrated model with real-valued coefficients.
Model random_model(uint32_t n, uint64_t seed) {
  // A fixed stream makes each (n, seed) give the same model every time.
  Pcg32 rng(seed, 4);
  Model m{n, {}, {}, {}, {}};
  for (uint32_t a = 0; a < n; ++a) m.h.push_back(rng.normal(1e-15) * 0.3);
  for (uint32_t a = 0; a < n; ++a)
    for (int d = 0; d < 3; ++d) {
      const auto b = static_cast<uint32_t>(rng.index_below(n));
      // Self-couplings are skipped, so each spin adds at most 3 couplings. Repeated pairs can
      // still be drawn, and the builder merges them.
      if (b == a) continue;
      m.i.push_back(a), m.j.push_back(b), m.J.push_back(rng.normal(1e-15));
    }
  return m;
}

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// Includes 0 and the largest 64-bit value to cover both ends of the seed range.
const std::vector<uint64_t> kSeeds = {0, 1, 2, 7, 0xFFFFFFFFFFFFFFFFULL, 0x9E3779B97F4A7C15ULL, 12345};

TEST(AnnealReads, EachReadIsAFreshHandleAnnealedOnce) {
  const Model m = random_model(40, 3);
  // Built with seed 99, which matches no read's seed, so the handle's own seed cannot be what the
  // reads use.
  const auto shared = m.build(99);
  const uint32_t n = m.n, reads = static_cast<uint32_t>(kSeeds.size());
  std::vector<int8_t> samples(reads * n);
  std::vector<double> energies(reads);
  ASSERT_EQ(kv_anneal_reads(shared.get(), reads, kSeeds.data(), 5, 3, 0.1, 3.0, samples.data(), energies.data()),
            reads);
  for (uint32_t r = 0; r < reads; ++r) {
    const auto fresh = m.build(kSeeds[r]);
    const double e = kv_anneal(fresh.get(), 5, 3, 0.1, 3.0);
    // The energy is the best seen, as kv_anneal returns, and belongs to the spins.
    EXPECT_EQ(bits(energies[r]), bits(e)) << r;
    // Row r of the batch equals the fresh handle's spins after its single anneal.
    EXPECT_EQ(std::vector<int8_t>(samples.begin() + r * n, samples.begin() + (r + 1) * n), fresh->spins) << r;
    EXPECT_EQ(bits(energies[r]), bits(kv_energy(fresh.get()))) << r;
  }
}

// After the sweep the handle has its own spins, sweep count and ledger. Two batch calls and a
// beta-range query must leave all of them alone, and must not create tabu state.
TEST(AnnealReads, TheHandleIsOnlyRead) {
  const Model m = random_model(30, 5);
  const auto h = m.build(4);
  kv_sweep(h.get(), 2);
  const std::vector<int8_t> spins = h->spins;
  const uint64_t sweeps = h->sweeps, updates = h->ledger.updates;
  std::vector<int8_t> samples(2 * m.n);
  std::vector<double> energies(2);
  ASSERT_EQ(kv_anneal_reads(h.get(), 2, kSeeds.data(), 3, 2, 0.5, 2.0, samples.data(), energies.data()), 2u);
  ASSERT_EQ(kv_tabu_reads(h.get(), 2, kSeeds.data(), 20, 0, 0, samples.data(), energies.data()), 2u);
  double lo = 0, hi = 0;
  ASSERT_EQ(kv_beta_range(h.get(), &lo, &hi), 1);
  EXPECT_EQ(h->spins, spins);
  EXPECT_EQ(h->sweeps, sweeps);
  EXPECT_EQ(h->ledger.updates, updates);
  EXPECT_EQ(h->beta, 1.0);
  EXPECT_FALSE(h->tabu.has_value());
}

TEST(AnnealReads, ThreadsSharingOneHandleGiveTheSerialResult) {
  const Model m = random_model(60, 8);
  const auto h = m.build(0);
  const uint32_t n = m.n, reads = 24;
  std::vector<uint64_t> seeds(reads);
  // Distinct seeds 3, 7922, 15841 and so on, one per read.
  for (uint32_t r = 0; r < reads; ++r) seeds[r] = r * 7919u + 3;
  std::vector<int8_t> serial(reads * n), threaded(reads * n);
  std::vector<double> serial_e(reads), threaded_e(reads);
  ASSERT_EQ(kv_anneal_reads(h.get(), reads, seeds.data(), 4, 5, 0.2, 4.0, serial.data(), serial_e.data()), reads);
  std::vector<std::thread> workers;
  // Four workers share the handle, each doing 6 reads into its own slice at offset start*n, so no
  // two threads write the same bytes.
  for (uint32_t start = 0; start < reads; start += 6)
    workers.emplace_back([&, start] {
      EXPECT_EQ(kv_anneal_reads(h.get(), 6, seeds.data() + start, 4, 5, 0.2, 4.0, threaded.data() + start * n,
                                threaded_e.data() + start),
                6u);
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(threaded, serial);
  for (uint32_t r = 0; r < reads; ++r) EXPECT_EQ(bits(threaded_e[r]), bits(serial_e[r])) << r;
}

TEST(AnnealReads, RefusalsWriteNothing) {
  const Model m = random_model(10, 1);
  const auto h = m.build(1);
  const double nan = std::nan("");
  const struct {
    const kv_sim* handle;
    uint32_t reads, rungs, sweeps;
    double lo, hi;
  } cases[] = {
      {nullptr, 2, 3, 2, 0.1, 1.0}, {h.get(), 0, 3, 2, 0.1, 1.0}, {h.get(), 2, 1, 2, 0.1, 1.0},
      {h.get(), 2, 3, 0, 0.1, 1.0}, {h.get(), 2, 3, 2, 0.0, 1.0}, {h.get(), 2, 3, 2, 1.0, 1.0},
      {h.get(), 2, 3, 2, 2.0, 1.0}, {h.get(), 2, 3, 2, nan, 1.0}, {h.get(), 2, 3, 2, 0.1, nan},
  };
  for (const auto& c : cases) {
    // Prefilled with 5, which is not a spin, and with 42, so any write at all shows up.
    std::vector<int8_t> samples(2 * m.n, 5);
    std::vector<double> energies(2, 42.0);
    EXPECT_EQ(kv_anneal_reads(c.handle, c.reads, kSeeds.data(), c.rungs, c.sweeps, c.lo, c.hi, samples.data(),
                              energies.data()),
              0u);
    EXPECT_EQ(samples, std::vector<int8_t>(2 * m.n, 5));
    EXPECT_EQ(energies, std::vector<double>(2, 42.0));
  }
  std::vector<int8_t> samples(2 * m.n);
  std::vector<double> energies(2);
  // Null seeds, samples or energies are each refused, for annealing and tabu alike.
  EXPECT_EQ(kv_anneal_reads(h.get(), 2, nullptr, 3, 2, 0.1, 1.0, samples.data(), energies.data()), 0u);
  EXPECT_EQ(kv_anneal_reads(h.get(), 2, kSeeds.data(), 3, 2, 0.1, 1.0, nullptr, energies.data()), 0u);
  EXPECT_EQ(kv_anneal_reads(h.get(), 2, kSeeds.data(), 3, 2, 0.1, 1.0, samples.data(), nullptr), 0u);
  EXPECT_EQ(kv_tabu_reads(nullptr, 2, kSeeds.data(), 5, 0, 0, samples.data(), energies.data()), 0u);
  EXPECT_EQ(kv_tabu_reads(h.get(), 0, kSeeds.data(), 5, 0, 0, samples.data(), energies.data()), 0u);
  EXPECT_EQ(kv_tabu_reads(h.get(), 2, nullptr, 5, 0, 0, samples.data(), energies.data()), 0u);
  EXPECT_EQ(kv_tabu_reads(h.get(), 2, kSeeds.data(), 5, 0, 0, nullptr, energies.data()), 0u);
  EXPECT_EQ(kv_tabu_reads(h.get(), 2, kSeeds.data(), 5, 0, 0, samples.data(), nullptr), 0u);
}

// The starts are the first batch's answers, and the seeds are kSeeds shifted by one. The same call
// twice gives the same bits.
TEST(AnnealReadsFrom, ReadsRunFromTheirStartsWithTheirSeedsDraws) {
  const Model m = random_model(40, 12);
  const auto h = m.build(0);
  const uint32_t n = m.n, reads = 4;
  // Starts of a first batch's answers, and one start shared by every read.
  std::vector<int8_t> first(reads * n);
  std::vector<double> first_e(reads);
  ASSERT_EQ(kv_anneal_reads(h.get(), reads, kSeeds.data(), 3, 2, 0.1, 1.0, first.data(), first_e.data()), reads);
  std::vector<int8_t> warm(reads * n), shared(reads * n), again(reads * n);
  std::vector<double> warm_e(reads), shared_e(reads), again_e(reads);
  ASSERT_EQ(kv_anneal_reads_from(h.get(), reads, kSeeds.data() + 1, first.data(), reads, 6, 3, 0.5, 4.0, warm.data(),
                                 warm_e.data()),
            reads);
  ASSERT_EQ(kv_anneal_reads_from(h.get(), reads, kSeeds.data() + 1, first.data(), reads, 6, 3, 0.5, 4.0,
                                 again.data(), again_e.data()),
            reads);
  EXPECT_EQ(again, warm);
  for (uint32_t r = 0; r < reads; ++r) {
    EXPECT_EQ(bits(again_e[r]), bits(warm_e[r]));
    // The returned energy is the best seen, which includes the start, so it cannot exceed the
    // start's energy.
    EXPECT_LE(warm_e[r], first_e[r]) << r;  // never above the start
  }
  // With start_rows 1 every read starts from row 0 of first. Each read equals a one-read call with
  // its own seed, kSeeds[1 + r], so its result does not depend on its place in the batch.
  ASSERT_EQ(kv_anneal_reads_from(h.get(), reads, kSeeds.data() + 1, first.data(), 1, 6, 3, 0.5, 4.0, shared.data(),
                                 shared_e.data()),
            reads);
  for (uint32_t r = 0; r < reads; ++r) {
    std::vector<int8_t> one(n);
    double e = 0;
    ASSERT_EQ(kv_anneal_reads_from(h.get(), 1, kSeeds.data() + 1 + r, first.data(), 1, 6, 3, 0.5, 4.0, one.data(),
                                   &e),
              1u);
    EXPECT_EQ(std::vector<int8_t>(shared.begin() + r * n, shared.begin() + (r + 1) * n), one) << r;
    EXPECT_EQ(bits(shared_e[r]), bits(e)) << r;
  }
}

TEST(AnnealReadsFrom, RefusalsSayWhy) {
  const Model m = random_model(6, 2);
  const auto h = m.build(1);
  std::vector<int8_t> starts(3 * m.n, 1), samples(3 * m.n, 5);
  std::vector<double> energies(3, 42.0);
  // Row 1, spin 4 becomes 0, so the reported reason names both the start and the spin.
  starts[m.n + 4] = 0;
  const struct {
    const int8_t* starts;
    uint32_t rows;
    const char* why;
  } cases[] = {
      {nullptr, 1, "starts must be given"},
      {starts.data(), 2, "start_rows must be 1 (one start for every read) or reads (3), not 2"},
      {starts.data(), 3, "start 1 gives spin 4 the value 0; a spin is -1 or +1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv_anneal_reads_from(h.get(), 3, kSeeds.data(), c.starts, c.rows, 3, 2, 0.1, 1.0, samples.data(),
                                   energies.data()),
              0u);
    EXPECT_EQ(ffi::last_error(), c.why);
    EXPECT_EQ(samples, std::vector<int8_t>(3 * m.n, 5));
  }
  // One rung is refused here just as kv_anneal refuses it.
  EXPECT_EQ(kv_anneal_reads_from(h.get(), 1, kSeeds.data(), starts.data(), 1, 1, 2, 0.1, 1.0, samples.data(),
                                 energies.data()),
            0u);  // a ladder kv_anneal refuses
}

TEST(TabuReads, EachReadIsKvTabuOnAFreshHandle) {
  const Model m = random_model(35, 6);
  const auto shared = m.build(0);
  const uint32_t n = m.n, reads = static_cast<uint32_t>(kSeeds.size());
  const struct {
    uint32_t iterations, tenure, restart_after;
  } params[] = {{0, 0, 0}, {50, 0, 0}, {80, 3, 10}};
  for (const auto& p : params) {
    std::vector<int8_t> samples(reads * n);
    std::vector<double> energies(reads);
    ASSERT_EQ(kv_tabu_reads(shared.get(), reads, kSeeds.data(), p.iterations, p.tenure, p.restart_after,
                            samples.data(), energies.data()),
              reads);
    for (uint32_t r = 0; r < reads; ++r) {
      const auto fresh = m.build(kSeeds[r]);
      EXPECT_EQ(bits(energies[r]), bits(kv_tabu(fresh.get(), p.iterations, p.tenure, p.restart_after)));
      EXPECT_EQ(std::vector<int8_t>(samples.begin() + r * n, samples.begin() + (r + 1) * n), fresh->spins);
    }
  }
}

TEST(TabuReads, EachMultistartReadIsKvTabuMultistart) {
  const Model m = random_model(35, 6);
  const auto shared = m.build(0);
  const uint32_t n = m.n, reads = static_cast<uint32_t>(kSeeds.size());
  std::vector<int8_t> samples(reads * n);
  std::vector<double> energies(reads);
  EXPECT_EQ(kv_tabu_multistart_reads(nullptr, reads, kSeeds.data(), 10, 0, 0, samples.data(), energies.data()), 0u);
  EXPECT_EQ(kv_tabu_multistart_reads(shared.get(), reads, kSeeds.data(), 10, 0, 0, nullptr, energies.data()), 0u);
  ASSERT_EQ(kv_tabu_multistart_reads(shared.get(), reads, kSeeds.data(), 2000, 2, 30, samples.data(),
                                     energies.data()),
            reads);
  for (uint32_t r = 0; r < reads; ++r) {
    // Multistart reads are compared against handles built with seed 0, with the read's seed passed
    // to kv_tabu_multistart instead. Restarts above 0 show the 2000 iterations with restart_after
    // 30 did restart.
    const auto fresh = m.build(0);
    EXPECT_EQ(bits(energies[r]), bits(kv_tabu_multistart(fresh.get(), 2000, 2, 30, kSeeds[r])));
    EXPECT_EQ(std::vector<int8_t>(samples.begin() + r * n, samples.begin() + (r + 1) * n), fresh->spins);
    EXPECT_GT(fresh->tabu->restarts, 0u);
  }
}

// The start kv_tabu_reads draws for a seed.
std::vector<int8_t> tabu_start(uint64_t seed, uint32_t n) {
  Pcg32 rng(seed, kStreamTabu);
  std::vector<int8_t> spins(n);
  for (auto& s : spins) s = rng.spin();
  return spins;
}

TEST(TabuReadsFrom, TheSeedsOwnStartIsTheSeedsRead) {
  // A larger model, so descents this short depend on which restart starts are drawn.
  const Model m = random_model(150, 6);
  const auto h = m.build(0);
  const uint32_t n = m.n, reads = static_cast<uint32_t>(kSeeds.size());
  std::vector<int8_t> starts;
  for (const uint64_t seed : kSeeds) {
    const auto start = tabu_start(seed, n);
    starts.insert(starts.end(), start.begin(), start.end());
  }
  // Restarts draw after the start: they must see the generator where the
  // seed's own start leaves it. Descents too short to reach the ground state
  // make the best depend on which starts the restarts draw.
  const struct {
    uint32_t iterations, tenure, restart_after;
  } params[] = {{0, 0, 0}, {50, 0, 0}, {400, 3, 2}};
  for (const auto& p : params) {
    std::vector<int8_t> want(reads * n), got(reads * n);
    std::vector<double> want_e(reads), got_e(reads);
    ASSERT_EQ(kv_tabu_reads(h.get(), reads, kSeeds.data(), p.iterations, p.tenure, p.restart_after, want.data(),
                            want_e.data()),
              reads);
    ASSERT_EQ(kv_tabu_reads_from(h.get(), reads, kSeeds.data(), starts.data(), reads, p.iterations, p.tenure,
                                 p.restart_after, got.data(), got_e.data()),
              reads);
    // Passing each seed's own start to kv_tabu_reads_from reproduces kv_tabu_reads exactly, for
    // plain, short and restarting runs.
    EXPECT_EQ(got, want);
    for (uint32_t r = 0; r < reads; ++r) EXPECT_EQ(bits(got_e[r]), bits(want_e[r])) << r;
  }
}

TEST(TabuReadsFrom, ReadsRunFromTheirStartsWithTheirSeedsDraws) {
  const Model m = random_model(40, 12);
  const auto h = m.build(0);
  const uint32_t n = m.n, reads = 4;
  // Starts of a first batch's answers, and one start shared by every read.
  std::vector<int8_t> first(reads * n);
  std::vector<double> first_e(reads);
  ASSERT_EQ(kv_anneal_reads(h.get(), reads, kSeeds.data(), 3, 2, 0.1, 1.0, first.data(), first_e.data()), reads);
  std::vector<int8_t> warm(reads * n), shared(reads * n), again(reads * n);
  std::vector<double> warm_e(reads), shared_e(reads), again_e(reads);
  ASSERT_EQ(kv_tabu_reads_from(h.get(), reads, kSeeds.data() + 1, first.data(), reads, 40, 0, 5, warm.data(),
                               warm_e.data()),
            reads);
  ASSERT_EQ(kv_tabu_reads_from(h.get(), reads, kSeeds.data() + 1, first.data(), reads, 40, 0, 5, again.data(),
                               again_e.data()),
            reads);
  EXPECT_EQ(again, warm);
  for (uint32_t r = 0; r < reads; ++r) {
    EXPECT_EQ(bits(again_e[r]), bits(warm_e[r]));
    EXPECT_LE(warm_e[r], first_e[r]) << r;  // never above the start
  }
  ASSERT_EQ(kv_tabu_reads_from(h.get(), reads, kSeeds.data() + 1, first.data(), 1, 40, 0, 5, shared.data(),
                               shared_e.data()),
            reads);
  // Row 0 of first repeated once per read, so start_rows 1 can be compared with an explicit copy
  // for every read.
  const std::vector<int8_t> repeated = [&] {
    std::vector<int8_t> rows;
    for (uint32_t r = 0; r < reads; ++r) rows.insert(rows.end(), first.begin(), first.begin() + n);
    return rows;
  }();
  std::vector<int8_t> each(reads * n);
  std::vector<double> each_e(reads);
  ASSERT_EQ(kv_tabu_reads_from(h.get(), reads, kSeeds.data() + 1, repeated.data(), reads, 40, 0, 5, each.data(),
                               each_e.data()),
            reads);
  EXPECT_EQ(shared, each);
  for (uint32_t r = 0; r < reads; ++r) {
    EXPECT_EQ(bits(shared_e[r]), bits(each_e[r])) << r;
    // Every read here starts from row 0, so none can end above that row's energy.
    EXPECT_LE(shared_e[r], first_e[0]) << r;
  }
}

TEST(TabuReadsFrom, RefusalsSayWhy) {
  const Model m = random_model(6, 2);
  const auto h = m.build(1);
  std::vector<int8_t> starts(3 * m.n, 1), samples(3 * m.n, 5);
  std::vector<double> energies(3, 42.0);
  starts[m.n + 4] = 0;
  const struct {
    const int8_t* starts;
    uint32_t rows;
    const char* why;
  } cases[] = {
      {nullptr, 1, "starts must be given"},
      {starts.data(), 2, "start_rows must be 1 (one start for every read) or reads (3), not 2"},
      {starts.data(), 0, "start_rows must be 1 (one start for every read) or reads (3), not 0"},
      {starts.data(), 3, "start 1 gives spin 4 the value 0; a spin is -1 or +1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kv_tabu_reads_from(h.get(), 3, kSeeds.data(), c.starts, c.rows, 5, 0, 0, samples.data(),
                                 energies.data()),
              0u);
    EXPECT_EQ(ffi::last_error(), c.why);
    EXPECT_EQ(samples, std::vector<int8_t>(3 * m.n, 5));
    EXPECT_EQ(energies, std::vector<double>(3, 42.0));
  }
  EXPECT_EQ(kv_tabu_reads_from(nullptr, 3, kSeeds.data(), starts.data(), 1, 5, 0, 0, samples.data(), energies.data()),
            0u);
  // Zero reads is refused with its own message, which replaces the previous one.
  EXPECT_EQ(kv_tabu_reads_from(h.get(), 0, kSeeds.data(), starts.data(), 1, 5, 0, 0, samples.data(), energies.data()),
            0u);
  EXPECT_EQ(ffi::last_error(), "reads must be at least 1");
  EXPECT_EQ(kv_tabu_reads_from(h.get(), 3, kSeeds.data(), starts.data(), 1, 5, 0, 0, nullptr, energies.data()), 0u);
  EXPECT_EQ(ffi::last_error(), "seeds, samples and energies must all be given");
}

// lo is ln 2 over the largest flip cost and hi is ln 100 over the smallest. In the second case,
// spin 1 touches |1| and |-3|, giving 2·4 = 8. The smallest term is the bias 0.5, giving 1.0, so
// hi = ln 100.
TEST(BetaRange, FollowsTheLargestAndSmallestFlipCosts) {
  const double ln2 = std::numbers::ln2, ln100 = std::log(100.0);
  const struct {
    Model m;
    double largest, smallest;  // flip costs 2 * (|h_i| + sum |J_ij|) and 2 * smallest term
  } cases[] = {
      {{2, {0}, {1}, {1.0}, {}}, 2.0, 2.0},
      {{3, {0, 1}, {1, 2}, {1.0, -3.0}, {0.5, 0.0, 0.0}}, 8.0, 1.0},  // spin 1 carries 1 + 3
      {{3, {0, 1, 0}, {1, 0, 2}, {2.0, 0.5, -0.25}, {}}, 5.5, 0.5},    // (0, 1) merges to 2.5
      {{2, {}, {}, {}, {0.0, -0.125}}, 0.25, 0.25},                    // biases alone
      {{3, {0, 1}, {1, 0}, {1.0, -1.0}, {0.0, 0.0, 4.0}}, 8.0, 8.0},   // a pair that cancels is no term
  };
  // Each model has at least one nonzero term, so a range exists and lo < hi.
  for (const auto& c : cases) {
    const auto h = c.m.build(0);
    double lo = 0, hi = 0;
    ASSERT_EQ(kv_beta_range(h.get(), &lo, &hi), 1);
    EXPECT_EQ(lo, ln2 / c.largest);
    EXPECT_EQ(hi, ln100 / c.smallest);
    EXPECT_LT(lo, hi);
  }
}

TEST(BetaRange, ScalingTheCoefficientsDividesTheRange) {
  const Model m = random_model(50, 2);
  double lo = 0, hi = 0;
  ASSERT_EQ(kv_beta_range(m.build(0).get(), &lo, &hi), 1);
  // Scaling every coefficient by c scales every flip cost by c, so both ends divide by c.
  for (const double c : {4.0, 0.125, 3.0, 1e-3}) {
    Model scaled = m;
    for (auto& v : scaled.h) v *= c;
    for (auto& v : scaled.J) v *= c;
    double slo = 0, shi = 0;
    ASSERT_EQ(kv_beta_range(scaled.build(0).get(), &slo, &shi), 1);
    // True for 4 and 0.125 but not for 3 or 1e-3, which are checked only to a relative 1e-12.
    if (c == std::exp2(std::round(std::log2(c)))) {
      // A power of two scales every sum and quotient exactly.
      EXPECT_EQ(slo, lo / c);
      EXPECT_EQ(shi, hi / c);
    } else {
      EXPECT_NEAR(slo * c / lo, 1.0, 1e-12);
      EXPECT_NEAR(shi * c / hi, 1.0, 1e-12);
    }
  }
}

TEST(BetaRange, NoRangeForFlatOrOverflowingModels) {
  // With no nonzero term, or with an overflowing flip cost or quotient, no range exists.
  const Model cases[] = {
      {3, {}, {}, {}, {}},                                  // every coefficient zero
      {2, {0, 1}, {1, 0}, {1.0, -1.0}, {}},                  // couplings that cancel
      {2, {0}, {1}, {1e308}, {}},                            // the largest flip cost, 2e308, overflows
      {2, {0}, {1}, {std::numeric_limits<double>::denorm_min()}, {}},  // ln 100 / 2 min overflows
  };
  for (const auto& m : cases) {
    // A refusal leaves both outputs at the caller's 7.0.
    double lo = 7.0, hi = 7.0;
    EXPECT_EQ(kv_beta_range(m.build(0).get(), &lo, &hi), 0);
    EXPECT_EQ(lo, 7.0);
    EXPECT_EQ(hi, 7.0);
  }
  const auto h = random_model(5, 1).build(0);
  double x = 0;
  // A null handle or either null output is refused.
  EXPECT_EQ(kv_beta_range(nullptr, &x, &x), 0);
  EXPECT_EQ(kv_beta_range(h.get(), nullptr, &x), 0);
  EXPECT_EQ(kv_beta_range(h.get(), &x, nullptr), 0);
}

// The graph rebuilt from kv_biases and kv_couplings, with the same seed.
testing::SimPtr rebuilt(const kv_sim* h, uint64_t seed) {
  const uint32_t n = kv_biases(h, nullptr, 0);
  const uint64_t edges = kv_couplings(h, nullptr, nullptr, nullptr, 0);
  std::vector<double> bias(n), J(edges);
  std::vector<uint32_t> i(edges), j(edges);
  EXPECT_EQ(kv_biases(h, bias.data(), n), n);
  EXPECT_EQ(kv_couplings(h, i.data(), j.data(), J.data(), edges), edges);
  std::vector<uint32_t> every(n);
  for (uint32_t k = 0; k < n; ++k) every[k] = k;
  kv_builder* b = kv_builder_new(n);
  EXPECT_EQ(kv_builder_biases(b, every.data(), bias.data(), n), 1);
  EXPECT_EQ(kv_builder_couplings(b, i.data(), j.data(), J.data(), edges), 1);
  return testing::SimPtr(kv_builder_build(b, seed, 1.0));
}

// Compares adjacency, colouring, weights and biases bit for bit. It also compares spins, which
// match only because both handles use the same seed.
void expect_same_graph(const kv_sim* a, const kv_sim* b) {
  EXPECT_EQ(a->graph.offsets, b->graph.offsets);
  EXPECT_EQ(a->graph.neighbours, b->graph.neighbours);
  EXPECT_EQ(a->graph.colour, b->graph.colour);
  ASSERT_EQ(a->graph.weights.size(), b->graph.weights.size());
  for (size_t k = 0; k < a->graph.weights.size(); ++k) EXPECT_EQ(bits(a->graph.weights[k]), bits(b->graph.weights[k]));
  ASSERT_EQ(a->graph.h.size(), b->graph.h.size());
  for (size_t k = 0; k < a->graph.h.size(); ++k) EXPECT_EQ(bits(a->graph.h[k]), bits(b->graph.h[k]));
  EXPECT_EQ(a->spins, b->spins);
}

TEST(GraphReadback, RebuildingGivesTheSameGraph) {
  Model cancelling = random_model(30, 9);
  // A pair that sums to exactly 0.0 stays an edge, and reversed repeats merge.
  cancelling.i.insert(cancelling.i.end(), {3, 4, 5, 6});
  cancelling.j.insert(cancelling.j.end(), {4, 3, 6, 5});
  // Pairs (5, 6) and (6, 5) merge to one edge of 2.5 + 1e-300.
  cancelling.J.insert(cancelling.J.end(), {0.75, -0.75, 1e-300, 2.5});
  const testing::SimPtr models[] = {
      random_model(50, 1).build(3), cancelling.build(3), testing::SimPtr(kv_planted_wishart(12, 3, 0.5, 1.0)),
      testing::SimPtr(kv_ising2d_new(5, 3, -1.0, 1.0)), testing::SimPtr(kv_z1_new(4, 3, 3, 1.0, 0.5, 1.0)),
  };
  for (const auto& m : models) {
    ASSERT_NE(m, nullptr);
    // Rebuilds from the readback using the original handle's own seed.
    const auto again = rebuilt(m.get(), m->seed);
    expect_same_graph(m.get(), again.get());
  }
}

TEST(GraphReadback, CapacityAndNullArguments) {
  // Edges (2, 3) and (3, 2) merge to 2.0. The readback lists each edge once with i < j in
  // ascending order: (0, 1, -1), (0, 2, 2), (2, 3, 2). Spin 3 gets no bias and reads back 0.
  const auto h = testing::build_sim(4, {{2, 3, 1.5}, {1, 0, -1.0}, {3, 2, 0.5}, {0, 2, 2.0}}, {0.25, 0, -1});
  uint32_t i[8], j[8];
  double J[8], bias[8];
  // A null i array still returns the full count, 3.
  EXPECT_EQ(kv_couplings(h.get(), nullptr, j, J, 8), 3u);
  // Capacity 2 copies and returns only 2.
  EXPECT_EQ(kv_couplings(h.get(), i, j, J, 2), 2u);
  EXPECT_EQ(kv_couplings(h.get(), i, j, J, 8), 3u);
  const std::vector<uint32_t> expect_i{0, 0, 2}, expect_j{1, 2, 3};
  EXPECT_EQ(std::vector<uint32_t>(i, i + 3), expect_i);
  EXPECT_EQ(std::vector<uint32_t>(j, j + 3), expect_j);
  EXPECT_EQ(std::vector<double>(J, J + 3), (std::vector<double>{-1.0, 2.0, 2.0}));
  EXPECT_EQ(kv_biases(h.get(), nullptr, 0), 4u);
  EXPECT_EQ(kv_biases(h.get(), bias, 2), 2u);
  EXPECT_EQ(kv_biases(h.get(), bias, 8), 4u);
  EXPECT_EQ(std::vector<double>(bias, bias + 4), (std::vector<double>{0.25, 0, -1, 0}));
  EXPECT_EQ(kv_couplings(nullptr, i, j, J, 8), 0u);
  EXPECT_EQ(kv_biases(nullptr, bias, 8), 0u);
}

// Splitmix64's published first outputs from state 0: the reads of seed 0.
TEST(ReadSeeds, ReadRGetsSplitmixOfItsOffsetSeed) {
  const uint64_t expected[3] = {0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL};
  uint64_t out[3] = {};
  EXPECT_EQ(kv_read_seeds(0, 0, 3, out), 3u);
  EXPECT_EQ(std::vector<uint64_t>(out, out + 3), std::vector<uint64_t>(expected, expected + 3));
  // A later slice of the same run, and any seed by the same rule.
  uint64_t tail[2] = {};
  EXPECT_EQ(kv_read_seeds(0, 1, 2, tail), 2u);
  EXPECT_EQ(tail[0], expected[1]);
  EXPECT_EQ(tail[1], expected[2]);
  // Any seed follows the rule kv::read_seed(seed, r).
  EXPECT_EQ(kv_read_seeds(5, 0, 1, out), 1u);
  EXPECT_EQ(out[0], kv::read_seed(5, 0));
  // A null output array is refused and returns 0.
  EXPECT_EQ(kv_read_seeds(5, 0, 1, nullptr), 0u);
}

}  // namespace
}  // namespace kv
