// Why the calling thread's last simulation-family export failed, and the
// refusal texts that more than one export gives.
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "ffi/frame.hpp"
#include "numtext.hpp"

namespace kv::ffi {

// The function-local thread_local gives each thread its own text, built on first use.
std::string& last_error() noexcept {
  thread_local std::string text;
  return text;
}

// Being noexcept, this can be called from any refusal path without its own guard.
void fail(std::string_view text) noexcept {
  std::string& error = last_error();
  try {
    error.assign(text);
  } catch (const std::bad_alloc&) {
    error.clear();
    error = "out of memory";  // within the string's inline storage
  }
}

// The checks run in order and the first one that fails gives the text. A NaN beta_min fails
// !(beta_min > 0.0). A beta_max of +inf passes the ordering test and is then refused as infinite.
// An infinite beta_min can never be below beta_max, so it is refused at the ordering test.
std::optional<std::string> ladder_refusal(uint32_t rungs, uint32_t sweeps, double beta_min, double beta_max) {
  if (rungs < 2) return "an annealing ladder needs at least 2 rungs, not " + std::to_string(rungs);
  if (sweeps == 0) return std::string("an annealing ladder needs at least 1 sweep per rung");
  if (!(beta_min > 0.0)) return "beta_min must be above 0, not " + number_text(beta_min);
  if (!(beta_min < beta_max))
    return "beta_min " + number_text(beta_min) + " must be below beta_max " + number_text(beta_max);
  if (!std::isfinite(beta_max)) return "beta_max must be finite, not " + number_text(beta_max);
  return std::nullopt;
}

std::optional<Rule> rule_of(uint32_t code) {
  if (code == KV_RULE_HEAT_BATH) return Rule::heat_bath;
  if (code == KV_RULE_METROPOLIS) return Rule::metropolis;
  // The text is left here, so callers only need to return their failure value.
  fail("update rule " + std::to_string(code) + " is unknown; the rules are KV_RULE_HEAT_BATH (0) and " +
       "KV_RULE_METROPOLIS (1)");
  return std::nullopt;
}

}  // namespace kv::ffi

// Follows the copy_out convention. Call once with a null dst to learn the length, then again with
// a buffer of that size. The copy has no terminator. The text is the calling thread's own.
extern "C" uint32_t kv_last_error(uint8_t* dst, uint32_t cap) {
  return kv::ffi::copy_out<uint32_t>(kv::ffi::last_error(), dst, cap);
}
