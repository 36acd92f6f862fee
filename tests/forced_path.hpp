// Forcing the instruction-set path of the kernels for one test scope.
#pragma once

#include <cstdlib>
#include <string>

#include "cpu.hpp"

namespace kv::testing {

// Sets KELVARIN_CPU for the life of the object, then restores it.
class ForcedPath {
 public:
  explicit ForcedPath(cpu::Path path) {
    if (const char* old = std::getenv("KELVARIN_CPU")) saved_ = old;
    setenv("KELVARIN_CPU", cpu::name(path), 1);
  }
  ~ForcedPath() {
    if (saved_.empty()) {
      unsetenv("KELVARIN_CPU");
    } else {
      setenv("KELVARIN_CPU", saved_.c_str(), 1);
    }
  }

 private:
  std::string saved_;
};

}  // namespace kv::testing
