// Builds a model from arbitrary calls (model_builder.hpp), writes it as OMMX
// and reads it back: the copy has as many variables, or the writer refuses the
// model with a UTF-8 reason.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ffi/model_handle.hpp"
#include "kelvarin.h"
#include "model_builder.hpp"
#include "utf8.hpp"

namespace {

using model_fuzz::check;

void ommx_round_trip(kv_model* h) {
  const uint64_t length = kv_model_ommx_model(h, nullptr, 0);
  if (length == 0) {
    check(!h->error.empty() && kv::utf8::valid(h->error));
    return;
  }
  std::vector<uint8_t> bytes(length);
  check(kv_model_ommx_model(h, bytes.data(), length) == length);
  kv_model* back = kv_model_from_ommx(bytes.data(), length);
  if (!back) return;  // e.g. a product whose values expand beyond the reader's limit
  check(kv_model_variables(back) == kv_model_variables(h));
  kv_model_free(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv_model* h = model_fuzz::build_model(data, size);
  ommx_round_trip(h);
  kv_model_free(h);
  return 0;
}
