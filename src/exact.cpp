#include "exact.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <new>

#include "invariant.hpp"

namespace kv::exact {

namespace {

constexpr size_t kAbsent = SIZE_MAX;

// A table of 2^k doubles plus 2^k choice bytes beyond 2^47 bytes cannot exist
// in a 64-bit user address space; wider orders are refused before any
// allocation is attempted (and before 2^k overflows).
constexpr size_t kMaxTableBits = 43;

// Where x sits among a table's variables (the count when it is absent).
size_t position(const size_t* vars, size_t arity, size_t x) {
  return static_cast<size_t>(std::find(vars, vars + arity, x) - vars);
}

// A table as the inner loop reads it.
struct TableView {
  const size_t* vars;
  size_t arity;
  const double* values;
};

// Reused across the steps of one run; the loop over assignments allocates nothing.
struct Scratch {
  std::vector<size_t> bucket;
  std::vector<TableView> views;
  std::vector<const double*> values;
  std::vector<size_t> x_stride;
  std::vector<size_t> index;
  // delta[c * B + t]: what table t's index changes by when counting from an
  // assignment whose low c bits are all 1 to the next one (bit c turns on,
  // bits below it turn off). Unsigned wrap-around is intended.
  std::vector<size_t> delta;
};

// Fills out (and choice in ground mode) for every assignment of the scope.
template <bool Ground>
void eliminate_bucket(const std::vector<size_t>& scope, size_t x, Scratch& s, double* out, uint8_t* choice) {
  const size_t count = s.views.size();
  const size_t k = scope.size();
  s.values.clear();
  s.x_stride.clear();
  s.index.assign(count, 0);
  s.delta.assign(std::max<size_t>(k, 1) * count, 0);
  for (size_t t = 0; t < count; ++t) {
    const TableView& table = s.views[t];
    s.values.push_back(table.values);
    s.x_stride.push_back(size_t{1} << position(table.vars, table.arity, x));
    size_t below = 0;  // sum of the strides of scope bits below c
    for (size_t c = 0; c < k; ++c) {
      const size_t at = position(table.vars, table.arity, scope[c]);
      const size_t stride = at < table.arity ? size_t{1} << at : 0;
      s.delta[c * count + t] = stride - below;
      below += stride;
    }
  }

  const size_t size = size_t{1} << k;
  const double* const* values = s.values.data();
  const size_t* x_stride = s.x_stride.data();
  size_t* index = s.index.data();
  for (size_t j = 0;;) {
    double e_minus = -0.0;
    double e_plus = -0.0;
    for (size_t t = 0; t < count; ++t) {
      e_minus = e_minus + values[t][index[t]];
      e_plus = e_plus + values[t][index[t] + x_stride[t]];
    }
    if constexpr (Ground) {
      out[j] = e_plus < e_minus ? e_plus : e_minus;
      choice[j] = e_minus > e_plus ? 1 : 0;
    } else {
      // Tables hold -ln of weights: a stable two-term log-sum-exp.
      const double a = -e_minus;
      const double b = -e_plus;
      const double m = std::isnan(a) ? b : std::isnan(b) ? a : (a < b ? b : a);
      const double da = a - m;
      const double db = b - m;
      // exp(+-0) is exactly 1, and one side is the maximum itself: skipping
      // that call changes no bit.
      const double wa = da == 0.0 ? 1.0 : std::exp(da);
      const double wb = db == 0.0 ? 1.0 : std::exp(db);
      out[j] = -(m + std::log(wa + wb));
    }
    if (++j == size) break;
    const size_t* step = s.delta.data() + static_cast<size_t>(std::countr_zero(j)) * count;
    for (size_t t = 0; t < count; ++t) index[t] += step[t];
  }
}

// Tables and choices over at most this many variables live in shared pools
// (most tables of sparse graphs do); wider ones own their storage, which is
// freed when the table is eliminated.
constexpr size_t kPooledArity = 2;

// The tables of one run. Variables of every table sit in one pool; values in
// the small pool or, when wide, in a vector of their own.
class TableStore {
 public:
  TableStore(size_t n, size_t expected) : head_(n, kAbsent), tail_(n, kAbsent) {
    tables_.reserve(expected);
    links_.reserve(2 * expected);
    vars_.reserve(2 * expected);
    small_.reserve(4 * expected);
  }

