// solve --initial: the states many reads start from, read from a text file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kv::tool {

struct Problem;

// The starts of reads reads: rows of n spins, one row shared by every read or
// one per read.
struct Starts {
  std::vector<int8_t> spins;
  uint64_t n = 0;
  uint64_t rows = 0;

  std::span<const int8_t> of(uint64_t read) const { return {spins.data() + (rows == 1 ? 0 : read * n), n}; }
};

// The states in the file at path, one a line: p's values separated by spaces
// or commas (-1 and +1 for a spin model, 0 and 1 for a 0/1 model), or the
// spins as solve prints them (`++-+`, after an optional `spins`). Blank lines
// and lines starting with # are skipped. A fault in the file, or a count of
// states that is neither 1 nor reads, is a Failure naming the file and line;
// a program with ancilla spins, which no state gives, is refused.
Starts read_starts(const std::string& path, const Problem& p, uint64_t reads);

}  // namespace kv::tool
