/*
 * Tests the semidefinite relaxation bound for Ising graphs, from cost matrix to checked
 * certificate. Cost::build turns a graph into a dense and a sparse matrix. When any bias exists,
 * an extra "ghost" row and column at index 0 carries the biases, and nodes shift up by one. A dual
 * vector y is snapped onto a grid by round_to_grid, and verify_psd accepts it only if a Cholesky
 * factorisation of C - Diag(y), less the threshold, succeeds. certified drives these steps into an
 * SdpBound whose certificate verify re-checks against the graph, recomputing the value rather than
 * reading it.
 */
#include "sdp.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "bound.hpp"
#include "brute_force.hpp"
#include "fixtures.hpp"
#include "linalg.hpp"

namespace kv {
namespace {

using testing::brute_force_ground;
using testing::make_graph;
using testing::random_graph;

// Used both as a non-finite input and as the starting value of a running minimum.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fixes the Lanczos step count so that tests differ only in the outer iteration count.
sdp::SdpParams params(size_t iterations) {
  sdp::SdpParams p;
  p.iterations = iterations;
  p.lanczos_steps = 64;
  return p;
}

// A coupling J lands at (i+1, j+1) as -J/2 and a bias h at (0, i+1) as -h/2: J = 1 gives -0.5 at
// (1, 2), and h = 0.5 gives -0.25 at (0, 1). Node 1's zero bias gives no sparse entry, so row 0
// holds one column and row 1 holds two.
TEST(SdpCost, GhostSpinCarriesTheBiases) {
  const Graph g = make_graph(2, {{0, 1, 1.0}}, {0.5, 0.0});
  const sdp::Cost c = sdp::Cost::build(g);
  ASSERT_TRUE(c.ghost);
  ASSERT_EQ(c.d, 3u);
  EXPECT_EQ(c.dense, (std::vector<double>{0, -0.25, 0, -0.25, 0, -0.5, 0, -0.5, 0}));
  EXPECT_EQ(c.row_starts, (std::vector<size_t>{0, 1, 3, 4}));
  EXPECT_EQ(c.columns, (std::vector<uint32_t>{1, 0, 2, 1}));
  EXPECT_EQ(c.values, (std::vector<double>{-0.25, -0.25, -0.5, -0.5}));
}

TEST(SdpCost, WithoutBiasesNodesKeepTheirIndices) {
  // A zero coupling is an edge of the graph but not an entry of the sparse copy.
  const Graph g = make_graph(3, {{0, 2, -4.0}, {0, 1, 0.0}});
  // The dense entry is -J/2 = -(-4)/2 = 2, with no index shift because there is no ghost.
  const sdp::Cost c = sdp::Cost::build(g);
  EXPECT_FALSE(c.ghost);
  ASSERT_EQ(c.d, 3u);
  EXPECT_EQ(c.dense[0 * 3 + 2], 2.0);
  EXPECT_EQ(c.dense[2 * 3 + 0], 2.0);
  EXPECT_EQ(c.columns, (std::vector<uint32_t>{2, 0}));
}

// A NaN bias still counts as a bias. It is stored in both symmetric positions, so two values are
// kept.
TEST(SdpCost, NaNBiasMakesAGhostAndIsStored) {
  const Graph g = make_graph(2, {}, {std::nan(""), 0.0});
  const sdp::Cost c = sdp::Cost::build(g);
  EXPECT_TRUE(c.ghost);
  ASSERT_EQ(c.values.size(), 2u);
  EXPECT_TRUE(std::isnan(c.values[0]));
}

// With max |y| = 1 and four entries, the grid width is 2^(2 - 52). Each value moves down by less
// than one width onto a multiple of it, so sums of up to four entries stay exact.
TEST(GridRounding, RoundsDownOntoAGridWithExactSums) {
  std::vector<double> y = {1.0, -0.3, 1e-9, -0.7};
  const std::vector<double> before = y;
  sdp::round_to_grid(y);
  const double w = 0x1p-50;  // 2^(ceil(log2(1 * 4)) - 52)
  for (size_t i = 0; i < y.size(); ++i) {
    EXPECT_LE(y[i], before[i]);
    EXPECT_LT(before[i] - y[i], w);
    EXPECT_EQ(std::fmod(y[i], w), 0.0);
  }
}

// When every entry is zero, or the largest magnitude is not finite, finite values pass through
// unchanged apart from -0.0 becoming +0.0.
TEST(GridRounding, ZerosAndNonFiniteMaximumOnlyLoseNegativeZero) {
  std::vector<double> zeros = {0.0, -0.0, 0.0};
  sdp::round_to_grid(zeros);
  for (const double v : zeros) {
    EXPECT_EQ(v, 0.0);
    EXPECT_FALSE(std::signbit(v));
  }
  std::vector<double> infinite = {0.3, -kInf};
  sdp::round_to_grid(infinite);
  EXPECT_EQ(infinite[0], 0.3);
  EXPECT_EQ(infinite[1], -kInf);
}

// With C = 0 each pivot is -y - tau, and the matrix is accepted only if every pivot is strictly
// positive. A NaN or infinite entry is rejected.
TEST(VerifyPsd, DiagonalCases) {
  const sdp::Cost three = sdp::Cost::build(make_graph(3, {}));
  const sdp::Cost one = sdp::Cost::build(make_graph(1, {}));
  const double t = 1e-10;
  const struct {
    const char* name;
    // Held by reference; three and one outlive the cases array.
    const sdp::Cost& cost;
    std::vector<double> y;
    double tau;
    bool accepted;
  } cases[] = {
      {"y = -1 on C = 0", three, {-1, -1, -1}, sdp::threshold(std::vector<double>{-1, -1, -1}), true},
      {"y = 0 on C = 0", three, {0, 0, 0}, sdp::threshold(std::vector<double>{0, 0, 0}), false},
      // -y - tau exactly 0 steps down to the smallest negative subnormal.
      {"pivot exactly zero", one, {-t}, t, false},
      {"pivot just positive", one, {-2 * t}, t, true},
      {"NaN entry", three, {-1, std::nan(""), -1}, 1e-12, false},
      {"infinite entry", three, {-1, -kInf, -1}, 1e-12, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sdp::verify_psd(c.cost, c.y, c.tau), c.accepted);
  }
}

TEST(VerifyPsd, SeparatesDefiniteFromIndefinite) {
  // C of one coupling J = 2 is [[0, -1], [-1, 0]] with eigenvalues -1 and 1:
  // C - Diag(y) is definite exactly when y < -1 componentwise (for equal y).
  const sdp::Cost c = sdp::Cost::build(make_graph(2, {{0, 1, 2.0}}));
  const struct {
    double y;
    bool accepted;
  } cases[] = {{-1.0, false}, {-0.9, false}, {-1.0 - 1e-9, true}, {-2.0, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.y);
    const std::vector<double> y = {k.y, k.y};
    EXPECT_EQ(sdp::verify_psd(c, y, sdp::threshold(y)), k.accepted);
  }
  // A zero-sized matrix has no pivot that can fail.
  EXPECT_TRUE(sdp::verify_psd(sdp::Cost::build(Graph{}), {}, 0.0));
}

// Column by column, one entry at a time, products subtracted in order.
bool textbook_cholesky(std::vector<double>& L, size_t d) {  // row-major lower triangle
  // Overwrites the lower triangle of L in place. It rejects on the first pivot that is not
  // positive and finite, or on any non-finite off-diagonal entry.
  for (size_t i = 0; i < d; ++i) {
    double m = L[i * d + i];
    // Products are subtracted one at a time in increasing j, which is the exact order the bitwise
    // test below depends on.
    for (size_t j = 0; j < i; ++j) m = m - L[i * d + j] * L[i * d + j];
    // Written as !(m > 0.0) so that a NaN pivot is rejected too.
    if (!(m > 0.0) || !std::isfinite(m)) return false;
    L[i * d + i] = std::sqrt(m);
    for (size_t k = i + 1; k < d; ++k) {
      double s = L[k * d + i];
      for (size_t l = 0; l < i; ++l) s = s - L[k * d + l] * L[i * d + l];
      L[k * d + i] = s / L[i * d + i];
      if (!std::isfinite(L[k * d + i])) return false;
    }
  }
  return true;
}

// cholesky_in_place leaves the factor transposed, as row i column k with i <= k. That is why
// actual[i][k] is compared with expected[k][i].
TEST(Cholesky, SameBitsAsTheColumnByColumnOrder) {
  // Sizes around the vector widths and the row and column tiles.
  for (const size_t d : {1u, 2u, 3u, 8u, 9u, 10u, 17u, 31u, 64u}) {
    SCOPED_TRACE(d);
    Pcg32 rng(d, 5);
    std::vector<double> m(d * d);
    for (size_t i = 0; i < d; ++i)
      for (size_t j = 0; j <= i; ++j) m[i * d + j] = m[j * d + i] = rng.next_f64() * 2 - 1;
    // Off-diagonals lie in [-1, 1), so each row's d - 1 of them sum to less than the diagonal d.
    // The matrix is therefore positive definite and both factorisations must succeed.
    for (size_t i = 0; i < d; ++i) m[i * d + i] = static_cast<double>(d);  // diagonally dominant
    std::vector<double> expected = m;
    std::vector<double> actual = m;
    ASSERT_TRUE(textbook_cholesky(expected, d));
    ASSERT_TRUE(sdp::cholesky_in_place(actual, d));
    for (size_t k = 0; k < d; ++k)
      for (size_t i = 0; i <= k; ++i)
        ASSERT_EQ(std::bit_cast<uint64_t>(actual[i * d + k]), std::bit_cast<uint64_t>(expected[k * d + i]))
            << "L[" << k << "][" << i << "]";
  }
}

TEST(Cholesky, RejectsAtAnyFailingPivot) {
  // Identity with one negative diagonal entry, at every position: the
  // blocked order must reject wherever the failure sits.
  for (const size_t d : {5u, 12u}) {
    for (size_t bad = 0; bad < d; ++bad) {
      std::vector<double> m(d * d, 0.0);
      // No off-diagonal entries feed the failing pivot, so it is exactly -1.
      for (size_t i = 0; i < d; ++i) m[i * d + i] = i == bad ? -1.0 : 1.0;
      EXPECT_FALSE(sdp::cholesky_in_place(m, d)) << d << " " << bad;
    }
  }
}

TEST(Lanczos, OneByOneIsMinusY) {
  const sdp::Cost c = sdp::Cost::build(make_graph(1, {}));
  // With no couplings the 1x1 matrix is just -y, so the smallest eigenvalue is -0.75.
  EXPECT_EQ(sdp::lanczos_min(c, std::vector<double>{0.75}, 64, 3), -0.75);
}

TEST(Lanczos, FindsTheSmallestEigenvalue) {
  const Graph g = random_graph(12, 0.5, 7);
  const sdp::Cost c = sdp::Cost::build(g);
  std::vector<double> y(c.d);
  for (size_t i = 0; i < c.d; ++i) y[i] = 0.1 * static_cast<double>(i);
  std::vector<double> a = c.dense;
  // The reference is the dense C with diagonal -y, whose eigenvalues Jacobi leaves on the
  // diagonal.
  for (size_t i = 0; i < c.d; ++i) a[i * c.d + i] = -y[i];
  linalg::jacobi_eig(a, c.d);
  double smallest = kInf;
  for (size_t i = 0; i < c.d; ++i) smallest = std::fmin(smallest, a[i * c.d + i]);
  EXPECT_NEAR(sdp::lanczos_min(c, y, 64, 11), smallest, 1e-9);
  // Two calls with identical arguments must give an identical value.
  EXPECT_EQ(sdp::lanczos_min(c, y, 64, 11), sdp::lanczos_min(c, y, 64, 11));
}

TEST(Jacobi, DiagonalMatrixIsLeftAlone) {
  std::vector<double> a = {3, 0, 0, 0, -1, 0, 0, 0, 2};
  // jacobi_eig overwrites a with the eigenvalues on its diagonal and returns the eigenvectors as
  // the columns of a row-major matrix. An already diagonal input needs no rotation, so V is the
  // identity.
  const std::vector<double> v = linalg::jacobi_eig(a, 3);
  EXPECT_EQ(a, (std::vector<double>{3, 0, 0, 0, -1, 0, 0, 0, 2}));
  EXPECT_EQ(v, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(Jacobi, DecomposesASymmetricMatrix) {
  const size_t n = 6;
  Pcg32 rng(5, 1);
  std::vector<double> a(n * n);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i; j < n; ++j) a[i * n + j] = a[j * n + i] = rng.next_f64() * 2 - 1;
  const std::vector<double> original = a;
  const std::vector<double> v = linalg::jacobi_eig(a, n);
  // original * V = V * diag(eigenvalues), column by column.
  for (size_t col = 0; col < n; ++col)
    for (size_t i = 0; i < n; ++i) {
      double av = 0.0;
      for (size_t k = 0; k < n; ++k) av += original[i * n + k] * v[k * n + col];
      EXPECT_NEAR(av, v[i * n + col] * a[col * n + col], 1e-12);
    }
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j)
      if (i != j) {
        EXPECT_NEAR(a[i * n + j], 0.0, 1e-12);
      }
}

TEST(Jacobi, SignedZeroThetaRotatesByAQuarterTurn) {
  // Equal diagonal entries give theta = +-0; copysign makes t = +-1, so the
  // rotation still diagonalises instead of producing NaN.
  for (const double off : {1.0, -1.0}) {
    // [[2, off], [off, 2]] has eigenvalues 2 - |off| and 2 + |off|, that is 1 and 3.
    std::vector<double> a = {2, off, off, 2};
    linalg::jacobi_eig(a, 2);
    EXPECT_NEAR(std::fmin(a[0], a[3]), 1.0, 1e-15);
    EXPECT_NEAR(std::fmax(a[0], a[3]), 3.0, 1e-15);
  }
}

TEST(CertifiedSdp, Examples) {
  const struct {
    const char* name;
    Graph graph;
    double low;
    double high;
  } cases[] = {
      {"biases only", make_graph(3, {}, {1.0, -2.0, 0.5}), -3.5 - 1e-9, -3.5},
      {"single coupling", make_graph(2, {{0, 1, -1.5}}), -1.5 - 1e-9, -1.5},
      {"frustrated triangle", make_graph(3, {{0, 1, 1}, {1, 2, 1}, {0, 2, -1}}), -1.5 - 1e-6, -1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const sdp::SdpBound b = sdp::certified(c.graph, params(40), 1);
    EXPECT_EQ(b.method, sdp::kMethodVerified);
    EXPECT_GE(b.value, c.low);
    EXPECT_LE(b.value, c.high);
    EXPECT_EQ(b.count, 1u);
    EXPECT_EQ(b.iterations, 40u);
    // verify must reproduce the bound exactly, not merely approximately.
    const auto verified = b.certificate.verify(c.graph);
    ASSERT_TRUE(std::holds_alternative<double>(verified));
    EXPECT_EQ(std::get<double>(verified), b.value);
  }
}

TEST(CertifiedSdp, EmptyGraph) {
  const sdp::SdpBound b = sdp::certified(Graph{}, params(10), 1);
  // An empty graph returns the zero bound without running any iterations.
  EXPECT_EQ(b.method, "sdp: empty graph");
  EXPECT_EQ(b.value, 0.0);
  EXPECT_TRUE(b.certificate.y.empty());
  EXPECT_EQ(b.count, 0u);
  EXPECT_EQ(b.iterations, 0u);
}

TEST(CertifiedSdp, NoDualPointVerifiesOnANaNCoupling) {
  // No biases, so no ghost and rank 3. The empty certificate therefore fails verify on dimension,
  // and the bound falls back to -inf, which holds for any energy.
  const Graph g = make_graph(3, {{0, 1, 1.0}, {1, 2, std::nan("")}});
  const sdp::SdpBound b = sdp::certified(g, params(10), 1);
  EXPECT_EQ(b.method, "sdp: no dual point verified");
  EXPECT_EQ(b.value, -kInf);
  EXPECT_TRUE(b.certificate.y.empty());
  EXPECT_EQ(b.certificate.rank, 3u);
  EXPECT_FALSE(b.certificate.ghost);
  const auto verified = b.certificate.verify(g);
  ASSERT_TRUE(std::holds_alternative<sdp::Refusal>(verified));
  EXPECT_EQ(std::get<sdp::Refusal>(verified).kind, sdp::Refusal::Kind::Dimension);
}

TEST(CertifiedSdp, ReproducibleAndNeverAboveTheGroundEnergy) {
  for (uint64_t seed = 0; seed < 150; ++seed) {
    // Graphs of 2 to 10 nodes, with densities cycling from 0.3 to 0.8 and integral weights on odd
    // seeds, stay small enough to brute-force.
    const uint64_t n = 2 + seed % 9;
    const Graph g = random_graph(n, 0.3 + 0.1 * static_cast<double>(seed % 6), seed, seed % 2 == 1);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const sdp::SdpBound b = sdp::certified(g, params(30), seed);
    EXPECT_LE(b.value, brute_force_ground(g));
    // Never worse than the decoupled bound by more than the dominance margin.
    EXPECT_GE(b.value, bound::decoupled(g).value - 1e-6);
    const sdp::SdpBound again = sdp::certified(g, params(30), seed);
    EXPECT_EQ(again.certificate.y, b.certificate.y);
    // The same seed must give the same certificate and a bitwise identical value.
    EXPECT_EQ(std::bit_cast<uint64_t>(again.value), std::bit_cast<uint64_t>(b.value));
  }
}

TEST(SdpCertificate, RefusesWhatDoesNotVerify) {
  const Graph g = make_graph(3, {{0, 1, 1}, {1, 2, 1}, {0, 2, -1}});
  const sdp::SdpBound b = sdp::certified(g, params(30), 2);
  auto refusal = [&](sdp::Certificate c) {
    const auto r = c.verify(g);
    EXPECT_TRUE(std::holds_alternative<sdp::Refusal>(r));
    // Returns a default Refusal when verify succeeds, so the failed expectation above is reported
    // and the test carries on.
    return std::holds_alternative<sdp::Refusal>(r) ? std::get<sdp::Refusal>(r) : sdp::Refusal{};
  };
  sdp::Certificate shorter = b.certificate;
  // The triangle has no biases, so its certificate holds three entries and one fewer gives "given
  // 2, expected 3".
  shorter.y.pop_back();
  const sdp::Refusal dimension = refusal(shorter);
  EXPECT_EQ(dimension.kind, sdp::Refusal::Kind::Dimension);
  EXPECT_EQ(dimension.text(), "dimension: given 2, expected 3");

  sdp::Certificate nan_value = b.certificate;
  nan_value.value = std::nan("");
  EXPECT_EQ(refusal(nan_value).kind, sdp::Refusal::Kind::NonFinite);

  sdp::Certificate raised = b.certificate;
  for (double& v : raised.y) v = v + 0.25;  // above the relaxation: indefinite
  EXPECT_EQ(refusal(raised).kind, sdp::Refusal::Kind::NotPositiveDefinite);

  // The stored value is not trusted; the sum is recomputed.
  sdp::Certificate claims_more = b.certificate;
  claims_more.value = 100.0;
  // verify ignores the stored 100.0 and returns the sum recomputed from y.
  const auto r = claims_more.verify(g);
  ASSERT_TRUE(std::holds_alternative<double>(r));
  EXPECT_EQ(std::get<double>(r), b.value);
}

}  // namespace
}  // namespace kv
