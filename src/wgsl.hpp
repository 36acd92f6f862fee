// The WGSL compute shader that runs the chromatic Gibbs sweep on a GPU, one
// dispatch per colour class, over the layout of dense.hpp.
#pragma once

#include <cstdint>
#include <string>

namespace kv::wgsl {

// Invocations per workgroup; a host dispatches ceil(class length / 64) groups.
inline constexpr uint32_t kWorkgroupSize = 64;

// The shader text, built once per process (thread-safe) and kept for its life.
const std::string& sweep_shader();

}  // namespace kv::wgsl
