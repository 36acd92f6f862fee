// Dense Cholesky factorisation in which every entry of L is computed with
// exactly the operations of the column-by-column definition, so every path
// gives the same bits; the paths differ only in how many entries they carry
// side by side.
#pragma once

#include <cstddef>

#include "cpu.hpp"

namespace kv::linalg {

// Doubles of scratch that cholesky needs for a d x d matrix.
size_t cholesky_scratch(size_t d);

// Factorises the symmetric d x d matrix held column-major in a[0, d*d) in
// place, reading its lower triangle only and writing L there (L[k][i] at
// a[i*d + k], k >= i); the strict upper part is neither read nor written.
// For every entry, L[k][i] = (M[k][i] - sum_{l<i} L[k][l] L[i][l]) / L[i][i]
// with the products subtracted one at a time in order of l, and
// L[i][i] = sqrt(M[i][i] - sum_{j<i} L[i][j]^2) likewise. False when a pivot
// is not positive and finite or an entry is not finite; the lower triangle
// then holds partial results. `scratch` holds cholesky_scratch(d) doubles;
// the processor must support `path`.
bool cholesky(cpu::Path path, double* a, size_t d, double* scratch);

}  // namespace kv::linalg
