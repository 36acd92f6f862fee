// Certification and OMMX export of a model handle's compiled graph.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "ffi/handle_fixture.hpp"
#include "ffi/model_handle.hpp"
#include "kelvarin.h"
#include "ommx.hpp"
#include "gibbs.hpp"
#include "rng.hpp"

namespace kv {
namespace {

// Releases the handle through the C API, so every test frees its model on each exit path,
// including an ASSERT that returns early.
struct ModelDeleter {
  void operator()(kv_model* m) const { kv_model_free(m); }
};
using ModelPtr = std::unique_ptr<kv_model, ModelDeleter>;

// Three categorical variables that must differ pairwise, with a preference:
// a few one-hot spins, few enough for the total-variation test.
ModelPtr small_model() {
  // Two categorical variables of two values each, forbidden to take equal values, plus one
  // objective term on value 1 of the first with coefficient 0.5; compiled, this stays small enough
  // for the total-variation test.
  ModelPtr m(kv_model_new());
  const uint32_t a = kv_model_categorical(m.get(), 2), b = kv_model_categorical(m.get(), 2);
  kv_model_not_equal(m.get(), a, b);
  kv_model_objective_term(m.get(), 0, a, 1, 0.5);
  return m;
}

// Enough variables that the compiled graph exceeds 20 spins.
ModelPtr wide_model() {
  ModelPtr m(kv_model_new());
  // Builds a chain of eight three-valued categoricals in which each must differ from the next; the
  // wide test relies on it compiling to more than 20 spins.
  uint32_t previous = kv_model_categorical(m.get(), 3);
  for (int i = 0; i < 7; ++i) {
    const uint32_t next = kv_model_categorical(m.get(), 3);
    kv_model_not_equal(m.get(), previous, next);
    previous = next;
  }
  return m;
}

// Reads one certificate finding by calling twice: a null buffer returns the length, and a second
// call fills a string of exactly that size.
std::string finding(const kv_model* m, uint32_t index) {
  const size_t length = kv_model_cert_finding(m, index, nullptr, 0);
  std::string text(length, '\0');
  EXPECT_EQ(kv_model_cert_finding(m, index, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(length)),
            length);
  return text;
}

// Each refusal returns 0 and leaves no certificate: a null handle, a model not yet compiled, a
// non-positive or NaN beta, and 15 samples (32 is accepted later).
TEST(ModelCertify, RefusalsChangeNothing) {
  EXPECT_EQ(kv_model_certify(nullptr, 64, 1, 1.0), 0);
  ModelPtr m = small_model();
  EXPECT_EQ(kv_model_certify(m.get(), 64, 1, 1.0), 0);  // not compiled yet
  ASSERT_GT(kv_model_compile(m.get()), 0u);
  for (const double beta : {0.0, -1.0, std::nan("")}) EXPECT_EQ(kv_model_certify(m.get(), 64, 1, beta), 0);
  EXPECT_EQ(kv_model_certify(m.get(), 15, 1, 1.0), 0);
  // A refused certify must not leave a partial certificate behind, so every reader still reports
  // its empty value.
  EXPECT_FALSE(m->certificate.has_value());
  EXPECT_TRUE(std::isnan(kv_model_cert_beta(m.get())));
  EXPECT_EQ(kv_model_cert_findings(m.get()), 0u);
  EXPECT_EQ(kv_model_cert_finding(m.get(), 0, nullptr, 0), 0u);
  // On a null handle each numeric reader returns NaN rather than 0.
  for (auto read : {kv_model_cert_tv, kv_model_cert_floor, kv_model_cert_beta, kv_model_cert_tau, kv_model_cert_ess})
    EXPECT_TRUE(std::isnan(read(nullptr)));
  EXPECT_EQ(kv_model_cert_findings(nullptr), 0u);
}

TEST(ModelCertify, DeterministicAndMatchesTheRecipe) {
  ModelPtr m = small_model();
  ASSERT_GT(kv_model_compile(m.get()), 0u);
  // 400 samples with thinning 0 and beta 0.7; the replay below shows that thinning 0 behaves as 1.
  ASSERT_EQ(kv_model_certify(m.get(), 400, 0, 0.7), 1);
  const double tau = kv_model_cert_tau(m.get()), beta = kv_model_cert_beta(m.get()), tv = kv_model_cert_tv(m.get());
  std::vector<std::string> findings;
  for (uint32_t i = 0; i < kv_model_cert_findings(m.get()); ++i) findings.push_back(finding(m.get(), i));

  // The same run written out: seed 1, 200 burn-in sweeps, thin 0 read as 1.
  const Graph& g = m->compiled->graph;
  // Replays certify by hand with seed 1 and beta 0.7, so exact equality below requires certify to
  // use this same seed, burn-in and sweep order.
  Sampler sampler(g, 1, 0.7);
  for (int s = 0; s < 200; ++s) sampler.sweep();
  std::vector<int8_t> draws;
  std::vector<double> energies;
  // Each kept sample follows one sweep, appending all spins to a flat buffer and recording that
  // state's energy.
  for (int k = 0; k < 400; ++k) {
    sampler.sweep();
    draws.insert(draws.end(), sampler.spins.begin(), sampler.spins.end());
    energies.push_back(g.energy(sampler.spins));
  }
  const auto want = certify::certify(g, draws, energies, 0.7);
  // Exact comparison, not tolerance: the run is deterministic and the arithmetic is identical.
  EXPECT_EQ(tau, want.tau);
  EXPECT_EQ(beta, want.beta_eff);
  ASSERT_TRUE(want.tv.has_value());
  EXPECT_EQ(tv, *want.tv);
  EXPECT_EQ(findings.size(), want.findings.size());

  // Recompiling keeps the certificate; a repeat reproduces it.
  ASSERT_GT(kv_model_compile(m.get()), 0u);
  EXPECT_EQ(kv_model_cert_tau(m.get()), tau);
  // Thinning 1 given explicitly must reproduce the thinning-0 result, including tau and ess.
  ASSERT_EQ(kv_model_certify(m.get(), 400, 1, 0.7), 1);
  EXPECT_EQ(kv_model_cert_tau(m.get()), tau);
  EXPECT_EQ(kv_model_cert_ess(m.get()), want.ess);
}

TEST(ModelCertify, WideGraphsSkipTheDistributionTest) {
  ModelPtr m = wide_model();
  // compile returns the spin count, which must exceed 20 here.
  ASSERT_GT(kv_model_compile(m.get()), 20u);
  ASSERT_EQ(kv_model_certify(m.get(), 32, 1, 0.5), 1);
  // Above that size the distribution test is skipped, so tv and floor are NaN while beta is still
  // estimated.
  EXPECT_TRUE(std::isnan(kv_model_cert_tv(m.get())));
  EXPECT_TRUE(std::isnan(kv_model_cert_floor(m.get())));
  EXPECT_FALSE(std::isnan(kv_model_cert_beta(m.get())));
}

// Without a compiled graph the export writes nothing, reports length 0, and gives a constant of
// 0.0.
TEST(ModelOmmx, NeutralWithoutACompiledModel) {
  EXPECT_EQ(kv_model_ommx(nullptr, nullptr, 0), 0u);
  EXPECT_EQ(kv_model_ommx_constant(nullptr), 0.0);
  ModelPtr m = small_model();
  EXPECT_EQ(kv_model_ommx(m.get(), nullptr, 0), 0u);
  EXPECT_EQ(kv_model_ommx_constant(m.get()), 0.0);
}

TEST(ModelOmmx, ExportsTheCompiledGraphAndReadsBack) {
  ModelPtr m = wide_model();
  ASSERT_GT(kv_model_compile(m.get()), 0u);
  const auto want = ommx::export_graph(m->compiled->graph);
  // Sizing call: a null buffer with capacity 0 returns the full export length.
  const uint64_t length = kv_model_ommx(m.get(), nullptr, 0);
  ASSERT_EQ(length, want.bytes.size());
  std::vector<uint8_t> bytes(length);
  EXPECT_EQ(kv_model_ommx(m.get(), bytes.data(), static_cast<uint32_t>(length)), length);
  EXPECT_EQ(bytes, want.bytes);
  EXPECT_EQ(kv_model_ommx_constant(m.get()), want.constant);

  // Filling the buffer with 0xAB shows that a capacity of 5 copies exactly the first 5 bytes,
  // returns 5, and leaves byte 5 untouched.
  std::vector<uint8_t> prefix(length, 0xAB);
  EXPECT_EQ(kv_model_ommx(m.get(), prefix.data(), 5), 5u);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.begin() + 5, bytes.begin()));
  EXPECT_EQ(prefix[5], 0xAB);

