/*
 * Checks kv::exact. min_fill_order picks a greedy elimination order over adjacency lists and
 * reports its width, the largest neighbourhood eliminated. Elimination::run either returns an
 * ExactOutcome holding the ground energy and state or log Z, or refuses with TooWide. The file
 * carries simple reference versions of both: the order recomputes every fill at each step, and the
 * elimination rescans all live tables. The real functions must match them bit for bit over many
 * graph families, layouts and limits. Brute-force enumeration and a closed-form periodic lattice
 * result check the numbers themselves.
 */
#include "exact.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "fixtures.hpp"

namespace kv::exact {
namespace {

using testing::make_graph;

// Every configuration of a small graph: its energy and the index numbering
// where bit j set means spin j = +1.
struct Enumeration {
  std::vector<double> energies;
};

// Visits all 2^n states, so it suits only small graphs.
Enumeration enumerate(const Graph& g) {
  Enumeration e;
  std::vector<int8_t> s(g.n);
  for (uint64_t i = 0; i < (uint64_t{1} << g.n); ++i) {
    for (uint64_t j = 0; j < g.n; ++j) s[j] = (i >> j) & 1 ? 1 : -1;
    e.energies.push_back(testing::reference_energy(g, s));
  }
  return e;
}

double brute_ground(const Graph& g) {
  double best = std::numeric_limits<double>::infinity();
  for (const double e : enumerate(g).energies) best = std::min(best, e);
  return best;
}

// Shifts by the largest exponent before exp so a large beta cannot overflow. For example, energies
// -100 and -99 at beta 10 give exp(0) + exp(-10) before 1000 is added back.
double brute_log_z(const Graph& g, double beta) {
  const auto energies = enumerate(g).energies;
  double top = -std::numeric_limits<double>::infinity();
  for (const double e : energies) top = std::max(top, -beta * e);
  double sum = 0.0;
  for (const double e : energies) sum += std::exp(-beta * e - top);
  return top + std::log(sum);
}

// Records a failure when run refused, then returns an empty outcome.
ExactOutcome outcome(const ExactResult& r) {
  EXPECT_TRUE(std::holds_alternative<ExactOutcome>(r));
  return std::holds_alternative<ExactOutcome>(r) ? std::get<ExactOutcome>(r) : ExactOutcome{};
}

Graph cycle(uint32_t m) {
  GraphBuilder b(m);
  for (uint32_t i = 0; i < m; ++i) b.add_coupling(i, (i + 1) % m, 1.0);
  return std::move(b).build();
}

Graph complete(uint32_t m, double J = 1.0) {
  GraphBuilder b(m);
  for (uint32_t i = 0; i < m; ++i)
    for (uint32_t j = i + 1; j < m; ++j) b.add_coupling(i, j, J);
  return std::move(b).build();
}

// The min-fill order as first written: every alive node's fill recomputed
// from scratch at every step. `sizes` receives each step's neighbourhood size.
std::pair<std::vector<size_t>, size_t> reference_min_fill_order(size_t n,
                                                                const std::vector<std::vector<size_t>>& adjacency,
                                                                std::vector<size_t>* sizes = nullptr) {
  constexpr size_t kAbsent = SIZE_MAX;
  std::vector<std::vector<size_t>> sets(n);
  // Sorting and removing duplicates makes each neighbour count once in every fill.
  for (size_t i = 0; i < n; ++i) {
    sets[i] = adjacency[i];
    std::sort(sets[i].begin(), sets[i].end());
    sets[i].erase(std::unique(sets[i].begin(), sets[i].end()), sets[i].end());
  }
  std::vector<uint8_t> alive(n, 1);
  std::vector<size_t> slot(n, kAbsent);
  std::vector<size_t> nb;
  std::vector<size_t> order;
  size_t width = 0;
  auto gather = [&](size_t v) {
    nb.clear();
    for (const size_t u : sets[v])
      if (alive[u]) nb.push_back(u);
  };
  for (size_t step = 0; step < n; ++step) {
    size_t best = kAbsent;
    size_t best_fill = 0;
    size_t best_degree = 0;
    for (size_t v = 0; v < n; ++v) {
      if (!alive[v]) continue;
      gather(v);
      const size_t d = nb.size();
      // slot maps each live neighbour to its position p, so each edge among the neighbours is
      // counted once, from its lower end.
      for (size_t p = 0; p < d; ++p) slot[nb[p]] = p;
      size_t joined = 0;
      for (size_t p = 0; p < d; ++p)
        for (const size_t u : sets[nb[p]])
          if (slot[u] != kAbsent && slot[u] > p) ++joined;
      for (const size_t u : nb) slot[u] = kAbsent;
      // Fill is the number of neighbour pairs not yet joined. The (d > 0) term keeps d - 1 from
      // wrapping when d is 0.
      const size_t fill = d * (d - (d > 0 ? 1 : 0)) / 2 - joined;
      // Ties go to the smaller degree, then, since v rises and a tie never replaces best, to the
      // lower index.
      if (best == kAbsent || fill < best_fill || (fill == best_fill && d < best_degree)) {
        best = v;
        best_fill = fill;
        best_degree = d;
      }
    }
    gather(best);
    // The width is the largest neighbourhood of any eliminated node, not counting the node itself.
    width = std::max(width, nb.size());
    if (sizes) sizes->push_back(nb.size());
    // Joins every pair of the chosen node's live neighbours, inserting into the sorted sets
    // without duplicates.
    for (size_t p = 0; p < nb.size(); ++p)
      for (size_t q = p + 1; q < nb.size(); ++q) {
        auto& a = sets[nb[p]];
        auto& b = sets[nb[q]];
        const auto at_a = std::lower_bound(a.begin(), a.end(), nb[q]);
        if (at_a == a.end() || *at_a != nb[q]) a.insert(at_a, nb[q]);
        const auto at_b = std::lower_bound(b.begin(), b.end(), nb[p]);
        if (at_b == b.end() || *at_b != nb[p]) b.insert(at_b, nb[p]);
      }
    alive[best] = 0;
    order.push_back(best);
  }
  return {std::move(order), width};
}

// Variable elimination as first written: the live tables scanned at every
// step for the bucket, each table entry located from the assignment bits.
ExactOutcome reference_run(const Graph& g, bool ground_mode, double beta) {
  const auto [order, width] = reference_min_fill_order(g.n, adjacency(g));
  std::vector<Table> tables;
  std::vector<size_t> live;
  for (uint64_t i = 0; i < g.n; ++i) {
    // -0.0 compares equal to 0.0 and makes no table, while NaN does, because its comparison is
    // false.
    if (!(g.h[i] == 0.0)) {
      live.push_back(tables.size());
      // Entries are beta times energy, indexed by bits where bit c set means vars[c] is +1. A bias
      // table holds beta h at -1 and -beta h at +1.
      tables.push_back({{i}, {beta * g.h[i], -(beta * g.h[i])}});
    }
    for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k) {
      const size_t j = g.neighbours[k];
      // Each coupling sits in both endpoints' rows, so keeping only j > i makes one table per
      // pair.
      if (j <= i) continue;
      const double J = g.weights[k];
      live.push_back(tables.size());
      tables.push_back({{i, j}, {-(beta * J), beta * J, beta * J, -(beta * J)}});
    }
  }
  auto holds = [](const Table& t, size_t x) { return std::find(t.vars.begin(), t.vars.end(), x) != t.vars.end(); };
  double constant = 0.0;
  std::vector<EliminationStep> steps;
  std::vector<int8_t> value(g.n, -1);  // the assignment being read, as spins
  for (const size_t x : order) {
    std::vector<size_t> bucket;
    std::vector<size_t> rest;
    for (const size_t t : live) (holds(tables[t], x) ? bucket : rest).push_back(t);
    if (bucket.empty()) {
      // In log mode a variable in no table sums two equal terms, adding ln 2 to log Z through the
      // negated constant. In ground mode it adds nothing, records no step and its spin stays -1.
      if (!ground_mode) constant = constant + -std::log(2.0);
      continue;
    }
    std::vector<size_t> scope;
    for (const size_t t : bucket)
      for (const size_t v : tables[t].vars)
        if (v != x) scope.push_back(v);
    // The new table's variables are the sorted union of the bucket's other variables.
    std::sort(scope.begin(), scope.end());
    scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
    auto entry = [&](const Table& t) {
      size_t index = 0;
      for (size_t c = 0; c < t.vars.size(); ++c)
        if (value[t.vars[c]] > 0) index |= size_t{1} << c;
      return t.values[index];
    };
    std::vector<double> out(size_t{1} << scope.size());
    std::vector<uint8_t> choice(out.size(), 0);
    for (size_t j = 0; j < out.size(); ++j) {
      for (size_t c = 0; c < scope.size(); ++c) value[scope[c]] = (j >> c) & 1 ? 1 : -1;
      // Starting from -0.0 keeps sums exact to the bit: -0.0 + x is x for every x, whereas +0.0
      // would turn a sum of -0.0 entries into +0.0.
      double e_minus = -0.0;
      double e_plus = -0.0;
      value[x] = -1;
      for (const size_t t : bucket) e_minus = e_minus + entry(tables[t]);
      value[x] = 1;
      for (const size_t t : bucket) e_plus = e_plus + entry(tables[t]);
      if (ground_mode) {
        out[j] = e_plus < e_minus ? e_plus : e_minus;
        // choice is 1 only when the +1 energy is strictly lower, so ties replay to -1.
        choice[j] = e_minus > e_plus ? 1 : 0;
      } else {
        const double a = -e_minus;
        const double b = -e_plus;
        const double m = std::isnan(a) ? b : std::isnan(b) ? a : (a < b ? b : a);
        const double da = a - m;
        const double db = b - m;
        const double wa = da == 0.0 ? 1.0 : std::exp(da);
        const double wb = db == 0.0 ? 1.0 : std::exp(db);
        // Computes -log(exp(-e_minus) + exp(-e_plus)) with the larger exponent m factored out,
        // skipping exp when a difference is exactly zero. For e_minus = e_plus = 1 it gives 1 - ln
        // 2.
        out[j] = -(m + std::log(wa + wb));
      }
    }
    steps.push_back({scope, x, choice});
    live = rest;
    if (!scope.empty()) {
      live.push_back(tables.size());
      tables.push_back({scope, out});
    } else {
      // An empty scope leaves one number, which joins the constant instead of forming a table.
      constant = constant + out[0];
    }
  }
  ExactOutcome outcome;
  outcome.width = width;
  if (!ground_mode) {
    outcome.log_z = -constant;
    return outcome;
  }
  outcome.ground_energy = constant;
  std::vector<int8_t> spins(g.n, -1);
  // Replays in reverse elimination order. Every variable in a step's scope was eliminated later,
  // so its spin is already set when the index is read.
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    size_t index = 0;
    for (size_t c = 0; c < step->scope.size(); ++c)
      if (spins[step->scope[c]] > 0) index |= size_t{1} << c;
    spins[step->var] = step->choice[index] ? 1 : -1;
  }
  outcome.ground_state = std::move(spins);
  return outcome;
}

