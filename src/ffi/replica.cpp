// Replica exchange over a copy of a simulation handle's graph.
#include <cmath>
#include <string>
#include <variant>

#include "checkpoint.hpp"
#include "ffi/frame.hpp"
#include "numtext.hpp"
#include "replica.hpp"
#include "schedule.hpp"
#include "stop.hpp"

using kv::ffi::guard;
using kv::ffi::guard_void;
using kv::ffi::kNaN;
using kv::replica::Replicas;

// Owns a run for the C side: kv_replicas_new, kv_replicas_new_geometric, kv_replicas_new_paired
// and kv_replicas_load create it with new, and kv_replicas_free deletes it.
struct kv_replicas {
  explicit kv_replicas(Replicas r) : run(std::move(r)) {}
  Replicas run;
  // Set by kv_replicas_stop from any thread or a signal handler, looked at
  // before every round, cleared by kv_replicas_stop_clear alone.
  kv::StopFlag stop{false};
};

namespace {

// A refused ladder leaves its reason in the thread's error text; a geometric
// one says which of its arguments made it (rungs that round together).
kv_replicas* make_handle(const kv_sim* sim, std::span<const double> betas, uint64_t seed,
                         const std::string& geometric = {}, const double* cluster_beta_min = nullptr) {
  // A non-null cluster_beta_min chooses the paired construction. Only kv_replicas_new_paired
  // passes it, after checking that it is not NaN.
  kv::replica::ReplicasResult made = cluster_beta_min ? Replicas::make_paired(sim->graph, betas, seed, *cluster_beta_min)
                                                      : Replicas::make(sim->graph, betas, seed);
  if (const auto* e = std::get_if<kv::replica::LadderError>(&made)) {
    // The geometric caller passes its own explanation, which goes before the ladder's reason as
    // "explanation: reason". The other callers pass an empty string, so the reason stands alone.
    kv::ffi::fail(geometric.empty() ? e->text() : geometric + ": " + e->text());
    return nullptr;
  }
  return new kv_replicas(std::move(std::get<Replicas>(made)));
}

// Writes nothing and returns false unless out is non-null and len equals the number of spins
// exactly. A larger buffer is refused too, so the caller must ask kv_replicas_len for the size
// first.
bool spins_out(std::span<const int8_t> spins, int8_t* out, uint32_t len) {
  if (out == nullptr || len != spins.size()) return false;
  std::copy(spins.begin(), spins.end(), out);
  return true;
}

// Copy c of a run, or nullptr for NULL, c beyond its copies or k beyond its ladder.
const Replicas* copy_at(const kv_replicas* replicas, uint32_t c, uint32_t k) {
  // k is checked against the run's own ladder length, not the copy's. The copy accessors below
  // then read copy c at rung k without checking again.
  if (replicas == nullptr || c >= replicas->run.copies() || k >= replicas->run.count()) return nullptr;
  return &replicas->run.copy(c);
}

}  // namespace

