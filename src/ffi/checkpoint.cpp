// Checkpoints of a simulation handle: everything its later exports read.
#include <span>

#include "checkpoint.hpp"
#include "ffi/frame.hpp"
#include "popanneal.hpp"
#include "tabu.hpp"

namespace {

namespace ck = kv::checkpoint;

// The write order is the format. load_sim reads the same fields in exactly this order, so a field
// added here must be read there at the same point.
std::vector<uint8_t> save_sim(const kv_sim& sim) {
  ck::Writer w;
  ck::put(w, sim.graph);
  w.spins(sim.spins);
  w.f64(sim.beta);
  w.u64(sim.seed);
  w.u64(sim.sweeps);
  w.u64(sim.ledger.updates);
  w.u64(sim.ledger.ledger_b);
  w.u64(sim.ledger.ledger_c);
  w.flag(sim.ground.has_value());
  // The ground value is written even when absent, as 0.0. The record therefore has the same fields
  // either way, and load_sim always reads both the flag and the value.
  w.f64(sim.ground.value_or(0.0));
  w.f64(sim.terms.offset);
  w.u8(static_cast<uint8_t>(sim.terms.vartype));
  w.u8(static_cast<uint8_t>(sim.terms.sense));
  w.u8(static_cast<uint8_t>(sim.rule));
  w.flag(sim.tabu.has_value());
  // Each optional part is written as a flag and then its body, and the body only when the flag is
  // set.
  if (sim.tabu) ck::put(w, *sim.tabu);
  w.flag(sim.popanneal.has_value());
  if (sim.popanneal) ck::put(w, *sim.popanneal);
  w.flag(sim.popanneal_run.has_value());
  if (sim.popanneal_run) ck::put(w, *sim.popanneal_run);
  return w.seal(ck::Kind::simulation);
}

kv_sim* load_sim(std::span<const uint8_t> bytes) {
  ck::Reader r(bytes, ck::Kind::simulation);
  kv::Graph graph = ck::get_graph(r);
  // n from the saved graph sizes the spins and every optional part read below.
  const uint64_t n = graph.n;
  std::vector<int8_t> spins = r.spins(n);
  const double beta = r.f64();
  const uint64_t seed = r.u64();
  // Built with its final seed and beta, then given the saved state; the
  // random start this draws is overwritten.
  auto sim = std::make_unique<kv_sim>(std::move(graph), seed, beta);
  std::copy(spins.begin(), spins.end(), sim->spins.begin());
  sim->sweeps = r.u64();
  sim->ledger.updates = r.u64();
  sim->ledger.ledger_b = r.u64();
  sim->ledger.ledger_c = r.u64();
  // Both are read before either is used, to keep in step with save_sim's fixed ground fields.
  const bool has_ground = r.flag();
  const double ground = r.f64();
  if (has_ground) sim->ground = ground;
  sim->terms.offset = r.f64();
  const uint8_t vartype = r.u8(), sense = r.u8();
  // Only 0 and 1 are accepted for each byte. Anything else is refused through Reader::corrupt,
  // before the value is cast to its enum.
  if (vartype > 1 || sense > 1) ck::Reader::corrupt("its variable type or objective sense is unknown");
  sim->terms.vartype = static_cast<kv::Vartype>(vartype);
  sim->terms.sense = static_cast<kv::ObjectiveSense>(sense);
  const uint8_t rule = r.u8();
  // Bounded by metropolis, the rule enumerator with the largest code accepted.
  if (rule > static_cast<uint8_t>(kv::Rule::metropolis)) ck::Reader::corrupt("its update rule is unknown");
  sim->rule = static_cast<kv::Rule>(rule);
  if (r.flag()) sim->tabu = ck::get_tabu(r, n);
  if (r.flag()) sim->popanneal = ck::get_popanneal_result(r, n);
  if (r.flag()) sim->popanneal_run = ck::get_popanneal_state(r, n);
  // Called only after every field has been read.
  r.finish();
  // Ownership passes to the caller only here. A refusal earlier leaves the unique_ptr to free the
  // partly built handle.
  return sim.release();
}

}  // namespace

extern "C" {

uint64_t kv_save(const kv_sim* handle, uint8_t* dst, uint64_t cap) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_sim<uint64_t>("saving the handle", 0, [&]() -> uint64_t {
    const std::vector<uint8_t> bytes = save_sim(*handle);
    return kv::ffi::copy_out<uint64_t>(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), dst, cap);
  });
}

kv_sim* kv_load(const uint8_t* bytes, uint64_t len) {
  return kv::ffi::guard_sim<kv_sim*>("loading a checkpoint", nullptr, [&]() -> kv_sim* {
    if (bytes == nullptr) {
      kv::ffi::fail("no bytes were given");
      return nullptr;
    }
    try {
      return load_sim({bytes, len});
    } catch (const ck::Refused& e) {
      kv::ffi::fail(e.what());
      return nullptr;
    }
  });
}

}  // extern "C"
