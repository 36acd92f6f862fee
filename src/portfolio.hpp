// A portfolio of the library's methods for the best answer within a budget.
// Tasks come in generations of four: annealing, tabu search from the best
// state of the generations before (perturbed), replica exchange and population
// annealing, each generation doing twice the work of the one before (up to a
// cap), so that early answers come fast and later ones from long runs. Every
// task is a pure function of the graph, the seed, its index and the state it
// starts from: callers run a generation's tasks on any threads and get the
// same results.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "graph.hpp"
#include "stop.hpp"

namespace kv::portfolio {

enum class Method : uint32_t { anneal = 1, tabu = 2, replicas = 3, popanneal = 4 };

inline constexpr uint64_t kTasksPerGeneration = 4;

// Stream of the perturbations of the tabu tasks' starts, colliding with no
// other stream of the library.
inline constexpr uint64_t kStreamPerturb = 0xB0F1;

const char* method_name(Method method);
Method method_of(uint64_t task);

struct Outcome {
  std::vector<int8_t> spins;  // the best state the task saw
  double energy = 0.0;        // Graph::energy of spins
  bool finished = false;      // false when a stop cut the task short
};

// Runs task `task` of the portfolio drawn from seed. elite is empty or the
// n spins of the best state of the generations before the task's (the lowest
// energy, the earliest task on ties); only tabu tasks read it. A set stop
// flag ends the task between its steps, with the best it saw.
Outcome run(const Graph& graph, uint64_t seed, uint64_t task, std::span<const int8_t> elite,
            const StopFlag* stop = nullptr);

}  // namespace kv::portfolio
