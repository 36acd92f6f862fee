#include "cpu.hpp"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace kv::cpu {

bool supports(Path path) {
#if defined(__x86_64__) && defined(__GNUC__)
  switch (path) {
    case Path::scalar:
      return true;
    case Path::avx2:
      return __builtin_cpu_supports("avx2");
    case Path::avx512:
      // 64-bit multiplies and conversions need the DQ extension.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  }
  return false;
#else
  return path == Path::scalar;
#endif
}

Path sweep_path() {
  // Read on every call rather than cached: the library keeps no global state.
  if (const char* forced = std::getenv("KELVARIN_CPU")) {
    for (const Path p : {Path::scalar, Path::avx2, Path::avx512})
      if (std::strcmp(forced, name(p)) == 0 && supports(p)) return p;
  }
  if (supports(Path::avx512)) return Path::avx512;
  if (supports(Path::avx2)) return Path::avx2;
  return Path::scalar;
}

const char* name(Path path) {
  switch (path) {
    case Path::scalar:
      return "scalar";
    case Path::avx2:
      return "avx2";
    case Path::avx512:
      return "avx512";
  }
  return "scalar";
}

}  // namespace kv::cpu
