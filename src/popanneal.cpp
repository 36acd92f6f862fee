#include "popanneal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>

#include "gibbs.hpp"
#include "rng.hpp"

namespace kv::popanneal {

namespace {

// Replicas in flat arrays: spins of replica r at [r * n, (r + 1) * n).
struct Population {
  std::vector<int8_t> spins;
  std::vector<uint32_t> families;
  std::vector<double> energies;

  uint64_t size() const { return energies.size(); }
  void clear() {
    spins.clear();
    families.clear();
    energies.clear();
  }
};

struct Best {
  std::vector<int8_t> spins;
  double energy;
};

// Index of the lowest energy, the first on ties.
uint64_t lowest(const std::vector<double>& energies) {
  uint64_t best = 0;
  for (uint64_t r = 1; r < energies.size(); ++r)
    if (energies[r] < energies[best]) best = r;
  return best;
}

// Sweeps every replica at the sampler's beta and keeps any strictly better one.
void equilibrate(const Graph& graph, Sampler& sampler, uint64_t sweeps, Population& pop, Best& best) {
  const uint64_t n = graph.n;
  for (uint64_t r = 0; r < pop.size(); ++r) {
    int8_t* replica = pop.spins.data() + r * n;
    std::copy(replica, replica + n, sampler.spins.begin());
    for (uint64_t t = 0; t < sweeps; ++t) sampler.sweep();
    std::copy(sampler.spins.begin(), sampler.spins.end(), replica);
    pop.energies[r] = sampler.energy();
    if (pop.energies[r] < best.energy) {
      best.energy = pop.energies[r];
      std::copy(replica, replica + n, best.spins.begin());
    }
  }
}

void append_copies(const Population& from, uint64_t r, uint64_t copies, uint64_t n, Population& to) {
  const int8_t* replica = from.spins.data() + r * n;
  for (uint64_t c = 0; c < copies; ++c) {
    to.spins.insert(to.spins.end(), replica, replica + n);
    to.families.push_back(from.families[r]);
    to.energies.push_back(from.energies[r]);
  }
}

}  // namespace

Params Params::linear_from_zero(double beta, uint64_t steps) {
  Params params;
  params.betas.reserve(steps + 1);
  for (uint64_t k = 0; k <= steps; ++k)
    params.betas.push_back((static_cast<double>(k) * beta) / static_cast<double>(steps));
  return params;
}

Result run(const Graph& graph, const Params& params, uint64_t seed) {
  Result result;
  const uint64_t n = graph.n;
  if (n == 0) return result;
  const uint64_t R = std::max<uint64_t>(params.population, 1);
  const double Rf = static_cast<double>(R);
  const uint64_t cap = R > UINT64_MAX / 4 ? UINT64_MAX : 4 * R;
  // A population whose spins cannot even be counted is refused like any
  // other allocation failure.
  if (R > SIZE_MAX / n) throw std::bad_alloc();
  Pcg32 rng(seed, kStreamPopanneal);

  Population pop;
  pop.spins.resize(R * n);
  pop.families.resize(R);
  pop.energies.resize(R);
  for (uint64_t r = 0; r < R; ++r) {
    int8_t* replica = pop.spins.data() + r * n;
    for (uint64_t i = 0; i < n; ++i) replica[i] = rng.spin();
    pop.families[r] = static_cast<uint32_t>(r);
    pop.energies[r] = graph.energy(std::span<const int8_t>(replica, n));
  }
  const uint64_t first = lowest(pop.energies);
  Best best{{pop.spins.begin() + first * n, pop.spins.begin() + (first + 1) * n}, pop.energies[first]};

  if (!params.betas.empty()) {
    const std::vector<double>& betas = params.betas;
    Sampler sampler(graph, seed ^ 0x9E3779B9, betas[0]);
    equilibrate(graph, sampler, params.sweeps, pop, best);
    result.ln_z = betas[0] == 0.0 ? static_cast<double>(n) * 0.6931471805599453 : 0.0;
    result.ln_z_valid = betas[0] == 0.0;

    Population next;
    std::vector<double> weights;
    std::vector<uint64_t> family_counts(R);
    for (size_t k = 1; k < betas.size(); ++k) {
      const double d = betas[k] - betas[k - 1];
      const uint64_t P = pop.size();
      weights.resize(P);
      double m = -std::numeric_limits<double>::infinity();
      for (uint64_t r = 0; r < P; ++r) {
        weights[r] = pop.energies[r] * (-d);
        if (weights[r] > m) m = weights[r];
      }
      if (!std::isfinite(m)) break;
      double S = 0.0;
      for (uint64_t r = 0; r < P; ++r) {
        weights[r] = std::exp(weights[r] - m);
        S = S + weights[r];
      }
      if (!(S > 0.0 && std::isfinite(S))) break;
      result.ln_z = result.ln_z + (m + std::log(S / static_cast<double>(P)));

      const double f = Rf / S;
      next.clear();
      for (uint64_t r = 0; r < P; ++r) {
        const double x = weights[r] * f;
        double c = std::floor(x);
        const double u = rng.next_f64();
        if (u < x - c) c = c + 1.0;
        append_copies(pop, r, std::min(saturating_u64(c), cap), n, next);
      }
      if (next.size() == 0) append_copies(pop, lowest(pop.energies), 1, n, next);
      std::swap(pop, next);

      std::fill(family_counts.begin(), family_counts.end(), uint64_t{0});
      for (const uint32_t family : pop.families) family_counts[family] += 1;
      double squares = 0.0;
      for (const uint64_t count : family_counts) squares = squares + static_cast<double>(count) * static_cast<double>(count);
      result.rho_history.push_back(squares / static_cast<double>(pop.size()));
      result.sizes.push_back(pop.size());

      sampler.beta = betas[k];
      equilibrate(graph, sampler, params.sweeps, pop, best);
    }
  }

  result.rho = 1.0;
  for (const double rho : result.rho_history)
    if (rho > result.rho) result.rho = rho;
  result.energy = graph.energy(best.spins);
  result.spins = std::move(best.spins);
  return result;
}

}  // namespace kv::popanneal
