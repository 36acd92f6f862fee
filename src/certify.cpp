/*
 * Checks whether a sampler's draws follow the Boltzmann distribution of a graph at a requested
 * beta. certify measures: it fits the beta the draws actually show by maximum pseudo-likelihood,
 * estimates autocorrelation from the energy and magnetization series, looks for drift, and for n
 * <= 20 compares the state histogram with the exact distribution by total variation, collecting
 * Findings that text renders. judge tests: the pseudo-likelihood score at the requested beta in
 * batch-mean standard errors, a chi-square against the exact distribution, and drift, giving a
 * Verdict with reasons. record and record_fresh produce the draws, one row of n spins each.
 */
#include "certify.hpp"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <limits>

#include "gibbs.hpp"
#include "invariant.hpp"
#include "ising.hpp"
#include "numtext.hpp"

namespace kv::certify {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


// Visitor over the Finding variant: each overload appends one finding's sentence to out, which
// text then moves out.
struct Renderer {
  std::string out;

  void operator()(const BetaMismatch& f) {
    out += "sampled at beta ";
    append_fixed(out, f.beta_eff, 4);
    out += " (95% CI ";
    append_fixed(out, f.beta_lo, 4);
    out += "..";
    append_fixed(out, f.beta_hi, 4);
    out += "), not the requested ";
    append_fixed(out, f.beta, 4);
  }
  void operator()(const Correlated& f) {
    out += "draws are correlated: tau_int ";
    append_fixed(out, f.tau, 1);
    out += ", so " + std::to_string(f.draws) + " draws are worth about ";
    append_fixed(out, f.ess, 0);
    out += " independent samples; thin the chain or run longer";
  }
  void operator()(const TotalVariation& f) {
    out += "total variation ";
    append_fixed(out, f.tv, 4);
    out += " exceeds the ";
    append_fixed(out, f.floor, 4);
    out += " sampling-noise floor, so the difference is real rather than finite-sample scatter";
  }
  void operator()(const Drift& f) {
    out += "the chain was still moving: early draws average ";
    append_fixed(out, f.early, 4);
    out += " and late ones ";
    append_fixed(out, f.late, 4);
    out += ", a gap of ";
    append_fixed(out, f.z, 1);
    out += " standard errors; burn in for longer";
  }
  void operator()(const TooFewDraws& f) {
    out += std::to_string(f.draws) +
           " draws is too few to certify anything: the sampling-noise floor for a state space this large reaches "
           "or exceeds 1, which is the most a total variation can be, so a distributional comparison here cannot "
           "distinguish a good sampler from pure noise. Draw more, or certify a smaller model";
  }
};

// Pseudo-likelihood data: under heat-bath dynamics at inverse temperature b a
// spin with local field f is +1 with probability 1 / (exp(-b x) + 1), x = 2f.
struct Pairs {
  std::vector<double> x;
  std::vector<double> y;

  // Derivative in b of the log pseudo-likelihood: the observed +1 indicator minus its predicted
  // probability, weighted by x. It falls as b rises, because its slope is minus information.
  double score(double b) const {
    double s = -0.0;
    for (size_t k = 0; k < x.size(); ++k) s = s + (y[k] - 1.0 / (std::exp(-b * x[k]) + 1.0)) * x[k];
    return s;
  }