  void add(const size_t* vars, size_t arity, const double* values, std::vector<double>&& wide_values) {
    Held held{vars_.size(), arity, 0, false};
    vars_.insert(vars_.end(), vars, vars + arity);
    if (arity <= kPooledArity) {
      held.values_at = small_.size();
      small_.insert(small_.end(), values, values + (size_t{1} << arity));
    } else {
      held.values_at = wide_.size();
      wide_.push_back(std::move(wide_values));
    }
    // The live tables are always in creation order (the rest keeps its order
    // and a new table goes last), so a node's bucket is the tables holding it
    // in creation order: each node heads a chain of the tables that hold it.
    for (size_t c = 0; c < arity; ++c) {
      const size_t v = vars[c];
      (tail_[v] == kAbsent ? head_[v] : links_[tail_[v]].next) = links_.size();
      tail_[v] = links_.size();
      links_.push_back({tables_.size(), kAbsent});
    }
    tables_.push_back(held);
  }

  // The live tables holding x, in creation order.
  void bucket(size_t x, std::vector<size_t>& out) const {
    out.clear();
    for (size_t l = head_[x]; l != kAbsent; l = links_[l].next)
      if (!tables_[links_[l].table].dead) out.push_back(links_[l].table);
  }

  TableView view(size_t t) const {
    const Held& held = tables_[t];
    const double* values = held.arity <= kPooledArity ? small_.data() + held.values_at : wide_[held.values_at].data();
    return {vars_.data() + held.vars_at, held.arity, values};
  }

  // Marks t dead; a wide table's storage goes to spare when it is the
  // largest seen, and is freed otherwise.
  void retire(size_t t, std::vector<double>& spare) {
    Held& held = tables_[t];
    held.dead = true;
    if (held.arity <= kPooledArity) return;
    std::vector<double>& values = wide_[held.values_at];
    if (values.capacity() > spare.capacity()) spare = std::move(values);
    values = std::vector<double>{};
  }

 private:
  struct Held {
    size_t vars_at;
    size_t arity;
    size_t values_at;
    bool dead;
  };
  struct Link {
    size_t table;
    size_t next;
  };

