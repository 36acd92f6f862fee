// OMMX exports: read an instance into a simulation handle; the last refusal
// of the calling thread as text.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ffi/frame.hpp"
#include "ffi/model_handle.hpp"
#include "ommx.hpp"
#include "numtext.hpp"
#include "ommx_model.hpp"

namespace {

// Per-thread text of the last kv_ommx_read; empty after a success.
std::string& error_text() {
  // Each thread has its own text, so concurrent reads on different threads do not overwrite each
  // other's refusals.
  thread_local std::string text;
  return text;
}

// These are the only option bits accepted; any other set bit refuses the call.
constexpr uint32_t kKnownOptions = KV_OMMX_SENSE | KV_OMMX_ONE_HOT | KV_OMMX_ONE_SPIN;

// Names only the unknown bits. For options 9, that is 1 | 8, the message reports 8.
bool known_options(uint32_t options, std::string& error) {
  if ((options & ~kKnownOptions) == 0) return true;
  error = "unknown OMMX option bits " + kv::integer_text(uint64_t{options & ~kKnownOptions}) +
          "; 1 sense, 2 one-hot, 4 one spin";
  return false;
}

// Maps the bits to the Options fields in order: sense, one-hot, one spin.
kv::ommx::Options ommx_options(uint32_t options) {
  return kv::ommx::Options{(options & KV_OMMX_SENSE) != 0, (options & KV_OMMX_ONE_HOT) != 0,
                           (options & KV_OMMX_ONE_SPIN) != 0};
}

}  // namespace

extern "C" {

// The text is cleared first, so after a success it is empty.
kv_sim* kv_ommx_read(const uint8_t* bytes, uint32_t len, uint64_t seed, double* constant, double beta) {
  std::string& text = error_text();
  text.clear();
  if (bytes == nullptr) {
    // Assigning the text can allocate, so even this is guarded.
    kv::ffi::guard_void([&] { text = "no bytes were given"; });
    return nullptr;
  }
  // import gives either an ImportError or an Imported graph with its constant.
  kv_sim* sim = kv::ffi::guard<kv_sim*>(nullptr, [&]() -> kv_sim* {
    auto result = kv::ommx::import(kv::wire::Bytes(bytes, len));
    if (auto* error = std::get_if<kv::ommx::ImportError>(&result)) {
      text = error->message();
      return nullptr;
    }
    auto& imported = std::get<kv::ommx::Imported>(result);
    auto* handle = new kv_sim(std::move(imported.graph), seed, beta);
    // The constant is written only on success, and only when the caller asks for it.
    if (constant != nullptr) *constant = imported.constant;
    return handle;
  });
  // Only exhausted memory leaves no text behind.
  if (sim == nullptr && text.empty()) kv::ffi::note_out_of_memory(text, "reading the instance");
  return sim;
}

// Reads the calling thread's text, set by kv_ommx_read or kv_model_from_ommx_as.
uint32_t kv_ommx_error(uint8_t* dst, uint32_t cap) { return kv::ffi::copy_out<uint32_t>(error_text(), dst, cap); }

// UINT64_MAX covers null bytes, an unreadable instance and exhausted memory alike.
uint64_t kv_ommx_constraints(const uint8_t* bytes, uint64_t len) {
  if (bytes == nullptr) return UINT64_MAX;
  return kv::ffi::guard<uint64_t>(UINT64_MAX, [&] {
    return kv::ommx::constraint_count(kv::wire::Bytes(bytes, len)).value_or(UINT64_MAX);
  });
}

}  // extern "C"