  // Sum of x^2 p(1 - p), the negative slope of score; one over its square root is the fit's
  // standard error.
  double information(double b) const {
    double sum = 0.0;
    for (const double xk : x) {
      const double p = 1.0 / (std::exp(-b * xk) + 1.0);
      sum = sum + xk * xk * p * (1.0 - p);
    }
    return sum;
  }
};

struct Fit {
  double beta_eff;
  double information;
};

Fit fit_beta(const Pairs& pairs) {
  // No spin had a nonzero field, so nothing constrains beta: NaN with zero information.
  if (pairs.x.empty()) return {kNaN, 0.0};
  const double low = pairs.score(-60.0);
  const double high = pairs.score(60.0);
  // The score decreases in b; a root outside [-60, 60] pins the fit to an end.
  if (low <= 0.0 || high >= 0.0) return {high < 0.0 ? -60.0 : 60.0, 0.0};
  double lo = -60.0;
  double hi = 60.0;
  for (int update = 0; update < 200; ++update) {
    const double mid = (lo + hi) * 0.5;
    if (pairs.score(mid) > 0.0)
      lo = mid;
    else
      hi = mid;
    // From a width of 120, halving reaches below 1e-12 after 47 updates (120 / 2^47 is about
    // 8.5e-13), well before the cap of 200.
    if (hi - lo < 1e-12) break;
  }
  const double beta_eff = (lo + hi) * 0.5;
  return {beta_eff, pairs.information(beta_eff)};
}

double mean(std::span<const double> values) {
  double sum = 0.0;
  for (const double v : values) sum = sum + v;
  // NaN on an empty span; every caller here passes at least one value.
  return sum / static_cast<double>(values.size());
}

double squared_deviations(std::span<const double> values, double centre) {
  double sum = 0.0;
  for (const double v : values) sum = sum + (v - centre) * (v - centre);
  return sum;
}

// The mean spin of each draw.
std::vector<double> magnetizations(std::span<const int8_t> draws, uint64_t n, uint64_t N) {
  std::vector<double> magnetization(N);
  for (uint64_t k = 0; k < N; ++k) {
    int64_t sum = 0;
    // Draw k occupies entries k*n through k*n + n - 1 of draws.
    for (uint64_t i = 0; i < n; ++i) sum += draws[k * n + i];
    magnetization[k] = static_cast<double>(sum) / static_cast<double>(n);
  }
  return magnetization;
}

// The larger autocorrelation time of the energy and magnetization series; a
// NaN one is ignored.
double chain_tau(std::span<const double> energies, std::span<const double> magnetization) {
  const double tau_e = tau_int(energies);
  const double tau_m = tau_int(magnetization);
  // NaN only when both series give NaN.
  return std::isnan(tau_e) ? tau_m : std::isnan(tau_m) ? tau_e : (tau_e < tau_m ? tau_m : tau_e);
}

// The early and late thirds of the magnetization compared in standard errors
// widened for autocorrelation: a gap above 4 is drift.
std::optional<Drift> drift(std::span<const double> magnetization, double tau) {
  const uint64_t N = magnetization.size();
  if (N < 60) return std::nullopt;
  // For N = 100, g = 33: draws 0..32 are compared with 67..99, and the middle 34 are left out.
  const uint64_t g = N / 3;
  const auto early = magnetization.first(g);
  const auto late = magnetization.last(g);
  const double a = mean(early);
  const double b = mean(late);
  const double d = static_cast<double>(std::max<uint64_t>(g - 1, 1));
  // Each third's variance of the mean is widened by 2 tau, at least 1; an infinite or NaN tau
  // leaves it unwidened.
  const double q = std::isfinite(tau) ? std::max(2.0 * tau, 1.0) : 1.0;
  const double ss_a = squared_deviations(early, a);
  const double ss_b = squared_deviations(late, b);
  const double se2 = (ss_a / d + ss_b / d) * q / static_cast<double>(g);
  // A zero or NaN spread gives no meaningful z, so no drift is reported.
  if (!(se2 > 0.0)) return std::nullopt;
  const double z = std::fabs(a - b) / std::sqrt(se2);
  if (z > 4.0) return Drift{a, b, z};
  return std::nullopt;
}

// The configuration number of draw k: bit j set when spin j is +1.
uint64_t state_of(std::span<const int8_t> draws, uint64_t n, uint64_t k) {
  uint64_t state = 0;
  for (uint64_t j = 0; j < n; ++j)
    if (draws[k * n + j] > 0) state |= uint64_t{1} << j;
  return state;
}

}  // namespace

std::string text(const Finding& finding) {
  Renderer renderer;
  std::visit(renderer, finding);
  return std::move(renderer.out);
}

