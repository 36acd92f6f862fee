// solve --reads, and the pieces of a solve report both solve paths share.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace kv::tool {

struct Args;
struct Problem;
class Report;

// The cut of the answer on a max-cut graph, beside its energy.
void add_cut(Report& report, const Problem& p, std::span<const int8_t> spins);

double seconds_since(std::chrono::steady_clock::time_point start);

// Runs --reads independent reads of method (anneal or tabu) on p and prints
// the best; returns the exit status.
int solve_reads(const Args& args, const Problem& p, const std::string& method,
                std::chrono::steady_clock::time_point start);

}  // namespace kv::tool
