/*
 * Runs replica-exchange sampling over a strictly ascending ladder of inverse temperatures, with
 * one sampler per replica. replica_at_ maps each rung to the replica standing on it, while
 * samplers_, energies_ and trips_ are indexed by replica. Each round sweeps every replica and then
 * swaps neighbouring rungs. In a paired run, a twin copy on the same graph sweeps too, and cluster
 * moves exchange spins between the replicas of both copies that share a rung. The round then
 * updates round-trip marks and the best state seen. save and restore must walk the fields in the
 * same order.
 */
#include "replica.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include "checkpoint.hpp"
#include "numtext.hpp"

namespace kv::replica {

// Each 64-bit seed joins two consecutive 32-bit draws, the first in the high half, so the list
// depends only on seed, count and stream; a count of 0 gives an empty list.
std::vector<uint64_t> replica_seeds(uint64_t seed, uint64_t count, uint64_t stream) {
  Pcg32 rng(seed, stream);
  std::vector<uint64_t> seeds(count);
  for (auto& s : seeds) {
    const uint64_t high = rng.next_u32();
    s = (high << 32) | rng.next_u32();
  }
  return seeds;
}

// Empty carries no rung, so only the other kinds use the rung prefix.
std::string LadderError::text() const {
  const std::string at = "inverse temperature " + std::to_string(rung);
  switch (kind) {
    case Kind::Empty:
      return "a replica ladder needs at least one inverse temperature";
    case Kind::NotFinite:
    case Kind::Negative:
      return at + " is " + number_text(value) + "; each must be finite and >= 0";
    case Kind::NotAscending:
      return at + " (" + number_text(value) + ") does not exceed the one before it (" + number_text(before) +
             "); the ladder must ascend strictly";
  }
  return {};
}

namespace {

// Reports the first failing rung in ladder order; isfinite catches NaN before any comparison, and
// equal neighbours fail the strict test, so {0.5, 0.5} gives NotAscending at rung 1 with value and
// before both 0.5.
std::optional<LadderError> ladder_error(std::span<const double> betas) {
  if (betas.empty()) return LadderError{LadderError::Kind::Empty, 0};
  for (uint64_t k = 0; k < betas.size(); ++k) {
    if (!std::isfinite(betas[k])) return LadderError{LadderError::Kind::NotFinite, k, betas[k]};
    if (betas[k] < 0.0) return LadderError{LadderError::Kind::Negative, k, betas[k]};
    if (k > 0 && !(betas[k] > betas[k - 1]))
      return LadderError{LadderError::Kind::NotAscending, k, betas[k], betas[k - 1]};
  }
  return std::nullopt;
}

}  // namespace

// Builds one copy without checking the ladder, so callers validate first. Replica k starts on rung
// k, and pairs_ holds one tally per adjacent rung pair. The graph pointer is shared, which lets a
// twin reuse it.
Replicas Replicas::start(std::shared_ptr<const Graph> graph, std::span<const double> betas, uint64_t seed,
                         uint64_t seed_stream, uint64_t exchange_stream) {
  Replicas r;
  r.graph_ = std::move(graph);
  r.betas_.assign(betas.begin(), betas.end());
  const uint64_t count = betas.size();
  const std::vector<uint64_t> seeds = replica_seeds(seed, count, seed_stream);
  r.samplers_.reserve(count);
  r.energies_.reserve(count);
  r.replica_at_.resize(count);
  for (uint64_t k = 0; k < count; ++k) {
    r.samplers_.emplace_back(*r.graph_, seeds[k], betas[k]);
    r.energies_.push_back(r.graph_->energy(r.samplers_.back().spins));
    r.replica_at_[k] = static_cast<uint32_t>(k);
  }
  r.pairs_.resize(count - 1);
  r.trips_.assign(count, Trip::NotYetCold);
  r.exchange_ = Pcg32(seed, exchange_stream);
  r.clusters_.resize(count);
  // Marks the replica on the coldest rung as LeftCold, so round trips are counted from there.
  r.note_ends();
  return r;
}

ReplicasResult Replicas::make(const Graph& graph, std::span<const double> betas, uint64_t seed) {
  // Validation comes first, so start never sees an empty ladder.
  if (auto error = ladder_error(betas)) return *error;
  Replicas r = start(std::make_shared<const Graph>(graph), betas, seed, kStreamReplicaSeeds, kStreamExchange);
  // Seeding best from replica 0 gives note_best a real energy to compare against; its scan then
  // takes any strictly lower starting energy.
  r.best_energy_ = r.energies_[0];
  r.best_spins_ = r.samplers_[0].spins;
  r.note_best();
  return r;
}

ReplicasResult Replicas::make_paired(const Graph& graph, std::span<const double> betas, uint64_t seed,
                                     double cluster_beta_min) {
  ReplicasResult made = make(graph, betas, seed);
  if (auto* r = std::get_if<Replicas>(&made)) {
    // The twin draws its seeds and exchanges from streams of its own, so from the same seed its
    // replicas follow different sequences; note_best runs again to count the twin's starting
    // states.
    r->twin_ = std::make_unique<Replicas>(start(r->graph_, betas, seed, kStreamTwinSeeds, kStreamTwinExchange));
    r->cluster_beta_min_ = cluster_beta_min;
    r->cluster_ = Pcg32(seed, kStreamCluster);
    r->note_best();
  }
  return made;
}

// Cluster moves come after both copies have swept and exchanged, and the bookkeeping sees the
// spins they leave.
void Replicas::round() {
  advance();
  if (twin_) {
    twin_->advance();
    twin_->note_ends();
    cluster_moves();
  }
  note_ends();
  note_best();
}

void Replicas::advance() {
  const uint64_t count = betas_.size();
  // Each replica draws only from its own sampler, so this order is free.
  for (uint64_t k = 0; k < count; ++k) {
    // The beta and rule are set before every sweep because exchanges move replicas between rungs,
    // so a sampler's temperature changes over time.
    Sampler& s = samplers_[replica_at_[k]];
    s.beta = betas_[k];
    s.rule = rule_;
    s.sweep();
    // The sampler keeps the energy up to date on exact graphs and sums it
    // only when it must: the same double as Graph::energy either way.
    energies_[replica_at_[k]] = s.energy();
  }
  // One uniform per attempted pair whatever the outcome, so the exchange
  // stream's position depends only on the number of rounds.
  for (uint64_t k = rounds_ % 2; k + 1 < count; k += 2) {
    const uint32_t a = replica_at_[k], b = replica_at_[k + 1];
    // Even rounds pair rungs (0,1), (2,3)…, odd rounds (1,2), (3,4)…. Example: betas 1 and 2 with
    // energies -3 and -5 give log_ratio = (-1)(2) = -2, so the swap is accepted when u < e^-2 ≈
    // 0.135. Only places swap; samplers keep their replica.
    const double log_ratio = (betas_[k] - betas_[k + 1]) * (energies_[a] - energies_[b]);
    const double u = exchange_.next_f64();
    ++pairs_[k].attempts;
    if (u < std::exp(log_ratio)) {
      ++pairs_[k].accepts;
      std::swap(replica_at_[k], replica_at_[k + 1]);
    }
  }
  ++rounds_;
}

// Pairs, rung by rung, this copy's replica with the twin's replica on the same rung. Rungs below
// cluster_beta_min_ are skipped, and a NaN minimum skips every rung. Energies are resummed only
// when a move flipped something.
void Replicas::cluster_moves() {
  Replicas& other = *twin_;
  for (uint64_t k = 0; k < betas_.size(); ++k) {
    if (!(betas_[k] >= cluster_beta_min_)) continue;
    const uint32_t a = replica_at_[k], b = other.replica_at_[k];
    Sampler& sa = samplers_[a];
    Sampler& sb = other.samplers_[b];
    const uint64_t flipped = cluster_move(*graph_, sa.spins, sb.spins, cluster_, scratch_);
    if (flipped == 0) continue;
    ++clusters_[k].moves;
    clusters_[k].sites += flipped;
    // The samplers see their spins written from outside and sum again.
    energies_[a] = sa.energy();
    other.energies_[b] = sb.energy();
  }
}

// Collects the sites where a and b differ. It gives up, returning 0, when none differ or when more
// than half do: with n = 10, six differing sites return 0. Otherwise it grows a cluster
// breadth-first from a random differing site, through edges of nonzero weight, to neighbours that
// also differ. Swapping a and b over the cluster flips both copies there. It returns the cluster
// size.
uint64_t cluster_move(const Graph& graph, std::span<int8_t> a, std::span<int8_t> b, Pcg32& rng,
                      ClusterScratch& scratch) {
  const uint64_t n = graph.n;
  std::vector<uint32_t>& differ = scratch.differ;
  differ.clear();
  for (uint64_t i = 0; i < n; ++i)
    if (a[i] != b[i]) differ.push_back(static_cast<uint32_t>(i));
  if (differ.empty() || differ.size() > n / 2) return 0;
  std::vector<uint8_t>& taken = scratch.taken;
  // resize keeps old entries, which are all 0 because the loop below clears every mark it set;
  // this leaves scratch ready for the next call.
  taken.resize(n, 0);
  std::vector<uint32_t>& cluster = scratch.cluster;
  cluster.assign(1, differ[rng.index_below(differ.size())]);
  taken[cluster[0]] = 1;
  // The cluster list doubles as the queue of the breadth-first growth.
  for (size_t next = 0; next < cluster.size(); ++next) {
    const uint32_t i = cluster[next];
    for (uint64_t slot = graph.offsets[i]; slot < graph.offsets[i + 1]; ++slot) {
      const uint32_t j = graph.neighbours[slot];
      if (graph.weights[slot] != 0.0 && !taken[j] && a[j] != b[j]) {
        taken[j] = 1;
        cluster.push_back(j);
      }
    }
  }
  for (const uint32_t i : cluster) {
    std::swap(a[i], b[i]);
    taken[i] = 0;
  }
  return cluster.size();
}

// A replica counts a round trip when it goes from the cold end to the hot end and back. Reaching
// rung 0 after LeftCold sets ReachedHot. Arriving at the last rung while ReachedHot adds a trip.
// Every replica on the last rung is then marked LeftCold. A one-rung ladder tracks nothing.
void Replicas::note_ends() {
  if (betas_.size() < 2) return;
  Trip& hot = trips_[replica_at_.front()];
  if (hot == Trip::LeftCold) hot = Trip::ReachedHot;
  Trip& cold = trips_[replica_at_.back()];
  if (cold == Trip::ReachedHot) ++round_trips_;
  cold = Trip::LeftCold;
}

void Replicas::note_best() {
  // Rung order, strictly lower: ties keep what was seen first.
  for (const uint32_t i : replica_at_) {
    if (energies_[i] < best_energy_) {
      best_energy_ = energies_[i];
      best_spins_ = samplers_[i].spins;
    }
  }
  // The twin is scanned after this copy, so a tie between copies keeps this copy's state.
  if (!twin_) return;
  for (const uint32_t i : twin_->replica_at_) {
    if (twin_->energies_[i] < best_energy_) {
      best_energy_ = twin_->energies_[i];
      best_spins_ = twin_->samplers_[i].spins;
    }
  }
}

// Writes the graph, ladder, rule, this copy, counters, best state and copy count, then the
// twin-only fields. The twin's rounds_ is not written because it equals this copy's.
void Replicas::save(checkpoint::Writer& w) const {
  checkpoint::put(w, *graph_);
  w.f64s(betas_);
  w.u8(static_cast<uint8_t>(rule_));
  save_copy(w);
  w.u64(rounds_);
  w.u64(round_trips_);
  w.spins(best_spins_);
  w.f64(best_energy_);
  w.u8(static_cast<uint8_t>(copies()));
  if (!twin_) return;
  twin_->save_copy(w);
  w.u64(twin_->round_trips_);
  w.f64(cluster_beta_min_);
  w.pcg(cluster_);
  for (const ClusterTally& c : clusters_) {
    w.u64(c.moves);
    w.u64(c.sites);
  }
}

// Samplers are written in replica order, each with its seed, beta, generator state and spins.
void Replicas::save_copy(checkpoint::Writer& w) const {
  for (const Sampler& s : samplers_) {
    w.u64(s.seed);
    w.f64(s.beta);
    w.pcg(s.rng);
    w.spins(s.spins);
  }
  w.f64s(energies_);
  w.u32s(replica_at_);
  for (const PairTally& p : pairs_) {
    w.u64(p.attempts);
    w.u64(p.accepts);
  }
  for (const Trip t : trips_) w.u8(static_cast<uint8_t>(t));
  w.pcg(exchange_);
}

// Repeats the ladder checks of ladder_error but reports corruption. Rule bytes above metropolis's
// are refused. The twin takes the graph, ladder, rule and rounds_ from the main copy, and its
// clusters_ is only sized because the tallies live in the main copy.
Replicas Replicas::restore(checkpoint::Reader& r) {
  using checkpoint::Reader;
  Replicas run;
  run.graph_ = std::make_shared<const Graph>(checkpoint::get_graph(r));
  run.betas_ = r.f64s();
  const uint64_t count = run.betas_.size();
  if (count == 0) Reader::corrupt("its replica ladder is empty");
  for (uint64_t k = 0; k < count; ++k)
    if (!std::isfinite(run.betas_[k]) || run.betas_[k] < 0.0 || (k > 0 && !(run.betas_[k] > run.betas_[k - 1])))
      Reader::corrupt("its replica ladder is not a finite, non-negative, ascending one");
  const uint8_t rule = r.u8();
  if (rule > static_cast<uint8_t>(Rule::metropolis)) Reader::corrupt("its update rule is unknown");
  run.rule_ = static_cast<Rule>(rule);
  run.restore_copy(r);
  run.rounds_ = r.u64();
  run.round_trips_ = r.u64();
  run.best_spins_ = r.spins(run.graph_->n);
  run.best_energy_ = r.f64();
  run.clusters_.resize(count);
  const uint8_t copies = r.u8();
  if (copies != 1 && copies != 2) Reader::corrupt("it holds " + std::to_string(copies) + " copies of its run, not 1 or 2");
  if (copies == 1) return run;
  auto twin = std::unique_ptr<Replicas>(new Replicas);
  twin->graph_ = run.graph_;
  twin->betas_ = run.betas_;
  twin->rule_ = run.rule_;
  twin->restore_copy(r);
  twin->rounds_ = run.rounds_;
  twin->round_trips_ = r.u64();
  twin->clusters_.resize(count);
  run.twin_ = std::move(twin);
  run.cluster_beta_min_ = r.f64();
  // NaN is refused, while an infinite minimum is accepted: +inf makes cluster_moves skip every
  // finite rung.
  if (std::isnan(run.cluster_beta_min_)) Reader::corrupt("its cluster moves start at a NaN inverse temperature");
  run.cluster_ = r.pcg();
  for (ClusterTally& c : run.clusters_) {
    c.moves = r.u64();
    c.sites = r.u64();
  }
  return run;
}

// Rebuilds one copy's samplers from saved spins. It also checks that replica_at_ puts each replica
// on exactly one rung: {0, 0, 2} fails at the second 0, and an index of count or more fails at
// once.
void Replicas::restore_copy(checkpoint::Reader& r) {
  using checkpoint::Reader;
  const uint64_t n = graph_->n, count = betas_.size();
  samplers_.reserve(count);
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t seed = r.u64();
    const double beta = r.f64();
    const Pcg32 rng = r.pcg();
    const std::vector<int8_t> spins = r.spins(n);
    samplers_.emplace_back(*graph_, seed, beta, spins);
    // The saved generator state replaces whatever the constructor set up, so sampling resumes
    // where it stopped.
    samplers_.back().rng = rng;
  }
  energies_ = r.f64s();
  replica_at_ = r.u32s();
  if (energies_.size() != count || replica_at_.size() != count)
    Reader::corrupt("its replicas' energies and places do not match its ladder");
  std::vector<char> placed(count, 0);
  for (const uint32_t i : replica_at_) {
    if (i >= count || placed[i]) Reader::corrupt("its replicas do not hold one rung each");
    placed[i] = 1;
  }
  pairs_.resize(count - 1);
  for (PairTally& p : pairs_) {
    p.attempts = r.u64();
    p.accepts = r.u64();
  }
  trips_.resize(count);
  for (Trip& t : trips_) {
    const uint8_t value = r.u8();
    if (value > static_cast<uint8_t>(Trip::ReachedHot)) Reader::corrupt("a replica's round-trip mark holds " + std::to_string(value));
    t = static_cast<Trip>(value);
  }
  exchange_ = r.pcg();
}

// The mean spin of the replica now on rung k, not of replica k.
double Replicas::magnetization(uint64_t k) const {
  int64_t sum = 0;
  for (const int8_t s : samplers_[replica_at_[k]].spins) sum += s;
  return static_cast<double>(sum) / static_cast<double>(graph_->n);
}

// b is read at a's indices, so it must be at least as long. Example: a = {1,1,-1,-1} and b =
// {1,-1,-1,-1} give (1 - 1 + 1 + 1) / 4 = 0.5.
double overlap(std::span<const int8_t> a, std::span<const int8_t> b) {
  int64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return static_cast<double>(sum) / static_cast<double>(a.size());
}

}  // namespace kv::replica