double tau_int(std::span<const double> x) {
  const size_t L = x.size();
  if (L < 16) return kNaN;
  // A constant series is a frozen chain; its running mean need not be exact
  // (a constant of -15.3 or 1/3), so test equality before computing v.
  bool constant = true;
  for (const double v : x) constant = constant && v == x[0];
  if (constant) return kInf;
  double sum = -0.0;
  for (const double v : x) sum = sum + v;
  const double c = sum / static_cast<double>(L);
  std::vector<double> d(L);
  for (size_t i = 0; i < L; ++i) d[i] = x[i] - c;
  double ss = 0.0;
  for (const double v : d) ss = ss + v * v;
  const double var = ss / static_cast<double>(L);
  if (var <= 0.0) return kInf;
  double tau = 0.5;
  for (size_t t = 1; t <= L / 4; ++t) {
    double acc = 0.0;
    for (size_t j = 0; j + t < L; ++j) acc = acc + d[j + t] * d[j];
    // Adds the lag-t autocorrelation: the lagged product sum divided by its L - t terms and by the
    // variance.
    tau = tau + acc / (static_cast<double>(L - t) * var);
    // NaN stays NaN: a series that produced one has no meaningful window.
    const double window = tau < 0.5 ? 0.5 : tau;
    // The window stops at the first lag reaching 5 times the estimate so far: an uncorrelated
    // series keeps tau near 0.5 and stops at t = 3, the first lag of at least 2.5.
    if (static_cast<double>(t) >= 5.0 * window) return window;
  }
  // No stop within L/4 lags: the running estimate is returned, floored at 0.5.
  return tau < 0.5 ? 0.5 : tau;
}

double total_variation(std::span<const double> p, std::span<const double> q) {
  if (p.size() != q.size()) invariant_failure("total variation needs two distributions over the SAME state space");
  double sum = 0.0;
  for (size_t i = 0; i < p.size(); ++i) sum = sum + std::fabs(p[i] - q[i]);
  return 0.5 * sum;
}

Certificate certify(const Graph& graph, std::span<const int8_t> draws, std::span<const double> energies,
                    double beta) {
  const uint64_t n = graph.n;
  const uint64_t N = energies.size();
  if (draws.size() != N * n) invariant_failure("certify: draws and energies disagree in count");
  Certificate cert;
  cert.draws = N;
  cert.beta = beta;
  // Under 16 draws tau_int cannot run, so only TooFewDraws is reported and each statistic is NaN;
  // tv and floor keep their defaults.
  if (N < 16) {
    cert.findings.push_back(TooFewDraws{N});
    cert.beta_eff = cert.beta_lo = cert.beta_hi = cert.tau = cert.ess = kNaN;
    return cert;
  }

  Pairs pairs;
  for (uint64_t k = 0; k < N; ++k) {
    const int8_t* s = draws.data() + k * n;
    for (uint64_t i = 0; i < n; ++i) {
      const double f = graph.field(i, s);
      // A zero field gives x = 0, which adds nothing to the score or the information.
      if (f == 0.0) continue;
      pairs.x.push_back(2.0 * f);
      // y records whether the spin is +1, the event the heat-bath probability predicts.
      pairs.y.push_back(s[i] == 1 ? 1.0 : 0.0);
    }
  }
  const Fit fit = fit_beta(pairs);
  // Releases the pairs, which can hold up to N*n entries each, before the histogram work.
  pairs = Pairs{};

  const std::vector<double> magnetization = magnetizations(draws, n, N);
  const double tau = chain_tau(energies, magnetization);
  const bool tau_finite = std::isfinite(tau);
  // N / (2 tau) effective samples: N = 1000 with tau = 12 gives about 41.7, under 50, so
  // Correlated is reported below.
  const double ess0 = tau_finite ? static_cast<double>(N) / (2.0 * tau) : 1.0;

  const double inflation = tau_finite ? std::max(std::sqrt(2.0 * tau), 1.0) : 1.0;
  // A normal 95% interval widened by sqrt(2 tau): information 400 and tau 2 give 1.96 * 0.05 * 2 =
  // 0.196 on each side.
  const double half_width = fit.information > 0.0 ? 1.96 * std::sqrt(1.0 / fit.information) * inflation : kInf;
  cert.beta_eff = fit.beta_eff;
  cert.beta_lo = fit.beta_eff - half_width;
  cert.beta_hi = fit.beta_eff + half_width;
  // A NaN fit, from draws without any nonzero field, reports no mismatch.
  if (std::isfinite(cert.beta_eff) && !(cert.beta_lo <= beta && beta <= cert.beta_hi))
    cert.findings.push_back(BetaMismatch{beta, cert.beta_eff, cert.beta_lo, cert.beta_hi});

  cert.tau = tau;
  // A NaN tau fails tau > 0 and gets ess 1; an infinite tau already gives ess0 = 1.
  cert.ess = tau > 0.0 ? ess0 : 1.0;
  if (!tau_finite || cert.ess < 50.0 || tau > static_cast<double>(N) / 50.0)
    cert.findings.push_back(Correlated{tau, cert.ess, N});

  if (const auto moved = drift(magnetization, tau)) cert.findings.push_back(*moved);

  if (n <= 20) {
    const std::vector<double> exact = ising::exact_boltzmann(graph, beta);
    std::vector<double> histogram(exact.size(), 0.0);
    for (uint64_t k = 0; k < N; ++k) histogram[state_of(draws, n, k)] += 1.0;
    for (double& cell : histogram) cell = cell / static_cast<double>(N);
    const double tv = total_variation(histogram, exact);
    // Noise floor 0.5 * sqrt(2^n / ess): n = 10 with ess 10000 gives 0.5 * sqrt(0.1024) = 0.16.
    const double floor = 0.5 * std::sqrt(std::ldexp(1.0, static_cast<int>(n)) / std::max(cert.ess, 1.0));
    cert.tv = tv;
    cert.floor = floor;
    // A floor of 1 or more separates nothing, since a total variation never exceeds 1.
    if (floor >= 1.0)
      cert.findings.push_back(TooFewDraws{N});
    else if (tv > floor)
      cert.findings.push_back(TotalVariation{tv, floor});
  }
  return cert;
}

