// Compilation over growing models (its cost should grow linearly with the
// constraints and terms), and where the time of one solving run goes: the
// annealing sweeps against decoding and checking the answer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <variant>
#include <vector>

#include "compiled.hpp"
#include "model.hpp"
#include "reduce.hpp"
#include "tempering.hpp"

namespace {

using C = kv::Constraint;

// n four-valued variables in a chain: neighbours differ, every window of
// three may hold at most two zeros, and each variable has two priced values
// plus a pairwise preference with its neighbour.
kv::Model chain(uint64_t n) {
  kv::Model m;
  for (uint64_t i = 0; i < n; ++i)
    m.declare(kv::default_name(i), kv::Domain::make_values(4), kv::Encoding::OneHot);
  for (uint64_t i = 0; i + 1 < n; ++i) {
    m.constrain(C{C::NotEqual{i, i + 1}});
    m.objective(false, kv::Expr::pair({i, 1}, {i + 1, 2}, -0.5));
  }
  for (uint64_t i = 0; i + 2 < n; ++i) m.constrain(C{C::AtMost{2, {{i, 0}, {i + 1, 0}, {i + 2, 0}}}});
  for (uint64_t i = 0; i < n; ++i) {
    m.objective(false, kv::Expr::lit({i, static_cast<int64_t>(i % 4)}, -1.0));
    m.objective(true, kv::Expr::lit({i, static_cast<int64_t>((i + 1) % 4)}, 0.25));
  }
  return m;
}

kv::Compiled compile(const kv::Model& m) { return std::get<kv::Compiled>(m.compile()); }

void BM_Compile(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const kv::Model m = chain(n);
  for (auto _ : state) {
    auto result = m.compile();
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(static_cast<int64_t>(m.constraints.size() + m.terms.size()));
  state.counters["spins"] = static_cast<double>(compile(m).graph.n);
}
BENCHMARK(BM_Compile)->RangeMultiplier(4)->Range(64, 16384)->Complexity(benchmark::oN)->Unit(benchmark::kMicrosecond);

// n integers 0..7, binary-encoded, each window of three summing to at most
// 12, and a value objective: one linear constraint per variable, so whatever
// a compile does per linear constraint (its plan, its name, its caveat
// texts) shows here, and must not grow with the number of variables.
kv::Model linear_chain(uint64_t n) {
  kv::Model m;
  for (uint64_t i = 0; i < n; ++i)
    m.declare(kv::default_name(i), kv::Domain::make_integers(0, 7), kv::Encoding::Binary);
  kv::LinearExpr objective;
  for (uint64_t i = 0; i < n; ++i) {
    objective.terms.push_back(kv::LinearTerm{i, -1.0, std::nullopt});
    if (i + 2 >= n) continue;
    kv::LinearExpr window;
    for (uint64_t j = i; j < i + 3; ++j) window.terms.push_back(kv::LinearTerm{j, 1.0, std::nullopt});
    m.constrain(C{C::Linear{std::move(window), kv::Sense::AtMost, 12.0}});
  }
  m.objective_linear(false, std::move(objective));
  return m;
}

void BM_CompileLinear(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const kv::Model m = linear_chain(n);
  for (auto _ : state) {
    auto result = m.compile();
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(static_cast<int64_t>(n));
  state.counters["spins"] = static_cast<double>(compile(m).graph.n);
}
BENCHMARK(BM_CompileLinear)
    ->RangeMultiplier(4)
    ->Range(256, 4096)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

// Declaring an objective one term per call, as the C interface does: the
// time per term must not grow with the terms already declared.
void BM_DeclareObjective(benchmark::State& state) {
  const uint64_t terms = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    kv::Model m;
    m.declare("x", kv::Domain::make_values(4), kv::Encoding::OneHot);
    for (uint64_t t = 0; t < terms; ++t) m.objective(t % 2 == 1, kv::Expr::lit({0, static_cast<int64_t>(t % 4)}, 0.5));
    benchmark::DoNotOptimize(m.terms.data());
  }
  state.SetComplexityN(static_cast<int64_t>(terms));
}
BENCHMARK(BM_DeclareObjective)->RangeMultiplier(10)->Range(10000, 1000000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// One factor over every spin: 2^k monomials to expand and substitute.
void BM_ReduceFactor(benchmark::State& state) {
  const uint64_t k = static_cast<uint64_t>(state.range(0));
  kv::Program p;
  p.n = k;
  std::vector<uint64_t> spins;
  for (uint64_t s = 0; s < k; ++s) spins.push_back(s);
  p.factors = {std::get<kv::Factor>(kv::Factor::make(spins, k, 1.0))};
  uint64_t ancillas = 0;
  for (auto _ : state) {
    auto result = kv::reduce::to_pairwise(p);
    ancillas = std::get<kv::reduce::Reduction>(result).ancillas;
    benchmark::DoNotOptimize(result);
  }
  state.counters["ancillas"] = static_cast<double>(ancillas);
}
BENCHMARK(BM_ReduceFactor)->DenseRange(12, 20, 4)->Unit(benchmark::kMillisecond);

// An objective product of k binary literals: 2^k monomials before the
// reduction (which cancels all but one of them).
void BM_CompileProduct(benchmark::State& state) {
  const uint64_t k = static_cast<uint64_t>(state.range(0));
  kv::Model m;
  std::vector<kv::Lit> lits;
  for (uint64_t i = 0; i < k; ++i) {
    m.declare(kv::default_name(i), kv::Domain::make_binary(), kv::Encoding::OneHot);
    lits.push_back({i, 1});
  }
  m.objective(false, kv::Expr::product(lits, 1.0));
  for (auto _ : state) {
    auto result = m.compile();
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CompileProduct)->DenseRange(12, 18, 2)->Unit(benchmark::kMillisecond);

// About 10^4 literals: 400 one-hot variables of 25 values each (say tasks
// and time slots), at most 4 tasks of a block of 40 in the same slot, linear
// limits on the slot numbers of groups of 4, and a preferred slot per task.
kv::Model sweep_model() {
  constexpr uint64_t kTasks = 400, kSlots = 25, kBlock = 40, kGroup = 4;
  kv::Model m;
  for (uint64_t i = 0; i < kTasks; ++i)
    m.declare(kv::default_name(i), kv::Domain::make_values(kSlots), kv::Encoding::OneHot);
  for (uint64_t b = 0; b < kTasks; b += kBlock) {
    for (uint64_t v = 0; v < kSlots; ++v) {
      std::vector<kv::Lit> lits;
      for (uint64_t i = b; i < b + kBlock; ++i) lits.push_back({i, static_cast<int64_t>(v)});
      m.constrain(C{C::AtMost{4, std::move(lits)}});
    }
  }
  for (uint64_t g = 0; g < kTasks; g += kGroup) {
    kv::LinearExpr sum;
    for (uint64_t i = g; i < g + kGroup; ++i) sum.terms.push_back(kv::LinearTerm{i, 1.0, std::nullopt});
    m.constrain(C{C::Linear{std::move(sum), kv::Sense::AtMost, 60.0}});
  }
  for (uint64_t i = 0; i < kTasks; ++i)
    m.objective(false, kv::Expr::lit({i, static_cast<int64_t>(i % kSlots)}, -1.0));
  return m;
}

// A penalty sweep over 20 values of P on that model: 20 full compiles against
// 20 compiles that re-weigh the previous one, timed in the same run.
void BM_PenaltySweep(benchmark::State& state) {
  constexpr int kValues = 20;
  kv::Model m = sweep_model();
  double full = 0.0, cached = 0.0, reweigh = 0.0;
  uint64_t spins = 0;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int p = 0; p < kValues; ++p) {
      m.auto_penalty = false;
      m.penalty = 1.0 + 0.5 * p;
      auto result = m.compile();
      benchmark::DoNotOptimize(result);
    }
    const auto t1 = Clock::now();
    std::optional<kv::CompileCache> cache;
    std::optional<kv::Compiled> compiled;
    auto t_first = t1;
    for (int p = 0; p < kValues; ++p) {
      m.penalty = 1.0 + 0.5 * p;
      compiled = std::get<kv::Compiled>(kv::recompile(m, cache, std::move(compiled)));
      if (p == 0) t_first = Clock::now();
    }
    const auto t2 = Clock::now();
    spins = compiled->graph.n;
    full += std::chrono::duration<double>(t1 - t0).count();
    cached += std::chrono::duration<double>(t2 - t1).count();
    reweigh += std::chrono::duration<double>(t2 - t_first).count();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["spins"] = static_cast<double>(spins);
  state.counters["full_s"] = full / runs;
  // The cached sweep's first compile is a full one.
  state.counters["cached_s"] = cached / runs;
  state.counters["ratio"] = full / cached;
  // One full compile against one re-weighing.
  state.counters["each_ratio"] = (full / kValues) / (reweigh / (kValues - 1));
}
BENCHMARK(BM_PenaltySweep)->Iterations(2)->Unit(benchmark::kMillisecond);

// About three hundred spins: 60 variables and their slacks.
constexpr uint64_t kSolveVars = 60;

void BM_SolveOneRun(benchmark::State& state) {
  const kv::Compiled out = compile(chain(kSolveVars));
  state.counters["spins"] = static_cast<double>(out.graph.n);
  uint64_t seed = 0;
  for (auto _ : state) {
    kv::Solution s = out.solve_annealed(seed++);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SolveOneRun)->Unit(benchmark::kMillisecond);

// The same run without decoding: what the sweeps (and their energies) cost.
void BM_AnnealOnly(benchmark::State& state) {
  const kv::Compiled out = compile(chain(kSolveVars));
  const kv::Schedule ladder = kv::default_solve_ladder();
  uint64_t seed = 0;
  for (auto _ : state) {
    auto best = kv::tempering::anneal_scheduled(out.graph, ladder, seed++, nullptr);
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_AnnealOnly)->Unit(benchmark::kMillisecond);

// Decoding and checking one answer of that model.
void BM_DecodeAndCheck(benchmark::State& state) {
  const kv::Compiled out = compile(chain(kSolveVars));
  const auto best = kv::tempering::anneal_scheduled(out.graph, kv::Schedule::geometric(4, 4, 0.1, 1.0), 1, nullptr);
  for (auto _ : state) {
    kv::Solution s = out.decode(best.spins);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecodeAndCheck)->Unit(benchmark::kMicrosecond);

}  // namespace
