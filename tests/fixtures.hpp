// Small graphs shared by the tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "graph.hpp"
#include "rng.hpp"

namespace kv::testing {

struct Edge {
  uint32_t i, j;
  double J;
};

inline Graph make_graph(uint64_t n, std::initializer_list<Edge> edges, std::vector<double> h = {}) {
  GraphBuilder b(n);
  for (size_t i = 0; i < h.size(); ++i) b.add_bias(static_cast<uint32_t>(i), h[i]);
  for (const auto& e : edges) b.add_coupling(e.i, e.j, e.J);
  return std::move(b).build();
}

// Periodic L x L lattice with the given coupling on every bond.
inline Graph lattice(uint32_t L, double J) {
  GraphBuilder b(uint64_t{L} * L);
  for (uint32_t r = 0; r < L; ++r)
    for (uint32_t c = 0; c < L; ++c) {
      b.add_coupling(r * L + c, r * L + (c + 1) % L, J);
      b.add_coupling(r * L + c, ((r + 1) % L) * L + c, J);
    }
  return std::move(b).build();
}

// Erdos-Renyi-like graph with real-valued (or, with integral = true, small
// integer) biases and couplings.
inline Graph random_graph(uint64_t n, double density, uint64_t seed, bool integral = false) {
  Pcg32 rng(seed, 99);
  GraphBuilder b(n);
  auto value = [&] { return integral ? double(int(rng.index_below(5)) - 2) : rng.next_f64() * 4.0 - 2.0; };
  for (uint32_t i = 0; i < n; ++i) b.add_bias(i, value());
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i + 1; j < n; ++j)
      if (rng.next_f64() < density) b.add_coupling(i, j, value());
  return std::move(b).build();
}

// Sparse random graph of average degree about 6: each node draws three
// partners; Gaussian-like real biases (scaled by 0.3) and weights.
inline Graph sparse_real(uint32_t n, uint64_t seed, uint64_t stream) {
  Pcg32 rng(seed, stream);
  GraphBuilder b(n);
  for (uint32_t i = 0; i < n; ++i) b.add_bias(i, rng.normal(1e-15) * 0.3);
  for (uint32_t i = 0; i < n; ++i)
    for (int d = 0; d < 3; ++d) {
      const auto j = static_cast<uint32_t>(rng.index_below(n));
      if (j != i) b.add_coupling(i, j, rng.normal(1e-15));
    }
  return std::move(b).build();
}

// A QUBO of n variables with integer coefficients q in [-range, range] at the
// given density, turned into spins by x = (1 + s) / 2 (couplings -q / 4, so
// quarter-integers), every coefficient then multiplied by scale.
inline Graph qubo_graph(uint32_t n, double density, uint64_t range, double scale, uint64_t seed) {
  Pcg32 rng(seed, 4);
  std::vector<double> h(n, 0.0);
  GraphBuilder b(n);
  const auto coefficient = [&] { return static_cast<double>(rng.index_below(2 * range + 1)) - double(range); };
  for (uint32_t i = 0; i < n; ++i) h[i] -= coefficient() / 2.0 * scale;
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t j = i + 1; j < n; ++j)
      if (rng.next_f64() < density) {
        const double q = coefficient();
        if (q == 0.0) continue;
        b.add_coupling(i, j, -q / 4.0 * scale);
        h[i] -= q / 4.0 * scale;
        h[j] -= q / 4.0 * scale;
      }
  for (uint32_t i = 0; i < n; ++i) b.add_bias(i, h[i]);
  return std::move(b).build();
}

// The energy straight from its definition, in the library's summation order.
inline double reference_energy(const Graph& g, const std::vector<int8_t>& s) {
  double e = 0.0;
  for (uint64_t i = 0; i < g.n; ++i) {
    e = e - g.h[i] * s[i];
    for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
      if (g.neighbours[k] > i) e = e - s[g.neighbours[k]] * (g.weights[k] * s[i]);
  }
  return e;
}

// One heat-bath sweep written plainly from its definition: class by class,
// field in slot order, one uniform, p = 1 / (exp((beta * -2) * f) + 1).
inline void reference_sweep(const Graph& g, std::vector<int8_t>& s, Pcg32& rng, double beta) {
  for (const auto& cls : g.classes)
    for (const uint32_t v : cls) {
      double f = g.h[v];
      for (uint64_t k = g.offsets[v]; k < g.offsets[v + 1]; ++k) f = f + s[g.neighbours[k]] * g.weights[k];
      const double u = rng.next_f64();
      const double p = 1.0 / (std::exp((beta * -2.0) * f) + 1.0);
      s[v] = u < p ? 1 : -1;
    }
}

// One Metropolis sweep written plainly: class by class, field in slot order,
// one uniform, flip when dE = (2 s) f <= 0 or u < exp(-beta dE).
inline void reference_metropolis_sweep(const Graph& g, std::vector<int8_t>& s, Pcg32& rng, double beta) {
  for (const auto& cls : g.classes)
    for (const uint32_t v : cls) {
      double f = g.h[v];
      for (uint64_t k = g.offsets[v]; k < g.offsets[v + 1]; ++k) f = f + s[g.neighbours[k]] * g.weights[k];
      const double u = rng.next_f64();
      const double dE = (2.0 * s[v]) * f;
      if (dE <= 0.0 || u < std::exp(-beta * dE)) s[v] = static_cast<int8_t>(-s[v]);
    }
}

}  // namespace kv::testing