  std::vector<Held> tables_;
  std::vector<size_t> vars_;
  std::vector<double> small_;
  std::vector<std::vector<double>> wide_;
  std::vector<Link> links_;
  std::vector<size_t> head_;
  std::vector<size_t> tail_;
};

// What a ground-mode step leaves for the reconstruction, with its scope in
// one shared pool and its choices pooled like the tables' values.
struct Step {
  size_t scope_at;
  size_t arity;
  size_t var;
  size_t choice_at;
};

ExactOutcome eliminate(const Graph& g, std::span<const double> h, const std::vector<size_t>& order, size_t width,
                       bool ground_mode, double beta) {
  TableStore store(g.n, g.n + g.edges + order.size());
  for (uint64_t i = 0; i < g.n; ++i) {
    if (!(h[i] == 0.0)) {
      const size_t vars[] = {i};
      const double values[] = {beta * h[i], -(beta * h[i])};
      store.add(vars, 1, values, {});
    }
    for (uint64_t k = g.offsets[i]; k < g.offsets[i + 1]; ++k) {
      const size_t j = g.neighbours[k];
      if (j <= i) continue;
      const double J = g.weights[k];
      const size_t vars[] = {i, j};
      const double values[] = {-(beta * J), beta * J, beta * J, -(beta * J)};
      store.add(vars, 2, values, {});
    }
  }

  const double ln2 = std::log(2.0);
  double constant = 0.0;
  std::vector<Step> steps;
  std::vector<size_t> step_scopes;
  std::vector<uint8_t> small_choices;
  std::vector<std::vector<uint8_t>> wide_choices;
  if (ground_mode) steps.reserve(order.size());
  Scratch s;
  std::vector<size_t> scope;
  std::vector<double> spare;
  double small_out[size_t{1} << kPooledArity];
  uint8_t small_choice[size_t{1} << kPooledArity];
  for (const size_t x : order) {
    store.bucket(x, s.bucket);
    if (s.bucket.empty()) {
      // x appears nowhere: in ground mode it keeps -1, in log mode both values weigh 1.
      if (!ground_mode) constant = constant + -ln2;
      continue;
    }
    s.views.clear();
    scope.clear();
    for (const size_t t : s.bucket) {
      s.views.push_back(store.view(t));
      const TableView& table = s.views.back();
      for (size_t c = 0; c < table.arity; ++c)
        if (table.vars[c] != x) scope.push_back(table.vars[c]);
    }
    std::sort(scope.begin(), scope.end());
    scope.erase(std::unique(scope.begin(), scope.end()), scope.end());
    if (scope.size() > width) invariant_failure("elimination scope wider than its order");

    const size_t k = scope.size();
    const size_t size = size_t{1} << k;
    const bool pooled = k <= kPooledArity;
    // Every entry is overwritten; reusing a dead table's storage saves the
    // page faults of a fresh allocation.
    std::vector<double> out;
    if (!pooled) {
      if (spare.capacity() >= size) out = std::move(spare);
      out.resize(size);
    }
    double* out_values = pooled ? small_out : out.data();
    if (ground_mode) {
      Step step{step_scopes.size(), k, x, 0};
      step_scopes.insert(step_scopes.end(), scope.begin(), scope.end());
      uint8_t* choice = small_choice;
      if (pooled) {
        step.choice_at = small_choices.size();
      } else {
        step.choice_at = wide_choices.size();
        wide_choices.emplace_back(size, 0);
        choice = wide_choices.back().data();
      }
      eliminate_bucket<true>(scope, x, s, out_values, choice);
      if (pooled) small_choices.insert(small_choices.end(), small_choice, small_choice + size);
      steps.push_back(step);
    } else {
      // ln Z needs no reconstruction, so log mode keeps no steps.
      eliminate_bucket<false>(scope, x, s, out_values, nullptr);
    }

    for (const size_t t : s.bucket) store.retire(t, spare);
    if (k > 0) {
      store.add(scope.data(), k, out_values, std::move(out));
    } else {
      constant = constant + out_values[0];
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
  // Every scope variable is eliminated after the step's own variable, so its
  // spin is final when the step is replayed.
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    size_t index = 0;
    for (size_t c = 0; c < step->arity; ++c)
      if (spins[step_scopes[step->scope_at + c]] > 0) index |= size_t{1} << c;
    const uint8_t* choice = step->arity <= kPooledArity ? small_choices.data() + step->choice_at
                                                        : wide_choices[step->choice_at].data();
    spins[step->var] = choice[index] ? 1 : -1;
  }
  outcome.ground_state = std::move(spins);
  return outcome;
}

}  // namespace

std::vector<std::vector<size_t>> adjacency(const Graph& graph) {
  std::vector<std::vector<size_t>> lists(graph.n);
  for (uint64_t i = 0; i < graph.n; ++i)
    lists[i].assign(graph.neighbours.begin() + static_cast<std::ptrdiff_t>(graph.offsets[i]),
                    graph.neighbours.begin() + static_cast<std::ptrdiff_t>(graph.offsets[i + 1]));
  return lists;
}

namespace {

// A candidate in the min-fill queue: the smallest fill wins, then the smaller
// degree, then the lower index. Entries are never updated in place; one whose
// fill or degree no longer matches its node is stale and skipped.
struct Candidate {
  size_t fill;
  size_t degree;
  size_t node;

