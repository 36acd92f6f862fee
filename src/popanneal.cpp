/*
 * Drives population annealing one replica's sweeps at a time. The constructor draws R random
 * replicas, each its own family, and keeps the lowest. advance alternates sweep_next over the
 * current rung's replicas with resample, which reweights by exp(-(beta_k - beta_{k-1}) E),
 * accumulates ln Z and redraws the population. One Sampler serves every replica: spins are loaded
 * into it, swept and written back, and its generator is saved into the state after each replica so
 * a saved state resumes bit for bit.
 */
#include "popanneal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

namespace kv::popanneal {

namespace {

// Index of the lowest energy, the first on ties.
uint64_t lowest(const std::vector<double>& energies) {
  uint64_t best = 0;
  for (uint64_t r = 1; r < energies.size(); ++r)
    if (energies[r] < energies[best]) best = r;
  return best;
}

// XORed with the run's seed to seed the shared sampler; the resuming constructor must use the same
// value.
constexpr uint64_t kSamplerSeedMix = 0x9E3779B9;

}  // namespace

Params Params::linear_from_zero(double beta, uint64_t steps) {
  Params params;
  params.betas.reserve(steps + 1);
  for (uint64_t k = 0; k <= steps; ++k)
    params.betas.push_back((static_cast<double>(k) * beta) / static_cast<double>(steps));
  return params;
}

Run::Run(const Graph& graph, Params params, uint64_t seed) : graph_(&graph) {
  State& s = state_;
  s.params = std::move(params);
  s.seed = seed;
  const uint64_t n = graph.n;
  if (n == 0) {
    s.finished = true;
    return;
  }
  const uint64_t R = std::max<uint64_t>(s.params.population, 1);
  // A population whose spins cannot even be counted is refused like any
  // other allocation failure.
  if (R > SIZE_MAX / n) throw std::bad_alloc();
  s.rng = Pcg32(seed, kStreamPopanneal);
  s.spins.resize(R * n);
  s.families.resize(R);
  s.energies.resize(R);
  for (uint64_t r = 0; r < R; ++r) {
    int8_t* replica = s.spins.data() + r * n;
    for (uint64_t i = 0; i < n; ++i) replica[i] = s.rng.spin();
    s.families[r] = static_cast<uint32_t>(r);
    s.energies[r] = graph.energy(std::span<const int8_t>(replica, n));
  }
  const uint64_t first = lowest(s.energies);
  s.best_spins.assign(s.spins.begin() + first * n, s.spins.begin() + (first + 1) * n);
  s.best_energy = s.energies[first];
  // With no rungs the result is the best of this random population.
  if (s.params.betas.empty()) {
    s.finished = true;
    return;
  }
  sampler_.emplace(graph, seed ^ kSamplerSeedMix, s.params.betas[0]);
  // Copied so a state saved before any sweep still restores the sampler's generator.
  s.sampler_rng = sampler_->rng;
  s.ln_z_valid = s.params.betas[0] == 0.0;
  // At beta 0 every one of the 2^n states has weight 1, so ln Z = n ln 2; a ladder starting
  // elsewhere only accumulates differences.
  s.ln_z = s.ln_z_valid ? static_cast<double>(n) * 0.6931471805599453 : 0.0;
  // Family ids start below R and copies keep them, so R counters suffice.
  family_counts_.resize(R);
}

Run::Run(const Graph& graph, State state) : graph_(&graph), state_(std::move(state)) {
  const State& s = state_;
  if (graph.n == 0 || s.params.betas.empty()) return;
  // Rebuilt at the current rung's beta, then its generator is overwritten with the saved one.
  sampler_.emplace(graph, s.seed ^ kSamplerSeedMix, s.params.betas[s.rung]);
  sampler_->rng = s.sampler_rng;
  family_counts_.resize(std::max<uint64_t>(s.params.population, 1));
}

uint64_t Run::rungs_done() const {
  const State& s = state_;
  if (s.params.betas.empty() || graph_->n == 0) return 0;
  // A rung is done once its last replica is swept; a run that broke down
  // finished the rung before the failed resampling.
  return s.next == s.population() ? s.rung + 1 : s.rung;
}

void Run::sweep_next() {
  State& s = state_;
  const uint64_t n = graph_->n;
  Sampler& sampler = *sampler_;
  int8_t* replica = s.spins.data() + s.next * n;
  std::copy(replica, replica + n, sampler.spins.begin());
  for (uint64_t t = 0; t < s.params.sweeps; ++t) sampler.sweep();
  std::copy(sampler.spins.begin(), sampler.spins.end(), replica);
  s.energies[s.next] = sampler.energy();
  if (s.energies[s.next] < s.best_energy) {
    s.best_energy = s.energies[s.next];
    std::copy(replica, replica + n, s.best_spins.begin());
  }
  // Saved after every replica, so stopping between replicas leaves a resumable state.
  s.sampler_rng = sampler.rng;
  ++s.next;
}

void Run::resample() {
  State& s = state_;
  const uint64_t n = graph_->n;
  const uint64_t R = std::max<uint64_t>(s.params.population, 1);
  // At most 4R copies of one replica, saturating when 4R would overflow.
  const uint64_t cap = R > UINT64_MAX / 4 ? UINT64_MAX : 4 * R;
  const uint64_t k = s.rung + 1;
  const double d = s.params.betas[k] - s.params.betas[k - 1];
  const uint64_t P = s.population();
  weights_.resize(P);
  double m = -std::numeric_limits<double>::infinity();
  for (uint64_t r = 0; r < P; ++r) {
    // Log weight -d E; m, the largest, is subtracted before exp to avoid overflow. Example:
    // energies -10 and -8, d = 0.5 give 5 and 4, so weights 1 and about 0.368, S about 1.368.
    weights_[r] = s.energies[r] * (-d);
    if (weights_[r] > m) m = weights_[r];
  }
  // A largest log weight that is infinite or not above -infinity cannot be normalised; the run
  // ends after the rung already swept.
  if (!std::isfinite(m)) {
    s.finished = true;
    return;
  }
  double S = 0.0;
  for (uint64_t r = 0; r < P; ++r) {
    weights_[r] = std::exp(weights_[r] - m);
    S = S + weights_[r];
  }
  if (!(S > 0.0 && std::isfinite(S))) {
    s.finished = true;
    return;
  }
  // Adds ln of the mean weight; the example adds 5 + ln(0.684), about 4.62.
  s.ln_z = s.ln_z + (m + std::log(S / static_cast<double>(P)));
  s.ln_z_history.push_back(s.ln_z);

  const auto append_copies = [&](uint64_t r, uint64_t copies) {
    const int8_t* replica = s.spins.data() + r * n;
    for (uint64_t c = 0; c < copies; ++c) {
      next_spins_.insert(next_spins_.end(), replica, replica + n);
      next_families_.push_back(s.families[r]);
      next_energies_.push_back(s.energies[r]);
    }
  };
  // Scales expected copies to sum to R. With R = 2 the example gives 1.462 and 0.538: one copy
  // plus another with probability 0.462, and one with probability 0.538.
  const double f = static_cast<double>(R) / S;
  next_spins_.clear();
  next_families_.clear();
  next_energies_.clear();
  for (uint64_t r = 0; r < P; ++r) {
    const double x = weights_[r] * f;
    double c = std::floor(x);
    const double u = s.rng.next_f64();
    if (u < x - c) c = c + 1.0;
    append_copies(r, std::min(saturating_u64(c), cap));
  }
  // If every replica drew zero copies, the lowest-energy one survives so the population never
  // empties.
  if (next_energies_.empty()) append_copies(lowest(s.energies), 1);
  std::swap(s.spins, next_spins_);
  std::swap(s.families, next_families_);
  std::swap(s.energies, next_energies_);

  std::fill(family_counts_.begin(), family_counts_.end(), uint64_t{0});
  for (const uint32_t family : s.families) family_counts_[family] += 1;
  double squares = 0.0;
  for (const uint64_t count : family_counts_) squares = squares + static_cast<double>(count) * static_cast<double>(count);
  // Sum of squared family sizes over population; 1 when all families are singletons, 2.5 for sizes
  // 3 and 1.
  s.rho_history.push_back(squares / static_cast<double>(s.population()));
  s.sizes.push_back(s.population());

  s.rung = k;
  s.next = 0;
  // The shared sampler now sweeps at the new rung's beta.
  sampler_->beta = s.params.betas[k];
}

uint64_t Run::advance(uint64_t rungs, const StopFlag* stop) {
  State& s = state_;
  const uint64_t start = rungs_done();
  while (!s.finished && rungs_done() - start < rungs) {
    if (s.next == s.population()) {
      // The rung is done: on to the next, if the ladder has one.
      if (s.rung + 1 == s.params.betas.size()) {
        s.finished = true;
        break;
      }
      resample();
      continue;
    }
    // Checked only before a replica's sweeps, so a resampling already begun completes.
    if (stop_requested(stop)) break;
    sweep_next();
  }
  // A run whose last rung is done has nothing left to do.
  if (!s.finished && s.next == s.population() && s.rung + 1 == s.params.betas.size()) s.finished = true;
  return rungs_done() - start;
}

Result Run::result() const {
  const State& s = state_;
  Result result;
  if (graph_->n == 0) return result;
  result.rho_history = s.rho_history;
  result.sizes = s.sizes;
  result.ln_z_history = s.ln_z_history;
  result.ln_z = s.ln_z;
  result.ln_z_valid = s.ln_z_valid;
  // Starts at 1 so an empty history still reports 1.
  result.rho = 1.0;
  for (const double rho : s.rho_history)
    if (rho > result.rho) result.rho = rho;
  // Recomputed from the graph rather than taken from the sampler's tracked energy.
  result.energy = graph_->energy(s.best_spins);
  result.spins = s.best_spins;
  return result;
}

Result run(const Graph& graph, const Params& params, uint64_t seed, const StopFlag* stop) {
  Run run(graph, params, seed);
  run.advance(UINT64_MAX, stop);
  return run.result();
}

}  // namespace kv::popanneal
