// solve without a method, within a time limit: the library's portfolio of
// methods run generation by generation on several threads, the best state of
// each generation handed to the next one's tabu search.
#pragma once

#include <chrono>

#include "args.hpp"
#include "problem.hpp"

namespace kv::tool {

int solve_portfolio(const Args& args, const Problem& p, std::chrono::steady_clock::time_point start);

}  // namespace kv::tool
