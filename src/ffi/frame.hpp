// What every export shares: handle casts, neutral results, the caller-buffer
// copy, and the guard that keeps exceptions from crossing the C boundary.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ffi/sim.hpp"
#include "invariant.hpp"
#include "kelvarin.h"

struct kv_sim : kv::Sim {
  using kv::Sim::Sim;
};

namespace kv::ffi {

// The quiet NaN with bit pattern 0x7FF8000000000000.
inline const double kNaN = std::bit_cast<double>(0x7FF8000000000000ULL);

// Runs body and returns its value. Memory exhaustion turns into the export's
// failure value; any other exception is a broken invariant.
template <class R, class Body>
R guard(R failure, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return failure;
  } catch (const std::exception& e) {
    invariant_failure(e.what());
  } catch (...) {
    invariant_failure("unknown exception at the C boundary");
  }
}

template <class Body>
void guard_void(Body&& body) noexcept {
  guard(0, [&] {
    body();
    return 0;
  });
}

// Makes text "out of memory while {doing}: ...", or a text short enough to
// need no allocation when even that cannot be had.
inline void note_out_of_memory(std::string& text, const char* doing) noexcept {
  try {
    text = std::string("out of memory while ") + doing + ": this process could not get the memory the call needed";
  } catch (const std::bad_alloc&) {
    text.clear();
    text = "out of memory";  // within the string's inline storage
  }
}

// The calling thread's text of why its last simulation-family export failed;
// empty after a success.
std::string& last_error() noexcept;

// Sets that text; a text that cannot be had becomes "out of memory".
void fail(std::string_view text) noexcept;

// Like guard, but memory exhaustion also leaves "out of memory while {doing}:
// ..." in text, never the stale text of an earlier refusal. It is noted after
// the unwinding, when what the body held has been released.
template <class R, class Body>
R guard_noting(std::string& text, const char* doing, R failure, Body&& body) noexcept {
  bool exhausted = false;
  R result = guard(failure, [&]() -> R {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      exhausted = true;
      return failure;
    }
  });
  if (exhausted) note_out_of_memory(text, doing);
  return result;
}

// Why a geometric annealing ladder is refused (fewer than 2 rungs, no sweep,
// beta_min not above 0 or not below beta_max, a NaN or infinite bound), or nothing.
std::optional<std::string> ladder_refusal(uint32_t rungs, uint32_t sweeps, double beta_min, double beta_max);

// The update rule a KV_RULE_* code names; otherwise nothing, the refusal
// left in kv_last_error.
std::optional<Rule> rule_of(uint32_t code);

// The simulation family's guard: empties the thread's error text first. Body
// calls fail() for every refusal it returns.
template <class R, class Body>
R guard_sim(const char* doing, R failure, Body&& body) noexcept {
  last_error().clear();
  return guard_noting(last_error(), doing, failure, std::forward<Body>(body));
}

// Caller-buffer convention: a null destination asks for the full length;
// otherwise min(capacity, length) bytes are copied without a terminator.
template <class Count, class Byte>
Count copy_out(std::string_view bytes, Byte* destination, Count capacity) {
  static_assert(sizeof(Byte) == 1);
  if (destination == nullptr) return static_cast<Count>(bytes.size());
  const size_t count = std::min<size_t>(capacity, bytes.size());
  if (count > 0) std::memcpy(destination, bytes.data(), count);
  return static_cast<Count>(count);
}

}  // namespace kv::ffi
