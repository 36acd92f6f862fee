// The certified bound's cost is the Cholesky test of C - Diag(y): about d^3/3
// operations per attempt. verify_psd against the textbook column loop (one
// row per dot product) on the same matrix; both accept, so both factor fully.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "graph.hpp"
#include "rng.hpp"
#include "sdp.hpp"

namespace {

struct Problem {
  kv::sdp::Cost cost;
  std::vector<double> y;
  double tau;
};

// Random graph of d spins with about 8 couplings each and a dual from the
// certified bound: a realistic matrix to verify, accepted after a full factorisation.
Problem problem(size_t d) {
  kv::Pcg32 rng(21, 3);
  kv::GraphBuilder b(d);
  for (uint32_t i = 0; i < d; ++i)
    for (int k = 0; k < 4; ++k) {
      const auto j = static_cast<uint32_t>(rng.index_below(d));
      if (j != i) b.add_coupling(i, j, rng.normal(1e-12));
    }
  const kv::Graph g = std::move(b).build();
  Problem p{kv::sdp::Cost::build(g), {}, 0.0};
  kv::sdp::SdpParams params;
  params.iterations = 50;
  params.lanczos_steps = 64;
  p.y = kv::sdp::certified(g, params, 1).certificate.y;
  p.tau = kv::sdp::threshold(p.y);
  return p;
}

bool textbook(const kv::sdp::Cost& cost, const std::vector<double>& y, double tau) {
  const size_t d = cost.d;
  std::vector<double> a = cost.dense;
  for (size_t i = 0; i < d; ++i) a[i * d + i] = std::nextafter(-y[i] - tau, -INFINITY);
  for (size_t i = 0; i < d; ++i) {
    double m = a[i * d + i];
    for (size_t j = 0; j < i; ++j) m = m - a[i * d + j] * a[i * d + j];
    if (!(m > 0.0) || !std::isfinite(m)) return false;
    a[i * d + i] = std::sqrt(m);
    for (size_t k = i + 1; k < d; ++k) {
      double s = a[k * d + i];
      for (size_t l = 0; l < i; ++l) s = s - a[k * d + l] * a[i * d + l];
      a[k * d + i] = s / a[i * d + i];
      if (!std::isfinite(a[k * d + i])) return false;
    }
  }
  return true;
}

void BM_VerifyPsd(benchmark::State& state) {
  const Problem p = problem(static_cast<size_t>(state.range(0)));
  std::vector<double> work;
  for (auto _ : state) {
    const bool ok = kv::sdp::verify_psd(p.cost, p.y, p.tau, work);
    if (!ok) state.SkipWithError("matrix not accepted");
    benchmark::DoNotOptimize(ok);
  }
  const double d = static_cast<double>(state.range(0));
  state.counters["flops"] = benchmark::Counter(d * d * d / 3.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VerifyPsd)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_VerifyPsdTextbook(benchmark::State& state) {
  const Problem p = problem(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    const bool ok = textbook(p.cost, p.y, p.tau);
    if (!ok) state.SkipWithError("matrix not accepted");
    benchmark::DoNotOptimize(ok);
  }
  const double d = static_cast<double>(state.range(0));
  state.counters["flops"] = benchmark::Counter(d * d * d / 3.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VerifyPsdTextbook)->Arg(200)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
