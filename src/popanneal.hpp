// Population annealing: a population of replicas carried up a ladder of
// inverse temperatures, resampled by Boltzmann reweighting between rungs and
// equilibrated by Gibbs sweeps; yields the best configuration seen, an
// estimate of ln Z and the family statistic rho.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "gibbs.hpp"
#include "graph.hpp"
#include "rng.hpp"
#include "stop.hpp"

namespace kv::popanneal {

struct Params {
  std::vector<double> betas;  // run in order
  uint64_t population = 1;    // nominal size R; 0 is read as 1
  uint64_t sweeps = 1;        // Gibbs sweeps per replica after each rung

  // betas[k] = (k * beta) / steps for k = 0 .. steps.
  static Params linear_from_zero(double beta, uint64_t steps);
};

struct Result {
  std::vector<int8_t> spins;  // lowest-energy configuration seen
  std::vector<double> rho_history;
  std::vector<uint64_t> sizes;
  std::vector<double> ln_z_history;  // ln Z after each resampling, at betas[1], betas[2], ...
  double energy = 0.0;  // Graph::energy of spins, recomputed at the end
  double ln_z = 0.0;
  double rho = 1.0;  // largest rho_history value, at least 1
  bool ln_z_valid = false;  // ln_z is absolute only when the ladder starts at 0
};

// Everything a run carries from one replica's sweeps to the next: enough to
// continue it bit for bit. Replica r's spins are at [r * n, (r + 1) * n).
struct State {
  Params params;
  uint64_t seed = 0;
  Pcg32 rng;          // resampling, stream 0x9A11E4
  Pcg32 sampler_rng;  // the one Gibbs sampler's generator
  std::vector<int8_t> spins;
  std::vector<uint32_t> families;
  std::vector<double> energies;
  std::vector<int8_t> best_spins;  // lowest energy seen
  double best_energy = 0.0;
  double ln_z = 0.0;
  bool ln_z_valid = false;
  std::vector<double> ln_z_history;
  std::vector<double> rho_history;
  std::vector<uint64_t> sizes;
  uint64_t rung = 0;      // the rung whose sweeps are under way
  uint64_t next = 0;      // the next replica to sweep at that rung
  bool finished = false;  // the ladder ran out, or the weights broke down

  uint64_t population() const { return energies.size(); }
};

// A run that advances a replica's sweeps at a time, so that it can be stopped,
// saved and continued; run to its end it gives exactly what run() gives. The
// graph must outlive it.
class Run {
 public:
  // Draws the initial population and sweeps nothing. Memory exhaustion,
  // including a population too large to count, throws std::bad_alloc.
  Run(const Graph& graph, Params params, uint64_t seed);

  // Continues a run from a state it was in on this graph. The state must be
  // one a run left (checked by whoever read it from outside).
  Run(const Graph& graph, State state);

  // Goes on until `rungs` more rungs have had all their sweeps (a rung cut
  // short by a stop counts once it is finished), the ladder ends, or the flag
  // is set, which is looked at before each replica's sweeps. Returns the rungs
  // finished by this call.
  uint64_t advance(uint64_t rungs, const StopFlag* stop = nullptr);

  bool finished() const { return state_.finished; }
  // Rungs whose sweeps are all done.
  uint64_t rungs_done() const;
  const State& state() const { return state_; }
  // Hands the state over, leaving the run unusable.
  State release() && { return std::move(state_); }
  const Graph& graph() const { return *graph_; }

  // The result so far: the best seen, the histories, and ln Z at the beta of
  // the last rung resampled to; run()'s result once finished.
  Result result() const;

 private:
  void sweep_next();
  void resample();

  const Graph* graph_;
  State state_;
  std::optional<Sampler> sampler_;  // absent without spins or without rungs
  // Reused between resamplings: the population being drawn.
  std::vector<int8_t> next_spins_;
  std::vector<uint32_t> next_families_;
  std::vector<double> next_energies_;
  std::vector<double> weights_;
  std::vector<uint64_t> family_counts_;
};

// Resampling draws from Pcg32(seed, 0x9A11E4); one Gibbs sampler seeded with
// seed ^ 0x9E3779B9 serves every replica. Numerical breakdown of the weights
// ends the annealing early and the result covers the rungs completed. An
// empty ladder returns the best of the random initial population. Memory
// exhaustion, including a population too large to count, throws std::bad_alloc.
// A set stop flag ends the run before the next replica's sweeps, with the
// result so far (Run::result).
Result run(const Graph& graph, const Params& params, uint64_t seed, const StopFlag* stop = nullptr);

}  // namespace kv::popanneal
