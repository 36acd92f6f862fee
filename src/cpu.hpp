// Which instruction-set path the sweep kernels take. Every path gives the
// same bits; they differ only in speed.
#pragma once

#include <cstdint>

namespace kv::cpu {

enum class Path : uint8_t { scalar, avx2, avx512 };

// True when this processor can run the path (scalar always).
bool supports(Path path);

// The widest path the processor runs, or the path KELVARIN_CPU names
// ("scalar", "avx2", "avx512") when the processor runs that one: forcing a
// path is for tests and debugging. An unknown or unsupported name is ignored.
Path sweep_path();

const char* name(Path path);

}  // namespace kv::cpu
