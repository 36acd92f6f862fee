// Many independent reads of one problem, on several threads: read r is a
// fresh run from its seed alone, so a read's result does not depend on how
// many threads ran it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graph.hpp"
#include "stop.hpp"

namespace kv::tool {

// One read's result: its best spins and their graph energy.
struct ReadResult {
  std::vector<int8_t> spins;
  double energy = 0.0;
  uint64_t updates = 0;  // spin updates the read made, for the progress line
};

// Read r from seed alone, ended early when stop is set: then nothing, since a
// read cut short is not the read its seed names.
using ReadRun = std::function<std::optional<ReadResult>(uint64_t read, uint64_t seed, const kv::StopFlag* stop)>;

struct ReadsPlan {
  uint64_t reads = 1;
  uint64_t jobs = 1;
  uint64_t seed = 0;                 // read r gets kv::read_seed(seed, r)
  std::optional<double> time_limit;  // seconds; running reads stop at it too
  std::optional<double> target;      // reported energy (graph energy + offset)
  double offset = 0.0;
};

struct ReadsDone {
  // The reads that ran to the end, in index order: read[k] ran from seeds[k]
  // and reached energies[k] (graph energy + offset). Without a stop that is
  // every read; a target met at read t keeps reads up to t (each before it
  // missed it); a time limit or a signal stops the reads running and starts
  // no more, so the reads kept are those that had ended.
  std::vector<uint64_t> read;
  std::vector<uint64_t> seeds;
  std::vector<double> energies;
  uint64_t best = 0;  // position in read of the lowest energy, earliest on ties
  std::vector<int8_t> best_spins;
  double best_graph_energy = 0.0;
  std::string stopped;  // "", "target", "time limit" or "signal"
};

// Runs the plan's reads on plan.jobs threads, handing them out in index
// order. stop is the tool's flag, which a signal sets (interrupted() says
// so); the time limit sets it too. Memory grows with the reads that end, not
// with the reads asked for. On a terminal a progress line shows the reads
// ended, the best energy and the updates per second.
ReadsDone run_reads(const ReadsPlan& plan, const ReadRun& run, kv::StopFlag& stop);

}  // namespace kv::tool
