#include "replica.hpp"

#include <cmath>
#include <utility>

#include "checkpoint.hpp"
#include "numtext.hpp"

namespace kv::replica {

std::vector<uint64_t> replica_seeds(uint64_t seed, uint64_t count) {
  Pcg32 rng(seed, kStreamReplicaSeeds);
  std::vector<uint64_t> seeds(count);
  for (auto& s : seeds) {
    const uint64_t high = rng.next_u32();
    s = (high << 32) | rng.next_u32();
  }
  return seeds;
}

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

ReplicasResult Replicas::make(const Graph& graph, std::span<const double> betas, uint64_t seed) {
  if (betas.empty()) return LadderError{LadderError::Kind::Empty, 0};
  for (uint64_t k = 0; k < betas.size(); ++k) {
    if (!std::isfinite(betas[k])) return LadderError{LadderError::Kind::NotFinite, k, betas[k]};
    if (betas[k] < 0.0) return LadderError{LadderError::Kind::Negative, k, betas[k]};
    if (k > 0 && !(betas[k] > betas[k - 1]))
      return LadderError{LadderError::Kind::NotAscending, k, betas[k], betas[k - 1]};
  }
  Replicas r;
  r.graph_ = std::make_unique<const Graph>(graph);
  r.betas_.assign(betas.begin(), betas.end());
  const uint64_t count = betas.size();
  const std::vector<uint64_t> seeds = replica_seeds(seed, count);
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
  r.exchange_ = Pcg32(seed, kStreamExchange);
  r.best_energy_ = r.energies_[0];
  r.best_spins_ = r.samplers_[0].spins;
  r.note_ends();
  r.note_best();
  return r;
}

void Replicas::round() {
  const uint64_t count = betas_.size();
  // Each replica draws only from its own sampler, so this order is free.
  for (uint64_t k = 0; k < count; ++k) {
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
    const double log_ratio = (betas_[k] - betas_[k + 1]) * (energies_[a] - energies_[b]);
    const double u = exchange_.next_f64();
    ++pairs_[k].attempts;
    if (u < std::exp(log_ratio)) {
      ++pairs_[k].accepts;
      std::swap(replica_at_[k], replica_at_[k + 1]);
    }
  }
  ++rounds_;
  note_ends();
  note_best();
}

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
}

void Replicas::save(checkpoint::Writer& w) const {
  checkpoint::put(w, *graph_);
  w.f64s(betas_);
  w.u8(static_cast<uint8_t>(rule_));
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
  w.u64(rounds_);
  w.u64(round_trips_);
  w.spins(best_spins_);
  w.f64(best_energy_);
}

Replicas Replicas::restore(checkpoint::Reader& r) {
  using checkpoint::Reader;
  Replicas run;
  run.graph_ = std::make_unique<const Graph>(checkpoint::get_graph(r));
  const uint64_t n = run.graph_->n;
  run.betas_ = r.f64s();
  const uint64_t count = run.betas_.size();
  if (count == 0) Reader::corrupt("its replica ladder is empty");
  for (uint64_t k = 0; k < count; ++k)
    if (!std::isfinite(run.betas_[k]) || run.betas_[k] < 0.0 || (k > 0 && !(run.betas_[k] > run.betas_[k - 1])))
      Reader::corrupt("its replica ladder is not a finite, non-negative, ascending one");
  const uint8_t rule = r.u8();
  if (rule > static_cast<uint8_t>(Rule::metropolis)) Reader::corrupt("its update rule is unknown");
  run.rule_ = static_cast<Rule>(rule);
  run.samplers_.reserve(count);
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t seed = r.u64();
    const double beta = r.f64();
    const Pcg32 rng = r.pcg();
    const std::vector<int8_t> spins = r.spins(n);
    run.samplers_.emplace_back(*run.graph_, seed, beta, spins);
    run.samplers_.back().rng = rng;
  }
  run.energies_ = r.f64s();
  run.replica_at_ = r.u32s();
  if (run.energies_.size() != count || run.replica_at_.size() != count)
    Reader::corrupt("its replicas' energies and places do not match its ladder");
  std::vector<char> placed(count, 0);
  for (const uint32_t i : run.replica_at_) {
    if (i >= count || placed[i]) Reader::corrupt("its replicas do not hold one rung each");
    placed[i] = 1;
  }
  run.pairs_.resize(count - 1);
  for (PairTally& p : run.pairs_) {
    p.attempts = r.u64();
    p.accepts = r.u64();
  }
  run.trips_.resize(count);
  for (Trip& t : run.trips_) {
    const uint8_t value = r.u8();
    if (value > static_cast<uint8_t>(Trip::ReachedHot)) Reader::corrupt("a replica's round-trip mark holds " + std::to_string(value));
    t = static_cast<Trip>(value);
  }
  run.exchange_ = r.pcg();
  run.rounds_ = r.u64();
  run.round_trips_ = r.u64();
  run.best_spins_ = r.spins(n);
  run.best_energy_ = r.f64();
  return run;
}

double Replicas::magnetization(uint64_t k) const {
  int64_t sum = 0;
  for (const int8_t s : samplers_[replica_at_[k]].spins) sum += s;
  return static_cast<double>(sum) / static_cast<double>(graph_->n);
}

double overlap(std::span<const int8_t> a, std::span<const int8_t> b) {
  int64_t sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return static_cast<double>(sum) / static_cast<double>(a.size());
}

}  // namespace kv::replica
