/*
 * Diagonalises a symmetric matrix by cyclic Jacobi sweeps: each rotation zeroes one upper
 * off-diagonal entry by updating two columns, then two rows, and is accumulated into v, which
 * starts as the identity and ends holding the eigenvectors.
 */
#include "linalg.hpp"

#include <cmath>

namespace kv::linalg {

namespace {

constexpr int kMaxSweeps = 100;

}  // namespace

std::vector<double> jacobi_eig(std::vector<double>& a, size_t n) {
  std::vector<double> v(n * n, 0.0);
  for (size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;

  // Both thresholds are fixed by the starting matrix, so the number of
  // rotations does not depend on how far a sweep has got.
  double total = -0.0;
  for (size_t k = 0; k < n * n; ++k) total = total + a[k] * a[k];
  // fmax keeps both thresholds positive for a zero matrix, and gives the floor when the total is
  // NaN.
  const double f = std::fmax(total, 0x1p-1022);
  const double converged = f * 1e-22;
  const double negligible = std::sqrt(f) * 1e-16;

  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    double off = 0.0;
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i + 1; j < n; ++j) off = off + a[i * n + j] * a[i * n + j];
    if (off < converged) break;

    for (size_t p = 0; p < n; ++p) {
      for (size_t q = p + 1; q < n; ++q) {
        const double apq = a[p * n + q];
        // Negated, so NaN entries are skipped as well as negligible ones.
        if (!(std::fabs(apq) >= negligible)) continue;
        const double theta = (a[q * n + q] - a[p * n + p]) * 0.5 / apq;
        // copysign keeps the sign of a signed zero; NaN stays NaN.
        const double sign = std::isnan(theta) ? theta : std::copysign(1.0, theta);
        // Equal diagonals give theta = 0, sign 1, t = 1 and c = s = 1/sqrt 2, a 45-degree
        // rotation; for finite theta, |t| is at most 1.
        const double t = sign / (std::sqrt(theta * theta + 1.0) + std::fabs(theta));
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        for (size_t k = 0; k < n; ++k) {
          const double kp = a[k * n + p];
          const double kq = a[k * n + q];
          a[k * n + p] = c * kp - s * kq;
          a[k * n + q] = s * kp + c * kq;
        }
        for (size_t k = 0; k < n; ++k) {
          const double pk = a[p * n + k];
          const double qk = a[q * n + k];
          a[p * n + k] = c * pk - s * qk;
          a[q * n + k] = s * pk + c * qk;
        }
        for (size_t k = 0; k < n; ++k) {
          const double kp = v[k * n + p];
          const double kq = v[k * n + q];
          v[k * n + p] = c * kp - s * kq;
          v[k * n + q] = s * kp + c * kq;
        }
      }
    }
  }
  return v;
}

}  // namespace kv::linalg