extern "C" {

kv_replicas* kv_replicas_new(const kv_sim* sim, const double* betas, uint32_t count, uint64_t seed) {
  if (sim == nullptr) return nullptr;
  // A null sim returns before guard_sim, so no error text is set for it. The checks inside the
  // lambda do leave error text.
  return kv::ffi::guard_sim("starting replica exchange", static_cast<kv_replicas*>(nullptr), [&]() -> kv_replicas* {
    if (betas == nullptr || count == 0) {
      kv::ffi::fail("a replica ladder needs at least one inverse temperature");
      return nullptr;
    }
    return make_handle(sim, {betas, count}, seed);
  });
}

kv_replicas* kv_replicas_new_geometric(const kv_sim* sim, uint32_t count, double beta_min, double beta_max,
                                       uint64_t seed) {
  if (sim == nullptr) return nullptr;
  return kv::ffi::guard_sim("starting replica exchange", static_cast<kv_replicas*>(nullptr), [&]() -> kv_replicas* {
    // Negated comparisons also refuse NaN. For example, beta_min = NaN makes !(beta_min > 0.0)
    // true. A geometric ladder also needs two distinct ends.
    if (count < 2 || !(beta_min > 0.0) || !(beta_max > beta_min) || std::isinf(beta_max)) {
      kv::ffi::fail("a geometric ladder needs count >= 2 and 0 < beta_min < beta_max < inf, not count = " +
                    std::to_string(count) + ", beta_min = " + kv::number_text(beta_min) +
                    ", beta_max = " + kv::number_text(beta_max));
      return nullptr;
    }
    const std::vector<double> betas = kv::geometric_betas(count, beta_min, beta_max);
    // This text is used only when Replicas::make refuses the computed ladder. It then prefixes
    // that reason, naming the count and ends that produced it.
    return make_handle(sim, betas, seed,
                       "the " + std::to_string(count) + " rungs from " + kv::number_text(beta_min) + " to " +
                           kv::number_text(beta_max) + " round to equal values");
  });
}

kv_replicas* kv_replicas_new_paired(const kv_sim* sim, const double* betas, uint32_t count, uint64_t seed,
                                    double cluster_beta_min) {
  if (sim == nullptr) return nullptr;
  return kv::ffi::guard_sim("starting replica exchange", static_cast<kv_replicas*>(nullptr), [&]() -> kv_replicas* {
    if (betas == nullptr || count == 0) {
      kv::ffi::fail("a replica ladder needs at least one inverse temperature");
      return nullptr;
    }
    // Only NaN is refused here. Infinity and other values are passed to make_paired, which decides
    // whether they are acceptable.
    if (std::isnan(cluster_beta_min)) {
      kv::ffi::fail("the inverse temperature from which cluster moves are made is NaN");
      return nullptr;
    }
    return make_handle(sim, {betas, count}, seed, {}, &cluster_beta_min);
  });
}

void kv_replicas_free(kv_replicas* replicas) {
  guard_void([&] { delete replicas; });
}

uint64_t kv_replicas_run(kv_replicas* replicas, uint32_t rounds, double* energies, double* magnetizations,
                         uint64_t cap) {
  if (replicas == nullptr) return 0;
  // Cleared up front because this function is not wrapped in a guard. A 0 return with empty error
  // text therefore means a null handle, or a stop before any round of a fresh run.
  kv::ffi::last_error().clear();
  Replicas& run = replicas->run;
  const uint64_t todo = rounds == 0 ? 1 : rounds;
  const uint64_t count = run.count();
  // todo * count < 2^64: both are below 2^32.
  if ((energies != nullptr || magnetizations != nullptr) && cap < todo * count) {
    kv::ffi::fail("recording " + std::to_string(todo) + " rounds of " + std::to_string(count) + " rungs needs " +
                  std::to_string(todo * count) + " entries, and cap is " + std::to_string(cap));
    return 0;
  }
  // The stop flag is read before each round, so a round in progress always finishes. The flag
  // stays set, so later calls run nothing until kv_replicas_stop_clear.
  for (uint64_t r = 0; r < todo && !kv::stop_requested(&replicas->stop); ++r) {
    run.round();
    for (uint64_t k = 0; k < count; ++k) {
      // Row-major: round r, rung k goes to r * count + k. With count = 3, round 2 rung 1 lands at
      // index 7. Rows after a stop are left untouched.
      if (energies != nullptr) energies[r * count + k] = run.energy(k);
      if (magnetizations != nullptr) magnetizations[r * count + k] = run.magnetization(k);
    }
  }
  // This is the run's total round count, not this call's. Callers get this call's share as the
  // difference between two returns.
  return run.rounds();
}

void kv_replicas_stop(kv_replicas* replicas) {
  // A lock-free store and nothing else: safe in a signal handler.
  if (replicas) replicas->stop.store(true, std::memory_order_relaxed);
}

void kv_replicas_stop_clear(kv_replicas* replicas) {
  if (replicas) replicas->stop.store(false, std::memory_order_relaxed);
}

// Reports only the flag. It does not say whether a run was actually cut short.
int32_t kv_replicas_stopped(const kv_replicas* replicas) {
  return replicas && kv::stop_requested(&replicas->stop) ? 1 : 0;
}

int32_t kv_replicas_set_rule(kv_replicas* replicas, uint32_t rule) {
  if (replicas == nullptr) return 0;
  return kv::ffi::guard_sim<int32_t>("setting the update rule", 0, [&] {
    const auto parsed = kv::ffi::rule_of(rule);
    // rule_of rejects the number without a guard failure. This returns 0 and leaves the current
    // rule in place.
    if (!parsed) return 0;
    replicas->run.set_rule(*parsed);
    return 1;
  });
}

uint32_t kv_replicas_rule(const kv_replicas* replicas) {
  // UINT32_MAX is the null-handle value. It is not the number of any rule that rule_of accepts.
  return replicas ? static_cast<uint32_t>(replicas->run.rule()) : UINT32_MAX;
}

uint32_t kv_replicas_count(const kv_replicas* replicas) {
  return replicas ? static_cast<uint32_t>(replicas->run.count()) : 0;
}

uint32_t kv_replicas_len(const kv_replicas* replicas) {
  return replicas ? static_cast<uint32_t>(replicas->run.n()) : 0;
}

uint64_t kv_replicas_rounds(const kv_replicas* replicas) { return replicas ? replicas->run.rounds() : 0; }

double kv_replicas_beta(const kv_replicas* replicas, uint32_t k) {
  return replicas && k < replicas->run.count() ? replicas->run.betas()[k] : kNaN;
}

double kv_replicas_energy(const kv_replicas* replicas, uint32_t k) {
  return replicas && k < replicas->run.count() ? replicas->run.energy(k) : kNaN;
}

double kv_replicas_magnetization(const kv_replicas* replicas, uint32_t k) {
  return replicas && k < replicas->run.count() ? replicas->run.magnetization(k) : kNaN;
}

uint32_t kv_replicas_label(const kv_replicas* replicas, uint32_t k) {
  // Returns what replica_at gives for rung k, or UINT32_MAX for a null handle or a rung past the
  // ladder.
  return replicas && k < replicas->run.count() ? replicas->run.replica_at(k) : UINT32_MAX;
}

int32_t kv_replicas_spins(const kv_replicas* replicas, uint32_t k, int8_t* out, uint32_t len) {
  if (replicas == nullptr || k >= replicas->run.count()) return 0;
  return spins_out(replicas->run.spins(k), out, len) ? 1 : 0;
}

uint64_t kv_replicas_attempts(const kv_replicas* replicas, uint32_t k) {
  // Pair k joins rungs k and k + 1, so valid k runs up to count - 2. Widening to 64 bits keeps k =
  // UINT32_MAX from wrapping to 0 and passing the check.
  return replicas && uint64_t{k} + 1 < replicas->run.count() ? replicas->run.pair(k).attempts : 0;
}

uint64_t kv_replicas_accepts(const kv_replicas* replicas, uint32_t k) {
  return replicas && uint64_t{k} + 1 < replicas->run.count() ? replicas->run.pair(k).accepts : 0;
}

double kv_replicas_acceptance(const kv_replicas* replicas, uint32_t k) {
  if (replicas == nullptr || uint64_t{k} + 1 >= replicas->run.count()) return kNaN;
  const kv::replica::PairTally& pair = replicas->run.pair(k);
  // With no attempts yet, the answer is NaN rather than 0/0. A pair with attempts but no accepts
  // returns 0.
  if (pair.attempts == 0) return kNaN;
  return static_cast<double>(pair.accepts) / static_cast<double>(pair.attempts);
}

uint64_t kv_replicas_round_trips(const kv_replicas* replicas) { return replicas ? replicas->run.round_trips() : 0; }

double kv_replicas_best_energy(const kv_replicas* replicas) {
  return replicas ? replicas->run.best_energy() : kNaN;
}

int32_t kv_replicas_best_spins(const kv_replicas* replicas, int8_t* out, uint32_t len) {
  if (replicas == nullptr) return 0;
  return spins_out(replicas->run.best_spins(), out, len) ? 1 : 0;
}

double kv_replicas_overlap(const kv_replicas* a, const kv_replicas* b, uint32_t k) {
  if (a == nullptr || b == nullptr || k >= a->run.count() || k >= b->run.count()) return kNaN;
  // Both runs need the same nonzero size and exactly equal beta at rung k. Any difference in the
  // doubles, however small, gives NaN.
  if (a->run.n() != b->run.n() || a->run.n() == 0 || a->run.betas()[k] != b->run.betas()[k]) return kNaN;
  return kv::replica::overlap(a->run.spins(k), b->run.spins(k));
}

uint32_t kv_replicas_copies(const kv_replicas* replicas) { return replicas ? replicas->run.copies() : 0; }

double kv_replicas_copy_energy(const kv_replicas* replicas, uint32_t c, uint32_t k) {
  const Replicas* copy = copy_at(replicas, c, k);
  return copy ? copy->energy(k) : kNaN;
}

double kv_replicas_copy_magnetization(const kv_replicas* replicas, uint32_t c, uint32_t k) {
  const Replicas* copy = copy_at(replicas, c, k);
  return copy ? copy->magnetization(k) : kNaN;
}

uint32_t kv_replicas_copy_label(const kv_replicas* replicas, uint32_t c, uint32_t k) {
  const Replicas* copy = copy_at(replicas, c, k);
  return copy ? copy->replica_at(k) : UINT32_MAX;
}

int32_t kv_replicas_copy_spins(const kv_replicas* replicas, uint32_t c, uint32_t k, int8_t* out, uint32_t len) {
  const Replicas* copy = copy_at(replicas, c, k);
  return copy && spins_out(copy->spins(k), out, len) ? 1 : 0;
}

double kv_replicas_pair_overlap(const kv_replicas* replicas, uint32_t k) {
  // copy_at fails for a null handle, fewer than two copies, or k past the ladder. The check also
  // guarantees that copies 0 and 1 exist for the read below.
  if (copy_at(replicas, 1, k) == nullptr || replicas->run.n() == 0) return kNaN;
  return kv::replica::overlap(replicas->run.copy(0).spins(k), replicas->run.copy(1).spins(k));
}

double kv_replicas_cluster_beta_min(const kv_replicas* replicas) {
  if (replicas == nullptr) return kNaN;
  // Runs without exactly two copies report INFINITY. A null handle reports NaN.
  return replicas->run.copies() == 2 ? replicas->run.cluster_beta_min() : INFINITY;
}

uint64_t kv_replicas_cluster_moves(const kv_replicas* replicas, uint32_t k) {
  return replicas && k < replicas->run.count() ? replicas->run.clusters(k).moves : 0;
}

double kv_replicas_cluster_size(const kv_replicas* replicas, uint32_t k) {
  if (replicas == nullptr || k >= replicas->run.count()) return kNaN;
  const kv::replica::ClusterTally& c = replicas->run.clusters(k);
  if (c.moves == 0) return kNaN;
  // Average sites per cluster move. For example, 120 sites over 40 moves gives 3.0. With no moves
  // the answer is NaN.
  return static_cast<double>(c.sites) / static_cast<double>(c.moves);
}

uint64_t kv_replicas_save(const kv_replicas* replicas, uint8_t* dst, uint64_t cap) {
  if (replicas == nullptr) return 0;
  return kv::ffi::guard_sim<uint64_t>("saving the replica-exchange run", 0, [&]() -> uint64_t {
    kv::checkpoint::Writer w;
    replicas->run.save(w);
    // Seals the checkpoint as Kind::replicas, which is the kind kv_replicas_load asks its Reader
    // for.
    const std::vector<uint8_t> bytes = w.seal(kv::checkpoint::Kind::replicas);
    return kv::ffi::copy_out<uint64_t>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), dst, cap);
  });
}

kv_replicas* kv_replicas_load(const uint8_t* bytes, uint64_t len) {
  return kv::ffi::guard_sim("loading a checkpoint", static_cast<kv_replicas*>(nullptr), [&]() -> kv_replicas* {
    if (bytes == nullptr) {
      kv::ffi::fail("no bytes were given");
      return nullptr;
    }
    // Refused thrown by the reader, restore or finish becomes the error text here. Any other
    // exception is left to guard_sim.
    try {
      kv::checkpoint::Reader r({bytes, len}, kv::checkpoint::Kind::replicas);
      Replicas run = Replicas::restore(r);
      r.finish();
      return new kv_replicas(std::move(run));
    } catch (const kv::checkpoint::Refused& e) {
      kv::ffi::fail(e.what());
      return nullptr;
    }
  });
}

}  // extern "C"
