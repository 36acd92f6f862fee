/*
 * Tests branch::solve, a depth-first branch and bound over spin assignments. Fixed cases pin node
 * and prune counts, the tolerance formula and how the incumbent is handled. RecursiveSearch
 * restates the search as plain recursion so that nodes, pruned, best spins and the proved flag can
 * be compared exactly on random graphs. Other tests check proved results against brute force and
 * run a 200,000-spin path.
 */
#include "branch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <string>

#include "brute_force.hpp"
#include "fixtures.hpp"

namespace kv {
namespace {

using testing::brute_force_ground;
using testing::make_graph;
using testing::random_graph;

// Only the node budget and optional starting incumbent are set; other fields keep their defaults.
branch::Params with_limit(uint64_t limit, std::optional<std::vector<int8_t>> incumbent = std::nullopt) {
  branch::Params p;
  p.incumbent = std::move(incumbent);
  p.node_limit = limit;
  return p;
}

// The search written as the plain recursion it is defined by, to check that
// the explicit stack visits the same steps in the same order.
struct RecursiveSearch {
  const Graph& g;
  std::vector<uint32_t> order;
  std::vector<int8_t> assigned;
  std::vector<double> h_eff;
  double field_slack = 0.0, coupling_slack = 0.0, tolerance = 0.0, best_energy = 0.0;
  std::vector<int8_t> best;
  uint64_t nodes = 0, pruned = 0, limit = 0;
  bool out = false, all_zero = false;

  // Spins are ordered by degree, highest first, and the stable sort keeps ties in index order. S_J
  // sums weights over both adjacency slots, so each coupling counts twice there, while
  // coupling_slack counts each coupling once. With no biases, flipping every spin leaves the
  // energy unchanged, which is why all_zero limits the first spin to one value.
  RecursiveSearch(const Graph& graph, const std::vector<int8_t>& incumbent, uint64_t node_limit)
      : g(graph), assigned(graph.n, 0), h_eff(graph.h), best(incumbent), limit(node_limit) {
    order.resize(g.n);
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return g.degree(a) > g.degree(b); });
    best_energy = g.energy(best);
    double sj = 0.0, sh = 0.0;
    for (const double w : g.weights) sj = sj + std::fabs(w);
    for (const double h : g.h) sh = sh + std::fabs(h);
    tolerance = std::fmax(static_cast<double>(g.n) * (sj + sh) * 0x1p-52 * 8.0, 1e-12);
    field_slack = sh;
    for (uint64_t i = 0; i < g.n; ++i)
      for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
        if (g.neighbours[k] > i) coupling_slack = coupling_slack + std::fabs(g.weights[k]);
    all_zero = std::all_of(g.h.begin(), g.h.end(), [](double h) { return h == 0.0; });
  }

  // x is the energy already fixed by assigned spins. h_eff[u] holds u's bias plus its couplings to
  // assigned neighbours, and the two slacks bound how far the unassigned part can lower the
  // energy.
  void descend(size_t depth, double x) {
    if (out) return;
    // The count rises before the test, so the entry that breaks the budget is counted: limit 1
    // ends with nodes = 2.
    if (++nodes > limit) {
      out = true;
      return;
    }
    if (depth == g.n) {
      const double e = g.energy(assigned);
      if (e < best_energy) {
        best_energy = e;
        best = assigned;
      }
      return;
    }
    // x minus both slacks bounds every completion from below. The branch is pruned unless that
    // bound is below best_energy + tolerance, and leaves are never pruned.
    if (x - field_slack - coupling_slack - tolerance >= best_energy) {
      ++pruned;
      return;
    }
    const uint32_t v = order[depth];
    // The first value tried is the one whose field term -h_eff[v] * m is not positive: +1 when
    // h_eff[v] >= 0.
    const int first = h_eff[v] >= 0.0 ? 1 : -1;
    const int values = depth == 0 && all_zero ? 1 : 2;
    for (int t = 0; t < values; ++t) {
      const int m = t == 0 ? first : -first;
      const double fs = field_slack, cs = coupling_slack;
      std::vector<std::pair<uint32_t, double>> undo;
      assigned[v] = static_cast<int8_t>(m);
      field_slack -= std::fabs(h_eff[v]);
      const double next = x - h_eff[v] * m;
      // Each coupling to an unassigned neighbour moves out of coupling_slack into that neighbour's
      // effective field, and field_slack swaps the old |h_eff| for the new one.
      for (uint64_t k = g.offsets[v]; k < g.offsets[v + 1]; ++k) {
        const uint32_t u = g.neighbours[k];
        if (assigned[u] != 0) continue;
        coupling_slack -= std::fabs(g.weights[k]);
        undo.emplace_back(u, h_eff[u]);
        field_slack -= std::fabs(h_eff[u]);
        h_eff[u] = g.weights[k] * m + h_eff[u];
        field_slack += std::fabs(h_eff[u]);
      }
      descend(depth + 1, next);
      // Restored in reverse order of change, so each entry gets back the value it had before this
      // branch.
      for (auto it = undo.rbegin(); it != undo.rend(); ++it) h_eff[it->first] = it->second;
      field_slack = fs;
      coupling_slack = cs;
      assigned[v] = 0;
      // Once the budget is spent, the remaining sibling is not entered.
      if (out) break;
    }
  }
};

