// GPU exports: the padded single-precision layout of a handle's graph, its
// colour classes, and the WGSL sweep shader.
#include "dense.hpp"
#include "ffi/frame.hpp"
#include "wgsl.hpp"

using kv::ffi::guard;

namespace {

// The handle's layout, built on first use and kept: the graph never changes,
// so pointers into it stay valid until kv_free. Null when the memory for it
// cannot be had.
const kv::GpuModel* layout(kv_sim* handle) {
  if (handle == nullptr) return nullptr;
  return guard<const kv::GpuModel*>(nullptr, [&] {
    if (!handle->gpu) handle->gpu = kv::GpuModel::from_graph(handle->graph);
    return &*handle->gpu;
  });
}

}  // namespace

extern "C" {

const uint32_t* kv_gpu_nbr(kv_sim* handle) {
  const kv::GpuModel* m = layout(handle);
  return m ? m->nbr.data() : nullptr;
}

const float* kv_gpu_w(kv_sim* handle) {
  const kv::GpuModel* m = layout(handle);
  return m ? m->w.data() : nullptr;
}

const float* kv_gpu_h(kv_sim* handle) {
  const kv::GpuModel* m = layout(handle);
  return m ? m->h.data() : nullptr;
}

uint32_t kv_gpu_k(kv_sim* handle) {
  const kv::GpuModel* m = layout(handle);
  return m ? m->k : 0;
}

uint32_t kv_gpu_classes(kv_sim* handle) {
  const kv::GpuModel* m = layout(handle);
  return m ? static_cast<uint32_t>(m->classes.size()) : 0;
}

uint32_t kv_gpu_class_len(kv_sim* handle, uint32_t cls) {
  const kv::GpuModel* m = layout(handle);
  if (m == nullptr || cls >= m->classes.size()) return 0;
  return static_cast<uint32_t>(m->classes[cls].size());
}

const uint32_t* kv_gpu_class_ptr(kv_sim* handle, uint32_t cls) {
  const kv::GpuModel* m = layout(handle);
  if (m == nullptr || cls >= m->classes.size()) return nullptr;
  return m->classes[cls].data();
}

const char* kv_shader(void) {
  return guard<const char*>(nullptr, [] { return kv::wgsl::sweep_shader().data(); });
}

uint32_t kv_shader_len(void) {
  return guard<uint32_t>(0, [] { return static_cast<uint32_t>(kv::wgsl::sweep_shader().size()); });
}

}  // extern "C"
