// Simulation-handle exports: lifetime, spins, energy, fields, scratch.
#include <string>
#include <vector>

#include "ffi/frame.hpp"

using kv::ffi::guard;
using kv::ffi::kNaN;

extern "C" {

// Deleting null is a no-op, so kv_free(nullptr) is harmless. Deleting the handle also destroys its
// cached GPU layout, so every pointer obtained from the kv_gpu_* exports dies with it.
void kv_free(kv_sim* handle) { delete handle; }

// A null handle reads as length 0. The node count is narrowed to 32 bits.
uint32_t kv_len(const kv_sim* handle) { return handle ? static_cast<uint32_t>(handle->graph.n) : 0; }

uint32_t kv_nodes(const kv_sim* handle) { return kv_len(handle); }

const int8_t* kv_spins(const kv_sim* handle) { return handle ? handle->spins.data() : nullptr; }

// Returns 1 on success and 0 on refusal. A null handle returns 0 without touching the thread's
// error text. Every spin is checked before any is copied, so a bad value at index 5 leaves the
// handle's spins exactly as they were.
int32_t kv_set_spins(kv_sim* handle, const int8_t* spins, uint32_t len) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_sim<int32_t>("setting the spins", 0, [&] {
    if (spins == nullptr || len != handle->graph.n) {
      kv::ffi::fail(spins == nullptr ? "no spins were given"
                                     : std::to_string(len) + " spins were given for a graph of " +
                                           std::to_string(handle->graph.n));
      return 0;
    }
    for (uint32_t i = 0; i < len; ++i) {
      if (spins[i] != 1 && spins[i] != -1) {
        kv::ffi::fail("spin " + std::to_string(i) + " is " + std::to_string(spins[i]) + "; spins are -1 or +1");
        return 0;
      }
    }
    // Runs only once all checks have passed, so a refused call changes nothing on the handle.
    handle->forget_sweeper();
    std::copy(spins, spins + len, handle->spins.begin());
    return 1;
  });
}

void kv_stop(kv_sim* handle) {
  // A lock-free store and nothing else: safe in a signal handler.
  if (handle) handle->stop.store(true, std::memory_order_relaxed);
}

void kv_stop_clear(kv_sim* handle) {
  if (handle) handle->stop.store(false, std::memory_order_relaxed);
}

// Reads the flag through kv::stop_requested rather than loading the member directly.
int32_t kv_stopped(const kv_sim* handle) { return handle && kv::stop_requested(&handle->stop) ? 1 : 0; }

uint64_t kv_sweeps(const kv_sim* handle) { return handle ? handle->sweeps : 0; }

void kv_set_beta(kv_sim* handle, double beta) {
  if (handle) handle->beta = beta;
}

// A null handle reads as energy 0.0.
double kv_energy(const kv_sim* handle) { return handle ? handle->graph.energy(handle->spins) : 0.0; }

// A null handle gives NaN and leaves the error text alone. An index past the graph gives NaN and a
// message. A valid index clears the text, so an earlier failure is not reported after a good read.
double kv_field(const kv_sim* handle, uint32_t i) {
  if (handle == nullptr) return kNaN;
  if (i >= handle->graph.n) {
    // This export is not itself guarded, and building the message can throw. guard_void keeps that
    // exception from crossing the C boundary.
    kv::ffi::guard_void([&] {
      kv::ffi::fail("no spin " + std::to_string(i) + " in a graph of " + std::to_string(handle->graph.n));
    });
    return kNaN;
  }
  kv::ffi::last_error().clear();
  return handle->graph.field(i, handle->spins.data());
}

double kv_magnetization(const kv_sim* handle) {
  if (handle == nullptr) return 0.0;
  // The sum is kept in 64 bits, so even 2^32 spins of +1 or -1 cannot overflow it. Dividing by n
  // gives the mean spin, a value between -1 and +1.
  int64_t sum = 0;
  for (const int8_t s : handle->spins) sum += s;
  return static_cast<double>(sum) / static_cast<double>(handle->graph.n);
}

double kv_ground_energy(const kv_sim* handle) {
  // NaN both for a null handle and for a handle built without a planted ground energy, such as one
  // from kv_ising2d_new.
  return handle && handle->ground ? *handle->ground : kNaN;
}

// Each thread has its own buffer, and it only grows. Asking for 100 bytes and then 40 returns the
// same 100-byte buffer. Newly grown bytes are zero, and earlier contents are kept across growth. A
// larger request may move the buffer, which invalidates pointers returned earlier on the same
// thread.
uint8_t* kv_scratch(uint32_t len) {
  thread_local std::vector<uint8_t> buffer;
  // Stands in for the start of a buffer that was never grown.
  thread_local uint8_t never_grown;
  return kv::ffi::guard_sim<uint8_t*>("growing the scratch buffer", nullptr, [&] {
    if (len > buffer.size()) buffer.resize(len, 0);
    // Before any growth, for example after kv_scratch(0), the address of never_grown is returned.
    // A null result therefore means only that memory ran out.
    return buffer.empty() ? &never_grown : buffer.data();
  });
}

uint64_t kv_ledger_updates(const kv_sim* handle) { return handle ? handle->ledger.updates : 0; }

}  // extern "C"