  bool operator>(const Candidate& other) const {
    if (fill != other.fill) return fill > other.fill;
    if (degree != other.degree) return degree > other.degree;
    return node > other.node;
  }
};

// The candidates of the alive nodes, one entry per node, smallest on top.
class CandidateQueue {
 public:
  explicit CandidateQueue(size_t n) : at_(n, kAbsent) { heap_.reserve(n); }

  bool empty() const { return heap_.empty(); }

  // Inserts the node's candidate or replaces its current one.
  void set(const Candidate& c) {
    size_t i = at_[c.node];
    if (i == kAbsent) {
      i = heap_.size();
      heap_.push_back(c);
    } else {
      heap_[i] = c;
    }
    place(i);
  }

  Candidate pop() {
    const Candidate top = heap_.front();
    at_[top.node] = kAbsent;
    heap_.front() = heap_.back();
    heap_.pop_back();
    if (!heap_.empty()) place(0);
    return top;
  }

 private:
  void place(size_t i) {
    const Candidate c = heap_[i];
    while (i > 0 && heap_[(i - 1) / 2] > c) {
      put(i, heap_[(i - 1) / 2]);
      i = (i - 1) / 2;
    }
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= heap_.size()) break;
      if (child + 1 < heap_.size() && heap_[child] > heap_[child + 1]) ++child;
      if (!(c > heap_[child])) break;
      put(i, heap_[child]);
      i = child;
    }
    put(i, c);
  }

  void put(size_t i, const Candidate& c) {
    heap_[i] = c;
    at_[c.node] = i;
  }

  std::vector<Candidate> heap_;
  std::vector<size_t> at_;
};

// Bits set in a word. The baseline instruction set has no population count
// instruction, and the library routine behind std::popcount costs a call.
size_t ones(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<size_t>((x * 0x0101010101010101ULL) >> 56);
}

// Fill of a node from its degree and the number of edges among its
// neighbours (the joined pairs): both change only near an elimination.
size_t fill_of(size_t degree, size_t joined) { return degree * (degree - (degree > 0 ? 1 : 0)) / 2 - joined; }

// Neighbour sets as rows of an n x n bit matrix: one word operation tests 64
// pairs, which is what a dense neighbourhood needs.
class DenseSets {
 public:
  explicit DenseSets(const std::vector<std::vector<size_t>>& lists)
      : words_((lists.size() + 63) / 64), bits_(lists.size() * words_, 0), counter_(64 * words_, 0) {
    for (size_t i = 0; i < lists.size(); ++i)
      for (const size_t j : lists[i]) row(i)[j / 64] |= uint64_t{1} << (j % 64);
  }

  // Edges among the neighbours of every node, from the common neighbours of
  // each edge's ends (every such edge is seen from both ends).
  void count_joined(const std::vector<std::vector<size_t>>& lists, std::vector<size_t>& joined) const {
    for (size_t i = 0; i < lists.size(); ++i)
      for (const size_t j : lists[i]) joined[i] += common(i, j);
    for (size_t& x : joined) x /= 2;
  }

  void neighbours(size_t v, std::vector<size_t>& out) const {
    out.clear();
    const uint64_t* r = row(v);
    for (size_t w = 0; w < words_; ++w)
      for (uint64_t bits = r[w]; bits != 0; bits &= bits - 1)
        out.push_back(w * 64 + static_cast<size_t>(std::countr_zero(bits)));
  }

