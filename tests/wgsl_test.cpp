/*
 * Pins the compute shader text from wgsl::sweep_shader to an exact size and hash. It also checks
 * that the C exports kv_shader and kv_shader_len give every thread the same pointer and that same
 * length.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kelvarin.h"
#include "wgsl.hpp"

namespace kv {
namespace {

// 64-bit FNV-1a with its standard offset basis and prime: xor in each byte, then multiply; any
// edit to the shader changes the fingerprint.
uint64_t fnv1a(std::string_view text) {
  uint64_t h = 0xCBF29CE484222325ULL;
  for (const unsigned char c : text) h = (h ^ c) * 0x100000001B3ULL;
  return h;
}

TEST(SweepShader, IsTheFixedTextWithWorkgroupSize64) {
  const std::string& text = wgsl::sweep_shader();
  // Fingerprint of the published text: 2730 bytes, every line ending in a
  // newline, and an empty line after the closing brace.
  EXPECT_EQ(text.size(), 2730u);
  EXPECT_EQ(fnv1a(text), 0x848A579568BE462DULL);
  EXPECT_TRUE(text.starts_with("// kelvarin: chromatic block-Gibbs sweep.\n"));
  EXPECT_TRUE(text.ends_with("  }\n}\n\n"));
  EXPECT_NE(text.find("@compute @workgroup_size(64)\nfn sweep("), std::string::npos);
  EXPECT_NE(text.find("unit(P.dims.w, i, 0x5BF03635u)"), std::string::npos);
}

TEST(SweepShader, ExportsGiveOneProcessWideText) {
  std::vector<const char*> seen(8, nullptr);
  std::vector<uint32_t> lengths(8, 0);
  {
    // The jthreads join when this vector leaves the block, so every slot is written before the
    // loop below reads it.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] {
        seen[t] = kv_shader();
        lengths[t] = kv_shader_len();
      });
  }
  for (size_t t = 0; t < seen.size(); ++t) {
    // Equal pointers across eight threads show that the exports hand out one shared buffer, not a
    // copy per call.
    EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(lengths[t], 2730u);
  }
  EXPECT_EQ(std::string_view(kv_shader(), kv_shader_len()), wgsl::sweep_shader());
}

}  // namespace
}  // namespace kv
