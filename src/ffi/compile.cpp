// Compilation exports: compile the handle's model, and read the caveats,
// ancilla count and program text of the compiled model.
#include <string>
#include <utility>
#include <variant>

#include "ffi/frame.hpp"
#include "ffi/model_handle.hpp"

using kv::ffi::guard;

extern "C" {

uint32_t kv_model_compile(kv_model* handle) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "compiling", uint32_t{0}, [&] {
    // Whatever happens next, the old compiled model no longer describes the
    // handle: a failure leaves none, a success replaces it. Handed over, it
    // spares most of the work when only the penalty or factors changed.
    kv::Compiling<kv::Compiled> result =
        kv::recompile(handle->model, handle->compile_cache, std::exchange(handle->compiled, std::nullopt));
    if (const auto* error = std::get_if<kv::CompileError>(&result)) {
      handle->error = error->text();
      return uint32_t{0};
    }
    handle->compiled = std::move(std::get<kv::Compiled>(result));
    handle->error.clear();
    return static_cast<uint32_t>(handle->compiled->graph.n);
  });
}

uint32_t kv_model_caveats(const kv_model* handle) {
  if (handle == nullptr || !handle->compiled) return 0;
  return static_cast<uint32_t>(handle->compiled->caveats.size());
}

uint32_t kv_model_caveat(const kv_model* handle, uint32_t index, uint8_t* dst, uint32_t cap) {
  if (handle == nullptr || !handle->compiled || index >= handle->compiled->caveats.size()) return 0;
  return kv::ffi::copy_out<uint32_t>(handle->compiled->caveats[index], dst, cap);
}

uint32_t kv_model_ancillas(const kv_model* handle) {
  if (handle == nullptr || !handle->compiled) return 0;
  return static_cast<uint32_t>(handle->compiled->ancillas);
}

uint64_t kv_model_kvp(const kv_model* handle, uint8_t* dst, uint32_t cap) {
  if (handle == nullptr || !handle->compiled) return 0;
  return kv::ffi::guard_model(*handle, "writing the program text", uint64_t{0}, [&] { return kv::ffi::copy_out<uint64_t>(handle->compiled->program.to_kvp(), dst, cap); });
}

}  // extern "C"