  // Makes nb (the neighbours of v, ascending) a clique and removes v. Every
  // node whose joined count or degree changed is added to touched once.
  void eliminate(size_t v, const std::vector<size_t>& nb, bool has_fill, std::vector<size_t>& degree,
                 std::vector<size_t>& joined, std::vector<size_t>& touched) {
    if (has_fill) add_fill(v, nb, degree, joined, touched);
    const size_t d = nb.size();
    for (const size_t a : nb) {
      row(a)[v / 64] &= ~(uint64_t{1} << (v % 64));
      --degree[a];
      // Within a's neighbourhood, v was joined to the d - 1 other members of nb.
      joined[a] -= d - 1;
    }
  }

 private:
  uint64_t* row(size_t i) { return bits_.data() + i * words_; }
  const uint64_t* row(size_t i) const { return bits_.data() + i * words_; }

  size_t common(size_t a, size_t b) const {
    const uint64_t* ra = row(a);
    const uint64_t* rb = row(b);
    size_t count = 0;
    for (size_t w = 0; w < words_; ++w) count += ones(ra[w] & rb[w]);
    return count;
  }

  // Each fill edge (a, b) joins a pair in the neighbourhood of every common
  // neighbour of a and b, and a and b gain those as joined pairs. The common
  // neighbours of each edge are summed in a bit-sliced counter (plane p holds
  // bit p of every node's count), so a step costs words, not nodes, per edge.
  void add_fill(size_t v, const std::vector<size_t>& nb, std::vector<size_t>& degree, std::vector<size_t>& joined,
                std::vector<size_t>& touched) {
    const uint64_t* within = row(v);
    size_t planes = 0;
    for (const size_t a : nb) {
      for (size_t w = a / 64; w < words_; ++w) {
        uint64_t missing = within[w] & ~row(a)[w];
        if (w == a / 64) missing &= ~((uint64_t{2} << (a % 64)) - 1);  // only partners above a
        for (; missing != 0; missing &= missing - 1) {
          const size_t b = w * 64 + static_cast<size_t>(std::countr_zero(missing));
          uint64_t* ra = row(a);
          uint64_t* rb = row(b);
          size_t count = 0;
          for (size_t x = 0; x < words_; ++x) {
            uint64_t carry = ra[x] & rb[x];
            count += ones(carry);
            size_t p = 0;
            for (; carry != 0; ++p) {
              uint64_t& plane = counter_[p * words_ + x];
              const uint64_t next = plane & carry;
              plane ^= carry;
              carry = next;
            }
            planes = std::max(planes, p);
          }
          joined[a] += count;
          joined[b] += count;
          ra[b / 64] |= uint64_t{1} << (b % 64);
          rb[a / 64] |= uint64_t{1} << (a % 64);
          ++degree[a];
          ++degree[b];
        }
      }
    }
    for (size_t x = 0; x < words_; ++x) {
      uint64_t any = 0;
      for (size_t p = 0; p < planes; ++p) any |= counter_[p * words_ + x];
      for (; any != 0; any &= any - 1) {
        const unsigned bit = static_cast<unsigned>(std::countr_zero(any));
        size_t count = 0;
        for (size_t p = 0; p < planes; ++p) count |= static_cast<size_t>((counter_[p * words_ + x] >> bit) & 1) << p;
        const size_t c = x * 64 + bit;
        joined[c] += count;
        touched.push_back(c);
      }
      for (size_t p = 0; p < planes; ++p) counter_[p * words_ + x] = 0;
    }
  }

  size_t words_;
  std::vector<uint64_t> bits_;
  std::vector<uint64_t> counter_;
};

// Neighbour sets as lists, for large sparse graphs where a bit matrix would
// not fit; entries of eliminated nodes are dropped when a list is next read.
class SparseSets {
 public:
  SparseSets(const std::vector<std::vector<size_t>>& lists, const std::vector<uint8_t>& alive)
      : lists_(lists), alive_(alive), mark_(lists.size(), 0), listed_(lists.size(), 0) {}

