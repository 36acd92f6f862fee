// Builds a model from arbitrary calls (model_builder.hpp) and compiles it. A
// compiled model has a text, which the export renders whole into a buffer
// large enough for it; a model that does not compile has none. Reading such
// texts back is the kvp reader's target (kvp_fuzz); here the writer meets every
// program the compiler can produce.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ffi/model_handle.hpp"
#include "kelvarin.h"
#include "model_builder.hpp"

namespace {

using model_fuzz::check;

// One rendering when the text fits the buffer, as most compiled models' texts
// do; the export copies at most the buffer's size and says how much it copied.
void render_text(const kv_model* h) {
  static std::vector<uint8_t> bytes(1 << 16);
  uint64_t length = kv_model_kvp(h, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (!h->compiled) {
    check(length == 0);
    return;
  }
  if (length == bytes.size()) {
    length = kv_model_kvp(h, nullptr, 0);
    check(length <= UINT32_MAX);
    bytes.resize(length);
    check(kv_model_kvp(h, bytes.data(), static_cast<uint32_t>(length)) == length);
  }
  check(length > 6 && std::memcmp(bytes.data(), "kvp 1\n", 6) == 0 && bytes[length - 1] == '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv_model* h = model_fuzz::build_model(data, size);
  if (model_fuzz::affordable(h->model)) {
    kv_model_compile(h);
    render_text(h);
  }
  kv_model_free(h);
  return 0;
}
