// A lower bound on the ground energy from the semidefinite relaxation, proved
// under floating-point rounding: the bound is the sum of a dual vector y for
// which C - Diag(y) passed a rounding-error-aware Cholesky test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph.hpp"

namespace kv::sdp {

// E(s) = s^T C s, with a fixed extra spin +1 at index 0 when the graph has a
// bias ("ghost"). Held densely for the Cholesky test and as compressed rows
// for the mixing sweeps and Lanczos products.
struct Cost {
  std::vector<double> dense;  // d x d, row-major
  std::vector<size_t> row_starts;
  std::vector<uint32_t> columns;
  std::vector<double> values;
  size_t d = 0;
  bool ghost = false;

  // Throws std::bad_alloc when d x d doubles cannot be held.
  static Cost build(const Graph& graph);
};

// Rounds every entry down onto a power-of-two grid fine enough that every
// partial sum of y is exact.
void round_to_grid(std::vector<double>& y);

// The rounding allowance of a floating-point Cholesky factorisation of
// C - Diag(y) (C with zero diagonal).
double threshold(std::span<const double> y);

// True when C - Diag(y) is proved positive definite with allowance tau.
// Throws std::bad_alloc when the d x d work matrix cannot be held.
bool verify_psd(const Cost& cost, std::span<const double> y, double tau);

// The same test in a caller-owned work matrix, reused across attempts.
bool verify_psd(const Cost& cost, std::span<const double> y, double tau, std::vector<double>& work);

// Cholesky factorisation in place of the symmetric d x d matrix in a[0, d*d),
// reading the upper triangle of the row-major view (equivalently the lower
// triangle column-major) and writing L there: L[k][i] lands at a[i*d + k].
// The products of each entry are subtracted in order of the column index,
// with the same bits on every instruction-set path (cpu::sweep_path).
// False at a pivot that is not positive and finite or a non-finite entry; the
// lower triangle then holds partial results. Grows a by the scratch of
// linalg::cholesky.
bool cholesky_in_place(std::vector<double>& a, size_t d);

// Estimate of the smallest eigenvalue of C - Diag(y) by at most `steps`
// Lanczos steps with full reorthogonalisation. It only steers the search.
double lanczos_min(const Cost& cost, std::span<const double> y, size_t steps, uint64_t seed);

// Low-rank coordinate method on the relaxation; returns the dual estimate
// y_i = v_i . (C V)_i of the final vectors.
std::vector<double> mixing(const Cost& cost, size_t rank, size_t iterations, uint64_t seed);

struct Refusal {
  enum class Kind { Dimension, NonFinite, NotPositiveDefinite };
  Kind kind;
  size_t given = 0;
  size_t expected = 0;

  std::string text() const;
};

// A portable proof: anyone holding the graph can re-check it with verify.
struct Certificate {
  std::vector<double> y;
  double value = 0.0;
  double margin = 0.0;
  size_t mixing_iterations = 0;
  size_t rank = 0;
  bool ghost = false;

  // The bound recomputed from y (never the stored value), or why not.
  std::variant<double, Refusal> verify(const Graph& graph) const;
};

struct SdpParams {
  std::optional<size_t> rank;  // absent: chosen from the dimension
  size_t iterations = 0;
  size_t lanczos_steps = 0;
};

inline constexpr std::string_view kMethodEmpty = "sdp: empty graph";
inline constexpr std::string_view kMethodUnverified = "sdp: no dual point verified";
inline constexpr std::string_view kMethodVerified =
    "sdp: mixing-method primal, dual point verified positive definite (Rump)";

struct SdpBound {
  std::string_view method;
  double value = 0.0;
  size_t count = 0;
  size_t iterations = 0;
  size_t mixing_iterations = 0;
  Certificate certificate;
};

SdpBound certified(const Graph& graph, const SdpParams& params, uint64_t seed);

}  // namespace kv::sdp
