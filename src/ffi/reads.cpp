// Many independent reads on one handle's graph, the default annealing range,
// and the graph's coefficients read back so that reads can run elsewhere.
// These exports only read the graph, so several threads may run them on the
// same handle at once.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ffi/frame.hpp"
#include "rng.hpp"
#include "schedule.hpp"
#include "tabu.hpp"
#include "tempering.hpp"

namespace {

// Runs read(r, seeds[r]) for each read r in order and stores its spins and
// energy in row r.
// Returns the reads completed: a read that runs out of memory ends the loop
// and says which; a stop ends it without a word, and the read it cut short
// (read returns nothing) is not stored.
template <class Read>
uint32_t fill_reads(const kv_sim* handle, uint32_t reads, const uint64_t* seeds, int8_t* samples, double* energies,
                    const char* doing, Read read) {
  const uint64_t n = handle->graph.n;
  for (uint32_t r = 0; r < reads; ++r) {
    if (kv::stop_requested(&handle->stop)) return r;
    bool stopped = false;
    const bool done = kv::ffi::guard_noting(kv::ffi::last_error(), doing, false, [&] {
      auto finished = read(r, seeds[r]);
      if (!finished) {
        stopped = true;
        return true;
      }
      auto& [spins, energy] = *finished;
      std::copy(spins.begin(), spins.end(), samples + r * n);
      energies[r] = energy;
      return true;
    });
    if (stopped) return r;
    if (!done) {
      kv::ffi::fail(kv::ffi::last_error() + " (read " + std::to_string(r) + " of " + std::to_string(reads) +
                    "; the reads before it are complete)");
      return r;
    }
  }
  return reads;
}

// Why a reads call with these arguments is refused, or nothing.
std::optional<std::string> reads_refusal(uint32_t reads, const uint64_t* seeds, const int8_t* samples,
                                         const double* energies) {
  if (reads == 0) return std::string("reads must be at least 1");
  if (seeds == nullptr || samples == nullptr || energies == nullptr)
    return std::string("seeds, samples and energies must all be given");
  return std::nullopt;
}

// Why the starts of a reads-from call are refused for their shape, or nothing.
std::optional<std::string> start_rows_refusal(uint32_t reads, const int8_t* starts, uint32_t start_rows) {
  if (starts == nullptr) return std::string("starts must be given");
  if (start_rows != 1 && start_rows != reads)
    return "start_rows must be 1 (one start for every read) or reads (" + std::to_string(reads) + "), not " +
           std::to_string(start_rows);
  return std::nullopt;
}

// Why start_rows rows of n spins are refused for a value, or nothing.
std::optional<std::string> start_spins_refusal(const int8_t* starts, uint32_t start_rows, uint64_t n) {
  for (uint64_t k = 0; k < uint64_t{start_rows} * n; ++k)
    if (starts[k] != 1 && starts[k] != -1)
      return "start " + std::to_string(k / n) + " gives spin " + std::to_string(k % n) + " the value " +
             std::to_string(int{starts[k]}) + "; a spin is -1 or +1";
  return std::nullopt;
}

// The row of starts read r runs from.
std::span<const int8_t> start_of(const int8_t* starts, uint32_t start_rows, uint32_t r, uint64_t n) {
  return {starts + (start_rows == 1 ? 0 : uint64_t{r} * n), n};
}

// The tabu parameters of the many-read searches.
kv::tabu::Params tabu_params(uint32_t iterations, uint32_t tenure, uint32_t restart_after, uint64_t elites = 0) {
  kv::tabu::Params params;
  params.elites = elites;
  params.iterations = std::max<uint64_t>(iterations, 1);
  params.tenure = tenure;
  if (restart_after != 0) params.restart_after = restart_after;
  return params;
}

// The geometric ladder of the many-read anneals; false, with the reason in
// kv_last_error, when its memory cannot be had.
bool annealing_ladder(uint32_t rungs, uint32_t sweeps, double beta_min, double beta_max,
                      std::vector<kv::tempering::Rung>& ladder) {
  return kv::ffi::guard_noting(kv::ffi::last_error(), "building the annealing ladder", false, [&] {
    for (const double beta : kv::geometric_betas(rungs, beta_min, beta_max)) ladder.push_back({beta, sweeps});
    return true;
  });
}

// The many-read searches of params, as kv_tabu_reads documents them.
uint32_t tabu_reads(const kv_sim* handle, uint32_t reads, const uint64_t* seeds, const kv::tabu::Params& params,
                    int8_t* samples, double* energies) {
  if (handle == nullptr) return 0;
  kv::ffi::last_error().clear();
  if (const auto refusal = reads_refusal(reads, seeds, samples, energies)) {
    kv::ffi::fail(*refusal);
    return 0;
  }
  return fill_reads(handle, reads, seeds, samples, energies, "searching", [&](uint32_t, uint64_t seed) {
    auto result = kv::tabu::search_metered(handle->graph, params, seed, nullptr, &handle->stop);
    return result.iterations == params.iterations ? std::optional{std::pair{std::move(result.spins), result.energy}}
                                                  : std::nullopt;
  });
}

}  // namespace

