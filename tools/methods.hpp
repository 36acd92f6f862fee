// The solve command's methods: each runs one of the library's solvers on a
// problem with the options it was given.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "gibbs.hpp"
#include "problem.hpp"
#include "schedule.hpp"
#include "tabu.hpp"

namespace kv::tool {

struct Solved {
  std::vector<int8_t> spins;  // all graph spins, ancillas included
  double energy = 0.0;        // graph energy of spins
  std::vector<double> trace;  // best graph energy after each rung (anneal)
  std::vector<std::pair<std::string, std::string>> extra;  // further results: key, JSON value
  uint64_t rungs = 0;  // the rungs of the ladder, run or not (anneal)
  std::string how_far;  // what a stop left run, as "N of M iterations"
};

// The annealing range kv_beta_range reads from the coefficients, or (1, 2)
// when they are all zero.
std::pair<double, double> default_beta_range(const kv::Graph& graph);

// The ladder the options ask for: the program's own stages when it has some
// and no ladder option is given, else the geometric ladder, each beta that is
// not given taken from default_beta_range.
kv::Schedule anneal_schedule(const Problem& p, const Args& args);
kv::tabu::Params tabu_params(const Args& args);
// --rule: heat-bath (the default) or metropolis.
kv::Rule rule_option(const Args& args);

// Stops between sweeps when interrupted, with the best found so far.
Solved run_anneal(const Problem& p, const Args& args);
Solved run_tabu(const Problem& p, const Args& args);
Solved run_popanneal(const Problem& p, const Args& args);
Solved run_exact(const Problem& p, const Args& args);
Solved run_branch(const Problem& p, const Args& args);

}  // namespace kv::tool
