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

// The objective the file means, beside the energy, when the file maximises:
// the cut of a max-cut graph (the sum of the weights of the edges cut), else
// the objective -(energy), energy including the offset.
void add_objective(Report& report, const Problem& p, std::span<const int8_t> spins, double energy);

double seconds_since(std::chrono::steady_clock::time_point start);

// The exit status of a many-read solve whose report is printed: 0, or after a
// signal 128 + its number, with a line on stderr saying how far the reads got.
int reads_exit(uint64_t ended, uint64_t asked);

// Runs --reads independent reads of method (anneal or tabu) on p and prints
// the best; returns the exit status.
int solve_reads(const Args& args, const Problem& p, const std::string& method,
                std::chrono::steady_clock::time_point start);

}  // namespace kv::tool
