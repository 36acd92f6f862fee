/*
 * Writes the internal invariant-violation message to standard error, flushes it, then aborts the
 * process.
 */
#include "invariant.hpp"

#include <cstdio>
#include <cstdlib>

namespace kv {

void invariant_failure(std::string_view message) {
  std::fprintf(stderr, "kelvarin: internal invariant violated: %.*s\n", static_cast<int>(message.size()),
               message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace kv