// An empty graph enters no node and reports tolerance 0, not the 1e-12 floor.
TEST(BranchAndBound, NoSpins) {
  const BranchResult r = branch::solve(Graph{}, with_limit(10));
  EXPECT_TRUE(r.spins.empty());
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_EQ(r.nodes, 0u);
  EXPECT_EQ(r.pruned, 0u);
  EXPECT_EQ(r.tolerance, 0.0);
  EXPECT_TRUE(r.proved);
  EXPECT_FALSE(r.truncated);
}

TEST(BranchAndBound, ExactStepCounts) {
  const struct {
    const char* name;
    Graph graph;
    uint64_t limit;
    double energy;
    uint64_t nodes;
    uint64_t pruned;
    bool proved;
  } cases[] = {
      // Root entered, its first child exceeds the budget: the incumbent (all +1) stays.
      {"budget of one step", make_graph(3, {{0, 1, -1}, {1, 2, 1}}), 1, 0.0, 2, 0, false},
      // Ferromagnetic path 0-1-2: the middle node first, one value at the root.
      {"ferromagnetic path", make_graph(3, {{0, 1, 1}, {1, 2, 1}}), 100, -2.0, 6, 1, true},
      // Fields only: the first descent follows the fields, the other branches are pruned.
      {"fields only", make_graph(3, {}, {1, -2, 0.5}), 100, -3.5, 7, 2, true},
      {"fields only, budget ends at the first leaf", make_graph(3, {}, {1, -2, 0.5}), 4, -3.5, 5, 0, false},
  };
  // In the ferromagnetic path, spin 1 goes first and takes only +1. The first leaf ties the all +1
  // incumbent at -2, and the leaf with spin 2 = -1 is still entered at energy 0. The step with
  // spin 0 = -1 is then pruned, giving 6 nodes and 1 prune.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BranchResult r = branch::solve(c.graph, with_limit(c.limit));
    EXPECT_EQ(r.energy, c.energy);
    EXPECT_EQ(r.nodes, c.nodes);
    EXPECT_EQ(r.pruned, c.pruned);
    EXPECT_EQ(r.proved, c.proved);
    EXPECT_EQ(r.truncated, !c.proved);
  }
}

TEST(BranchAndBound, ZeroBiasesExploreBothValues) {
  // Node 1 has no bias and no coupling: both its values have the same bound.
  const Graph g = make_graph(3, {}, {1, 0, 0.5});
  const BranchResult r = branch::solve(g, with_limit(100));
  EXPECT_TRUE(r.proved);
  EXPECT_EQ(r.energy, -1.5);
  EXPECT_EQ(r.spins, (std::vector<int8_t>{1, 1, 1}));
  EXPECT_EQ(r.nodes, 9u);  // 4 leaves under node 0 = +1, one pruned step for -1
  EXPECT_EQ(r.pruned, 1u);
}

TEST(BranchAndBound, OptimalIncumbentIsKept) {
  // All -1 ties with all +1, which the search reaches first; only a strictly
  // better leaf replaces the incumbent.
  const Graph g = make_graph(4, {{0, 1, 1}, {1, 2, 2}, {1, 3, 1}});
  // Only a strictly lower leaf replaces the incumbent, so the tying all +1 leaf leaves the all -1
  // incumbent in place.
  const BranchResult r = branch::solve(g, with_limit(1000, std::vector<int8_t>(4, -1)));
  EXPECT_TRUE(r.proved);
  EXPECT_EQ(r.energy, -4.0);
  EXPECT_EQ(r.spins, std::vector<int8_t>(4, -1));
}

