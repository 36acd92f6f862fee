/*
 * Builds the periodic lattice graph and evaluates the closed-form magnetisation declared with it.
 */
#include <cmath>

#include "lattice.hpp"

namespace kv::ising {

Graph lattice2d(uint64_t L, double J) {
  GraphBuilder b(L * L);
  if (L >= 2)
    for (uint64_t row = 0; row < L; ++row)
      for (uint64_t column = 0; column < L; ++column) {
        const auto spin = static_cast<uint32_t>(row * L + column);
        // Modulo L wraps the last column and the last row onto the first.
        b.add_coupling(spin, static_cast<uint32_t>(row * L + (column + 1) % L), J);
        b.add_coupling(spin, static_cast<uint32_t>(((row + 1) % L) * L + column), J);
      }
  return std::move(b).build();
}

double onsager(double beta) {
  const double s = std::sinh(beta + beta);
  const double q = (s * s) * (s * s);
  // q is sinh(2 beta)^4; at beta = 0.5, s ≈ 1.175, q ≈ 1.907, x ≈ 0.476 and the result ≈ 0.911.
  const double x = 1 - 1 / q;
  // NaN fails the test and passes through pow.
  if (x <= 0) return 0.0;
  return std::pow(x, 0.125);
}

}  // namespace kv::ising
