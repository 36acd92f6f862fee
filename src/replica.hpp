// Replica exchange (parallel tempering): one heat-bath (or Metropolis) chain
// per rung of an ascending inverse-temperature ladder, with Metropolis swaps
// of neighbouring rungs' configurations after every round of sweeps.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "gibbs.hpp"
#include "graph.hpp"
#include "rng.hpp"

namespace kv::checkpoint {
class Writer;
class Reader;
}  // namespace kv::checkpoint

namespace kv::replica {

// Streams of this module, chosen to collide with none of rng.hpp's (0x5EED,
// 0x7AB0, 0x9A11E4, 0, 0x5D9A, 0x1A9C05). The replicas' Gibbs samplers keep
// the sampler's own stream 0x5EED with the seeds drawn here.
inline constexpr uint64_t kStreamReplicaSeeds = 0xA5E1;
inline constexpr uint64_t kStreamExchange = 0xA5E2;

// Seed of replica k's sampler: the k-th 64-bit value (high word drawn first)
// of Pcg32(seed, 0xA5E1). Replicas are seeded apart from each other and from
// the exchange stream, so the order in which they are swept changes nothing.
std::vector<uint64_t> replica_seeds(uint64_t seed, uint64_t count);

struct LadderError {
  enum class Kind : uint8_t { Empty, NotFinite, Negative, NotAscending };
  Kind kind = Kind::Empty;
  uint64_t rung = 0;  // the first offending rung (NotAscending: the later of the pair)
  double value = 0.0;   // its inverse temperature
  double before = 0.0;  // NotAscending: the one before it

  std::string text() const;
};

// What one round did, for callers that record or inspect it.
struct PairTally {
  uint64_t attempts = 0;
  uint64_t accepts = 0;
};

class Replicas;
using ReplicasResult = std::variant<Replicas, LadderError>;

class Replicas {
 public:
  // Validates the ladder (non-empty, finite, >= 0, strictly ascending) and
  // draws replica k's random start from its sampler, replica k starting at
  // rung k. The graph is copied.
  static ReplicasResult make(const Graph& graph, std::span<const double> betas, uint64_t seed);

  // One round: every replica sweeps once at its rung's beta; then, on even
  // rounds the pairs (0,1), (2,3), ... and on odd rounds (1,2), (3,4), ...
  // each draw one uniform u from the exchange stream and swap configurations
  // when u < exp((beta_k - beta_k+1) * (E_k - E_k+1)). Then the round-trip
  // and lowest-energy bookkeeping sees the new assignment.
  void round();

  // The update rule of every replica's sweeps from the next round on.
  void set_rule(Rule rule) { rule_ = rule; }
  Rule rule() const { return rule_; }

  // The run's whole state for a checkpoint; restore reads it back into a run
  // that continues bit for bit, or throws checkpoint::Refused.
  void save(checkpoint::Writer& w) const;
  static Replicas restore(checkpoint::Reader& r);

  uint64_t count() const { return betas_.size(); }
  uint64_t n() const { return graph_->n; }
  uint64_t rounds() const { return rounds_; }
  const Graph& graph() const { return *graph_; }
  std::span<const double> betas() const { return betas_; }

  // Readers by rung k (< count()).
  uint32_t replica_at(uint64_t k) const { return replica_at_[k]; }
  double energy(uint64_t k) const { return energies_[replica_at_[k]]; }
  double magnetization(uint64_t k) const;
  std::span<const int8_t> spins(uint64_t k) const { return samplers_[replica_at_[k]].spins; }
  // Of the pair of rungs (k, k + 1), k < count() - 1.
  const PairTally& pair(uint64_t k) const { return pairs_[k]; }

  // Completed journeys coldest rung -> hottest rung -> coldest rung, summed
  // over replicas; with one rung there are none.
  uint64_t round_trips() const { return round_trips_; }
  double best_energy() const { return best_energy_; }
  std::span<const int8_t> best_spins() const { return best_spins_; }

 private:
  // Where a replica stands on its way to a round trip.
  enum class Trip : uint8_t { NotYetCold, LeftCold, ReachedHot };

  Replicas() = default;
  void note_ends();
  void note_best();

  std::unique_ptr<const Graph> graph_;  // on the heap: the samplers point at it
  std::vector<double> betas_;
  Rule rule_ = Rule::heat_bath;
  std::vector<Sampler> samplers_;  // by replica
  std::vector<double> energies_;   // by replica
  std::vector<uint32_t> replica_at_;
  std::vector<PairTally> pairs_;
  std::vector<Trip> trips_;  // by replica
  Pcg32 exchange_;
  uint64_t rounds_ = 0;
  uint64_t round_trips_ = 0;
  std::vector<int8_t> best_spins_;
  double best_energy_ = 0.0;
};

// (1/n) sum_i a_i b_i, the integer sum converted once; NaN for n = 0.
double overlap(std::span<const int8_t> a, std::span<const int8_t> b);

}  // namespace kv::replica
