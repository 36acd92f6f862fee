// certify: does the Gibbs sampler draw from the Boltzmann distribution on
// this model? The library's certificate, in words, and its traces drawn.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "certify.hpp"
#include "command.hpp"
#include "ising.hpp"
#include "numtext.hpp"
#include "plot.hpp"
#include "problem.hpp"
#include "progress.hpp"
#include "report.hpp"

namespace kv::tool {

namespace {

using kv::number_text;

constexpr const char* kHelp =
    "usage: kelvarin certify FILE [options]\n"
    "\n"
    "Runs the Gibbs sampler on the model in FILE and tests its draws against the\n"
    "Boltzmann distribution at beta.\n"
    "\n"
    "The verdict (`passed yes`, `no` or `inconclusive`, and the exit code) comes\n"
    "from tests that fail a correct sampler well under 1% of the time: a score\n"
    "test of beta (score_z, the draws' pseudo-likelihood score at beta in\n"
    "standard errors; fails beyond 3.5), for at most 20 spins a chi-square test\n"
    "of the states against the exact distribution (chi2_p; fails below 0.001),\n"
    "and a drift test. `reason:` lines say why it failed or cannot tell.\n"
    "The certificate's own checks (fitted effective beta with its 95% interval,\n"
    "autocorrelation, drift and, for at most 20 spins, the total variation)\n"
    "are printed as `check:` lines; at the 95% level they flag a correct sampler\n"
    "now and then, so they inform but do not decide.\n"
    "\n"
    "  --beta X        inverse temperature (default 1)\n"
    "  --draws N       draws to test, at least 16 (default 2,000,000 / spins,\n"
    "                  between 2000 and 20000: 20000 up to 100 spins)\n"
    "  --thin N        sweeps between draws (default 1)\n"
    "  --burn-in N     sweeps before the first draw (default 100)\n"
    "  --seed N        seed of the chain (default 0)\n"
    "  --plot OUT.svg  draw the energy and magnetization traces and, for at most\n"
    "                  20 spins, the empirical against the exact distribution\n"
    "  --format NAME   the format of FILE, instead of its extension's\n"
    "                  (see `kelvarin convert --help`)\n"
    "  --drop-constraints  test on an OMMX instance's objective alone when it has\n"
    "                  constraints, which are otherwise refused\n"
    "  --json          print the certificate as JSON\n"
    "\n"
    "Exits 0 when the verdict passes and 1 when it does not: when a test fails,\n"
    "or when the draws are too few or too correlated to tell (inconclusive).\n";

// An absent value becomes JSON null, so the key is always present.
std::string optional_number(const std::optional<double>& v) { return v ? json_number(*v) : std::string("null"); }

using kv::certify::Outcome;

const char* outcome_word(Outcome outcome) {
  return outcome == Outcome::passed ? "yes" : outcome == Outcome::failed ? "no" : "inconclusive";
}

// Enough draws for the verdict to tell a beta 10% off on a small model, and
// no more than about 2,000,000 spin values for a large one.
uint64_t default_draws(uint64_t n) { return std::clamp<uint64_t>(2000000 / std::max<uint64_t>(n, 1), 2000, 20000); }

// Report.add gives a field both a text line and a JSON value, while json_only and text_only fill
// one form. Verdict fields come before the certificate's own checks.
void report_certificate(const Problem& p, const kv::certify::Certificate& cert, const kv::certify::Verdict& verdict,
                        double beta, bool json) {
  Report report;
  report.json_only("file", json_string(p.path));
  report.add("passed", outcome_word(verdict.outcome), verdict.outcome == Outcome::passed ? "true" : "false");
  report.json_only("inconclusive", verdict.outcome == Outcome::inconclusive ? "true" : "false");
  report.json_only("draws", kv::integer_text(cert.draws));
  report.json_only("beta", json_number(beta));
  const std::string interval = number_text(cert.beta_lo) + ", " + number_text(cert.beta_hi);
  report.add("beta_eff", number_text(cert.beta_eff) + " [" + interval + "]", json_number(cert.beta_eff));
  report.json_only("beta_lo", json_number(cert.beta_lo));
  report.json_only("beta_hi", json_number(cert.beta_hi));
  report.add("score_z", number_text(verdict.score_z), json_number(verdict.score_z));
  // Whenever p_value is present, chi2 is dereferenced too, so both must be set together.
  if (verdict.p_value) {
    report.add("chi2_p",
               number_text(*verdict.p_value) + " (chi-square " + number_text(*verdict.chi2) + " on " +
                   kv::integer_text(verdict.df) + " degrees of freedom)",
               json_number(*verdict.p_value));
  } else {
    report.json_only("chi2_p", "null");
  }
  report.add("tau", number_text(cert.tau), json_number(cert.tau));
  report.add("ess", number_text(cert.ess), json_number(cert.ess));
  // The text line dereferences floor whenever tv is present, while the JSON floor below goes
  // through optional_number and tolerates its absence.
  if (cert.tv) {
    report.add("tv", number_text(*cert.tv) + " (floor " + number_text(*cert.floor) + ")", json_number(*cert.tv));
  } else {
    report.json_only("tv", "null");
  }
  report.json_only("floor", optional_number(cert.floor));
  std::string reasons;
  for (const std::string& text : verdict.reasons) {
    if (!reasons.empty()) reasons += ',';
    reasons += json_string(text);
    report.text_only("reason: " + text);
  }
  report.json_only("reasons", "[" + reasons + "]");
  std::string findings;
  for (const auto& f : cert.findings) {
    const std::string text = kv::certify::text(f);
    if (!findings.empty()) findings += ',';
    findings += json_string(text);
    report.text_only("check: " + text);
  }
  report.json_only("findings", "[" + findings + "]");
  report.print(json);
}

// The energy and magnetization traces and, for at most 20 spins, the
// distribution of the energy: exact against the share of draws.
void plot_chain(const Problem& p, const kv::certify::Recorded& drawn, const kv::certify::Certificate& cert,
                const kv::certify::Verdict& verdict, double beta, const std::string& out) {
  // drawn.spins holds draws one after another, with spin j of draw k at k * n + j.
  const uint64_t n = p.graph.n, draws = drawn.energies.size();
  const std::vector<double>& energies = drawn.energies;
  std::vector<double> magnetization(draws);
  for (uint64_t k = 0; k < draws; ++k) {
    double m = 0.0;
    for (uint64_t j = 0; j < n; ++j) m += drawn.spins[k * n + j];
    // This is the mean spin, between -1 and 1. For example, spins +1, +1, -1, +1 give 0.5.
    magnetization[k] = m / static_cast<double>(n);
  }
  std::vector<Chart> panels;
  Series e{"energy", {}, {}, false}, m{"magnetization", {}, {}, false};
  // Draws are numbered from 1 on the x axis.
  for (uint64_t k = 0; k < draws; ++k) {
    e.x.push_back(static_cast<double>(k + 1));
    // The offset puts the plotted energy on the file's own scale, as in the other outputs.
    e.y.push_back(energies[k] + p.offset);
    m.x.push_back(static_cast<double>(k + 1));
    m.y.push_back(magnetization[k]);
  }
  panels.push_back({"Energy trace", "draw", "energy", {e}});
  panels.push_back({"Magnetization trace", "draw", "magnetization", {m}});
  // The exact distribution lists every state, 2^n of them, which limits it to small models: about
  // a million at 20 spins.
  if (n <= 20) {
    // Probability of each energy level: exact against the share of draws.
    const auto exact = kv::ising::exact_boltzmann(p.graph, beta);
    // Keys are doubles, so only energies equal bit for bit share an entry, and the map keeps the
    // levels in ascending order.
    std::map<double, std::pair<double, double>> levels;  // energy -> (exact, empirical)
    std::vector<int8_t> state(n);
    for (uint64_t i = 0; i < exact.size(); ++i) {
      // Bit j of the state index gives spin j: set means +1. For example, with n = 3, index 5
      // (binary 101) gives +1, -1, +1.
      for (uint64_t j = 0; j < n; ++j) state[j] = (i >> j) & 1 ? 1 : -1;
      levels[p.graph.energy(state) + p.offset].first += exact[i];
    }
    // Each draw adds 1/draws to its level's empirical share. That level may differ by rounding
    // from the exact key and be merged below.
    for (const double v : energies) levels[v + p.offset].second += 1.0 / static_cast<double>(draws);
    Series ex{"exact", {}, {}, true, Mark::bars};
    Series em{"empirical", {}, {}, false, Mark::bars};
    // Levels apart by rounding alone (the same weights summed in another order) are one bar.
    const double close = 1e-9 * std::max(std::fabs(levels.begin()->first), std::fabs(levels.rbegin()->first));
    for (const auto& [level, probability] : levels) {
      // Closeness is measured to the first level of the current bar, not to the previous level, so
      // a chain of near levels cannot stretch one bar without limit.
      if (!ex.x.empty() && level - ex.x.back() <= close) {
        ex.y.back() += probability.first;
        em.y.back() += probability.second;
        continue;
      }
      ex.x.push_back(level);
      ex.y.push_back(probability.first);
      em.x.push_back(level);
      em.y.push_back(probability.second);
    }
    panels.push_back({"Distribution of the energy", "energy", "probability", {ex, em}});
  }
  // The title uses the words passed and failed, not the yes and no of the report.
  const char* outcome = verdict.outcome == Outcome::passed   ? "passed"
                        : verdict.outcome == Outcome::failed ? "failed"
                                                             : "inconclusive";
  const std::string title = std::string(outcome) + ", β = " + short_number(beta) +
                            ", β_eff = " + short_number(cert.beta_eff);
  write_file(out, render_svg(panels, "Certification of " + p.path + ": " + title));
}

// The options, including the plot name, are checked before the chain runs, so a bad value fails
// without spending the sampling time.
int certify(const Args& args) {
  if (args.positional.size() != 1) fail("certify needs exactly one FILE; see `kelvarin certify --help`");
  const double beta = real_option(args, "beta", 1.0);
  // The fallback 0 lies below the minimum of 16, so it is never used. `asked` tells a given count
  // apart from an absent one, whose default needs the spin count.
  const bool asked = args.options.count("draws") > 0;
  const uint64_t asked_draws = unsigned_option(args, "draws", 0, 16, 1u << 24);
  // Thin starts at 1: zero sweeps between draws is refused.
  const uint64_t thin = unsigned_option(args, "thin", 1, 1, 1u << 20);
  const uint64_t burn_in = unsigned_option(args, "burn-in", 100, 1u << 30);
  const uint64_t seed = unsigned_option(args, "seed", 0, UINT64_MAX);
  require_svg_name(args, "plot");
  const Problem p = load(args.positional[0], {false, args.drop_constraints}, chosen_format(args));
  // This comes after loading because the default draw count depends on the number of spins.
  const uint64_t draws = asked ? asked_draws : default_draws(p.graph.n);
  if (p.ancillas > 0) fail(p.path + ": certification needs a pairwise model; this program has products of three or more spins", kRefused);
  Progress progress("draw");
  // record_fresh is given this counter's address, and `show` reads it by reference for each
  // progress line.
  uint64_t updates = 0;
  double best = std::numeric_limits<double>::infinity();
  // The lambda keeps the lowest energy seen so far and reports it at every 256th draw and at the
  // last. For 1000 draws, that is at 256, 512, 768 and 1000.
  const auto show = [&](uint64_t k, double e) {
    best = std::min(best, e);
    if ((k + 1) % 256 == 0 || k + 1 == draws) progress.step(k + 1, draws, best + p.offset, updates);
  };
  const auto drawn = kv::certify::record_fresh(p.graph, seed, beta, burn_in, draws, thin, &updates, show);
  // The certificate and the verdict are computed from the same recorded draws, so their numbers
  // describe one chain.
  const auto cert = kv::certify::certify(p.graph, drawn.spins, drawn.energies, beta);
  const auto verdict = kv::certify::judge(p.graph, drawn.spins, drawn.energies, beta);
  report_certificate(p, cert, verdict, beta, args.json);
  // After the certificate, so that a plot that cannot be written does not take it along.
  if (const auto plot = args.options.find("plot"); plot != args.options.end())
    plot_chain(p, drawn, cert, verdict, beta, plot->second);
  // Both failed and inconclusive exit with 1, as the help text promises.
  return verdict.outcome == Outcome::passed ? 0 : kRefused;
}

}  // namespace

const Command kCertify{"certify", kHelp, {"beta", "draws", "thin", "burn-in", "seed", "plot", "format"},
                       "drop-constraints", certify, "certify FILE",
                       "test the Gibbs sampler against the Boltzmann distribution"};

}  // namespace kv::tool
