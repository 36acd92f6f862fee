// z1 device exports: a handle on the device's grid, and the ledger in joules.
#include "device.hpp"
#include "ffi/frame.hpp"

using kv::ffi::guard;

extern "C" {

kv_sim* kv_z1_new(uint32_t width, uint32_t height, uint64_t seed, double J, double h, double beta) {
  // Node indices are 32-bit: a larger grid cannot be laid out.
  if (uint64_t{width} * height > UINT32_MAX) return nullptr;
  return guard<kv_sim*>(nullptr, [&] { return new kv_sim(kv::device::z1_grid(width, height, J, h), seed, beta); });
}

double kv_ledger_joules_z1(const kv_sim* handle) {
  if (handle == nullptr) return 0.0;
  const kv::Ledger& l = handle->ledger;
  return kv::device::joules_z1(l.updates, l.ledger_b, l.ledger_c);
}

}  // extern "C"
