// z1 device exports: a handle on the device's grid, and the ledger in joules.
#include <string>

#include "device.hpp"
#include "ffi/frame.hpp"


extern "C" {

kv_sim* kv_z1_new(uint32_t width, uint32_t height, uint64_t seed, double J, double h, double beta) {
  return kv::ffi::guard_sim<kv_sim*>("building the z1 grid", nullptr, [&]() -> kv_sim* {
    // Node indices are 32-bit: a larger grid cannot be laid out.
    if (uint64_t{width} * height > UINT32_MAX) {
      kv::ffi::fail("a " + std::to_string(width) + " x " + std::to_string(height) +
                    " grid needs more than 32-bit spin indices");
      return nullptr;
    }
    return new kv_sim(kv::device::z1_grid(width, height, J, h), seed, beta);
  });
}

double kv_ledger_joules_z1(const kv_sim* handle) {
  if (handle == nullptr) return 0.0;
  const kv::Ledger& l = handle->ledger;
  return kv::device::joules_z1(l.updates, l.ledger_b, l.ledger_c);
}

}  // extern "C"
