#include "ffi/sim.hpp"

#include "rng.hpp"

namespace kv {

Sim::Sim(Graph g, uint64_t seed_, double beta_) : graph(std::move(g)), spins(graph.n), beta(beta_), seed(seed_) {
  Pcg32 rng(seed, kStreamGibbs);
  for (auto& s : spins) s = rng.spin();
}

}  // namespace kv
