// The certified bound's cost is the Cholesky test of C - Diag(y): about d^3/3
// operations per attempt. verify_psd (on the path KELVARIN_CPU selects, shown
// as the label) against the factorisation it replaced and the textbook column
// loop (one row per dot product) on the same matrix; all accept, so all
// factor fully.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "cpu.hpp"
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

// Built once per size: finding the dual runs the certified bound, which
// verifies many candidates.
const Problem& cached_problem(size_t d) {
  static std::map<size_t, Problem> problems;
  auto it = problems.find(d);
  if (it == problems.end()) it = problems.emplace(d, problem(d)).first;
  return it->second;
}

bool finite_positive(double x) { return x > 0.0 && std::isfinite(x); }

// The factorisation as it was before 28ddbf0's panel-blocked kernels, kept to
// measure against in the same run. In-place Cholesky of a symmetric d x d
// matrix held column-major (the transpose of row-major, hence the same
// numbers), reading its lower triangle:
// L[k][i] = (M[k][i] - sum_{l<i} L[k][l] L[i][l]) / L[i][i], the products
// subtracted in order of l. Columns are produced two at a time and eight rows
// k side by side: each pass over L[k][0..i) then feeds sixteen accumulators,
// one per entry, so every sum is exactly the sequential one while the loads
// are shared and the work vectorises. Any non-finite entry or non-positive
// pivot rejects, whichever is met first, as in the column-by-column order.
class Cholesky {
 public:
  Cholesky(double* a, size_t d, double* row0, double* row1) : a_(a), d_(d), row0_(row0), row1_(row1) {}

  bool run() {
    size_t i = 0;
    for (; i + 1 < d_; i += 2)
      if (!pair(i)) return false;
    if (i < d_) return single(i);
    return true;
  }

 private:
  static constexpr size_t kLanes = 8;

  double& at(size_t k, size_t l) { return a_[l * d_ + k]; }

  // Gathers row i of L (columns 0..i-1) and returns its pivot, or 0 on failure.
  double pivot(size_t i, double* row) {
    double m = at(i, i);
    for (size_t j = 0; j < i; ++j) {
      row[j] = at(i, j);
      m = m - row[j] * row[j];
    }
    return finite_positive(m) ? std::sqrt(m) : 0.0;
  }

  bool single(size_t i) {
    const double p = pivot(i, row0_);
    if (p == 0.0) return false;
    at(i, i) = p;
    for (size_t k = i + 1; k < d_; ++k) {
      double s = at(k, i);
      for (size_t l = 0; l < i; ++l) s = s - at(k, l) * row0_[l];
      at(k, i) = s / p;
      if (!std::isfinite(at(k, i))) return false;
    }
    return true;
  }

  bool pair(size_t i) {
    const size_t d = d_;
    const double p0 = pivot(i, row0_);
    if (p0 == 0.0) return false;
    at(i, i) = p0;
    // L[i+1][i] is needed for column i+1's pivot and its last product.
    double s = at(i + 1, i);
    for (size_t l = 0; l < i; ++l) s = s - at(i + 1, l) * row0_[l];
    at(i + 1, i) = s / p0;
    if (!std::isfinite(at(i + 1, i))) return false;
    const double p1 = pivot(i + 1, row1_);
    if (p1 == 0.0) return false;
    at(i + 1, i + 1) = p1;
    const double link = row1_[i];

    double* col0 = a_ + i * d;
    double* col1 = a_ + (i + 1) * d;
    size_t k = i + 2;
    for (; k + kLanes <= d; k += kLanes) {
      double acc0[kLanes], acc1[kLanes];
      for (size_t r = 0; r < kLanes; ++r) {
        acc0[r] = col0[k + r];
        acc1[r] = col1[k + r];
      }
      for (size_t l = 0; l < i; ++l) {
        const double x0 = row0_[l];
        const double x1 = row1_[l];
        const double* lk = a_ + l * d + k;
        for (size_t r = 0; r < kLanes; ++r) {
          acc0[r] = acc0[r] - lk[r] * x0;
          acc1[r] = acc1[r] - lk[r] * x1;
        }
      }
      bool finite = true;
      for (size_t r = 0; r < kLanes; ++r) {
        col0[k + r] = acc0[r] / p0;
        acc1[r] = acc1[r] - col0[k + r] * link;  // the product for l = i comes last
        col1[k + r] = acc1[r] / p1;
        finite = finite && std::isfinite(col0[k + r]) && std::isfinite(col1[k + r]);
      }
      if (!finite) return false;
    }
    for (; k < d; ++k) {
      double s0 = col0[k];
      double s1 = col1[k];
      for (size_t l = 0; l < i; ++l) {
        s0 = s0 - at(k, l) * row0_[l];
        s1 = s1 - at(k, l) * row1_[l];
      }
      col0[k] = s0 / p0;
      s1 = s1 - col0[k] * link;
      col1[k] = s1 / p1;
      if (!std::isfinite(col0[k]) || !std::isfinite(col1[k])) return false;
    }
    return true;
  }

  double* a_;
  size_t d_;
  double* row0_;
  double* row1_;
};


// verify_psd's preparation of the work matrix, then the old factorisation.
bool verify_old(const kv::sdp::Cost& cost, const std::vector<double>& y, double tau, std::vector<double>& work) {
  const size_t d = cost.d;
  work.resize(d * d + 2 * d);
  for (size_t i = 0; i < d; ++i) {
    std::memcpy(work.data() + i * d + i + 1, cost.dense.data() + i * d + i + 1, (d - i - 1) * sizeof(double));
    const double diagonal = -y[i] - tau;
    if (!std::isfinite(diagonal)) return false;
    work[i * d + i] = std::nextafter(diagonal, -INFINITY);
  }
  return Cholesky(work.data(), d, work.data() + d * d, work.data() + d * d + d).run();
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
  const Problem& p = cached_problem(static_cast<size_t>(state.range(0)));
  state.SetLabel(kv::cpu::name(kv::cpu::sweep_path()));
  std::vector<double> work;
  for (auto _ : state) {
    const bool ok = kv::sdp::verify_psd(p.cost, p.y, p.tau, work);
    if (!ok) state.SkipWithError("matrix not accepted");
    benchmark::DoNotOptimize(ok);
  }
  const double d = static_cast<double>(state.range(0));
  state.counters["flops"] = benchmark::Counter(d * d * d / 3.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VerifyPsd)->Arg(200)->Arg(500)->Arg(800)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_VerifyPsdOld(benchmark::State& state) {
  const Problem& p = cached_problem(static_cast<size_t>(state.range(0)));
  std::vector<double> work;
  for (auto _ : state) {
    const bool ok = verify_old(p.cost, p.y, p.tau, work);
    if (!ok) state.SkipWithError("matrix not accepted");
    benchmark::DoNotOptimize(ok);
  }
  const double d = static_cast<double>(state.range(0));
  state.counters["flops"] = benchmark::Counter(d * d * d / 3.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VerifyPsdOld)->Arg(200)->Arg(500)->Arg(800)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_VerifyPsdTextbook(benchmark::State& state) {
  const Problem& p = cached_problem(static_cast<size_t>(state.range(0)));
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