namespace {

// Regularised lower incomplete gamma P(a, x) by its series (x < a + 1).
double gamma_p_series(double a, double x) {
  // Sums x^k / (a (a+1) ... (a+k)) until a term drops below 1e-16 of the sum; the final factor x^a
  // e^-x / Gamma(a) is computed through logarithms.
  double term = 1.0 / a;
  double sum = term;
  for (int k = 1; k < 10000; ++k) {
    term = term * x / (a + k);
    sum = sum + term;
    if (std::fabs(term) < std::fabs(sum) * 1e-16) break;
  }
  return sum * std::exp(-x + a * std::log(x) - std::lgamma(a));
}

// Regularised upper incomplete gamma Q(a, x) by its continued fraction
// (x >= a + 1), evaluated with the modified Lentz method.
double gamma_q_fraction(double a, double x) {
  // kTiny replaces any value that reaches zero before it is divided by, so the recurrences never
  // divide by zero.
  constexpr double kTiny = 1e-300;
  double b = x + 1.0 - a;
  double c = 1.0 / kTiny;
  double d = 1.0 / b;
  double h = d;
  for (int i = 1; i < 10000; ++i) {
    const double an = -i * (i - a);
    b = b + 2.0;
    d = an * d + b;
    if (std::fabs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::fabs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double delta = d * c;
    h = h * delta;
    if (std::fabs(delta - 1.0) < 1e-16) break;
  }
  return std::exp(-x + a * std::log(x) - std::lgamma(a)) * h;
}

std::string score_reason(double beta, double z) {
  // The score falls as beta rises, so a positive z puts the draws' own beta above the requested
  // one: colder.
  std::string out = z > 0.0 ? "the draws lean colder than beta " : "the draws lean hotter than beta ";
  append_fixed(out, beta, 4);
  out += ": their pseudo-likelihood score there is ";
  append_fixed(out, std::fabs(z), 1);
  out += " standard errors from zero, where a correct sampler stays within ";
  append_fixed(out, kScoreLimit, 1);
  return out;
}

std::string chi2_reason(double beta, double chi2, uint64_t df, double p) {
  std::string out = "the draws' states are not Boltzmann-distributed at beta ";
  append_fixed(out, beta, 4);
  out += ": chi-square ";
  append_fixed(out, chi2, 1);
  out += " on " + std::to_string(df) + " degrees of freedom, p ";
  // Very small p values are printed as a bound rather than as a rounded number.
  if (p < 0.0001) {
    out += "< 0.0001";
  } else {
    out += "= ";
    append_fixed(out, p, 4);
  }
  out += ", where a correct sampler gives p >= ";
  append_fixed(out, kChi2Limit, 3);
  return out;
}

}  // namespace

double chi2_upper_tail(double x, double df) {
  // x <= 0 or NaN gives the whole tail, 1.
  if (!(x > 0.0)) return 1.0;
  const double a = df * 0.5;
  const double half = x * 0.5;
  // Series for the lower tail below a + 1, continued fraction above, each clamped into [0, 1].
  // Example: df 2 and x 4 give a = 1 and half = 2, not below 2, so Q(1, 2) = e^-2, about 0.135.
  if (half < a + 1.0) return std::max(0.0, 1.0 - gamma_p_series(a, half));
  return std::min(1.0, gamma_q_fraction(a, half));
}

Verdict judge(const Graph& graph, std::span<const int8_t> draws, std::span<const double> energies, double beta) {
  const uint64_t n = graph.n;
  const uint64_t N = energies.size();
  if (draws.size() != N * n) invariant_failure("judge: draws and energies disagree in count");
  Verdict v;
  // Outcome stays at its default; only the TooFewDraws text is given.
  if (N < 16) {
    v.score_z = kNaN;
    v.reasons.push_back(text(TooFewDraws{N}));
    return v;
  }

  // Each draw's score at the requested beta, then its mean over batches of
  // consecutive draws: the batch means are nearly independent when a batch
  // outlasts the chain's memory, and their spread gives the standard error.
  std::vector<double> score(N, 0.0);
  bool any_field = false;
  for (uint64_t k = 0; k < N; ++k) {
    const int8_t* s = draws.data() + k * n;
    double sum = 0.0;
    for (uint64_t i = 0; i < n; ++i) {
      const double f = graph.field(i, s);
      if (f == 0.0) continue;
      any_field = true;
      const double x = 2.0 * f;
      const double y = s[i] == 1 ? 1.0 : 0.0;
      sum = sum + (y - 1.0 / (std::exp(-beta * x) + 1.0)) * x;
    }
    score[k] = sum;
  }
  // N = 1000 gives 31 batches of 32 or 33 draws; with N >= 16 every batch gets at least one draw.
  const uint64_t batches = std::max<uint64_t>(2, static_cast<uint64_t>(std::sqrt(static_cast<double>(N))));
  std::vector<double> batch_means(batches);
  for (uint64_t b = 0; b < batches; ++b) {
    const uint64_t first = b * N / batches, last = (b + 1) * N / batches;
    batch_means[b] = mean(std::span<const double>(score).subspan(first, last - first));
  }
  const double centre = mean(batch_means);
  // Sample variance of the batch means; dividing it by batches below gives the standard error of
  // their mean.
  const double variance = squared_deviations(batch_means, centre) / static_cast<double>(batches - 1);
  // Without any nonzero field there is no score, so z is NaN, which never exceeds kScoreLimit
  // below.
  if (!any_field)
    v.score_z = kNaN;
  else if (variance > 0.0)
    v.score_z = centre / std::sqrt(variance / static_cast<double>(batches));
  else
    v.score_z = centre == 0.0 ? 0.0 : std::copysign(kInf, centre);

  const std::vector<double> magnetization = magnetizations(draws, n, N);
  const double tau = chain_tau(energies, magnetization);
  const bool tau_finite = std::isfinite(tau);
  const double ess = tau_finite && tau > 0.0 ? static_cast<double>(N) / (2.0 * tau) : 1.0;

  if (n <= 20) {
    const std::vector<double> exact = ising::exact_boltzmann(graph, beta);
    std::vector<double> counts(exact.size(), 0.0);
    for (uint64_t k = 0; k < N; ++k) counts[state_of(draws, n, k)] += 1.0;
    double chi2 = 0.0, pooled_expected = 0.0, pooled_observed = 0.0;
    uint64_t cells = 0;
    for (size_t i = 0; i < exact.size(); ++i) {
      const double expected = static_cast<double>(N) * exact[i];
      // Cells expecting under 5 draws are pooled into one. Example: N = 100 over probabilities
      // 0.5, 0.45, 0.03, 0.02 gives cells 50, 45 and a pooled 5, so 3 cells and df 2.
      if (expected < 5.0) {
        pooled_expected = pooled_expected + expected;
        pooled_observed = pooled_observed + counts[i];
        continue;
      }
      chi2 = chi2 + (counts[i] - expected) * (counts[i] - expected) / expected;
      ++cells;
    }
    if (pooled_expected > 0.0) {
      chi2 = chi2 + (pooled_observed - pooled_expected) * (pooled_observed - pooled_expected) / pooled_expected;
      ++cells;
    }
    // A single cell leaves no degrees of freedom, so no p-value is set.
    if (cells >= 2) {
      v.df = cells - 1;
      // Dividing by max(2 tau, 1) discounts the chi-square for correlated draws.
      v.chi2 = chi2 / (tau_finite ? std::max(2.0 * tau, 1.0) : 1.0);
      v.p_value = chi2_upper_tail(*v.chi2, static_cast<double>(v.df));
    }
  }

  // Draws worth fewer than 50 independent samples judge nothing: the batch
  // means and the chi-square's correction both need the chain to forget.
  if (!tau_finite || ess < 50.0 || tau > static_cast<double>(N) / 50.0) {
    // Returns with this reason alone, the outcome left at its default and the statistics already
    // filled in.
    v.reasons.push_back(text(Correlated{tau, ess, N}));
    return v;
  }
  if (std::fabs(v.score_z) > kScoreLimit) v.reasons.push_back(score_reason(beta, v.score_z));
  if (v.p_value && *v.p_value < kChi2Limit) v.reasons.push_back(chi2_reason(beta, *v.chi2, v.df, *v.p_value));
  if (const auto moved = drift(magnetization, tau)) v.reasons.push_back(text(*moved));
  if (!v.reasons.empty()) {
    v.outcome = Outcome::failed;
  } else if (n <= 20 && !v.p_value) {
    v.reasons.push_back(std::to_string(N) + " draws are too few to compare with the exact distribution over 2^" +
                        std::to_string(n) + " states: no two groups of states expect 5 draws each; draw more");
  } else {
    // For n > 20 a pass rests on the score and drift alone.
    v.outcome = Outcome::passed;
  }
  return v;
}

Recorded record(Sampler& sampler, const Graph& graph, uint64_t draws, uint64_t thin, uint64_t* updates,
                const DrawObserver& observer) {
  const uint64_t n = graph.n;
  Recorded r{std::vector<int8_t>(draws * n), std::vector<double>(draws)};
  for (uint64_t k = 0; k < draws; ++k) {
    // thin sweeps run before each draw; thin 0 records the same state every time.
    for (uint64_t s = 0; s < thin; ++s) sampler.sweep(updates);
    std::copy(sampler.spins.begin(), sampler.spins.end(), r.spins.begin() + static_cast<std::ptrdiff_t>(k * n));
    r.energies[k] = sampler.energy();
    // The observer, when set, sees each draw's index and energy as it is recorded.
    if (observer) observer(k, r.energies[k]);
  }
  return r;
}

Recorded record_fresh(const Graph& graph, uint64_t seed, double beta, uint64_t burn_in, uint64_t draws,
                      uint64_t thin, uint64_t* updates, const DrawObserver& observer) {
  Sampler sampler(graph, seed, beta);
  // Burn-in sweeps run before any recording and are called without the updates counter.
  for (uint64_t t = 0; t < burn_in; ++t) sampler.sweep();
  return record(sampler, graph, draws, thin, updates, observer);
}

}  // namespace kv::certify
