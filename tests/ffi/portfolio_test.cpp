// The portfolio's tasks: each a pure function of graph, seed, index and
// elite, whatever thread runs it; stopped tasks still hand back a state.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"

namespace kv {
namespace {

using testing::SimPtr;

struct Task {
  int32_t finished = 0;
  std::vector<int8_t> spins;
  double energy = 0.0;
};

Task run(const kv_sim* h, uint64_t seed, uint64_t task, const int8_t* elite) {
  Task t;
  t.spins.assign(kv_len(h), 0);
  t.finished = kv_portfolio_task(h, seed, task, elite, t.spins.data(), &t.energy);
  return t;
}

// A small frustrated glass: every method finds low states quickly.
SimPtr glass() {
  kv_builder* b = kv_builder_new(30);
  for (uint32_t i = 0; i < 30; ++i) {
    kv_builder_couple(b, i, (i + 1) % 30, (i % 3) ? 1.0 : -1.0);
    kv_builder_couple(b, i, (i * 11 + 4) % 30 == i ? (i + 2) % 30 : (i * 11 + 4) % 30, (i % 2) ? 0.5 : -1.5);
  }
  return SimPtr(kv_builder_build(b, 1, 1.0));
}

TEST(Portfolio, TasksArePureFunctionsOfTheirArguments) {
  SimPtr h = glass();
  const uint32_t n = kv_len(h.get());
  // Generations 0 and 1, the second from the first's best, on four threads
  // at once and again on one: the same bits.
  std::vector<Task> first(8), again(8);
  std::vector<int8_t> elite(n, 1);
  {
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < 8; ++t)
      threads.emplace_back([&, t] { first[t] = run(h.get(), 42, t, t < 4 ? nullptr : elite.data()); });
    for (auto& th : threads) th.join();
  }
  for (uint64_t t = 0; t < 8; ++t) again[t] = run(h.get(), 42, t, t < 4 ? nullptr : elite.data());
  for (uint64_t t = 0; t < 8; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(first[t].finished, 1);
    EXPECT_EQ(first[t].spins, again[t].spins);
    EXPECT_EQ(std::bit_cast<uint64_t>(first[t].energy), std::bit_cast<uint64_t>(again[t].energy));
    // The energy is the state's.
    std::vector<double> e(1);
    kv_energies(h.get(), first[t].spins.data(), 1, e.data());
    EXPECT_EQ(e[0], first[t].energy);
    EXPECT_EQ(kv_portfolio_method(t), static_cast<uint32_t>(t % 4 + 1));
  }
  // The elite is read by tabu tasks only, and changes what they find from.
  const std::vector<int8_t> other(n, -1);
  EXPECT_EQ(run(h.get(), 42, 4, other.data()).spins, first[4].spins);
  EXPECT_EQ(run(h.get(), 42, 6, other.data()).spins, first[6].spins);
  EXPECT_NE(run(h.get(), 42, 5, other.data()).spins, run(h.get(), 42, 5, nullptr).spins);
  // Another seed, another portfolio.
  EXPECT_NE(run(h.get(), 43, 0, nullptr).spins, first[0].spins);
}

TEST(Portfolio, AStoppedTaskHandsBackAStateAndRefusalsSayWhy) {
  SimPtr h = glass();
  const uint32_t n = kv_len(h.get());
  kv_stop(h.get());
  for (uint64_t t = 0; t < 4; ++t) {
    const Task stopped = run(h.get(), 7, t + 4, nullptr);
    EXPECT_EQ(stopped.finished, 0);
    std::vector<double> e(1);
    EXPECT_EQ(kv_energies(h.get(), stopped.spins.data(), 1, e.data()), 1u);
    EXPECT_EQ(e[0], stopped.energy);
  }
  kv_stop_clear(h.get());
  std::vector<int8_t> spins(n), bad(n, 1);
  double energy = 0.0;
  bad[3] = 0;
  EXPECT_EQ(kv_portfolio_task(h.get(), 1, 1, bad.data(), spins.data(), &energy), 0);
  std::string text(kv_last_error(nullptr, 0), '\0');
  kv_last_error(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  EXPECT_NE(text.find("spin 3"), std::string::npos) << text;
  EXPECT_EQ(kv_portfolio_task(h.get(), 1, 1, nullptr, nullptr, &energy), 0);
  EXPECT_EQ(kv_portfolio_task(nullptr, 1, 1, nullptr, spins.data(), &energy), 0);
}

}  // namespace
}  // namespace kv
