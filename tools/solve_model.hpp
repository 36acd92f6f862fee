// solve on an OMMX instance with constraints: the instance is read as a
// model (its own variables, objective and constraints), compiled and solved,
// and the answer is reported in the instance's variables.
#pragma once

#include <chrono>
#include <string>

namespace kv::tool {

struct Args;

int solve_constrained(const Args& args, const std::string& path, const std::string& bytes,
                      std::chrono::steady_clock::time_point start);

}  // namespace kv::tool
