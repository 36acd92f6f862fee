// Dense symmetric eigenvalues by cyclic Jacobi rotations.
#pragma once

#include <cstddef>
#include <vector>

namespace kv::linalg {

// Diagonalises the symmetric size x size row-major matrix in place: the
// eigenvalues are left on its diagonal. Returns the eigenvector matrix
// (row-major, eigenvectors as columns).
std::vector<double> jacobi_eig(std::vector<double>& matrix, size_t size);

}  // namespace kv::linalg