extern "C" {

// Exports the compiled graph, not the model, so it returns 0 until a compilation is held.
uint64_t kv_model_ommx(const kv_model* handle, uint8_t* dst, uint32_t cap) {
  if (handle == nullptr || !handle->compiled) return 0;
  return kv::ffi::guard_model<uint64_t>(*handle, "writing the OMMX instance", 0, [&] {
    const auto exported = kv::ommx::export_graph(handle->compiled->graph);
    const std::string_view bytes(reinterpret_cast<const char*>(exported.bytes.data()), exported.bytes.size());
    return kv::ffi::copy_out<uint64_t>(bytes, dst, uint64_t{cap});
  });
}

// Redoes the whole graph export to get its constant. It returns 0.0 when nothing is compiled, so
// that value cannot be told apart from a real zero constant.
double kv_model_ommx_constant(const kv_model* handle) {
  if (handle == nullptr || !handle->compiled) return 0.0;
  return kv::ffi::guard_model(*handle, "writing the OMMX instance", 0.0, [&] { return kv::ommx::export_graph(handle->compiled->graph).constant; });
}

// Works from the model itself, so no compilation is needed. The error text is mutable, which lets
// this const-handle read record a refusal.
uint64_t kv_model_ommx_model(const kv_model* handle, uint8_t* dst, uint64_t cap) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model<uint64_t>(*handle, "writing the model as OMMX", 0, [&]() -> uint64_t {
    auto exported = kv::ommx::export_model(handle->model);
    // NoOmmxForm means the model cannot be written as OMMX, and its text says why.
    if (const auto* refusal = std::get_if<kv::ommx::NoOmmxForm>(&exported)) {
      handle->error = refusal->text();
      return 0;
    }
    const auto& bytes = std::get<std::vector<uint8_t>>(exported);
    return kv::ffi::copy_out<uint64_t>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                       dst, cap);
  });
}

// Options of 0 set no bits, so every Options field is false.
kv_model* kv_model_from_ommx(const uint8_t* bytes, uint64_t len) { return kv_model_from_ommx_as(bytes, len, 0); }

uint64_t kv_model_ommx_model_as(const kv_model* handle, uint8_t* dst, uint64_t cap, uint32_t options) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model<uint64_t>(*handle, "writing the model as OMMX", 0, [&]() -> uint64_t {
    // A bad option bit is reported in this handle's error, not in the per-thread text.
    if (!known_options(options, handle->error)) return 0;
    auto exported = kv::ommx::export_model(handle->model, ommx_options(options));
    if (const auto* refusal = std::get_if<kv::ommx::NoOmmxForm>(&exported)) {
      handle->error = refusal->text();
      return 0;
    }
    const auto& bytes = std::get<std::vector<uint8_t>>(exported);
    return kv::ffi::copy_out<uint64_t>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                       dst, cap);
  });
}

// Refusals go to the per-thread text read by kv_ommx_error, because no handle exists yet to hold
// them.
kv_model* kv_model_from_ommx_as(const uint8_t* bytes, uint64_t len, uint32_t options) {
  std::string& text = error_text();
  text.clear();
  if (bytes == nullptr) {
    kv::ffi::guard_void([&] { text = "no bytes were given"; });
    return nullptr;
  }
  kv_model* model = kv::ffi::guard<kv_model*>(nullptr, [&]() -> kv_model* {
    if (!known_options(options, text)) return nullptr;
    // Parsing and conversion are separate steps, and each can refuse with its own message.
    auto read = kv::ommx::import_instance(std::span<const uint8_t>(bytes, len));
    if (auto* refusal = std::get_if<std::string>(&read)) {
      text = std::move(*refusal);
      return nullptr;
    }
    auto converted = kv::ommx::to_model(std::get<kv::ommx::ImportedInstance>(read), ommx_options(options));
    if (auto* refusal = std::get_if<std::string>(&converted)) {
      text = std::move(*refusal);
      return nullptr;
    }
    // The unique_ptr frees the new handle if anything throws before release passes it to the
    // caller.
    auto handle = std::make_unique<kv_model>();
    handle->model = std::move(std::get<kv::Model>(converted));
    return handle.release();
  });
  // A null result with no text can only come from exhausted memory inside the guard.
  if (model == nullptr && text.empty()) kv::ffi::note_out_of_memory(text, "reading the instance as a model");
  return model;
}

}  // extern "C"
