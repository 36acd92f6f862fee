// Replica exchange (parallel tempering): one heat-bath (or Metropolis) chain
// per rung of an ascending inverse-temperature ladder, with Metropolis swaps
// of neighbouring rungs' configurations after every round of sweeps;
// optionally two such ladders side by side, joined by isoenergetic cluster
// moves at each rung.
#pragma once

#include <cmath>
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
// A paired run's second copy draws its replicas' seeds and its exchanges from
// these, and the cluster moves between the copies their sites from the last.
inline constexpr uint64_t kStreamTwinSeeds = 0xA5E3;
inline constexpr uint64_t kStreamTwinExchange = 0xA5E4;
inline constexpr uint64_t kStreamCluster = 0xA5E5;

// Seed of replica k's sampler: the k-th 64-bit value (high word drawn first)
// of Pcg32(seed, stream). Replicas are seeded apart from each other and from
// the exchange stream, so the order in which they are swept changes nothing.
std::vector<uint64_t> replica_seeds(uint64_t seed, uint64_t count, uint64_t stream = kStreamReplicaSeeds);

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

// Cluster moves made at one rung of a paired run, and the sites they flipped.
struct ClusterTally {
  uint64_t moves = 0;
  uint64_t sites = 0;
};

// Work space of cluster_move, kept between calls.
struct ClusterScratch {
  std::vector<uint32_t> differ;
  std::vector<uint32_t> cluster;
  std::vector<uint8_t> taken;
};

// One isoenergetic cluster move between configurations a and b of `graph`
// (each of length n), drawing one uniform from rng only when it moves: among
// the sites where they differ, picks one uniformly, grows the connected
// cluster of differing sites around it along the nonzero couplings, and swaps
// that cluster between a and b. The pair's total energy is unchanged and the
// move undoes itself, so it is always accepted. Does nothing when a and b are
// equal or differ in more than half the sites (there the differing sites
// usually percolate, and swapping most of both configurations achieves
// little that exchange does not). Returns the sites swapped (0: no move).
uint64_t cluster_move(const Graph& graph, std::span<int8_t> a, std::span<int8_t> b, Pcg32& rng,
                      ClusterScratch& scratch);

class Replicas;
using ReplicasResult = std::variant<Replicas, LadderError>;

class Replicas {
 public:
  // Validates the ladder (non-empty, finite, >= 0, strictly ascending) and
  // draws replica k's random start from its sampler, replica k starting at
  // rung k. The graph is copied.
  static ReplicasResult make(const Graph& graph, std::span<const double> betas, uint64_t seed);

  // Two copies of the run over the same ladder: copy 0 is the run make()
  // starts, copy 1 an independent one seeded from the streams 0xA5E3 and
  // 0xA5E4 under the same seed. A round runs a round of each copy, then makes
  // one cluster_move between the copies' configurations at every rung whose
  // beta is at least cluster_beta_min, from rung 0 up, with the cluster stream
  // 0xA5E5 (+inf: none; 0: every rung). The readers without a copy read copy
  // 0; round trips are summed over both copies and the best seen is taken
  // over both, copy 0's rungs first. cluster_beta_min must not be NaN.
  static ReplicasResult make_paired(const Graph& graph, std::span<const double> betas, uint64_t seed,
                                    double cluster_beta_min);

  // One round: every replica sweeps once at its rung's beta; then, on even
  // rounds the pairs (0,1), (2,3), ... and on odd rounds (1,2), (3,4), ...
  // each draw one uniform u from the exchange stream and swap configurations
  // when u < exp((beta_k - beta_k+1) * (E_k - E_k+1)). A paired run does the
  // same in its second copy and then makes its cluster moves. Then the
  // round-trip and lowest-energy bookkeeping sees the new assignment.
  void round();

  // The update rule of every replica's sweeps from the next round on.
  void set_rule(Rule rule) {
    rule_ = rule;
    if (twin_) twin_->rule_ = rule;
  }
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
  // over replicas (of both copies); with one rung there are none.
  uint64_t round_trips() const { return round_trips_ + (twin_ ? twin_->round_trips_ : 0); }
  double best_energy() const { return best_energy_; }
  std::span<const int8_t> best_spins() const { return best_spins_; }

  // Paired runs: copies() is 2, copy(1) the second copy (read only its
  // rung readers and pair tallies; the whole run's are here).
  uint32_t copies() const { return twin_ ? 2 : 1; }
  const Replicas& copy(uint32_t c) const { return c == 1 ? *twin_ : *this; }
  double cluster_beta_min() const { return cluster_beta_min_; }
  // By rung; all zero on a run of one copy.
  const ClusterTally& clusters(uint64_t k) const { return clusters_[k]; }

 private:
  // Where a replica stands on its way to a round trip.
  enum class Trip : uint8_t { NotYetCold, LeftCold, ReachedHot };

  Replicas() = default;
  // On a checked ladder, one copy's replicas and exchange, drawn from the streams given.
  static Replicas start(std::shared_ptr<const Graph> graph, std::span<const double> betas, uint64_t seed,
                        uint64_t seed_stream, uint64_t exchange_stream);
  // A round's sweeps and exchanges, without the bookkeeping.
  void advance();
  void cluster_moves();
  // The part of the state each copy has on its own.
  void save_copy(checkpoint::Writer& w) const;
  void restore_copy(checkpoint::Reader& r);
  void note_ends();
  void note_best();

  std::shared_ptr<const Graph> graph_;  // on the heap: the samplers (of both copies) point at it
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

  // Paired runs only; the second copy keeps no best of its own.
  std::unique_ptr<Replicas> twin_;
  double cluster_beta_min_ = INFINITY;
  Pcg32 cluster_;
  std::vector<ClusterTally> clusters_;  // by rung
  ClusterScratch scratch_;
};

// (1/n) sum_i a_i b_i, the integer sum converted once; NaN for n = 0.
double overlap(std::span<const int8_t> a, std::span<const int8_t> b);

}  // namespace kv::replica