  void count_joined(const std::vector<std::vector<size_t>>& lists, std::vector<size_t>& joined) {
    for (size_t i = 0; i < lists.size(); ++i) {
      const size_t stamp = next_stamp();
      for (const size_t j : lists[i]) mark_[j] = stamp;
      size_t twice = 0;
      for (const size_t j : lists[i])
        for (const size_t k : lists[j]) twice += mark_[k] == stamp ? 1 : 0;
      joined[i] = twice / 2;
    }
  }

  void neighbours(size_t v, std::vector<size_t>& out) {
    purge(v);
    out = lists_[v];
    std::sort(out.begin(), out.end());
  }

  void eliminate(size_t v, const std::vector<size_t>& nb, bool has_fill, std::vector<size_t>& degree,
                 std::vector<size_t>& joined, std::vector<size_t>& touched) {
    if (has_fill) {
      const size_t step = v + 1;  // each node is eliminated once
      fill_.clear();
      for (size_t p = 0; p < nb.size(); ++p) {
        const size_t stamp = next_stamp();
        for (const size_t x : lists_[nb[p]]) mark_[x] = stamp;
        for (size_t q = p + 1; q < nb.size(); ++q)
          if (mark_[nb[q]] != stamp) fill_.emplace_back(nb[p], nb[q]);
      }
      // Each fill edge joins a pair in the neighbourhood of every common
      // neighbour of its ends, and its ends gain those as joined pairs.
      for (const auto& [a, b] : fill_) {
        purge(a);
        purge(b);
        const size_t stamp = next_stamp();
        for (const size_t x : lists_[a]) mark_[x] = stamp;
        size_t count = 0;
        for (const size_t x : lists_[b])
          if (mark_[x] == stamp) {
            ++count;
            ++joined[x];
            if (listed_[x] != step) {
              listed_[x] = step;
              touched.push_back(x);
            }
          }
        joined[a] += count;
        joined[b] += count;
        lists_[a].push_back(b);
        lists_[b].push_back(a);
        ++degree[a];
        ++degree[b];
      }
    }
    const size_t d = nb.size();
    for (const size_t a : nb) {
      --degree[a];
      joined[a] -= d - 1;
    }
    lists_[v] = {};
  }

 private:
  size_t next_stamp() { return ++stamp_; }

  void purge(size_t u) {
    auto& list = lists_[u];
    list.erase(std::remove_if(list.begin(), list.end(), [&](size_t x) { return !alive_[x]; }), list.end());
  }

  std::vector<std::vector<size_t>> lists_;
  const std::vector<uint8_t>& alive_;
  std::vector<size_t> mark_;
  std::vector<size_t> listed_;  // the step (eliminated node + 1) that last listed a node as touched
  size_t stamp_ = 0;
  std::vector<std::pair<size_t, size_t>> fill_;
};

// Up to this many nodes the bit matrix (n^2 / 8 bytes, 32 MiB at the bound)
// is used whenever the graph is dense enough for word operations to pay.
constexpr size_t kDenseNodes = size_t{1} << 14;

template <class Sets>
std::pair<std::vector<size_t>, size_t> min_fill_with(Sets& sets, const std::vector<std::vector<size_t>>& lists,
                                                     std::vector<uint8_t>& alive, size_t limit) {
  const size_t n = lists.size();
  std::vector<size_t> degree(n);
  std::vector<size_t> joined(n, 0);
  for (size_t i = 0; i < n; ++i) degree[i] = lists[i].size();
  sets.count_joined(lists, joined);

  // Only the eliminated node's neighbours and the common neighbours of a fill
  // edge's ends change fill or degree, so only their candidates are renewed.
  CandidateQueue queue(n);
  for (size_t i = 0; i < n; ++i) queue.set({fill_of(degree[i], joined[i]), degree[i], i});

  std::vector<size_t> order;
  order.reserve(n);
  size_t width = 0;
  std::vector<size_t> nb;
  std::vector<size_t> touched;
  std::vector<size_t> renewed(n, kAbsent);
  while (!queue.empty()) {
    const Candidate best = queue.pop();
    const size_t v = best.node;
    sets.neighbours(v, nb);
    width = std::max(width, nb.size());
    // Past the limit only a refusal can follow: the rest of the order is not needed.
    if (width > limit) break;
    touched.assign(nb.begin(), nb.end());
    sets.eliminate(v, nb, best.fill > 0, degree, joined, touched);
    alive[v] = 0;
    order.push_back(v);
    for (const size_t u : touched) {
      if (!alive[u] || renewed[u] == order.size()) continue;
      renewed[u] = order.size();
      queue.set({fill_of(degree[u], joined[u]), degree[u], u});
    }
  }
  return {std::move(order), width};
}

}  // namespace