// Compares representations, so 0.0 and -0.0 count as different.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Graphs whose orders are full of ties (lattices, complete graphs, stars,
// disjoint cliques) and random ones from very sparse to nearly complete.
std::vector<std::pair<std::string, Graph>> order_cases() {
  std::vector<std::pair<std::string, Graph>> cases;
  cases.emplace_back("empty", Graph{});
  cases.emplace_back("isolated", make_graph(7, {}));
  for (const uint32_t m : {1u, 2u, 3u, 6u, 13u, 24u}) cases.emplace_back("complete " + std::to_string(m), complete(m));
  for (const uint32_t m : {3u, 4u, 10u, 31u}) cases.emplace_back("cycle " + std::to_string(m), cycle(m));
  for (const uint32_t L : {2u, 3u, 5u, 8u, 11u})
    cases.emplace_back("torus " + std::to_string(L), testing::lattice(L, 1.0));
  for (const uint32_t L : {4u, 9u, 14u}) {
    // A grid without wraparound, unlike the tori.
    GraphBuilder b(uint64_t{L} * L);
    for (uint32_t r = 0; r < L; ++r)
      for (uint32_t c = 0; c < L; ++c) {
        if (c + 1 < L) b.add_coupling(r * L + c, r * L + c + 1, 1.0);
        if (r + 1 < L) b.add_coupling(r * L + c, (r + 1) * L + c, 1.0);
      }
    cases.emplace_back("open grid " + std::to_string(L), std::move(b).build());
  }
  {
    // Spin 0 touches all others, and chords join leaves i and i + 1 for i = 1, 4, 7 and so on.
    GraphBuilder b(40);
    for (uint32_t i = 1; i < 40; ++i) b.add_coupling(0, i, 1.0);
    for (uint32_t i = 1; i + 1 < 40; i += 3) b.add_coupling(i, i + 1, 1.0);
    cases.emplace_back("star with chords", std::move(b).build());
  }
  {
    // Five 6-cliques, with the last spin of each joined to the first spin of the next.
    GraphBuilder b(30);
    for (uint32_t k = 0; k < 5; ++k)
      for (uint32_t i = 0; i < 6; ++i)
        for (uint32_t j = i + 1; j < 6; ++j) b.add_coupling(6 * k + i, 6 * k + j, 1.0);
    for (uint32_t k = 0; k + 1 < 5; ++k) b.add_coupling(6 * k + 5, 6 * k + 6, 1.0);
    cases.emplace_back("chain of cliques", std::move(b).build());
  }
  for (uint64_t seed = 0; seed < 120; ++seed) {
    // Seeds give 1 to 90 spins across eight densities, and every third seed has integral weights.
    const uint64_t n = 1 + (seed * 7) % 90;
    const double density = std::array{0.01, 0.04, 0.08, 0.15, 0.3, 0.5, 0.8, 0.95}[seed % 8];
    cases.emplace_back("random " + std::to_string(seed), testing::random_graph(n, density, seed, seed % 3 == 0));
  }
  return cases;
}

