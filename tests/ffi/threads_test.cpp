// Distinct handles used from several threads at once give, bit for bit, what
// one thread gives alone: the library keeps no shared state beyond the
// per-thread buffers and the shader text. The ThreadSanitizer build of the
// test command runs this test to look for races as well.
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kelvarin.h"

namespace kv {
namespace {

// Everything one workload observed, in order, as exact bits.
struct Trace {
  std::vector<uint64_t> values;

  void add(double v) { values.push_back(std::bit_cast<uint64_t>(v)); }
  void add(uint64_t v) { values.push_back(v); }
  void add_spins(const int8_t* spins, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) values.push_back(static_cast<uint64_t>(spins[i] + 1));
  }
  void add_text(const std::string& text) {
    for (const unsigned char c : text) values.push_back(c);
  }
};

std::string ommx_error() {
  std::string text(kv_ommx_error(nullptr, 0), '\0');
  kv_ommx_error(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

// A ±1 glass on a 6×6 torus whose couplings depend on the workload's variant.
kv_sim* glass(uint32_t variant, uint64_t seed) {
  kv_builder* b = kv_builder_new(36);
  for (uint32_t r = 0; r < 6; ++r) {
    for (uint32_t c = 0; c < 6; ++c) {
      const uint32_t i = r * 6 + c;
      const double sign = ((i * 2654435761u + variant * 40503u) >> 7) % 2 ? 1.0 : -1.0;
      kv_builder_couple(b, i, r * 6 + (c + 1) % 6, sign);
      kv_builder_couple(b, i, ((r + 1) % 6) * 6 + c, -sign);
      kv_builder_bias(b, i, 0.125 * static_cast<double>((i + variant) % 3));
    }
  }
  return kv_builder_build(b, seed, 0.7);
}

Trace simulate(uint32_t variant) {
  Trace t;
  kv_sim* h = glass(variant, 11 + variant);
  t.add(kv_sweep(h, 20));
  t.add(kv_energy(h));
  t.add(kv_anneal(h, 12, 5, 0.1, 3.0));
  t.add_spins(kv_spins(h), kv_len(h));
  t.add(kv_tabu(h, 500, 0, 0));
  t.add(kv_popanneal(h, 64, 2, 10, 1.5));
  t.add(kv_popanneal_ln_z(h));
  t.add(kv_exact_ground(h, 20));
  t.add(kv_exact_log_z(h, 20, 0.5));
  t.add(kv_bound_forest(h, 5));
  t.add(static_cast<uint64_t>(kv_certify(h, 200, 1)));
  t.add(kv_cert_tau(h));
  kv_free(h);
  return t;
}

Trace model(uint32_t variant) {
  Trace t;
  kv_model* m = kv_model_new();
  const uint32_t count = 4 + variant % 3;
  std::vector<uint32_t> vars;
  for (uint32_t k = 0; k < count; ++k) vars.push_back(kv_model_categorical(m, 3));
  for (uint32_t k = 0; k + 1 < count; ++k) kv_model_not_equal(m, vars[k], vars[k + 1]);
  kv_model_objective_term(m, 0, vars[0], 2, -1.0 - variant);
  kv_model_fix(m, vars[1], 7);  // refused: leaves a message in this handle alone
  std::string error(kv_model_error(m, nullptr, 0), '\0');
  kv_model_error(m, reinterpret_cast<uint8_t*>(error.data()), static_cast<uint32_t>(error.size()));
  t.add_text(error);
  t.add(uint64_t{kv_model_compile(m)});
  t.add(uint64_t{static_cast<uint32_t>(kv_model_solve(m, 3))});
  t.add(kv_model_energy(m));
  for (const uint32_t v : vars) t.add(static_cast<uint64_t>(kv_model_value(m, v)));
  std::string program(kv_model_kvp(m, nullptr, 0), '\0');
  kv_model_kvp(m, reinterpret_cast<uint8_t*>(program.data()), static_cast<uint32_t>(program.size()));
  t.add_text(program);
  std::vector<uint8_t> instance(kv_model_ommx(m, nullptr, 0));
  kv_model_ommx(m, instance.data(), static_cast<uint32_t>(instance.size()));
  kv_model_free(m);

  // The OMMX error text is per thread: a refusal here and a success there never mix.
  const uint8_t reserved = 0;
  t.add(reinterpret_cast<uint64_t>(kv_ommx_read(&reserved, 1, 1, nullptr, 1.0)));
  t.add_text(ommx_error());
  double constant = 0.0;
  kv_sim* h = kv_ommx_read(instance.data(), static_cast<uint32_t>(instance.size()), variant, &constant, 1.0);
  t.add(uint64_t{kv_ommx_error(nullptr, 0)});
  t.add(constant);
  t.add(kv_tabu(h, 200, 0, 0));
  kv_free(h);
  return t;
}

Trace buffers(uint32_t variant) {
  Trace t;
  // The scratch buffer is this thread's own: what one thread writes, no other sees.
  uint8_t* scratch = kv_scratch(4096);
  std::memset(scratch, static_cast<int>(variant), 4096);
  std::this_thread::yield();
  uint64_t sum = 0;
  for (uint32_t k = 0; k < 4096; ++k) sum += kv_scratch(4096)[k];
  t.add(sum);
  const std::string shader(kv_shader(), kv_shader_len());
  t.add_text(shader);
  return t;
}

Trace workload(uint32_t variant) {
  Trace t;
  for (const Trace& part : {simulate(variant), model(variant), buffers(variant)})
    t.values.insert(t.values.end(), part.values.begin(), part.values.end());
  return t;
}

TEST(Threads, DistinctHandlesGiveTheSameBitsAsOneThread) {
  constexpr uint32_t kThreads = 4;
  std::vector<Trace> alone;
  for (uint32_t v = 0; v < kThreads; ++v) alone.push_back(workload(v));
  std::vector<Trace> together(kThreads);
  std::vector<std::thread> threads;
  for (uint32_t v = 0; v < kThreads; ++v) threads.emplace_back([&, v] { together[v] = workload(v); });
  for (auto& thread : threads) thread.join();
  for (uint32_t v = 0; v < kThreads; ++v) EXPECT_EQ(together[v].values, alone[v].values) << "workload " << v;
  // The workloads differ, so equal traces are not an accident of identical inputs.
  EXPECT_NE(alone[0].values, alone[1].values);
}

// A stop request made from one thread reaches every thread running on the
// handle; the flags are the only memory the threads share here.
TEST(Threads, AStopReachesEveryRunOnTheHandle) {
  kv_sim* h = glass(1, 3);
  kv_replicas* replicas = kv_replicas_new_geometric(h, 4, 0.2, 2.0, 5);
  kv_model* m = kv_model_new();
  const uint32_t a = kv_model_categorical(m, 3), b = kv_model_categorical(m, 3);
  kv_model_not_equal(m, a, b);
  kv_model_compile(m);
  constexpr uint32_t kReads = 1u << 18;
  const uint32_t n = kv_len(h);
  std::vector<uint64_t> seeds(kReads);
  kv_read_seeds(1, 0, kReads, seeds.data());
  std::vector<std::vector<int8_t>> samples(2, std::vector<int8_t>(uint64_t{kReads} * n));
  std::vector<std::vector<double>> energies(2, std::vector<double>(kReads));
  uint32_t done[2] = {0, 0};
  uint64_t rounds = 0;
  std::vector<std::thread> runs;
  runs.emplace_back([&] {
    done[0] = kv_anneal_reads(h, kReads, seeds.data(), 8, 4, 0.1, 3.0, samples[0].data(), energies[0].data());
  });
  runs.emplace_back([&] {
    done[1] = kv_tabu_reads(h, kReads, seeds.data(), 200, 0, 0, samples[1].data(), energies[1].data());
  });
  runs.emplace_back([&] { rounds = kv_replicas_run(replicas, UINT32_MAX, nullptr, nullptr, 0); });
  runs.emplace_back([&] { kv_model_solve_with(m, 1, 10, 1u << 24, 0.1, 2.0); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kv_stop(h);
  kv_replicas_stop(replicas);
  kv_model_stop(m);
  for (auto& run : runs) run.join();
  EXPECT_LT(done[0], kReads);
  EXPECT_LT(done[1], kReads);
  EXPECT_LT(rounds, UINT32_MAX);
  EXPECT_EQ(kv_model_solve_tries(m), 1u);
  kv_model_free(m);
  kv_replicas_free(replicas);
  kv_free(h);
}

}  // namespace
}  // namespace kv
