// Graphs of every class the samplers treat differently, for tests that
// compare them with a reference on all of them.
#pragma once

#include <algorithm>
#include <utility>
#include <vector>

#include "fixtures.hpp"
#include "graph.hpp"

namespace kv::testing {

inline Graph scaled(Graph g, double factor) {
  for (auto& h : g.h) h *= factor;
  for (auto& w : g.weights) w *= factor;
  g.settle_sums();
  return g;
}

inline Graph without_biases(Graph g) {
  std::fill(g.h.begin(), g.h.end(), 0.0);
  g.settle_sums();
  return g;
}

// Periodic L x L lattice with random +-1 bonds, and with biases +1, -1, 0 in
// turn when asked.
inline Graph pm_torus(uint32_t L, uint64_t seed, bool biased) {
  Pcg32 rng(seed, 1);
  GraphBuilder b(uint64_t{L} * L);
  for (uint32_t r = 0; r < L; ++r)
    for (uint32_t c = 0; c < L; ++c) {
      b.add_coupling(r * L + c, r * L + (c + 1) % L, rng.spin());
      b.add_coupling(r * L + c, ((r + 1) % L) * L + c, rng.spin());
    }
  if (biased)
    for (uint32_t i = 0; i < L * L; ++i) b.add_bias(i, i % 3 == 0 ? 1.0 : (i % 3 == 1 ? -1.0 : 0.0));
  return std::move(b).build();
}

struct ClassCase {
  const char* name;
  Graph graph;
};

// +-1 bonds with and without biases (p tabled by field value), small
// integers, QUBOs (quarter-integer couplings) at several scales, with fields
// in 32 and in 64 bits, real weights with and without biases, at large and
// tiny scales. Indices: 4 has
// fields beyond 4096 units, 7 needs 64 bits, 9 on have no exact sums.
inline std::vector<ClassCase> every_class() {
  std::vector<ClassCase> cases;
  cases.push_back({"+-1 torus", pm_torus(20, 3, false)});
  cases.push_back({"+-1 torus with biases", pm_torus(20, 4, true)});
  cases.push_back({"small integers", random_graph(50, 0.2, 6, true)});
  cases.push_back({"QUBO", qubo_graph(120, 0.1, 100, 1.0, 5)});
  cases.push_back({"QUBO x 1000", qubo_graph(120, 0.1, 100, 1000.0, 5)});
  cases.push_back({"QUBO x 2^-10", qubo_graph(120, 0.1, 100, 0x1p-10, 5)});
  cases.push_back({"QUBO x 2^-40", qubo_graph(120, 0.1, 100, 0x1p-40, 5)});
  cases.push_back({"QUBO x 2^36, 64-bit fields", qubo_graph(120, 0.1, 100, 0x1p36, 5)});
  cases.push_back({"QUBO without biases", without_biases(qubo_graph(120, 0.1, 100, 1.0, 6))});
  cases.push_back({"real weights", random_graph(80, 0.1, 3)});
  cases.push_back({"real weights without biases", without_biases(random_graph(80, 0.1, 4))});
  cases.push_back({"real weights x 1e200", scaled(random_graph(80, 0.1, 5), 1e200)});
  cases.push_back({"real weights x 1e-200", scaled(random_graph(80, 0.1, 5), 1e-200)});
  return cases;
}

}  // namespace kv::testing
