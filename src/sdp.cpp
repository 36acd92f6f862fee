/*
 * Computes a lower bound on the ground energy that holds under floating-point rounding.
 * Cost::build turns the graph into a symmetric matrix C. mixing gives a dual guess y and
 * lanczos_min estimates the smallest eigenvalue of C - Diag(y). certified then shifts y until
 * verify_psd accepts C - Diag(y) by a Cholesky test with the allowance threshold computes. A
 * diagonally dominant y is verified first and kept as the fallback. Every tested y goes through
 * round_to_grid so that sum_of is exact, and Certificate::verify repeats the test from y alone.
 */
#include "sdp.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "cholesky.hpp"
#include "cpu.hpp"
#include "linalg.hpp"
#include "numtext.hpp"
#include "rng.hpp"

namespace kv::sdp {

namespace {

// These are the unit roundoff and the smallest subnormal of double, used by threshold. kFloor is
// added to every threshold, so tau is never zero.
constexpr double kUnitRoundoff = 0x1p-53;
constexpr double kSmallestSubnormal = 0x1p-1074;
constexpr double kFloor = 0x1p-962;
constexpr double kInf = std::numeric_limits<double>::infinity();

// These cap the dominance-margin tries (the margin is multiplied by 4 each time), the shift
// doublings and the bisection steps in certified.
constexpr int kGershgorinAttempts = 80;
constexpr int kShiftAttempts = 64;
constexpr int kRefinements = 8;

// d * d doubles, or std::bad_alloc when that cannot even be counted.
size_t square_size(size_t d) {
  // Dividing before comparing detects that d * d * sizeof(double) would overflow size_t.
  if (d != 0 && d > std::numeric_limits<size_t>::max() / sizeof(double) / d) throw std::bad_alloc();
  return d * d;
}

// Exact for every y that went through round_to_grid.
double sum_of(std::span<const double> y) {
  // -0.0 is the identity of addition, so a single entry keeps its bits, -0.0 included.
  double s = -0.0;
  for (const double v : y) s = s + v;
  return s;
}

// The sum starts with the first product, as every dot product here does.
double dot(const double* a, const double* b, size_t n) {
  if (n == 0) return 0.0;
  double s = a[0] * b[0];
  for (size_t i = 1; i < n; ++i) s = s + a[i] * b[i];
  return s;
}

// (A x)_i = -y_i x_i + sum over row i of c x_j, the diagonal term first.
void multiply(const Cost& cost, std::span<const double> y, const double* x, double* out) {
  for (size_t i = 0; i < cost.d; ++i) {
    double acc = -y[i] * x[i];
    for (size_t k = cost.row_starts[i]; k < cost.row_starts[i + 1]; ++k) acc = acc + cost.values[k] * x[cost.columns[k]];
    out[i] = acc;
  }
}

// g = sum over row i of c v_j, per component.
void gather(const Cost& cost, const std::vector<double>& v, size_t k, size_t i, double* g) {
  std::fill(g, g + k, 0.0);
  for (size_t e = cost.row_starts[i]; e < cost.row_starts[i + 1]; ++e) {
    const double c = cost.values[e];
    // Row j of v is vertex j's k-vector, laid out contiguously.
    const double* vj = v.data() + size_t{cost.columns[e]} * k;
    for (size_t m = 0; m < k; ++m) g[m] = vj[m] * c + g[m];
  }
}

// One candidate: y = base + shift, rounded to its grid, tested.
struct Candidate {
  std::vector<double> y;
  double tau = 0.0;
  bool accepted = false;
};

Candidate try_dual(const Cost& cost, std::span<const double> base, double shift, std::vector<double>& work) {
  Candidate c;
  c.y.resize(base.size());
  for (size_t i = 0; i < base.size(); ++i) c.y[i] = base[i] + shift;
  // y is rounded before tau and the test, so the y that verifies is the y whose sum is reported.
  round_to_grid(c.y);
  c.tau = threshold(c.y);
  c.accepted = verify_psd(cost, c.y, c.tau, work);
  return c;
}

}  // namespace

Cost Cost::build(const Graph& graph) {
  Cost c;
  for (const double h : graph.h)
    if (h != 0.0) c.ghost = true;
  // With a ghost, index 0 is the fixed spin and graph spin i sits at index i + 1.
  const size_t shift = c.ghost ? 1 : 0;
  c.d = graph.n + shift;
  const size_t d = c.d;
  c.dense.assign(square_size(d), 0.0);
  if (c.ghost)
    for (size_t i = 0; i < graph.n; ++i)
      if (graph.h[i] != 0.0) {
        // With s_0 = +1, the two symmetric halves of -h_i / 2 together contribute -h_i s_i to s^T
        // C s.
        c.dense[i + 1] = -0.5 * graph.h[i];
        c.dense[(i + 1) * d] = -0.5 * graph.h[i];
      }
  for (size_t i = 0; i < graph.n; ++i)
    for (uint64_t k = graph.offsets[i]; k < graph.offsets[i + 1]; ++k) {
      const size_t a = i + shift;
      const size_t b = graph.neighbours[k] + shift;
      // Entries are assigned, not added, so an edge listed from both ends writes the same pair
      // twice and the later write stands.
      c.dense[a * d + b] = -0.5 * graph.weights[k];
      c.dense[b * d + a] = -0.5 * graph.weights[k];
    }

  c.row_starts.assign(d + 1, 0);
  for (size_t i = 0; i < d; ++i) {
    for (size_t j = 0; j < d; ++j) {
      const double v = c.dense[i * d + j];
      if (v != 0.0) {  // NaN entries are kept
        c.columns.push_back(static_cast<uint32_t>(j));
        c.values.push_back(v);
      }
    }
    // row_starts[i + 1] closes row i at the current count of stored values.
    c.row_starts[i + 1] = c.values.size();
  }
  return c;
}

void round_to_grid(std::vector<double>& y) {
  double t = 0.0;
  for (const double v : y)
    if (std::fabs(v) > t) t = std::fabs(v);
  if (t > 0.0 && std::isfinite(t)) {
    // For example, with 4 entries and max |y| = 3: log2(12) rounds up to 4, so w = 2^-48. Every
    // multiple of w up to 2^4 then fits in 53 bits.
    const double w = std::exp2(std::ceil(std::log2(t * static_cast<double>(y.size()))) - 52.0);
    // Flooring only lowers y, which only raises the tested diagonal -y_i. Adding 0.0 turns -0.0
    // into +0.0.
    for (double& v : y) v = std::floor((v + 0.0) / w) * w;
  } else {
    // All-zero or non-finite input keeps its values, except that -0.0 becomes +0.0.
    for (double& v : y) v = v + 0.0;
  }
}

double threshold(std::span<const double> y) {
  const double d = static_cast<double>(y.size());
  const double a = -sum_of(y);
  double b = -kInf;
  for (const double v : y)
    if (-v > b) b = -v;
  const double g1 = (d + 1.0) * kUnitRoundoff / (1.0 - (d + 1.0) * kUnitRoundoff);
  const double g2 = g1 / (1.0 - g1);
  // The allowance grows with d, with -sum y and with the largest -y_i, so a more negative y needs
  // a larger tau.
  return 2.0 * (3.0 * d * (2.0 * d + b) * kSmallestSubnormal + g2 * a) + kFloor;
}

bool verify_psd(const Cost& cost, std::span<const double> y, double tau) {
  std::vector<double> work;
  return verify_psd(cost, y, tau, work);
}

bool verify_psd(const Cost& cost, std::span<const double> y, double tau, std::vector<double>& work) {
  const size_t d = cost.d;
  if (d == 0) return true;
  // d x d for the matrix, then the factorisation's scratch.
  work.resize(square_size(d) + linalg::cholesky_scratch(d));
  // C is symmetric, so its row-major lines are the columns of the
  // column-major copy; only the part below the diagonal is read.
  for (size_t i = 0; i < d; ++i) {
    std::memcpy(work.data() + i * d + i + 1, cost.dense.data() + i * d + i + 1, (d - i - 1) * sizeof(double));
    // One unit below the rounded value, so the diagonal never exceeds the
    // exact -y_i - tau.
    const double diagonal = -y[i] - tau;
    // A non-finite diagonal is refused before any factorisation.
    if (!std::isfinite(diagonal)) return false;
    work[i * d + i] = std::nextafter(diagonal, -kInf);
  }
  return cholesky_in_place(work, d);
}

bool cholesky_in_place(std::vector<double>& a, size_t d) {
  const size_t size = square_size(d) + linalg::cholesky_scratch(d);
  if (a.size() < size) a.resize(size);
  // The factorisation's scratch sits right after the d x d matrix in the same buffer.
  return linalg::cholesky(cpu::sweep_path(), a.data(), d, a.data() + d * d);
}

double lanczos_min(const Cost& cost, std::span<const double> y, size_t steps, uint64_t seed) {
  const size_t d = cost.d;
  // The step count is clamped to 1..d. When d is 0 it is 1, and the zero-length start vector
  // returns 0 at once.
  const size_t m = std::max<size_t>(std::min(d, steps), 1);

  std::vector<double> basis;
  basis.reserve((m + 1) * d);
  basis.resize(d);
  Pcg32 rng(seed, kStreamSdpLanczos);
  // The start vector is uniform in [-1, 1)^d from the Lanczos stream, then normalised.
  for (size_t i = 0; i < d; ++i) basis[i] = 2.0 * rng.next_f64() - 1.0;
  const double length2 = dot(basis.data(), basis.data(), d);
  if (!(length2 > 0.0)) return 0.0;
  const double length = std::sqrt(length2);
  for (double& q : basis) q = q / length;

  std::vector<double> alpha, beta;
  std::vector<double> w(d);
  for (size_t r = 0;; ++r) {
    const double* q = basis.data() + r * d;
    multiply(cost, y, q, w.data());
    const double a = dot(q, w.data(), d);
    alpha.push_back(a);
    // Two Gram-Schmidt passes against every basis vector so far keep the basis orthogonal despite
    // rounding.
    for (int pass = 0; pass < 2; ++pass)
      for (size_t b = 0; b <= r; ++b) {
        const double* qb = basis.data() + b * d;
        const double c = dot(w.data(), qb, d);
        for (size_t i = 0; i < d; ++i) w[i] = w[i] - c * qb[i];
      }
    const double norm = std::sqrt(dot(w.data(), w.data(), d));
    // A residual this small means the Krylov space is exhausted, so the tridiagonal stops at r + 1
    // rows.
    if (norm < std::fmax(std::fabs(a), 1.0) * 1e-14) break;
    beta.push_back(norm);
    for (size_t i = 0; i < d; ++i) basis.push_back(w[i] / norm);
    // After m steps beta holds one entry more than the tridiagonal uses, and that last entry is
    // ignored.
    if (r + 1 == m) break;
  }

  const size_t s = alpha.size();
  std::vector<double> t(s * s, 0.0);
  for (size_t i = 0; i < s; ++i) {
    t[i * s + i] = alpha[i];
    if (i + 1 < s) {
      t[i * s + i + 1] = beta[i];
      t[(i + 1) * s + i] = beta[i];
    }
  }
  // The eigenvalues are read from the diagonal that jacobi_eig leaves.
  linalg::jacobi_eig(t, s);
  double smallest = kInf;
  for (size_t i = 0; i < s; ++i)
    if (t[i * s + i] < smallest) smallest = t[i * s + i];
  return smallest;
}

std::vector<double> mixing(const Cost& cost, size_t rank, size_t iterations, uint64_t seed) {
  const size_t d = cost.d;
  // Rank 0 becomes 1 and any rank above d becomes d; for example, rank 5 with d = 3 gives k = 3.
  const size_t k = rank == 0 ? 1 : std::min(rank, std::max<size_t>(d, 1));
  std::vector<double> v(d * k);
  Pcg32 rng(seed, kStreamSdpMixing);
  for (size_t i = 0; i < d; ++i) {
    double* vi = v.data() + i * k;
    // Each vertex's Gaussian vector is redrawn until its length is positive and finite, then
    // normalised.
    for (;;) {
      double length2 = 0.0;
      for (size_t m = 0; m < k; ++m) {
        vi[m] = rng.normal(1e-12);
        length2 = length2 + vi[m] * vi[m];
      }
      const double length = std::sqrt(length2);
      if (length2 > 0.0 && std::isfinite(length)) {
        for (size_t m = 0; m < k; ++m) vi[m] = vi[m] / length;
        break;
      }
    }
  }

  std::vector<double> g(k);
  for (size_t sweep = 0; sweep < iterations; ++sweep)
    for (size_t i = 0; i < d; ++i) {
      gather(cost, v, k, i, g.data());
      double length2 = 0.0;
      for (size_t m = 0; m < k; ++m) length2 = length2 + g[m] * g[m];
      const double length = std::sqrt(length2);
      // A zero or non-finite direction leaves v_i where it is.
      if (length2 > 0.0 && std::isfinite(length)) {
        double* vi = v.data() + i * k;
        // The unit vector opposite g minimises v_i . g with the other rows held fixed. Later rows
        // of the same sweep read it at once.
        for (size_t m = 0; m < k; ++m) vi[m] = -g[m] / length;
      }
    }

  std::vector<double> y(d);
  for (size_t i = 0; i < d; ++i) {
    gather(cost, v, k, i, g.data());
    // y_i = v_i . (C V)_i, so sum y equals trace(V^T C V) of the final vectors.
    y[i] = dot(v.data() + i * k, g.data(), k);
  }
  return y;
}

std::string Refusal::text() const {
  switch (kind) {
    case Kind::Dimension:
      return "dimension: given " + integer_text(uint64_t{given}) + ", expected " + integer_text(uint64_t{expected});
    case Kind::NonFinite:
      return "non-finite";
    case Kind::NotPositiveDefinite:
      return "not positive definite";
  }
  // This is reached only for a kind outside the enumeration.
  return {};
}

std::variant<double, Refusal> Certificate::verify(const Graph& graph) const {
  const Cost cost = Cost::build(graph);
  // The cost is rebuilt from the graph passed in, and tau is recomputed from y rather than read
  // from the stored margin.
  if (y.size() != cost.d) return Refusal{Refusal::Kind::Dimension, y.size(), cost.d};
  if (!std::isfinite(value)) return Refusal{Refusal::Kind::NonFinite};
  for (const double v : y)
    if (!std::isfinite(v)) return Refusal{Refusal::Kind::NonFinite};
  if (!verify_psd(cost, y, threshold(y))) return Refusal{Refusal::Kind::NotPositiveDefinite};
  return sum_of(y);
}

SdpBound certified(const Graph& graph, const SdpParams& params, uint64_t seed) {
  const Cost cost = Cost::build(graph);
  const size_t d = cost.d;
  if (d == 0) return SdpBound{kMethodEmpty, 0.0, 0, 0, 0, Certificate{}};

  const size_t rank =
      params.rank ? *params.rank
                  : std::min(d, saturating_u64(std::ceil(std::sqrt(2.0 * static_cast<double>(d)))) + 1);

  // Diagonal dominance: y_i = -(row sum of |C|) - margin always verifies once
  // the margin outgrows the rounding, and it is the fallback certificate.
  std::vector<double> work;
  std::vector<double> rows(d);
  double largest = 0.0;
  for (size_t i = 0; i < d; ++i) {
    double r = -0.0;
    for (size_t j = 0; j < d; ++j) r = r + std::fabs(cost.dense[i * d + j]);
    rows[i] = r;
    if (r > largest) largest = r;
  }
  // y_i = -(rows_i + margin) makes C - Diag(y) strictly diagonally dominant. The margin starts at
  // 2^-40 of the largest row sum (at least 1).
  double margin = std::fmax(largest, 1.0) * 0x1p-40;
  Candidate dominance;
  for (int attempt = 0; attempt < kGershgorinAttempts; ++attempt) {
    dominance.y.resize(d);
    for (size_t i = 0; i < d; ++i) dominance.y[i] = -(rows[i] + margin);
    round_to_grid(dominance.y);
    dominance.tau = threshold(dominance.y);
    dominance.accepted = verify_psd(cost, dominance.y, dominance.tau, work);
    if (dominance.accepted) break;
    margin = margin * 4.0;
  }
  if (!dominance.accepted) {
    // No margin verified, so the bound is -inf with an empty y.
    Certificate none{{}, -kInf, 0.0, 0, rank, cost.ghost};
    return SdpBound{kMethodUnverified, -kInf, 0, 0, 0, std::move(none)};
  }
  const double u = sum_of(dominance.y);
  Certificate chosen{std::move(dominance.y), u, dominance.tau, 0, rank, cost.ghost};

  // The mixing primal steers a dual whose smallest eigenvalue is then shifted
  // just above zero; only a shift that verifies counts.
  const std::vector<double> y_mix = mixing(cost, rank, params.iterations, seed);
  const double lambda = lanczos_min(cost, y_mix, params.lanczos_steps, seed);
  // Shifting every y_i by lambda - delta moves the estimated smallest eigenvalue to about delta.
  // For example, lambda = -2 gives delta = 2e-6 and a shift of -2.000002, with delta doubled on
  // each refusal.
  double delta = std::fmax(std::fabs(lambda) * 1e-6, 1e-13);
  double delta_fail = 0.0;
  Candidate best;
  double best_sum = 0.0;
  for (int attempt = 0; attempt < kShiftAttempts; ++attempt) {
    best = try_dual(cost, y_mix, lambda - delta, work);
    if (best.accepted) break;
    // delta_fail holds the largest refused delta. It stays 0 when the first shift verifies.
    delta_fail = delta;
    delta = 2.0 * delta;
  }
  if (best.accepted) {
    best_sum = sum_of(best.y);
    for (int step = 0; step < kRefinements; ++step) {
      // This bisects between the refused and the accepted delta. Each accepted midpoint gives a
      // larger sum.
      const double mid = (delta_fail + delta) * 0.5;
      Candidate closer = try_dual(cost, y_mix, lambda - mid, work);
      if (closer.accepted) {
        delta = mid;
        best = std::move(closer);
        best_sum = sum_of(best.y);
      } else {
        delta_fail = mid;
      }
    }
    // The mixing certificate replaces the fallback only when its sum is larger.
    if (best_sum > u) chosen = Certificate{std::move(best.y), best_sum, best.tau, params.iterations, rank, cost.ghost};
  }

  const double value = chosen.value;
  return SdpBound{kMethodVerified, value, 1, params.iterations, params.iterations, std::move(chosen)};
}

}  // namespace kv::sdp
