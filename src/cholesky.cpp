#include "cholesky.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define KV_X86 1
#endif

namespace kv::linalg {

// Right-looking and blocked: after a panel of kPanel columns is factorised,
// its products are subtracted from the trailing matrix, one panel column at a
// time in order. Each entry's running difference lives in memory between
// panels and in a register within one, so its products are still subtracted
// one by one in order of the column index, as in the column-by-column
// definition; the lanes of a vector hold different entries, never parts of
// one sum. Multiplications and subtractions stay separate (no fused
// multiply-add anywhere), and the divisions are divisions.

namespace {

// The trailing matrix is read and written once per panel. At 64 columns that
// traffic is small beside the arithmetic, and a packed panel of two thousand
// rows is a megabyte; 32 and 128 columns measured alike.
constexpr size_t kPanel = 64;
// The largest row and column tiles of any path.
constexpr size_t kMaxRows = 16;
constexpr size_t kMaxCols = 8;
constexpr size_t kAlignment = 64;

// A packed tile holds R rows of the panel's w columns, column after column:
// entry (row r, panel column l) at tile[l * R + r].

// c[j * ldc + r] -= at[l * R + r] * b[l * R + j] for l = 0 .. w-1 in order,
// for every row r < R and column j < C of the tile.
using UpdateFn = void (*)(const double* at, const double* b, size_t w, double* c, size_t ldc);

// Finishes a packed tile below the panel's diagonal block, whose factor is
// read from diag (column-major, leading dimension ld): column i is divided by
// the pivot diag[i * ld + i], then its products with L[c][i] = diag[i * ld + c]
// are subtracted from every later column c. False when an entry is not finite.
using PanelFn = bool (*)(double* tile, size_t w, const double* diag, size_t ld);

struct Kernels {
  size_t rows;
  size_t cols;
  UpdateFn update;
  PanelFn panel;
};

template <size_t R, size_t C>
void update_plain(const double* at, const double* b, size_t w, double* c, size_t ldc) {
  double acc[C][R];
  for (size_t j = 0; j < C; ++j)
    for (size_t r = 0; r < R; ++r) acc[j][r] = c[j * ldc + r];
  for (size_t l = 0; l < w; ++l) {
    const double* x = at + l * R;
    for (size_t j = 0; j < C; ++j) {
      const double y = b[l * R + j];
      for (size_t r = 0; r < R; ++r) acc[j][r] = acc[j][r] - x[r] * y;
    }
  }
  for (size_t j = 0; j < C; ++j)
    for (size_t r = 0; r < R; ++r) c[j * ldc + r] = acc[j][r];
}

template <size_t R>
bool panel_plain(double* tile, size_t w, const double* diag, size_t ld) {
  bool finite = true;
  for (size_t i = 0; i < w; ++i) {
    const double p = diag[i * ld + i];
    double v[R];
    for (size_t r = 0; r < R; ++r) v[r] = tile[i * R + r] / p;
    for (size_t r = 0; r < R; ++r) {
      tile[i * R + r] = v[r];
      finite = finite && std::isfinite(v[r]);
    }
    for (size_t c = i + 1; c < w; ++c) {
      const double x = diag[i * ld + c];
      double* t = tile + c * R;
      for (size_t r = 0; r < R; ++r) t[r] = t[r] - v[r] * x;
    }
  }
  return finite;
}

#ifdef KV_X86
__attribute__((target("avx2"))) void update_avx2(const double* at, const double* b, size_t w, double* c,
                                                 size_t ldc) {
  constexpr size_t R = 8, C = 4;
  __m256d acc[C][2];
  for (size_t j = 0; j < C; ++j) {
    acc[j][0] = _mm256_loadu_pd(c + j * ldc);
    acc[j][1] = _mm256_loadu_pd(c + j * ldc + 4);
  }
  for (size_t l = 0; l < w; ++l) {
    const __m256d x0 = _mm256_loadu_pd(at + l * R);
    const __m256d x1 = _mm256_loadu_pd(at + l * R + 4);
    for (size_t j = 0; j < C; ++j) {
      const __m256d y = _mm256_broadcast_sd(b + l * R + j);
      acc[j][0] = _mm256_sub_pd(acc[j][0], _mm256_mul_pd(x0, y));
      acc[j][1] = _mm256_sub_pd(acc[j][1], _mm256_mul_pd(x1, y));
    }
  }
  for (size_t j = 0; j < C; ++j) {
    _mm256_storeu_pd(c + j * ldc, acc[j][0]);
    _mm256_storeu_pd(c + j * ldc + 4, acc[j][1]);
  }
}

__attribute__((target("avx2"))) bool panel_avx2(double* tile, size_t w, const double* diag, size_t ld) {
  constexpr size_t R = 8;
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7FFFFFFFFFFFFFFF));
  const __m256d inf = _mm256_set1_pd(INFINITY);
  __m256d finite = _mm256_cmp_pd(inf, inf, _CMP_EQ_OQ);
  for (size_t i = 0; i < w; ++i) {
    const __m256d p = _mm256_set1_pd(diag[i * ld + i]);
    const __m256d v0 = _mm256_div_pd(_mm256_loadu_pd(tile + i * R), p);
    const __m256d v1 = _mm256_div_pd(_mm256_loadu_pd(tile + i * R + 4), p);
    _mm256_storeu_pd(tile + i * R, v0);
    _mm256_storeu_pd(tile + i * R + 4, v1);
    finite = _mm256_and_pd(finite, _mm256_cmp_pd(_mm256_and_pd(v0, magnitude), inf, _CMP_LT_OQ));
    finite = _mm256_and_pd(finite, _mm256_cmp_pd(_mm256_and_pd(v1, magnitude), inf, _CMP_LT_OQ));
    for (size_t c = i + 1; c < w; ++c) {
      const __m256d y = _mm256_set1_pd(diag[i * ld + c]);
      double* t = tile + c * R;
      _mm256_storeu_pd(t, _mm256_sub_pd(_mm256_loadu_pd(t), _mm256_mul_pd(v0, y)));
      _mm256_storeu_pd(t + 4, _mm256_sub_pd(_mm256_loadu_pd(t + 4), _mm256_mul_pd(v1, y)));
    }
  }
  return _mm256_movemask_pd(finite) == 0xF;
}