TEST(MinFillOrder, MatchesTheReferenceInEveryLayout) {
  for (const auto& [name, g] : order_cases()) {
    SCOPED_TRACE(name);
    const auto lists = adjacency(g);
    std::vector<size_t> sizes;
    const auto want = reference_min_fill_order(g.n, lists, &sizes);
    for (const SetLayout layout : {SetLayout::automatic, SetLayout::dense, SetLayout::sparse}) {
      const auto got = min_fill_order(g.n, lists, SIZE_MAX, layout);
      EXPECT_EQ(got.first, want.first) << int(layout);
      EXPECT_EQ(got.second, want.second) << int(layout);
    }
    // The default limit and layout give the same result, and Elimination{0}.width matches the
    // reference width.
    EXPECT_EQ(min_fill_order(g.n, lists), want);
    EXPECT_EQ(Elimination{0}.width(g), want.second);

    // Under a limit the order stops at the first step that passes it.
    for (const size_t limit : {size_t{0}, size_t{1}, size_t{2}, want.second / 2, want.second - 1, want.second}) {
      // When the width is 0, want.second - 1 wraps to SIZE_MAX and is skipped here.
      if (limit > want.second) continue;
      size_t reached = 0;
      size_t steps = 0;
      // Walks the reference step sizes while the running maximum stays within the limit. The order
      // keeps those steps, and the reported width includes the first step that breaks the limit.
      // For sizes 1, 2, 3 and limit 2, the prefix has two nodes and the width is 3.
      while (steps < sizes.size() && std::max(reached, sizes[steps]) <= limit)
        reached = std::max(reached, sizes[steps++]);
      if (steps < sizes.size()) reached = std::max(reached, sizes[steps]);
      const std::vector<size_t> prefix(want.first.begin(), want.first.begin() + static_cast<std::ptrdiff_t>(steps));
      for (const SetLayout layout : {SetLayout::dense, SetLayout::sparse}) {
        const auto got = min_fill_order(g.n, lists, limit, layout);
        EXPECT_EQ(got.first, prefix) << "limit " << limit << " layout " << int(layout);
        EXPECT_EQ(got.second, reached) << "limit " << limit << " layout " << int(layout);
      }
    }
  }
}

