#include "cholesky.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "cpu.hpp"
#include "forced_path.hpp"
#include "rng.hpp"
#include "sdp.hpp"

namespace kv {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using kv::testing::ForcedPath;

// The factorisation in its plainest form (as it was before 28ddbf0 blocked it
// in panels), on the same column-major storage:
// column by column, one entry at a time, the products of each entry
// subtracted in order, stopping at the first failure.
bool reference_cholesky(std::vector<double>& a, size_t d) {
  const auto at = [&](size_t k, size_t l) -> double& { return a[l * d + k]; };
  for (size_t i = 0; i < d; ++i) {
    double m = at(i, i);
    for (size_t j = 0; j < i; ++j) m = m - at(i, j) * at(i, j);
    if (!(m > 0.0) || !std::isfinite(m)) return false;
    at(i, i) = std::sqrt(m);
    for (size_t k = i + 1; k < d; ++k) {
      double s = at(k, i);
      for (size_t l = 0; l < i; ++l) s = s - at(k, l) * at(i, l);
      at(k, i) = s / at(i, i);
      if (!std::isfinite(at(k, i))) return false;
    }
  }
  return true;
}

// G G^T / d + shift I for a random d x rank matrix G, column-major, with NaN
// in the strict upper triangle, which the factorisation must neither read
// nor write.
std::vector<double> gram(size_t d, size_t rank, double shift, uint64_t seed) {
  Pcg32 rng(seed, 17);
  std::vector<double> g(d * rank);
  for (double& x : g) x = 2.0 * rng.next_f64() - 1.0;
  std::vector<double> m(d * d, kNaN);
  for (size_t i = 0; i < d; ++i)
    for (size_t k = i; k < d; ++k) {
      double s = 0.0;
      for (size_t r = 0; r < rank; ++r) s = s + g[k * rank + r] * g[i * rank + r];
      m[i * d + k] = s / static_cast<double>(d) + (k == i ? shift : 0.0);
    }
  return m;
}

TEST(Cholesky, EveryPathGivesTheBitsAndVerdictOfTheColumnByColumnOrder) {
  struct Case {
    const char* name;
    std::function<std::vector<double>(size_t d)> matrix;
    int accepted;  // 1, 0, or -1 when rounding decides
  };
  const Case cases[] = {
      {"definite", [](size_t d) { return gram(d, d, 0.01, d); }, 1},
      {"singular", [](size_t d) { return gram(d, d - 1, 0.0, d + 1); }, -1},
      {"first pivot negative",
       [](size_t d) {
         auto m = gram(d, d, 0.01, d + 2);
         m[0] = -m[0];
         return m;
       },
       0},
      {"middle pivot negative",
       [](size_t d) {
         auto m = gram(d, d, 0.01, d + 3);
         m[(d / 2) * d + d / 2] = 0.0;
         return m;
       },
       0},
      {"last pivot zero",
       [](size_t d) {
         // Only the last column's own products make its pivot negative.
         auto m = gram(d, d, 0.01, d + 4);
         m[d * d - 1] = 0.0;
         return m;
       },
       0},
      {"infinite pivot",
       [](size_t d) {
         auto m = gram(d, d, 0.01, d + 5);
         m[(d - 1) / 3 * (d + 1)] = kInf;
         return m;
       },
       0},
      {"NaN below the diagonal",
       [](size_t d) {
         auto m = gram(d, d, 0.01, d + 6);
         m[d > 1 ? (d / 3) * d + d - 1 - d / 5 : 0] = kNaN;
         return m;
       },
       0},
  };
  // Around the vector widths, the row and column tiles and the 64-column panels.
  const size_t sizes[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 129, 200, 531};
  for (const Case& c : cases)
    for (const size_t d : sizes) {
      SCOPED_TRACE(std::string(c.name) + ", d = " + std::to_string(d));
      const std::vector<double> m = c.matrix(d);
      std::vector<double> expected = m;
      const bool accepted = reference_cholesky(expected, d);
      if (c.accepted >= 0) {
        ASSERT_EQ(accepted, c.accepted == 1);
      }
      for (const cpu::Path path : {cpu::Path::scalar, cpu::Path::avx2, cpu::Path::avx512}) {
        if (!cpu::supports(path)) continue;
        SCOPED_TRACE(cpu::name(path));
        const ForcedPath forced(path);
        std::vector<double> actual = m;
        ASSERT_EQ(sdp::cholesky_in_place(actual, d), accepted);
        if (accepted) {
          EXPECT_EQ(std::memcmp(actual.data(), expected.data(), d * d * sizeof(double)), 0);
        } else {
          // A rejected matrix holds partial results, but the upper triangle
          // is still untouched.
          for (size_t i = 0; i < d; ++i)
            for (size_t k = 0; k < i; ++k)
              ASSERT_EQ(std::bit_cast<uint64_t>(actual[i * d + k]), std::bit_cast<uint64_t>(m[i * d + k])) << k << " " << i;
        }
      }
    }
}

TEST(Cholesky, ScratchIsEnoughForEveryPath) {
  // The factorisation writes no further than the scratch it asks for: a
  // sentinel just past it survives.
  for (const size_t d : {1u, 17u, 100u, 257u}) {
    const std::vector<double> m = gram(d, d, 0.01, 99);
    for (const cpu::Path path : {cpu::Path::scalar, cpu::Path::avx2, cpu::Path::avx512}) {
      if (!cpu::supports(path)) continue;
      SCOPED_TRACE(std::to_string(d) + " " + cpu::name(path));
      for (size_t shift = 0; shift < 8; ++shift) {  // every alignment of the scratch
        std::vector<double> a(d * d + shift + linalg::cholesky_scratch(d) + 1, -7.0);
        std::copy(m.begin(), m.end(), a.begin());
        ASSERT_TRUE(linalg::cholesky(path, a.data(), d, a.data() + d * d + shift));
        EXPECT_EQ(a.back(), -7.0);
      }
    }
  }
}

}  // namespace
}  // namespace kv
