// solve --trace: the best energy per rung of an anneal, drawn against the
// exact ground energy or the tightest lower bound affordable at its size.
#include "trace.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bound.hpp"
#include "command.hpp"
#include "exact.hpp"
#include "files.hpp"
#include "methods.hpp"
#include "numtext.hpp"
#include "plot.hpp"
#include "problem.hpp"
#include "report.hpp"
#include "sdp.hpp"

namespace kv::tool {

namespace {

// The exact ground energy as a reference line, when it is cheap to have.
std::optional<double> reference_ground(const kv::Graph& graph) {
  auto outcome = kv::exact::Elimination{16}.run(graph, true, 1.0);
  if (auto* o = std::get_if<kv::exact::ExactOutcome>(&outcome)) return o->ground_energy;
  return std::nullopt;
}

struct Reference {
  std::string name;
  double value;
};

// The tightest lower bound on the ground energy worth its cost at this size:
// the semidefinite one is held densely and its proof is a Cholesky
// factorisation, cubic in the spins, so it is left out above kSdpSpins.
constexpr uint64_t kSdpSpins = 1000;

Reference best_lower_bound(const kv::Graph& graph) {
  std::vector<Reference> bounds = {
      {"decoupled", kv::bound::decoupled(graph).value},
      {"forest", kv::bound::forest(graph, 50).value},
      {"odd-cycle", kv::bound::odd_cycle(graph, 8).value},
  };
  if (graph.n <= kSdpSpins) {
    kv::sdp::SdpParams params;
    params.iterations = 100;
    bounds.push_back({"SDP", kv::sdp::certified(graph, params, 0).value});
  }
  Reference best = bounds.front();
  for (const auto& b : bounds)
    if (b.value > best.value) best = b;
  return best;
}

}  // namespace

void write_trace(const Problem& p, const Solved& s, const std::string& out) {
  const bool stopped = interrupted() != 0;
  const std::string title = "Annealing " + p.path +
                            (stopped ? " (interrupted after " + kv::integer_text(uint64_t{s.trace.size()}) + " of " +
                                           kv::integer_text(s.rungs) + " rungs)"
                                     : std::string());
  Chart chart{title, "rung", "energy", {}};
  Series best{"best energy", {}, {}, false};
  for (size_t r = 0; r < s.trace.size(); ++r) {
    best.x.push_back(static_cast<double>(r + 1));
    best.y.push_back(s.trace[r] + p.offset);
  }
  chart.series.push_back(best);
  const double last = static_cast<double>(s.trace.size());
  // A stopped run is drawn at once, without the reference that may take seconds.
  if (stopped) {
  } else if (auto ground = reference_ground(p.graph)) {
    const double g = *ground + p.offset;
    chart.series.push_back({"exact ground energy", {1.0, last}, {g, g}, true});
  } else if (p.ancillas == 0) {
    // Too wide to solve exactly: the best lower bound instead.
    const Reference b = best_lower_bound(p.graph);
    const double v = b.value + p.offset;
    chart.series.push_back({"lower bound (" + b.name + ")", {1.0, last}, {v, v}, true});
  }
  write_file(out, render_svg(chart));
}

}  // namespace kv::tool