// GCC 12's AVX-512 intrinsics start from a deliberately undefined register,
// which its flow analysis reports as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

__attribute__((target("avx512f"))) void update_avx512(const double* at, const double* b, size_t w, double* c,
                                                      size_t ldc) {
  constexpr size_t R = 16, C = 8;
  __m512d acc[C][2];
  for (size_t j = 0; j < C; ++j) {
    acc[j][0] = _mm512_loadu_pd(c + j * ldc);
    acc[j][1] = _mm512_loadu_pd(c + j * ldc + 8);
  }
  for (size_t l = 0; l < w; ++l) {
    const __m512d x0 = _mm512_loadu_pd(at + l * R);
    const __m512d x1 = _mm512_loadu_pd(at + l * R + 8);
    for (size_t j = 0; j < C; ++j) {
      const __m512d y = _mm512_set1_pd(b[l * R + j]);
      acc[j][0] = _mm512_sub_pd(acc[j][0], _mm512_mul_pd(x0, y));
      acc[j][1] = _mm512_sub_pd(acc[j][1], _mm512_mul_pd(x1, y));
    }
  }
  for (size_t j = 0; j < C; ++j) {
    _mm512_storeu_pd(c + j * ldc, acc[j][0]);
    _mm512_storeu_pd(c + j * ldc + 8, acc[j][1]);
  }
}

