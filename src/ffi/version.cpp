// The loaded library's version, for hosts that compare it with their header,
// and the instruction-set path its sweep kernels take on this processor.
#include "cpu.hpp"
#include "kelvarin.h"

extern "C" uint32_t kv_version(void) { return KV_VERSION_NUMBER; }

extern "C" const char* kv_cpu_path(void) { return kv::cpu::name(kv::cpu::sweep_path()); }
