#include "ffi/sim.hpp"

#include <algorithm>

#include "gibbs.hpp"
#include "rng.hpp"

namespace kv {

Sim::Sim(Graph g, uint64_t seed_, double beta_) : graph(std::move(g)), spins(graph.n), beta(beta_), seed(seed_) {
  Pcg32 rng(seed, kStreamGibbs);
  for (auto& s : spins) s = rng.spin();
}

Sim::~Sim() = default;

void Sim::forget_sweeper() { sweeper_.reset(); }

Sampler& Sim::sweeper(uint64_t seed_, double beta_) {
  // Compared, not trusted: spins may change through any export, today's or
  // a later one's.
  if (sweeper_ && std::equal(spins.begin(), spins.end(), sweeper_->spins.begin(), sweeper_->spins.end())) {
    sweeper_->restart(seed_, beta_);
  } else {
    sweeper_.reset();
    sweeper_ = std::make_unique<Sampler>(graph, seed_, beta_, spins);
  }
  return *sweeper_;
}

}  // namespace kv
