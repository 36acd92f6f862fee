// A request to stop a long run between two of its steps (sweeps, tabu
// iterations, replica sweeps, rounds, reads), made from another thread or a
// signal handler. The flag is a lock-free atomic, so setting it is safe in a
// signal handler; runs only read it.
#pragma once

#include <atomic>

namespace kv {

using StopFlag = std::atomic<bool>;
static_assert(StopFlag::is_always_lock_free, "a stop must be settable from a signal handler");

// True when a flag is given and set. Relaxed: a stop orders nothing, it only
// has to be seen by the next check.
inline bool stop_requested(const StopFlag* flag) {
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

}  // namespace kv
