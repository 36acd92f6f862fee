// A model compiled to one pairwise graph, with everything needed to read
// answers back; decoding and checking those answers; and the annealing runs
// that produce them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encode.hpp"
#include "graph.hpp"
#include "kvp.hpp"
#include "linear.hpp"
#include "model.hpp"
#include "schedule.hpp"
#include "stop.hpp"

namespace kv {

// One broken constraint of an answer.
struct Violation {
  std::string message;
  double cost = 0.0;    // weight * amount * amount when soft, 0.0 when hard
  double amount = 0.0;  // how far the constraint is from holding; > 0
  bool hard = false;
};

// A decoded answer.
struct Solution {
  std::vector<std::string> undecoded;  // variables whose block is no valid pattern, in variable order
  std::vector<Violation> violations;   // in constraint order; empty whenever undecoded is not
  std::map<std::string, int64_t> assignment;  // keyed by the names at compile time
  double energy = 0.0;                 // of the answer's spins on the compiled graph

  // Every variable decoded and no hard constraint broken.
  bool feasible() const;
  // 0.0 plus the cost of every soft violation, in list order.
  double soft_cost() const;
};

// A model constraint with the weight its energy was built with: the price
// of a soft one, the penalty weight P of a hard one.
struct CompiledConstraint {
  Constraint constraint;
  bool hard = true;
  double weight = 0.0;
  std::string name{};  // as the model named it at compile time
  std::optional<LinearPlan> plan{};  // of a linear constraint, as compiled
};

// One broken constraint in the fuller report: which one, by index and name,
// and what a Violation says about it.
struct Breach {
  uint64_t constraint = 0;  // in insertion order
  std::string name;
  Violation violation;
};

// The fuller reading of an answer. Unlike Solution, it checks the constraints
// that involve decoded variables only, also when other variables did not decode.
struct Report {
  std::vector<uint64_t> undecoded;  // variable indices, ascending
  std::vector<Breach> breaches;     // in constraint order
  // In the model's sense, when every variable decoded.
  std::optional<double> objective;
};

// A complete assignment checked against a model as it stands, uncompiled.
struct Evaluation {
  // The objective in minimise form: the coefficients of the terms whose
  // literals all hold, summed in term order from 0.0, then the linear terms,
  // then the products, then the constant. Negated, it is a maximised model's
  // objective.
  double objective = 0.0;
  std::vector<Breach> breaches;  // in constraint order

  // No hard constraint broken.
  bool feasible() const;
  // 0.0 plus the cost of every soft breach, in list order.
  double soft_cost() const;
};

// values holds one value per declared variable, in its domain (invariants).
Evaluation evaluate(const Model& model, std::span<const int64_t> values);

// The objective as the model held it at compile time, for the objective of
// decoded answers.
struct CompiledObjective {
  std::vector<Term> terms;         // minimise form
  std::vector<LinearTerm> linear;  // minimise form
  std::vector<ProductTerm> products;  // minimise form
  double constant = 0.0;
  bool maximise = false;
};

// The summary of one judged read.
struct ReadVerdict {
  bool decoded = false;   // every variable has a value
  bool feasible = false;  // decoded, and no hard constraint broken
  double soft_cost = 0.0;  // 0.0 plus price * amount^2 of each soft constraint judged broken, in order
  double objective = 0.0;  // in the model's sense; NaN unless decoded
};

// A value no variable takes: the mark of one whose block spells none.
constexpr int64_t kNoValue = INT64_MIN;

struct Compiled {
  Program program;  // of the final graph; encoded lists every slot of all_slots
  Graph graph;      // slots of the declared variables, then slacks, then ancillas
  std::vector<Slot> slots;      // declared variables, declaration order
  std::vector<Slot> all_slots;  // declared variables, then slack variables
  std::vector<std::string> names;
  std::vector<Domain> domains;
  std::vector<std::string> caveats;  // in the order they were found
  // Advice beyond the caveats: a penalty far above what the objective
  // needs, a higher-order reduction whose strength dwarfs the model.
  std::vector<std::string> notes;
  std::vector<CompiledConstraint> constraints;
  uint64_t ancillas = 0;  // spins added by the higher-order reduction
  CompiledObjective objective;

