// Certification of a sampler: do a chain's draws come from the Boltzmann
// distribution at the requested beta? Four tests (fitted effective beta,
// autocorrelation, drift, total variation against the exact distribution),
// each failure reported as a finding with a plain-language text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "graph.hpp"

namespace kv {

struct Sampler;

namespace certify {

struct BetaMismatch {
  double beta;
  double beta_eff;
  double beta_lo;
  double beta_hi;
};

struct Correlated {
  double tau;
  double ess;
  uint64_t draws;
};

struct TotalVariation {
  double tv;
  double floor;
};

struct Drift {
  double early;
  double late;
  double z;
};

struct TooFewDraws {
  uint64_t draws;
};

// The variant index is the finding's tag.
using Finding = std::variant<BetaMismatch, Correlated, TotalVariation, Drift, TooFewDraws>;

// The display text of a finding.
std::string text(const Finding& finding);

struct Certificate {
  std::optional<double> tv;
  std::optional<double> floor;
  std::vector<Finding> findings;
  uint64_t draws = 0;
  double beta = 0.0;
  double beta_eff = 0.0;
  double beta_lo = 0.0;
  double beta_hi = 0.0;
  double tau = 0.0;
  double ess = 0.0;

  bool passed() const { return findings.empty(); }
};

// A judgement of the same draws with known false-alarm rates, for hosts that
// must say pass or fail: the certificate's 95% tests fire on a correct
// sampler several times in a hundred. A score test of the requested beta
// (the pseudo-likelihood score, whose mean is zero under the heat-bath rule at
// that beta, over its standard error from batch means, which accounts for
// spins of one draw and draws of one chain moving together) fails beyond
// kScoreLimit; for at most 20 spins a chi-square test of the states' counts
// against the exact distribution (cells expecting fewer than 5 draws pooled,
// the statistic divided by max(2 tau, 1)) fails below kChi2Limit; drift fails
// as in the certificate. Too few draws, draws worth fewer than 50 independent
// samples (whatever the tests say), and draws of at most 20 spins too few to
// compare with the exact distribution are inconclusive.
inline constexpr double kScoreLimit = 3.5;
inline constexpr double kChi2Limit = 0.001;

enum class Outcome : uint8_t { passed, failed, inconclusive };

struct Verdict {
  Outcome outcome = Outcome::inconclusive;
  double score_z = 0.0;           // NaN when no spin had a field
  std::optional<double> chi2;     // divided by max(2 tau, 1); with n <= 20 and 2+ cells
  uint64_t df = 0;
  std::optional<double> p_value;  // of chi2 on df degrees of freedom
  std::vector<std::string> reasons;  // why it failed, or why it cannot tell
};

// draws and energies as certify takes them.
Verdict judge(const Graph& graph, std::span<const int8_t> draws, std::span<const double> energies, double beta);

// The upper tail of the chi-square distribution with df degrees of freedom at x.
double chi2_upper_tail(double x, double df);

// draws holds energies.size() spin vectors of graph.n bytes each, back to
// back in chain order; energies[k] is the energy of draw k.
Certificate certify(const Graph& graph, std::span<const int8_t> draws, std::span<const double> energies,
                    double beta);

// Integrated autocorrelation time with a self-consistent window of 5 tau:
// NaN below 16 values, +infinity for a series whose values are all equal.
double tau_int(std::span<const double> series);

// Half the L1 distance of two distributions over the same state space.
double total_variation(std::span<const double> p, std::span<const double> q);

// A chain's draws, as certify takes them.
struct Recorded {
  std::vector<int8_t> spins;  // draw k at k * n
  std::vector<double> energies;
};

// Told after each draw is stored: its index and energy.
using DrawObserver = std::function<void(uint64_t draw, double energy)>;

// `draws` configurations of the chain in sampler, each after `thin` further
// sweeps; the sweeps are added to *updates when given.
Recorded record(Sampler& sampler, const Graph& graph, uint64_t draws, uint64_t thin, uint64_t* updates,
                const DrawObserver& observer = {});

// The same on a fresh chain from seed at beta, after burn_in sweeps that are
// not counted in *updates.
Recorded record_fresh(const Graph& graph, uint64_t seed, double beta, uint64_t burn_in, uint64_t draws,
                      uint64_t thin, uint64_t* updates, const DrawObserver& observer = {});

}  // namespace certify
}  // namespace kv
