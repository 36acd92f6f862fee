#include "planted.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>

#include "invariant.hpp"
#include "rng.hpp"

namespace kv::planted {

namespace {

// Standard normals of Wishart columns floor u1 here so the log stays finite.
constexpr double kNormalFloor = 1e-15;

std::vector<int8_t> draw_planted(Pcg32& rng, uint64_t n) {
  std::vector<int8_t> t(n);
  for (auto& s : t) s = rng.spin();
  return t;
}

// a * b elements of the given size, or std::bad_alloc when that cannot be
// allocated at all: an overflowing product must not reach a container.
uint64_t checked_count(uint64_t a, uint64_t b, size_t element) {
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()) / element;
  if (a != 0 && b > limit / a) throw std::bad_alloc();
  return a * b;
}

}  // namespace

Instance frustrated_loops(uint64_t L, uint64_t loops, uint64_t seed) {
  if (L < 3) invariant_failure("a periodic lattice smaller than 3x3 has degenerate plaquettes");
  if (loops < 1) invariant_failure("an instance with no frustration is a ferromagnet");
  Pcg32 rng(seed, kStreamPlanted);
  const uint64_t n = L * L;
  Instance out;
  out.planted = draw_planted(rng, n);
  const std::vector<int8_t>& t = out.planted;

  GraphBuilder b(n);
  b.couplings.reserve(checked_count(loops, 4, sizeof(Coupling)));
  for (uint64_t loop = 0; loop < loops; ++loop) {
    const uint64_t x0 = rng.index_below(L);
    const uint64_t y0 = rng.index_below(L);
    const uint64_t frustrated = rng.below4();
    const uint64_t x1 = (x0 + 1) % L;
    const uint64_t y1 = (y0 + 1) % L;
    const auto corners = std::to_array<uint32_t>({static_cast<uint32_t>(x0 + L * y0), static_cast<uint32_t>(x1 + L * y0),
                                                  static_cast<uint32_t>(x1 + L * y1), static_cast<uint32_t>(x0 + L * y1)});
    for (uint64_t e = 0; e < 4; ++e) {
      const uint32_t a = corners[e];
      const uint32_t c = corners[(e + 1) % 4];
      const double satisfied = static_cast<double>(t[a] * t[c]);
      b.add_coupling(a, c, e == frustrated ? -satisfied : satisfied);
    }
  }
  out.graph = std::move(b).build();
  // Each plaquette gives -2 at best (one edge must be broken), and exactly
  // -2 under t.
  out.ground = static_cast<double>(loops) * -2.0;
  out.count = loops;
  return out;
}

Instance wishart(uint64_t n, uint64_t seed, double alpha) {
  if (n < 3) invariant_failure("a Wishart instance needs at least 3 spins");
  if (!(alpha > 0.0)) invariant_failure("alpha must be positive");
  const uint64_t M = std::max<uint64_t>(saturating_u64(std::round(alpha * static_cast<double>(n))), 1);
  const uint64_t cells = checked_count(n, M, sizeof(double));
  // Bounds n(n-1)/2 couplings from above without overflowing.
  checked_count(n, (n - 1) / 2 + 1, sizeof(Coupling));

  Pcg32 rng(seed, kStreamPlanted);
  Instance out;
  out.planted = draw_planted(rng, n);
  const std::vector<int8_t>& t = out.planted;
  const double dn = static_cast<double>(n);

  // Row-major n x M, so the pair sums below run along contiguous rows.
  std::vector<double> W(cells);
  std::vector<double> z(n);
  for (uint64_t c = 0; c < M; ++c) {
    for (auto& v : z) v = rng.normal(kNormalFloor);
    double m = -0.0;
    for (uint64_t j = 0; j < n; ++j) m = t[j] * z[j] + m;
    for (uint64_t j = 0; j < n; ++j) W[j * M + c] = z[j] - (t[j] * m) / dn;
  }

  GraphBuilder b(n);
  b.couplings.reserve(n * (n - 1) / 2);
  double D = 0.0;
  for (uint64_t i = 0; i < n; ++i) {
    const double* wi = &W[i * M];
    for (uint64_t j = i; j < n; ++j) {
      const double* wj = &W[j * M];
      double s = 0.0;
      for (uint64_t c = 0; c < M; ++c) s = s + wi[c] * wj[c];
      if (j == i)
        D = D + s;
      else
        b.add_coupling(static_cast<uint32_t>(i), static_cast<uint32_t>(j), -s / dn);
    }
  }
  out.graph = std::move(b).build();
  // W^T t = 0, so t reaches the smallest possible value of
  // (1 / 2n) * sum_c ((W^T s)_c^2 - |column c|^2).
  out.ground = (-D) / (dn * 2.0);
  out.count = M;
  return out;
}

}  // namespace kv::planted
