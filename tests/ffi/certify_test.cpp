/*
 * Tests the certification exports. kv_certify continues the handle's own chain for draws × thin
 * sweeps from its derived seed and current spins. It hands the recorded draws and energies to
 * certify::certify and certify::judge and keeps the certificate and verdict on the handle, where
 * the kv_cert_* readers return them. Without a handle or a certificate the readers give neutral
 * values, refused requests leave the handle untouched, and texts come back through a
 * query-then-fill buffer convention.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "certify.hpp"
#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "gibbs.hpp"
#include "kelvarin.h"
#include "rng.hpp"

namespace kv {
namespace {

using testing::SimPtr;

// Matches only the canonical quiet NaN bit pattern, not any NaN.
bool is_canonical_nan(double x) { return std::bit_cast<uint64_t>(x) == 0x7FF8000000000000ULL; }

std::vector<int8_t> spins_of(const kv_sim* h) { return {kv_spins(h), kv_spins(h) + kv_len(h)}; }

// A random model of n spins with couplings in [-1, 1] and biases in [-0.5, 0.5].
SimPtr random_sim(uint32_t n, double density, uint64_t seed, double beta) {
  Pcg32 rng(seed, 7);
  kv_builder* b = kv_builder_new(n);
  for (uint32_t i = 0; i < n; ++i) kv_builder_bias(b, i, rng.next_f64() - 0.5);
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i + 1; j < n; ++j)
      if (rng.next_f64() < density) kv_builder_couple(b, i, j, rng.next_f64() * 2.0 - 1.0);
  // The seed doubles as the handle's seed, so equal arguments give equal handles.
  return SimPtr(kv_builder_build(b, seed, beta));
}

std::string finding_text(const kv_sim* h, uint32_t index) {
  // The first call, with no buffer, returns the full length; the second fills a string of exactly
  // that size.
  std::string out(kv_cert_finding(h, index, nullptr, 0), '\0');
  kv_cert_finding(h, index, reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(out.size()));
  return out;
}

TEST(CertifyExports, NeutralWithoutHandleOrCertificate) {
  auto h = random_sim(4, 0.5, 1, 1.0);
  uint8_t buf[8] = {};
  // A null handle and a handle never certified must read alike.
  for (const kv_sim* handle : {static_cast<const kv_sim*>(nullptr), static_cast<const kv_sim*>(h.get())}) {
    EXPECT_EQ(kv_cert_passed(handle), 0);
    EXPECT_EQ(kv_cert_findings(handle), 0u);
    EXPECT_EQ(kv_cert_finding(handle, 0, buf, 8), 0u);
    EXPECT_EQ(kv_cert_finding(handle, 0, nullptr, 0), 0u);
    for (double (*reader)(const kv_sim*) : {kv_cert_tv, kv_cert_floor, kv_cert_beta_eff, kv_cert_beta_lo,
                                             kv_cert_beta_hi, kv_cert_tau, kv_cert_ess, kv_cert_score_z,
                                             kv_cert_chi2_p})
      EXPECT_TRUE(is_canonical_nan(reader(handle)));
    EXPECT_EQ(kv_cert_verdict(handle), KV_VERDICT_NONE);
    EXPECT_EQ(kv_cert_reasons(handle), 0u);
    EXPECT_EQ(kv_cert_reason(handle, 0, nullptr, 0), 0u);
  }
  EXPECT_EQ(kv_certify(nullptr, 100, 1), 0);
}

TEST(CertifyExports, ContinuesTheChainAndStoresWhatCertifyComputes) {
  for (const uint32_t thin : {1u, 3u}) {
    auto h = random_sim(6, 0.6, 4, 0.7);
    kv_sweep(h.get(), 5);
    // The draws the export must take: one sampler from the derived seed, started at the handle's spins.
    Sampler reference(h->graph, h->derived_seed(), 0.7);
    // The reference starts from the spins left by the 5 sweeps, as the export does.
    reference.spins = spins_of(h.get());
    std::vector<int8_t> draws;
    std::vector<double> energies;
    for (uint32_t k = 0; k < 40; ++k) {
      // Each kept draw follows thin sweeps, so the skipped states are still swept but not
      // recorded.
      for (uint32_t t = 0; t < thin; ++t) reference.sweep();
      draws.insert(draws.end(), reference.spins.begin(), reference.spins.end());
      energies.push_back(h->graph.energy(reference.spins));
    }
    const certify::Certificate want = certify::certify(h->graph, draws, energies, 0.7);

    ASSERT_EQ(kv_certify(h.get(), 40, thin), 1);
    EXPECT_EQ(spins_of(h.get()), reference.spins);
    // Sweeps add up across calls: with thin 3, 5 + 40·3 = 125, and the ledger counts one update
    // per spin per sweep, 125·6 = 750.
    EXPECT_EQ(h->sweeps, 5u + 40u * thin);
    EXPECT_EQ(kv_ledger_updates(h.get()), (5u + 40u * thin) * 6u);
    EXPECT_EQ(kv_cert_findings(h.get()), want.findings.size());
    for (uint32_t i = 0; i < want.findings.size(); ++i)
      EXPECT_EQ(finding_text(h.get(), i), certify::text(want.findings[i]));
    EXPECT_EQ(kv_cert_passed(h.get()), want.passed() ? 1 : 0);
    // tv and floor are optionals in the certificate; at 6 spins both are present.
    EXPECT_EQ(kv_cert_tv(h.get()), *want.tv);
    EXPECT_EQ(kv_cert_floor(h.get()), *want.floor);
    EXPECT_EQ(kv_cert_beta_eff(h.get()), want.beta_eff);
    EXPECT_EQ(kv_cert_beta_lo(h.get()), want.beta_lo);
    EXPECT_EQ(kv_cert_beta_hi(h.get()), want.beta_hi);
    EXPECT_EQ(kv_cert_tau(h.get()), want.tau);
    EXPECT_EQ(kv_cert_ess(h.get()), want.ess);
  }
}

// thin 0 is taken as 1: two handles built alike end with the same spins, 30 sweeps and identical
// statistics.
TEST(CertifyExports, ThinZeroCountsAsOne) {
  auto a = random_sim(5, 0.5, 6, 0.4);
  auto b = random_sim(5, 0.5, 6, 0.4);
  ASSERT_EQ(kv_certify(a.get(), 30, 0), 1);
  ASSERT_EQ(kv_certify(b.get(), 30, 1), 1);
  EXPECT_EQ(spins_of(a.get()), spins_of(b.get()));
  EXPECT_EQ(a->sweeps, 30u);
  EXPECT_EQ(kv_cert_tau(a.get()), kv_cert_tau(b.get()));
  EXPECT_EQ(kv_cert_tv(a.get()), kv_cert_tv(b.get()));
}

TEST(CertifyExports, FifteenDrawsAreRefusedAndChangeNothing) {
  auto h = random_sim(5, 0.5, 2, 0.5);
  // 16 draws are accepted; 15 and 0 are refused with 0, and the refusal keeps the spins, the 16
  // sweeps, 16·5 = 80 ledger updates and the earlier certificate.
  ASSERT_EQ(kv_certify(h.get(), 16, 1), 1);
  const auto spins = spins_of(h.get());
  const uint32_t findings = kv_cert_findings(h.get());
  const double tau = kv_cert_tau(h.get());
  EXPECT_EQ(kv_certify(h.get(), 15, 1), 0);
  EXPECT_EQ(kv_certify(h.get(), 0, 1), 0);
  EXPECT_EQ(spins_of(h.get()), spins);
  EXPECT_EQ(h->sweeps, 16u);
  EXPECT_EQ(kv_ledger_updates(h.get()), 16u * 5u);
  EXPECT_EQ(kv_cert_findings(h.get()), findings);
  EXPECT_EQ(kv_cert_tau(h.get()), tau);
}

TEST(CertifyExports, UnallocatableRequestIsRefused) {
  // 2^32 - 1 draws of a 2^31-spin model cannot be indexed, let alone held. Only the
  // node count is read before the refusal, so a graph that merely claims that size will do.
  auto h = random_sim(3, 1.0, 2, 0.5);
  const auto spins = spins_of(h.get());
  Graph huge;
  huge.n = uint64_t{1} << 31;
  // The huge graph is swapped in only for the call and swapped back before the checks, so the
  // handle's real graph is what gets compared.
  std::swap(h->graph, huge);
  EXPECT_EQ(kv_certify(h.get(), 0xFFFFFFFFu, 1), 0);
  std::swap(h->graph, huge);
  EXPECT_EQ(spins_of(h.get()), spins);
  EXPECT_EQ(h->sweeps, 0u);
  // Refused before any sweep: no sweeps counted and no certificate stored.
  EXPECT_FALSE(h->certificate.has_value());
}

TEST(CertifyExports, CorrectSamplerPasses) {
  auto h = random_sim(10, 0.4, 11, 0.6);
  // 100 sweeps of burn-in, then 4000 draws thinned by 4; on failure the first finding is printed.
  kv_sweep(h.get(), 100);
  ASSERT_EQ(kv_certify(h.get(), 4000, 4), 1);
  EXPECT_EQ(kv_cert_passed(h.get()), 1) << (kv_cert_findings(h.get()) ? finding_text(h.get(), 0) : "");
  EXPECT_EQ(kv_cert_findings(h.get()), 0u);
  // The interval estimated for beta must contain the 0.6 the chain ran at.
  EXPECT_LE(kv_cert_beta_lo(h.get()), 0.6);
  EXPECT_GE(kv_cert_beta_hi(h.get()), 0.6);
  EXPECT_LT(kv_cert_tv(h.get()), kv_cert_floor(h.get()));
  EXPECT_GE(kv_cert_ess(h.get()), 50.0);
}

TEST(CertifyExports, LargeModelsSkipTheDistributionTest) {
  auto h = random_sim(21, 0.1, 12, 0.3);
  // At 21 spins the distribution test is skipped: tv and floor read as NaN, yet the certificate
  // still passes.
  ASSERT_EQ(kv_certify(h.get(), 1000, 2), 1);
  EXPECT_TRUE(is_canonical_nan(kv_cert_tv(h.get())));
  EXPECT_TRUE(is_canonical_nan(kv_cert_floor(h.get())));
  EXPECT_EQ(kv_cert_passed(h.get()), 1) << (kv_cert_findings(h.get()) ? finding_text(h.get(), 0) : "");
}

TEST(CertifyExports, TwentySpinsWithFewDrawsAreTooFew) {
  auto h = random_sim(20, 0.1, 13, 0.3);
  // 20 spins still get the distribution test; with only 200 draws its floor is at least 1, and the
  // last finding says so.
  ASSERT_EQ(kv_certify(h.get(), 200, 2), 1);
  EXPECT_GE(kv_cert_floor(h.get()), 1.0);
  const uint32_t count = kv_cert_findings(h.get());
  ASSERT_GE(count, 1u);
  // rfind from position 0 tests for a prefix.
  EXPECT_EQ(finding_text(h.get(), count - 1).rfind("200 draws is too few to certify anything: ", 0), 0u);
}

TEST(CertifyExports, FrozenChainReportsInfiniteTau) {
  // Strong fields at a huge beta pin every spin: the chain never moves.
  auto h = testing::build_sim(3, {}, {5.1, 5.1, -5.1}, 1, 1e9);
  const int8_t aligned[3] = {1, 1, -1};
  // Starting aligned with the fields makes the pinned state the start, so no sweep ever flips a
  // spin.
  ASSERT_EQ(kv_set_spins(h.get(), aligned, 3), 1);
  ASSERT_EQ(kv_certify(h.get(), 100, 1), 1);
  EXPECT_EQ(kv_cert_tau(h.get()), INFINITY);
  // An infinite tau leaves an effective sample size of 1, and the certificate fails.
  EXPECT_EQ(kv_cert_ess(h.get()), 1.0);
  EXPECT_EQ(kv_cert_passed(h.get()), 0);
  EXPECT_EQ(finding_text(h.get(), 0),
            "draws are correlated: tau_int inf, so 100 draws are worth about 1 independent samples; thin the chain or "
            "run longer");
}

std::string reason_text(const kv_sim* h, uint32_t index) {
  // Same query-then-fill convention as finding_text, for the verdict's reasons.
  std::string out(kv_cert_reason(h, index, nullptr, 0), '\0');
  kv_cert_reason(h, index, reinterpret_cast<uint8_t*>(out.data()), static_cast<uint32_t>(out.size()));
  return out;
}

// The handle keeps the verdict on the draws it certified, as judge makes it
// from the same chain.
TEST(CertifyExports, TheVerdictIsJudgedOnTheSameDraws) {
  const struct {
    const char* model;
    SimPtr sim;
    uint32_t draws;
    uint32_t verdict;
  } cases[] = {
      {"ten mixing spins", random_sim(10, 0.4, 11, 0.6), 4000, KV_VERDICT_PASSED},
      {"frozen", testing::build_sim(3, {}, {5.1, 5.1, -5.1}, 1, 1e9), 100, KV_VERDICT_INCONCLUSIVE},
  };
  for (const auto& c : cases) {
    kv_sim* h = c.sim.get();
    // Built before kv_certify, which advances the handle's spins, so the replay starts where the
    // export's chain starts.
    Sampler replay(h->graph, h->derived_seed(), h->beta, h->spins);
    const certify::Recorded drawn = certify::record(replay, h->graph, c.draws, 1, nullptr);
    const certify::Verdict expected = certify::judge(h->graph, drawn.spins, drawn.energies, h->beta);
    ASSERT_EQ(kv_certify(h, c.draws, 1), 1) << c.model;
    EXPECT_EQ(kv_cert_verdict(h), c.verdict) << c.model;
    EXPECT_EQ(std::bit_cast<uint64_t>(kv_cert_score_z(h)), std::bit_cast<uint64_t>(expected.score_z)) << c.model;
    const double p = kv_cert_chi2_p(h);
    // An absent p-value must read as NaN; a present one must match exactly.
    EXPECT_TRUE(expected.p_value ? p == *expected.p_value : std::isnan(p)) << c.model;
    ASSERT_EQ(kv_cert_reasons(h), expected.reasons.size()) << c.model;
    for (uint32_t k = 0; k < expected.reasons.size(); ++k) EXPECT_EQ(reason_text(h, k), expected.reasons[k]);
    // An index one past the last reason gives length 0.
    EXPECT_EQ(kv_cert_reason(h, kv_cert_reasons(h), nullptr, 0), 0u);
  }
}

TEST(CertifyExports, FindingTextFollowsTheBufferConvention) {
  auto h = testing::build_sim(3, {}, {5.1, 5.1, -5.1}, 1, 1e9);
  const int8_t aligned[3] = {1, 1, -1};
  kv_set_spins(h.get(), aligned, 3);
  ASSERT_EQ(kv_certify(h.get(), 100, 1), 1);
  const std::string full = certify::text(h->certificate->findings[0]);
  EXPECT_EQ(kv_cert_finding(h.get(), 0, nullptr, 0), full.size());
  std::vector<uint8_t> buf(full.size() + 4, '#');
  // A 10-byte buffer gets exactly 10 bytes with no terminator, so byte 10 keeps its '#'.
  EXPECT_EQ(kv_cert_finding(h.get(), 0, buf.data(), 10), 10u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 11), full.substr(0, 10) + "#");
  // With room to spare, the full text is written and its length returned, and nothing past it is
  // touched.
  EXPECT_EQ(kv_cert_finding(h.get(), 0, buf.data(), static_cast<uint32_t>(buf.size())), full.size());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<long>(full.size())), full);
  EXPECT_EQ(buf[full.size()], '#');
  const uint32_t count = kv_cert_findings(h.get());
  // An index past the last finding writes nothing and returns 0, with or without a buffer.
  EXPECT_EQ(kv_cert_finding(h.get(), count, buf.data(), 4), 0u);
  EXPECT_EQ(kv_cert_finding(h.get(), count, nullptr, 0), 0u);
}

}  // namespace
}  // namespace kv
