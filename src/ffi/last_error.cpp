// Why the calling thread's last simulation-family export failed.
#include <string>
#include <string_view>

#include "ffi/frame.hpp"

namespace kv::ffi {

std::string& last_error() noexcept {
  thread_local std::string text;
  return text;
}

void fail(std::string_view text) noexcept {
  std::string& error = last_error();
  try {
    error.assign(text);
  } catch (const std::bad_alloc&) {
    error.clear();
    error = "out of memory";  // within the string's inline storage
  }
}

}  // namespace kv::ffi

extern "C" uint32_t kv_last_error(uint8_t* dst, uint32_t cap) {
  return kv::ffi::copy_out<uint32_t>(kv::ffi::last_error(), dst, cap);
}
