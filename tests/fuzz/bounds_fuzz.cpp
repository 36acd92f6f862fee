// Graphs of up to 12 spins from the input. Every bound must stay at or below
// the ground energy that branch and bound proves, and that energy must match
// exhaustive search. Non-finite weights only have to run without a crash.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bound.hpp"
#include "branch.hpp"
#include "graph.hpp"
#include "sdp.hpp"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool more() const { return at < size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
};

void fail(const char* what, double a, double b) {
  std::fprintf(stderr, "%s: %.17g vs %.17g\n", what, a, b);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const uint32_t n = 1 + in.byte() % 12;
  kv::GraphBuilder b(n);
  bool finite = true;
  // Weights in eighths keep every energy sum exact; byte 0x80 is a special value.
  auto weight = [&] {
    const auto raw = static_cast<int8_t>(in.byte());
    if (raw == -128) {
      finite = false;
      const double specials[] = {NAN, INFINITY, -INFINITY};
      return specials[in.byte() % 3];
    }
    return raw / 8.0;
  };
  for (uint32_t i = 0; i < n; ++i) b.add_bias(i, (in.byte() & 1) ? weight() : 0.0);
  while (in.more()) {
    const uint32_t i = in.byte() % n;
    const uint32_t j = in.byte() % n;
    const double J = weight();
    if (i != j) b.add_coupling(i, j, J);
  }
  const kv::Graph g = std::move(b).build();

  kv::branch::Params params;
  params.node_limit = 1'000'000;
  const kv::BranchResult solved = kv::branch::solve(g, params);
  const kv::bound::LowerBound decoupled = kv::bound::decoupled(g);
  const kv::bound::LowerBound cycles = kv::bound::odd_cycle(g, 1 + in.byte() % 8);
  const kv::bound::LowerBound forests = kv::bound::forest(g, in.byte() % 16);
  kv::sdp::SdpParams sdp_params;
  sdp_params.iterations = 1 + in.byte() % 50;
  sdp_params.lanczos_steps = 64;
  const kv::sdp::SdpBound sdp = kv::sdp::certified(g, sdp_params, in.byte());
  if (!finite) return 0;

  // Every configuration in Gray-code order, each one flip from the last, so
  // that a step costs a degree rather than the whole graph. Energies are sums
  // of eighths, exact in any order; the best state is re-evaluated in full.
  std::vector<int8_t> s(n, -1), best(n, -1);
  double energy = g.energy(s);
  double ground = energy;
  for (uint32_t step = 1; step < (1u << n); ++step) {
    const auto i = static_cast<uint32_t>(std::countr_zero(step));
    energy += 2.0 * s[i] * g.field(i, s.data());
    s[i] = static_cast<int8_t>(-s[i]);
    if (energy < ground) ground = energy, best = s;
  }
  if (g.energy(best) != ground) fail("exhaustive search", g.energy(best), ground);
  if (!solved.proved || solved.energy != ground) fail("branch and bound", solved.energy, ground);
  if (decoupled.value > ground) fail("decoupled", decoupled.value, ground);
  if (cycles.value > ground) fail("odd cycle", cycles.value, ground);
  // The split h / m is rounded, so the forest total may pass by a few ulps.
  if (forests.value > ground + 1e-12 * (1.0 + std::fabs(ground))) fail("forest", forests.value, ground);
  if (sdp.value > ground) fail("sdp", sdp.value, ground);
  return 0;
}
