// Exports that run out of memory say so in their error text, rather than
// leaving it empty or holding an earlier, unrelated refusal. Each case runs in
// a child process under a lowered address-space limit.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "graph.hpp"
#include "kelvarin.h"
#include "ommx.hpp"

namespace kv {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

uint64_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string key;
  uint64_t kib = 0;
  while (status >> key) {
    if (key == "VmSize:") {
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Takes up the free space already inside the heap, which earlier tests left
// there and which the address-space limit would not count.
void fill_free_heap() {
  void* kept = nullptr;
  for (size_t free_bytes; (free_bytes = mallinfo2().fordblks) > (size_t{1} << 16);) {
    for (size_t k = free_bytes / 8192; k > 0; --k) {
      void* block = std::malloc(4096);
      if (block == nullptr) return;
      *static_cast<void**>(block) = kept;  // held until the child exits
      kept = block;
    }
  }
}

// Runs body in a child whose address space may grow by at most headroom bytes;
// returns what body reported ("" for success) or how the child ended.
std::string run_limited(uint64_t headroom, const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const uint64_t in_use = address_space_in_use();
    const rlimit limit{in_use + headroom, in_use + headroom};
    if (in_use == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    fill_free_heap();
    std::string report = body();
    const ssize_t wrote = write(fds[1], report.data(), report.size());
    _exit(wrote == static_cast<ssize_t>(report.size()) ? 0 : 1);
  }
  close(fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally: " + report;
  return report;
}

std::string model_error(const kv_model* m) {
  std::string text(kv_model_error(m, nullptr, 0), '\0');
  kv_model_error(m, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

std::string ommx_error() {
  std::string text(kv_ommx_error(nullptr, 0), '\0');
  kv_ommx_error(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

std::string expect_prefix(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0 ? "" : "text was '" + text + "', expected it to start with '" + prefix + "'";
}

TEST(OutOfMemory, EveryErrorTextSaysSo) {
  if (kSanitized) GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than any limit allows";

  // A complete 1,000-spin graph as OMMX bytes: some 6 MB to read, several times that to import.
  GraphBuilder builder(1000);
  for (uint32_t i = 0; i < 1000; ++i)
    for (uint32_t j = i + 1; j < 1000; ++j) builder.add_coupling(i, j, 0.5 + (i * 7 + j) % 5);
  const std::vector<uint8_t> instance = ommx::export_graph(std::move(builder).build()).bytes;

  const struct {
    const char* what;
    std::function<std::string()> body;
  } cases[] = {
      {"compiling a 10,000-value categorical after an unrelated refusal",
       [] {
         kv_model* m = kv_model_new();
         const uint32_t t = kv_model_integer(m, 0, 3);
         if (kv_model_fix(m, t, 9) != 0 || model_error(m).empty()) return std::string("the first refusal left no text");
         kv_model_categorical(m, 10000);
         if (kv_model_compile(m) != 0) return std::string("compiled within the limit");
         std::string report = expect_prefix(model_error(m), "out of memory while compiling: ");
         kv_model_free(m);
         return report;
       }},
      {"reading an OMMX instance after an unrelated refusal",
       [&] {
         const uint8_t reserved = 0;
         if (kv_ommx_read(&reserved, 1, 1, nullptr, 1.0) != nullptr || ommx_error().empty())
           return std::string("the first refusal left no text");
         kv_sim* h = kv_ommx_read(instance.data(), static_cast<uint32_t>(instance.size()), 1, nullptr, 1.0);
         if (h != nullptr) {
           kv_free(h);
           return std::string("read within the limit");
         }
         return expect_prefix(ommx_error(), "out of memory while reading the instance: ");
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(run_limited(uint64_t{4} << 20, c.body), "") << c.what;
}

}  // namespace
}  // namespace kv