extern "C" {

uint32_t kv_anneal_reads(const kv_sim* handle, uint32_t reads, const uint64_t* seeds, uint32_t rungs, uint32_t sweeps,
                         double beta_min, double beta_max, int8_t* samples, double* energies) {
  if (handle == nullptr) return 0;
  kv::ffi::last_error().clear();
  std::optional<std::string> refusal = reads_refusal(reads, seeds, samples, energies);
  if (!refusal) refusal = kv::ffi::ladder_refusal(rungs, sweeps, beta_min, beta_max);
  if (refusal) {
    kv::ffi::fail(*refusal);
    return 0;
  }
  std::vector<kv::tempering::Rung> ladder;
  if (!annealing_ladder(rungs, sweeps, beta_min, beta_max, ladder)) return 0;
  // A fresh handle built with seed s anneals from the derived seed 0 * K ^ s = s.
  const uint64_t total = uint64_t{rungs} * sweeps;
  return fill_reads(handle, reads, seeds, samples, energies, "annealing", [&](uint32_t, uint64_t seed) {
    auto best = kv::tempering::anneal(handle->graph, ladder, seed, nullptr, &handle->stop, {}, handle->rule);
    return best.sweeps == total ? std::optional{std::pair{std::move(best.spins), best.energy}} : std::nullopt;
  });
}

uint32_t kv_anneal_reads_from(const kv_sim* handle, uint32_t reads, const uint64_t* seeds, const int8_t* starts,
                              uint32_t start_rows, uint32_t rungs, uint32_t sweeps, double beta_min, double beta_max,
                              int8_t* samples, double* energies) {
  if (handle == nullptr) return 0;
  kv::ffi::last_error().clear();
  std::optional<std::string> refusal = reads_refusal(reads, seeds, samples, energies);
  if (!refusal) refusal = start_rows_refusal(reads, starts, start_rows);
  if (!refusal) refusal = kv::ffi::ladder_refusal(rungs, sweeps, beta_min, beta_max);
  const uint64_t n = handle->graph.n;
  if (!refusal) refusal = start_spins_refusal(starts, start_rows, n);
  if (refusal) {
    kv::ffi::fail(*refusal);
    return 0;
  }
  std::vector<kv::tempering::Rung> ladder;
  if (!annealing_ladder(rungs, sweeps, beta_min, beta_max, ladder)) return 0;
  const uint64_t total = uint64_t{rungs} * sweeps;
  return fill_reads(handle, reads, seeds, samples, energies, "annealing", [&](uint32_t r, uint64_t seed) {
    auto best = kv::tempering::anneal(handle->graph, ladder, seed, nullptr, &handle->stop,
                                      start_of(starts, start_rows, r, n), handle->rule);
    return best.sweeps == total ? std::optional{std::pair{std::move(best.spins), best.energy}} : std::nullopt;
  });
}

uint32_t kv_tabu_reads(const kv_sim* handle, uint32_t reads, const uint64_t* seeds, uint32_t iterations,
                       uint32_t tenure, uint32_t restart_after, int8_t* samples, double* energies) {
  return tabu_reads(handle, reads, seeds, tabu_params(iterations, tenure, restart_after), samples, energies);
}

uint32_t kv_tabu_reads_from(const kv_sim* handle, uint32_t reads, const uint64_t* seeds, const int8_t* starts,
                            uint32_t start_rows, uint32_t iterations, uint32_t tenure, uint32_t restart_after,
                            int8_t* samples, double* energies) {
  if (handle == nullptr) return 0;
  kv::ffi::last_error().clear();
  const uint64_t n = handle->graph.n;
  std::optional<std::string> refusal = reads_refusal(reads, seeds, samples, energies);
  if (!refusal) refusal = start_rows_refusal(reads, starts, start_rows);
  if (!refusal) refusal = start_spins_refusal(starts, start_rows, n);
  if (refusal) {
    kv::ffi::fail(*refusal);
    return 0;
  }
  const kv::tabu::Params params = tabu_params(iterations, tenure, restart_after);
  return fill_reads(handle, reads, seeds, samples, energies, "searching", [&](uint32_t r, uint64_t seed) {
    auto result = kv::tabu::search_metered(handle->graph, params, seed, nullptr, &handle->stop,
                                           start_of(starts, start_rows, r, n));
    return result.iterations == params.iterations ? std::optional{std::pair{std::move(result.spins), result.energy}}
                                                  : std::nullopt;
  });
}

uint32_t kv_tabu_multistart_reads(const kv_sim* handle, uint32_t reads, const uint64_t* seeds, uint32_t iterations,
                                  uint32_t tenure, uint32_t restart_after, int8_t* samples, double* energies) {
  return tabu_reads(handle, reads, seeds, tabu_params(iterations, tenure, restart_after, kv::tabu::kElites), samples,
                    energies);
}

uint32_t kv_biases(const kv_sim* handle, double* h, uint32_t capacity) {
  if (handle == nullptr) return 0;
  const auto n = static_cast<uint32_t>(handle->graph.n);
  if (h == nullptr) return n;
  const uint32_t count = std::min(capacity, n);
  std::copy(handle->graph.h.begin(), handle->graph.h.begin() + count, h);
  return count;
}

uint64_t kv_couplings(const kv_sim* handle, uint32_t* i, uint32_t* j, double* J, uint64_t capacity) {
  if (handle == nullptr) return 0;
  const kv::Graph& g = handle->graph;
  if (i == nullptr || j == nullptr || J == nullptr) return g.edges;
  // Each edge from its smaller end, in (i, j) order: the order the builder's
  // merge walks, so building these again gives the same graph.
  uint64_t count = 0;
  for (uint64_t a = 0; a < g.n && count < capacity; ++a)
    for (uint64_t k = g.offsets[a]; k < g.offsets[a + 1] && count < capacity; ++k) {
      if (g.neighbours[k] < a) continue;
      i[count] = static_cast<uint32_t>(a);
      j[count] = g.neighbours[k];
      J[count] = g.weights[k];
      ++count;
    }
  return count;
}

int32_t kv_beta_range(const kv_sim* handle, double* beta_min, double* beta_max) {
  if (handle == nullptr) return 0;
  kv::ffi::last_error().clear();
  if (beta_min == nullptr || beta_max == nullptr) {
    kv::ffi::fail("beta_min and beta_max must both be given");
    return 0;
  }
  const std::optional<kv::BetaRange> range = kv::coefficient_beta_range(handle->graph);
  if (!range) {
    const kv::Graph& g = handle->graph;
    const auto zero = [](double x) { return x == 0.0; };
    const bool flat = std::all_of(g.h.begin(), g.h.end(), zero) && std::all_of(g.weights.begin(), g.weights.end(), zero);
    kv::ffi::fail(flat ? "every coefficient is zero, so there is no energy scale to read a range from"
                       : "the range read from the coefficients is not finite (a flip cost overflows, or the "
                         "smallest coefficient is too small)");
    return 0;
  }
  *beta_min = range->beta_min;
  *beta_max = range->beta_max;
  return 1;
}

uint64_t kv_read_seeds(uint64_t seed, uint64_t first, uint64_t count, uint64_t* out) {
  if (out == nullptr) return 0;
  for (uint64_t k = 0; k < count; ++k) out[k] = kv::read_seed(seed, first + k);
  return count;
}

}  // extern "C"