__attribute__((target("avx512f"))) bool panel_avx512(double* tile, size_t w, const double* diag, size_t ld) {
  constexpr size_t R = 16;
  const __m512d inf = _mm512_set1_pd(INFINITY);
  __mmask8 finite = 0xFF;
  for (size_t i = 0; i < w; ++i) {
    const __m512d p = _mm512_set1_pd(diag[i * ld + i]);
    const __m512d v0 = _mm512_div_pd(_mm512_loadu_pd(tile + i * R), p);
    const __m512d v1 = _mm512_div_pd(_mm512_loadu_pd(tile + i * R + 8), p);
    _mm512_storeu_pd(tile + i * R, v0);
    _mm512_storeu_pd(tile + i * R + 8, v1);
    finite &= _mm512_cmp_pd_mask(_mm512_abs_pd(v0), inf, _CMP_LT_OQ);
    finite &= _mm512_cmp_pd_mask(_mm512_abs_pd(v1), inf, _CMP_LT_OQ);
    for (size_t c = i + 1; c < w; ++c) {
      const __m512d y = _mm512_set1_pd(diag[i * ld + c]);
      double* t = tile + c * R;
      _mm512_storeu_pd(t, _mm512_sub_pd(_mm512_loadu_pd(t), _mm512_mul_pd(v0, y)));
      _mm512_storeu_pd(t + 8, _mm512_sub_pd(_mm512_loadu_pd(t + 8), _mm512_mul_pd(v1, y)));
    }
  }
  return finite == 0xFF;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

Kernels kernels_for(cpu::Path path) {
#ifdef KV_X86
  switch (path) {
    case cpu::Path::avx512:
      return {16, 8, update_avx512, panel_avx512};
    case cpu::Path::avx2:
      return {8, 4, update_avx2, panel_avx2};
    case cpu::Path::scalar:
      break;
  }
#else
  (void)path;
#endif
  return {4, 4, update_plain<4, 4>, panel_plain<4>};
}

// Rows and columns j0 .. j1-1, column by column; every entry already holds
// its difference after the columns before j0.
bool diagonal_block(double* a, size_t d, size_t j0, size_t j1) {
  for (size_t i = j0; i < j1; ++i) {
    double* ci = a + i * d;
    for (size_t l = j0; l < i; ++l) {
      const double* cl = a + l * d;
      const double x = cl[i];
      for (size_t k = i; k < j1; ++k) ci[k] = ci[k] - cl[k] * x;
    }
    const double m = ci[i];
    if (!(m > 0.0) || !std::isfinite(m)) return false;
    const double p = std::sqrt(m);
    ci[i] = p;
    for (size_t k = i + 1; k < j1; ++k) {
      ci[k] = ci[k] / p;
      if (!std::isfinite(ci[k])) return false;
    }
  }
  return true;
}

double* aligned(double* p) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  return p + (kAlignment - address % kAlignment) % kAlignment / sizeof(double);
}

}  // namespace

size_t cholesky_scratch(size_t d) {
  return (d + kMaxRows) * std::min(d, kPanel) + kAlignment / sizeof(double);
}

bool cholesky(cpu::Path path, double* a, size_t d, double* scratch) {
  const Kernels k = kernels_for(path);
  const size_t R = k.rows;
  const size_t C = k.cols;
  double* packed = aligned(scratch);
  double edge[kMaxRows * kMaxCols];

  for (size_t j0 = 0; j0 < d; j0 += kPanel) {
    const size_t j1 = std::min(d, j0 + kPanel);
    const size_t w = j1 - j0;
    if (!diagonal_block(a, d, j0, j1)) return false;

    // The panel below its diagonal block, in packed tiles of R rows; rows
    // past the matrix are zeros and are never written back.
    const size_t tiles = (d - j1 + R - 1) / R;
    const double* diag = a + j0 * d + j0;
    for (size_t t = 0; t < tiles; ++t) {
      const size_t k0 = j1 + t * R;
      const size_t rows = std::min(R, d - k0);
      double* tile = packed + t * R * w;
      for (size_t l = 0; l < w; ++l) {
        std::memcpy(tile + l * R, a + (j0 + l) * d + k0, rows * sizeof(double));
        std::fill(tile + l * R + rows, tile + (l + 1) * R, 0.0);
      }
      if (!k.panel(tile, w, diag, d)) return false;
      for (size_t l = 0; l < w; ++l) std::memcpy(a + (j0 + l) * d + k0, tile + l * R, rows * sizeof(double));
    }

    // The trailing lower triangle, C columns at a time from the diagonal down.
    // Rows and columns of the trailing matrix are both rows of the packed
    // panel, and C divides R, so a column tile's factors sit in one row tile.
    for (size_t i0 = j1; i0 < d; i0 += C) {
      const size_t cols = std::min(C, d - i0);
      const size_t first = (i0 - j1) / R;
      const double* b = packed + first * R * w + (i0 - j1) % R;
      for (size_t t = first; t < tiles; ++t) {
        const size_t k0 = j1 + t * R;
        const size_t rows = std::min(R, d - k0);
        const double* at = packed + t * R * w;
        if (t > first && rows == R && cols == C) {
          k.update(at, b, w, a + i0 * d + k0, d);
          continue;
        }
        // Across the diagonal or the edge of the matrix: only the entries of
        // the lower triangle are read and written.
        for (size_t c = 0; c < C; ++c)
          for (size_t r = 0; r < R; ++r) {
            const bool lower = c < cols && r < rows && k0 + r >= i0 + c;
            edge[c * R + r] = lower ? a[(i0 + c) * d + k0 + r] : 0.0;
          }
        k.update(at, b, w, edge, R);
        for (size_t c = 0; c < cols; ++c)
          for (size_t r = 0; r < rows; ++r)
            if (k0 + r >= i0 + c) a[(i0 + c) * d + k0 + r] = edge[c * R + r];
      }
    }
  }
  return true;
}

}  // namespace kv::linalg