TEST(Elimination, MatchesTheReferenceBitForBit) {
  std::vector<std::pair<std::string, Graph>> cases;
  for (uint64_t seed = 0; seed < 60; ++seed) {
    const uint64_t n = 1 + seed % 17;
    cases.emplace_back("random " + std::to_string(seed),
                       testing::random_graph(n, 0.1 + 0.07 * double(seed % 9), seed + 500, seed % 4 == 0));
  }
  cases.emplace_back("torus 4", testing::lattice(4, -0.75));
  cases.emplace_back("complete 9", complete(9, 0.3));
  // Zero and negative-zero biases make no table; a NaN bias and a zero coupling do.
  cases.emplace_back("special values", make_graph(5, {{0, 1, 0.0}, {1, 2, std::nan("")}, {2, 3, -1.5}, {0, 4, 2.0}},
                                                  {-0.0, 0.0, std::nan(""), 1.25, -3.0}));
  for (const auto& [name, g] : cases) {
    SCOPED_TRACE(name);
    const ExactOutcome want = reference_run(g, true, 1.0);
    // A limit of 24 is far above any width these small graphs reach, so run never refuses.
    const ExactOutcome got = outcome(Elimination{24}.run(g, true, 1.0));
    EXPECT_TRUE(same_bits(*got.ground_energy, *want.ground_energy));
    EXPECT_EQ(*got.ground_state, *want.ground_state);
    EXPECT_EQ(got.width, want.width);
    for (const double beta : {0.0, 0.45, 1.0, 3.5}) {
      const double want_log = *reference_run(g, false, beta).log_z;
      const double got_log = *outcome(Elimination{24}.run(g, false, beta)).log_z;
      EXPECT_TRUE(same_bits(got_log, want_log)) << "beta " << beta << ": " << got_log << " vs " << want_log;
    }
  }
}