  // The objective at a complete assignment (one value per declared variable,
  // in its domain), in the model's sense: summed as evaluate sums it, and
  // negated when the model maximises.
  double objective_value(std::span<const int64_t> values) const;

  // Reads an answer from spins of the graph's length. A block that is no
  // valid pattern yields no value, is listed by name and suppresses checking.
  Solution decode(std::span<const int8_t> spins) const;
  // One read of many, judged without building a Solution: values[v] is each
  // variable's value (kNoValue when its block spells none) and amounts[c]
  // how far constraint c is from holding (0.0 when it holds, NaN when a
  // variable it names did not decode). values and amounts have one entry
  // per variable and per constraint.
  ReadVerdict judge(std::span<const int8_t> spins, std::span<int64_t> values, std::span<double> amounts) const;
  // The violations of a complete assignment (every declared name present),
  // in constraint order.
  std::vector<Violation> check(const std::map<std::string, int64_t>& assignment) const;
  // The fuller report of an answer this compiled model decoded: what check
  // gives, and also the breaches among decoded variables when some did not decode.
  Report report(const Solution& answer) const;

  // One annealing run on the given ladder with the given seed, decoded; a
  // set stop flag ends it between sweeps with the best seen so far.
  Solution solve_run(const Schedule& ladder, uint64_t seed, const StopFlag* stop = nullptr) const;
  // One run on the default ladder.
  Solution solve_annealed(uint64_t seed) const;
  // Best of tries (at least 1) runs with seeds 0 .. tries - 1: feasible
  // before infeasible, then strictly lower energy; ties keep the earlier run.
  Solution solve_best_of(uint64_t tries) const;
  Solution solve_best_with(const Schedule& ladder, uint64_t tries) const;

  // What a solve may stop at before its tries are done.
  struct SolveLimits {
    // Looked at between sweeps: the try it cuts short competes with its best
    // so far, and no try starts after it (try 0 always starts).
    const StopFlag* stop = nullptr;
    // No try starts after one whose answer is feasible with energy <= target.
    std::optional<double> target;
  };
  struct SolveOutcome {
    Solution best;
    uint64_t tries = 0;  // begun; the first `tries` of seeds 0, 1, ...
  };
  // solve_best_with within limits: without any, the same answer.
  SolveOutcome solve_best_within(const Schedule& ladder, uint64_t tries, const SolveLimits& limits) const;
};

// What a compile keeps so that the next one, when only the penalty weight or
// the constraints' factors changed, can reuse validation, layout, caveats,
// names and the graph's adjacency and re-weigh the coefficients alone.
struct CompileCache {
  Model model;  // as compiled; a later model must equal it but for penalty and factors
  std::vector<std::optional<size_t>> slack_of;  // each constraint's slack slot, if any
  LinearPlans plans;  // each linear constraint's plan, which no weight changes
  size_t layout_caveats = 0;  // leading caveats that no weight changes
  // The graph before the higher-order reduction, when there was one; the
  // compiled graph itself otherwise.
  std::optional<Graph> unreduced;
  uint64_t reuses = 0;  // compiles since the last full one that re-weighed this structure
  // The builder's coupling calls of the last re-weighing, as (i << 32) | j
  // with i < j, and the adjacency slot each landed in; and the call list's
  // storage, kept for the next builder.
  std::vector<uint64_t> call_pairs;
  std::vector<uint64_t> call_slots;
  std::vector<Coupling> calls;
};

// A full compile that also fills keep for later recompiles.
Compiling<Compiled> compile_keeping(const Model& model, CompileCache& keep);

// The same result as model.compile(), bit for bit. When cache and previous
// are the products of the last successful compile (compile_keeping or this)
// and model differs from cache->model in the penalty weight and factors
// only, the coefficients are re-weighed on previous's structure; otherwise
// it compiles in full. cache holds what the next call needs on success and
// nothing on failure.
Compiling<Compiled> recompile(const Model& model, std::optional<CompileCache>& cache,
                              std::optional<Compiled>&& previous);

// The ladder solving uses when the caller shapes none: 120 rungs of 40
// sweeps from beta 0.05 to 8.0.
Schedule default_solve_ladder();

// The ladder written into a compiled model's program: 80 rungs of 40 sweeps
// from beta 0.05 to 6.0.
Schedule compiled_program_ladder();

}  // namespace kv