TEST(BranchAndBound, InvalidIncumbentFallsBackToAllPlusOne) {
  const Graph g = make_graph(3, {{0, 1, -1}, {1, 2, 1}});
  for (const auto& incumbent : {std::vector<int8_t>{1, 0, -1}, std::vector<int8_t>{-1, -1}}) {
    // Budget 1 stops before any leaf, so the spins show the fallback incumbent directly, both for
    // a 0 entry and for the wrong length.
    const BranchResult r = branch::solve(g, with_limit(1, incumbent));
    EXPECT_EQ(r.spins, std::vector<int8_t>(3, 1));
  }
}

TEST(BranchAndBound, TolerancePolicy) {
  const struct {
    const char* name;
    Graph graph;
    double tolerance;
  } cases[] = {
      {"small model takes the floor", make_graph(2, {{0, 1, 1}}), 1e-12},
      // n (S_J + S_h) 2^-52 8 with S_J over both slots of each coupling.
      {"large weights", make_graph(2, {{0, 1, 1e6}}, {1e6, 0}), ((2.0 * 3e6) * 0x1p-52) * 8.0},
      {"NaN weight", make_graph(2, {{0, 1, std::nan("")}}), 1e-12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // In the large-weights case, S_J = 2e6 (both slots) and S_h = 1e6, times n = 2. In the NaN
    // case, fmax drops the NaN and returns the floor.
    EXPECT_EQ(branch::solve(c.graph, with_limit(1)).tolerance, c.tolerance);
  }
}

TEST(BranchAndBound, ProvedResultIsTheGroundEnergy) {
  for (uint64_t seed = 0; seed < 300; ++seed) {
    const uint64_t n = 1 + seed % 11;
    const Graph g = random_graph(n, 0.2 + 0.1 * static_cast<double>(seed % 7), seed, seed % 2 == 0);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const BranchResult r = branch::solve(g, with_limit(1'000'000));
    // A proved result must equal brute force exactly, and its spins must reproduce its energy.
    ASSERT_TRUE(r.proved);
    EXPECT_EQ(r.energy, brute_force_ground(g));
    EXPECT_EQ(r.energy, g.energy(r.spins));
  }
}

TEST(BranchAndBound, SameStepsAsTheRecursion) {
  for (uint64_t seed = 0; seed < 120; ++seed) {
    const uint64_t n = 2 + seed % 10;
    const Graph g = random_graph(n, 0.4, seed + 1000, seed % 3 == 0);
    Pcg32 rng(seed, 3);
    std::vector<int8_t> incumbent(n);
    for (auto& s : incumbent) s = rng.spin();
    // Budgets 1, 7 and 40 stop most searches early, and 100000 lets them finish; proved must be
    // true exactly when the recursion never ran out.
    for (const uint64_t limit : {uint64_t{1}, uint64_t{7}, uint64_t{40}, uint64_t{100000}}) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " limit " + std::to_string(limit));
      RecursiveSearch reference(g, incumbent, limit);
      reference.descend(0, 0.0);
      const BranchResult r = branch::solve(g, with_limit(limit, incumbent));
      EXPECT_EQ(r.nodes, reference.nodes);
      EXPECT_EQ(r.pruned, reference.pruned);
      EXPECT_EQ(r.spins, reference.best);
      EXPECT_EQ(r.proved, !reference.out);
    }
  }
}

TEST(BranchAndBound, LongPathDoesNotUseTheCallStack) {
  // 200,000 levels deep: a recursion per level would overflow a default stack.
  const uint32_t n = 200'000;
  GraphBuilder b(n);
  Pcg32 rng(8, 1);
  double total = 0.0;
  for (uint32_t i = 0; i + 1 < n; ++i) {
    // A path has no cycles, so every coupling can be satisfied at once and the ground energy is
    // -sum |J|.
    const double J = rng.spin() * (1.0 + rng.index_below(3));
    b.add_coupling(i, i + 1, J);
    total += std::fabs(J);
  }
  const Graph g = std::move(b).build();
  const BranchResult r = branch::solve(g, with_limit(100'000'000));
  EXPECT_TRUE(r.proved);
  EXPECT_EQ(r.energy, -total);
  // Fewer than 4n nodes means pruning cut most branches along the path.
  EXPECT_LT(r.nodes, 4u * n);
}

}  // namespace
}  // namespace kv