TEST(Elimination, GivenBiasesAndOrderStandInForTheGraphsOwn) {
  // The same couplings with other biases: passing the biases and the order
  // must match a graph built with those biases, bit for bit.
  const Graph g = testing::random_graph(12, 0.4, 77);
  const auto [order, width] = min_fill_order(g.n, adjacency(g));
  const std::vector<double> other = {0.5, -0.0, 0.0, 1.75, -2.0, 0.125, 0.0, 3.0, -1.0, 0.25, -0.5, 1.0};
  GraphBuilder b(g.n);
  for (uint32_t i = 0; i < g.n; ++i) b.add_bias(i, other[i]);
  for (uint32_t i = 0; i < g.n; ++i)
    for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k)
      if (g.neighbours[k] > i) b.add_coupling(i, g.neighbours[k], g.weights[k]);
  const Graph rebuilt = std::move(b).build();
  for (const bool ground : {true, false}) {
    const ExactOutcome direct = outcome(Elimination{24}.run(rebuilt, ground, 0.75));
    // This overload takes the biases, order and width as arguments. Its results must equal those
    // for a graph built with those biases.
    const ExactOutcome given = outcome(Elimination{24}.run(g, other, order, width, ground, 0.75));
    if (ground) {
      EXPECT_TRUE(same_bits(*given.ground_energy, *direct.ground_energy));
      EXPECT_EQ(*given.ground_state, *direct.ground_state);
    } else {
      EXPECT_TRUE(same_bits(*given.log_z, *direct.log_z));
    }
  }
  // A limit one below the given width must refuse and report that width.
  const auto refused = Elimination{width - 1}.run(g, g.h, order, width, false, 1.0);
  ASSERT_TRUE(std::holds_alternative<TooWide>(refused));
  EXPECT_EQ(std::get<TooWide>(refused).width, width);
}

TEST(Elimination, RefusalStopsTheOrderWhereItPassesTheLimit) {
  // The full order of this graph is more than a thousand wide and would take
  // the step-by-step rescan minutes; the refusal needs only its first step,
  // whose neighbourhood is a node's own degree.
  const Graph g = testing::random_graph(3000, 0.03, 14);
  uint64_t max_degree = 0;
  for (uint64_t i = 0; i < g.n; ++i) max_degree = std::max(max_degree, g.degree(i));
  for (const bool ground : {true, false}) {
    const auto r = Elimination{24}.run(g, ground, 1.0);
    ASSERT_TRUE(std::holds_alternative<TooWide>(r));
    const TooWide& refusal = std::get<TooWide>(r);
    EXPECT_GT(refusal.width, 24u);
    // The reported width is that of the first step over the limit, so it cannot exceed a degree.
    EXPECT_LE(refusal.width, max_degree);
    EXPECT_EQ(refusal.max_width, 24u);
    // The refusal comes from the limit, not from memory.
    EXPECT_FALSE(refusal.unallocatable);
  }
}

