// Many independent reads of one problem, on several threads: read r is a
// fresh run from seeds[r] alone, so the reads and their order do not depend
// on how many threads ran them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph.hpp"

namespace kv::tool {

// The seeds of reads 0 .. count-1 drawn from seed by kv::read_seed, the
// library's rule that the Python sample sets take too.
std::vector<uint64_t> read_seeds(uint64_t seed, uint64_t count);

// One read: the best spins and their graph energy, from a seed alone.
using ReadRun = std::function<std::pair<std::vector<int8_t>, double>(uint64_t seed)>;

struct ReadsPlan {
  uint64_t reads = 1;
  uint64_t jobs = 1;
  std::optional<double> time_limit;  // seconds; no read starts after it
  std::optional<double> target;      // reported energy (graph energy + offset)
  double offset = 0.0;
};

struct ReadsDone {
  // Reads 0 .. energies.size() - 1 ran, each with seeds[r] and energies[r]
  // (graph energy + offset). A target met at read t reports reads 0 .. t
  // whatever the threads did beyond it; a time limit or a signal stops the
  // reads from starting, and those begun finish, so the reads that ran are
  // always the first ones.
  std::vector<uint64_t> seeds;
  std::vector<double> energies;
  uint64_t best = 0;  // lowest energy, earliest on ties
  std::vector<int8_t> best_spins;
  double best_graph_energy = 0.0;
  std::string stopped;  // "", "target", "time limit" or "signal"
};

// Runs the plan's reads of run on plan.jobs threads; stop() is asked before
// each read starts (a signal, say).
ReadsDone run_reads(const ReadsPlan& plan, const std::vector<uint64_t>& seeds, const ReadRun& run,
                    const std::function<bool()>& stop);

}  // namespace kv::tool
