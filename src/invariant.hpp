// Internal invariant violations: conditions validated input cannot reach.
#pragma once

#include <string_view>

namespace kv {

// Prints the diagnostic to standard error and aborts the process.
[[noreturn]] void invariant_failure(std::string_view message);

}  // namespace kv