TEST(MinFillOrder, WidthsOfKnownFamilies) {
  struct Case {
    const char* name;
    Graph graph;
    size_t width;
  };
  const Case cases[] = {
      {"empty graph", Graph{}, 0},
      {"isolated spins", make_graph(5, {}), 0},
      {"one edge", make_graph(2, {{0, 1, 1.0}}), 1},
      {"path", make_graph(4, {{0, 1, 1.0}, {1, 2, 1.0}, {2, 3, 1.0}}), 1},
      {"star tree", make_graph(5, {{0, 1, 1.0}, {0, 2, 1.0}, {0, 3, 1.0}, {3, 4, 1.0}}), 1},
      {"triangle", cycle(3), 2},
      {"cycle of 9", cycle(9), 2},
      {"complete on 5", complete(5), 4},
      {"complete on 8", complete(8), 7},
      {"zero coupling still an edge", make_graph(3, {{0, 1, 0.0}, {1, 2, 0.0}, {0, 2, 0.0}}), 2},
  };
  for (const auto& c : cases) {
    // Trees have width 1, cycles 2, and a complete graph on m spins m - 1.
    EXPECT_EQ(min_fill_order(c.graph.n, adjacency(c.graph)).second, c.width) << c.name;
    EXPECT_EQ(Elimination{0}.width(c.graph), c.width) << c.name;
  }
}

TEST(MinFillOrder, TiesGoToSmallerDegreeThenLowerIndex) {
  struct Case {
    const char* name;
    size_t n;
    std::vector<std::vector<size_t>> adjacency;
    std::vector<size_t> order;
    size_t width;
  };
  const Case cases[] = {
      // Leaves have fill 0; the centre keeps losing on fill until it has one neighbour left,
      // then ties with leaf 3 on fill and degree and wins on index.
      {"star", 4, {{1, 2, 3}, {0}, {0}, {0}}, {1, 2, 0, 3}, 1},
      // All fills equal: the lower index wins; its elimination joins 1 and 3.
      {"square", 4, {{1, 3}, {0, 2}, {1, 3}, {0, 2}}, {0, 1, 2, 3}, 2},
      // Nodes 0, 1 and 3 all have fill 0; node 3 has the smallest degree.
      {"triangle with tail", 4, {{1, 2}, {0, 2}, {0, 1, 3}, {2}}, {3, 0, 1, 2}, 2},
      // Duplicates in a list count once; isolated nodes have fill 0 and degree 0.
      {"duplicates", 3, {{1, 1}, {0, 0}, {}}, {2, 0, 1}, 1},
      {"no nodes", 0, {}, {}, 0},
  };
  for (const auto& c : cases) {
    const auto [order, width] = min_fill_order(c.n, c.adjacency);
    EXPECT_EQ(order, c.order) << c.name;
    EXPECT_EQ(width, c.width) << c.name;
  }
}

TEST(MinFillOrder, AdjacencyListsEverySlotInSlotOrder) {
  const Graph g = make_graph(4, {{2, 0, 1.0}, {0, 1, 0.0}, {3, 0, -2.0}, {1, 3, 5.0}});
  // Spin 0's couplings were added towards 2, 1, 3, yet its list is ascending, and zero weights
  // stay.
  const std::vector<std::vector<size_t>> want = {{1, 2, 3}, {0, 3}, {0}, {0, 1}};
  EXPECT_EQ(adjacency(g), want);
}