std::pair<std::vector<size_t>, size_t> min_fill_order(size_t n, const std::vector<std::vector<size_t>>& adjacency) {
  return min_fill_order(n, adjacency, SIZE_MAX);
}

std::pair<std::vector<size_t>, size_t> min_fill_order(size_t n, const std::vector<std::vector<size_t>>& adjacency,
                                                      size_t limit, SetLayout layout) {
  if (adjacency.size() != n) invariant_failure("min-fill order: adjacency lists do not match the node count");
  // Sorted, duplicate-free lists; the fill counts below assume every edge is
  // listed at both ends, as a graph's adjacency always is.
  std::vector<std::vector<size_t>> lists(n);
  size_t slots = 0;
  for (size_t i = 0; i < n; ++i) {
    lists[i] = adjacency[i];
    for (const size_t j : lists[i])
      if (j >= n) invariant_failure("min-fill order: neighbour index out of range");
    std::sort(lists[i].begin(), lists[i].end());
    lists[i].erase(std::unique(lists[i].begin(), lists[i].end()), lists[i].end());
    slots += lists[i].size();
  }
  for (size_t i = 0; i < n; ++i)
    for (const size_t j : lists[i])
      if (j == i || !std::binary_search(lists[j].begin(), lists[j].end(), i))
        invariant_failure("min-fill order: adjacency lists are not symmetric and loop-free");

  std::vector<uint8_t> alive(n, 1);
  // Word operations pay once a row holds a neighbour in every 64 nodes or so
  // on average; small graphs take the bit matrix whatever their density.
  const bool dense = layout == SetLayout::dense ||
                     (layout == SetLayout::automatic && n <= kDenseNodes && (n <= 1024 || slots * 64 >= n * n / 8));
  if (dense) {
    DenseSets sets(lists);
    return min_fill_with(sets, lists, alive, limit);
  }
  SparseSets sets(lists, alive);
  return min_fill_with(sets, lists, alive, limit);
}

std::string TooWide::text() const {
  if (unallocatable)
    return "elimination width " + std::to_string(width) + " needs tables too large to allocate";
  return "elimination width of at least " + std::to_string(width) + " exceeds the limit " + std::to_string(max_width);
}

size_t Elimination::width(const Graph& graph) const { return min_fill_order(graph.n, adjacency(graph)).second; }

ExactResult Elimination::run(const Graph& graph, bool ground_mode, double beta) const {
  const auto [order, width] = min_fill_order(graph.n, adjacency(graph), max_width);
  return run(graph, graph.h, order, width, ground_mode, beta);
}

ExactResult Elimination::run(const Graph& graph, std::span<const double> h, const std::vector<size_t>& order,
                             size_t width, bool ground_mode, double beta) const {
  if (width > max_width) return TooWide{width, max_width, false};
  if (order.size() != graph.n || h.size() != graph.n)
    invariant_failure("elimination order or biases do not fit the graph");
  if (width > kMaxTableBits) return TooWide{width, max_width, true};
  try {
    return eliminate(graph, h, order, width, ground_mode, beta);
  } catch (const std::bad_alloc&) {
    return TooWide{width, max_width, true};
  }
}

}  // namespace kv::exact