  // The exported objective already holds the constant, so the import's own
  // offset is 0 up to rounding and energies agree.
  double offset = NAN;
  // Reads the exported bytes back into a simulation handle, which also reports the import's
  // offset.
  testing::SimPtr h(kv_ommx_read(bytes.data(), static_cast<uint32_t>(length), 3, &offset, 1.0));
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(kv_len(h.get()), m->compiled->graph.n);
  EXPECT_NEAR(offset, 0.0, 1e-9);
  // Twenty random spin states from a fixed seed; for each, the imported energy plus the offset
  // must match the compiled graph within 1e-9.
  Pcg32 rng(5, 0);
  for (int t = 0; t < 20; ++t) {
    std::vector<int8_t> s(kv_len(h.get()));
    for (auto& x : s) x = rng.spin();
    ASSERT_EQ(kv_set_spins(h.get(), s.data(), static_cast<uint32_t>(s.size())), 1);
    EXPECT_NEAR(kv_energy(h.get()) + offset, m->compiled->graph.energy(s), 1e-9);
  }
}

// The options exports refuse bits they do not know, saying which, and
// without options agree with the plain exports byte for byte.
TEST(ModelOmmxOptions, UnknownBitsAndThePlainForm) {
  // One three-valued categorical with an objective term on its value 2, and the model set to
  // maximise.
  ModelPtr m(kv_model_new());
  const uint32_t c = kv_model_categorical(m.get(), 3);
  kv_model_objective_term(m.get(), 1, c, 2, 1.5);
  kv_model_set_sense(m.get(), 1);
  EXPECT_EQ(kv_model_ommx_model_as(nullptr, nullptr, 0, 0), 0u);
  // Bit 8 is unknown, so the whole call is refused even though the sense bit alongside it is
  // valid, and the error text names the bit.
  EXPECT_EQ(kv_model_ommx_model_as(m.get(), nullptr, 0, 8 | KV_OMMX_SENSE), 0u);
  std::string text(kv_model_error(m.get(), nullptr, 0), '\0');
  kv_model_error(m.get(), reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  EXPECT_EQ(text, "unknown OMMX option bits 8; 1 sense, 2 one-hot, 4 one spin");
  // An indicator of a categorical has a form only one-hot.
  EXPECT_EQ(kv_model_ommx_model_as(m.get(), nullptr, 0, 0), 0u);
  // Sizing call first, then a fill call with the same options, which must return the same length.
  const uint64_t length = kv_model_ommx_model_as(m.get(), nullptr, 0, KV_OMMX_ONE_HOT | KV_OMMX_SENSE);
  ASSERT_GT(length, 0u);
  std::vector<uint8_t> bytes(length);
  ASSERT_EQ(kv_model_ommx_model_as(m.get(), bytes.data(), length, KV_OMMX_ONE_HOT | KV_OMMX_SENSE), length);

  const uint8_t one[] = {0x12, 0x02, 0x10, 0x01};  // one binary, id 0
  // Without a handle, import errors are read through kv_ommx_error instead of a model's error
  // text.
  EXPECT_EQ(kv_model_from_ommx_as(one, sizeof one, 16), nullptr);
  std::string error(kv_ommx_error(nullptr, 0), '\0');
  kv_ommx_error(reinterpret_cast<uint8_t*>(error.data()), static_cast<uint32_t>(error.size()));
  EXPECT_EQ(error, "unknown OMMX option bits 16; 1 sense, 2 one-hot, 4 one spin");
  ModelPtr plain(kv_model_from_ommx(one, sizeof one));
  ModelPtr spin(kv_model_from_ommx_as(one, sizeof one, KV_OMMX_ONE_SPIN));
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(spin, nullptr);
  // The same single binary compiles to two spins when imported plainly and to one with the
  // one-spin option.
  EXPECT_EQ(kv_model_compile(plain.get()), 2u);
  EXPECT_EQ(kv_model_compile(spin.get()), 1u);

  // The categorical comes back as itself, maximising.
  ModelPtr back(kv_model_from_ommx_as(bytes.data(), bytes.size(), KV_OMMX_SENSE | KV_OMMX_ONE_HOT));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(kv_model_variables(back.get()), 1u);
  EXPECT_EQ(kv_model_maximises(back.get()), 1);
  EXPECT_EQ(back->model.decls[0].domain, Domain::make_values(3));
}

}  // namespace
}  // namespace kv