TEST(Elimination, SmallModelsFromTheirDefinition) {
  const double ln2 = std::log(2.0);
  struct Case {
    const char* name;
    Graph graph;
    double ground;
    std::vector<int8_t> state;
    double beta;
    double log_z;
  };
  // With no table a spin stays -1 and adds ln 2 to log Z. A lone spin with bias h gives ground
  // energy -|h| and log Z = log(exp(beta h) + exp(-beta h)).
  const Case cases[] = {
      {"no edges, no biases", make_graph(3, {}), 0.0, {-1, -1, -1}, 0.7, 3 * ln2},
      {"one spin, h > 0", make_graph(1, {}, {1.5}), -1.5, {1}, 1.0, std::log(std::exp(1.5) + std::exp(-1.5))},
      {"one spin, h < 0", make_graph(1, {}, {-0.5}), -0.5, {-1}, 2.0, std::log(std::exp(1.0) + std::exp(-1.0))},
      {"one spin, h = 0", make_graph(1, {}, {0.0}), 0.0, {-1}, 3.0, ln2},
      {"two spins, J > 0", make_graph(2, {{0, 1, 2.0}}), -2.0, {-1, -1}, 0.5,
       std::log(2 * std::exp(1.0) + 2 * std::exp(-1.0))},
      {"two spins, J < 0", make_graph(2, {{0, 1, -1.0}}), -1.0, {1, -1}, 1.0,
       std::log(2 * std::exp(1.0) + 2 * std::exp(-1.0))},
      {"zero coupling", make_graph(2, {{0, 1, 0.0}}, {0.0, 0.25}), -0.25, {-1, 1}, 1.0,
       ln2 + std::log(std::exp(0.25) + std::exp(-0.25))},
  };
  for (const auto& c : cases) {
    const auto& ground = outcome(Elimination{24}.run(c.graph, true, 1.0));
    EXPECT_EQ(*ground.ground_energy, c.ground) << c.name;
    EXPECT_EQ(*ground.ground_state, c.state) << c.name;
    // Ground mode fills only the ground fields, and log mode only log_z.
    EXPECT_FALSE(ground.log_z.has_value()) << c.name;
    const auto& log = outcome(Elimination{24}.run(c.graph, false, c.beta));
    EXPECT_NEAR(*log.log_z, c.log_z, 1e-14) << c.name;
    EXPECT_FALSE(log.ground_energy.has_value()) << c.name;
    EXPECT_FALSE(log.ground_state.has_value()) << c.name;
  }
}

TEST(Elimination, MatchesBruteForceOnRandomGraphs) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    const bool integral = seed % 2 == 0;
    const Graph g = testing::random_graph(6 + seed % 7, 0.2 + 0.05 * double(seed % 6), seed, integral);
    const auto& ground = outcome(Elimination{24}.run(g, true, 1.0));
    const double want = brute_ground(g);
    // Integer weights make every partial sum exact, whatever the order.
    if (integral)
      EXPECT_EQ(*ground.ground_energy, want) << "seed " << seed;
    else
      EXPECT_NEAR(*ground.ground_energy, want, 1e-12) << "seed " << seed;
    // The returned state must itself reach the brute-force minimum.
    EXPECT_NEAR(testing::reference_energy(g, *ground.ground_state), want, 1e-12) << "seed " << seed;
    // The width that run reports equals the one width() computes.
    EXPECT_EQ(ground.width, Elimination{0}.width(g));
    for (const double beta : {0.0, 0.3, 1.0, 4.0}) {
      const auto& log = outcome(Elimination{24}.run(g, false, beta));
      const double ref = brute_log_z(g, beta);
      EXPECT_NEAR(*log.log_z, ref, 1e-12 * std::fabs(ref) + 1e-13) << "seed " << seed << " beta " << beta;
    }
  }
}

TEST(Elimination, GroundStateReplaysTiesToMinusOne) {
  // Ferromagnetic ring without bias: the two aligned states tie; replay picks all -1.
  const auto& r = outcome(Elimination{24}.run(cycle(6), true, 1.0));
  EXPECT_EQ(*r.ground_energy, -6.0);
  EXPECT_EQ(*r.ground_state, std::vector<int8_t>(6, -1));
  // A frustrated triangle: the state must be one of the degenerate ground states.
  const Graph tri = make_graph(3, {{0, 1, -1.0}, {1, 2, -1.0}, {0, 2, -1.0}}, {0.0, 0.0, 0.5});
  const auto& t = outcome(Elimination{24}.run(tri, true, 1.0));
  EXPECT_EQ(*t.ground_energy, brute_ground(tri));
  EXPECT_EQ(testing::reference_energy(tri, *t.ground_state), *t.ground_energy);
}

TEST(Elimination, AtZeroBetaLogZIsNLn2) {
  // At beta 0 every table is zero, so each of the n eliminations adds ln 2.
  for (const Graph& g : {testing::random_graph(9, 0.5, 3), testing::lattice(5, -2.0), complete(6, 3.0)})
    EXPECT_NEAR(*outcome(Elimination{24}.run(g, false, 0.0)).log_z, double(g.n) * std::log(2.0), 1e-12);
}

TEST(Elimination, WidthLimitIsInclusive) {
  const Graph g = cycle(5);
  const auto refused = Elimination{1}.run(g, true, 1.0);
  ASSERT_TRUE(std::holds_alternative<TooWide>(refused));
  EXPECT_EQ(std::get<TooWide>(refused).width, 2u);
  EXPECT_EQ(std::get<TooWide>(refused).max_width, 1u);
  EXPECT_FALSE(std::get<TooWide>(refused).unallocatable);
  EXPECT_EQ(std::get<TooWide>(refused).text(), "elimination width of at least 2 exceeds the limit 1");
  // A limit of 2 equals the width and is accepted, so the limit is inclusive.
  EXPECT_EQ(outcome(Elimination{2}.run(g, false, 1.0)).width, 2u);
  // Even a zero coupling makes width 1, above limit 0, while isolated spins need width 0.
  EXPECT_TRUE(std::holds_alternative<TooWide>(Elimination{0}.run(make_graph(2, {{0, 1, 0.0}}), false, 1.0)));
  EXPECT_TRUE(std::holds_alternative<ExactOutcome>(Elimination{0}.run(make_graph(3, {}, {1, 2, 3}), true, 1.0)));
}

TEST(Elimination, TablesTooLargeToAllocateAreRefused) {
  const Graph g = complete(70);
  for (const bool ground : {true, false}) {
    // Width 69 is within the limit of 100, but a table over 69 variables would need 2^69 entries.
    const auto r = Elimination{100}.run(g, ground, 1.0);
    ASSERT_TRUE(std::holds_alternative<TooWide>(r));
    EXPECT_EQ(std::get<TooWide>(r).width, 69u);
    EXPECT_EQ(std::get<TooWide>(r).max_width, 100u);
    EXPECT_TRUE(std::get<TooWide>(r).unallocatable);
  }
}

// Kaufman's exact partition function of the M x N periodic square lattice
// with coupling K = beta J on every bond.
double kaufman_log_z(int M, int N, double K) {
  const double pi = std::numbers::pi;
  // Needs K > 0, since c divides by sinh(2K) and gamma(0) takes log(tanh K).
  const double c = std::cosh(2 * K) * std::cosh(2 * K) / std::sinh(2 * K);
  auto gamma = [&](int l) { return l == 0 ? 2 * K + std::log(std::tanh(K)) : std::acosh(c - std::cos(pi * l / N)); };
  double p1 = 1, p2 = 1, p3 = 1, p4 = 1;
  for (int r = 0; r < N; ++r) {
    // Odd and even l each contribute N factors, with l running up to 2N - 1 and 2N - 2.
    const double odd = gamma(2 * r + 1) * M / 2;
    const double even = gamma(2 * r) * M / 2;
    p1 *= 2 * std::cosh(odd);
    p2 *= 2 * std::sinh(odd);
    p3 *= 2 * std::cosh(even);
    p4 *= 2 * std::sinh(even);
  }
  // The four products combine with the bond factor (2 sinh 2K)^(MN/2) and an overall 1/2, all
  // taken in logs.
  return std::log(0.5) + M * N / 2.0 * std::log(2 * std::sinh(2 * K)) + std::log(p1 + p2 + p3 + p4);
}

TEST(Elimination, KaufmanFormulaAgreesWithEnumerationOn4x4) {
  // Checks the reference itself before it judges the elimination.
  const Graph g = testing::lattice(4, 1.0);
  // The tolerance scales with the value, so it is relative.
  for (const double beta : {0.1, 0.4406867935, 0.7, 1.5})
    EXPECT_NEAR(kaufman_log_z(4, 4, beta), brute_log_z(g, beta), 1e-11 * brute_log_z(g, beta)) << beta;
}

TEST(Elimination, PeriodicLatticeMatchesKaufman) {
  for (const uint32_t L : {4u, 6u})
    for (const double J : {1.0, 0.5})
      for (const double beta : {0.05, 0.3, 0.4406867935, 0.6, 1.0, 2.5}) {
        // The formula takes a single coupling, so the product beta * J is passed.
        const double want = kaufman_log_z(int(L), int(L), beta * J);
        const auto& r = outcome(Elimination{24}.run(testing::lattice(L, J), false, beta));
        EXPECT_NEAR(*r.log_z, want, 1e-10 * want) << "L " << L << " J " << J << " beta " << beta;
      }
}

}  // namespace
}  // namespace kv::exact
