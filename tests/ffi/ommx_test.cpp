/*
 * Tests the C exports that turn an encoded OMMX instance into a simulation handle, count its
 * constraints, and report refusals through a separate error text. Each test encodes a text-format
 * instance with testing::encode_instance and passes the bytes to kv_ommx_read or
 * kv_ommx_constraints. It then checks the handle, the constant written through the out pointer,
 * and what kv_ommx_error reports. The error text is fetched in two calls: a null buffer returns
 * its length, and a buffer of that length receives the bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ffi/frame.hpp"
#include "ffi/handle_fixture.hpp"
#include "kelvarin.h"
#include "protoc.hpp"

namespace kv {
namespace {

// Sizes the string from the null-buffer length call and then copies into it, so no terminating
// zero is needed or expected.
std::string ommx_error() {
  std::string text(kv_ommx_error(nullptr, 0), '\0');
  kv_ommx_error(reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

// Two binary variables with ids 10 and 3, and objective 1 + 2·x3·x10. The test expects this to
// read as constant 1.5, one coupling of -0.5 and two biases of -0.5. With both spins up, energy
// plus constant is 3, which matches 1 + 2·1·1.
const char* kPair = R"(
  decision_variables { id: 10 kind: 1 }
  decision_variables { id: 3 kind: 1 }
  objective { constant: 1 quadratic { rows: [3] columns: [10] values: [2.0] } })";

TEST(OmmxExports, ReadMakesAHandle) {
  const std::vector<uint8_t> bytes = testing::encode_instance(kPair);
  double constant = 99.0;
  // The constant starts at 99 so the test can see that kv_ommx_read overwrites it; seed 5 and beta
  // 0.75 go to the new handle.
  testing::SimPtr h(kv_ommx_read(bytes.data(), static_cast<uint32_t>(bytes.size()), 5, &constant, 0.75));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(kv_ommx_error(nullptr, 0), 0u);
  EXPECT_EQ(constant, 1.5);
  EXPECT_EQ(kv_len(h.get()), 2u);
  EXPECT_EQ(h->beta, 0.75);
  // The same graph built by hand, from the same seed, starts from the same spins.
  testing::SimPtr same = testing::build_sim(2, {{0, 1, -0.5}}, {-0.5, -0.5}, 5, 0.75);
  EXPECT_EQ(h->spins, same->spins);
  const int8_t up[2] = {1, 1};
  ASSERT_EQ(kv_set_spins(h.get(), up, 2), 1);
  EXPECT_EQ(kv_energy(h.get()) + constant, 3.0);  // 1 + 2 x3 x10

  // The constant pointer may be null.
  testing::SimPtr again(kv_ommx_read(bytes.data(), static_cast<uint32_t>(bytes.size()), 5, nullptr, 0.75));
  EXPECT_NE(again, nullptr);
}

TEST(OmmxExports, RefusalsLeaveTheirText) {
  const uint8_t zero = 0;
  const std::vector<uint8_t> kind3 = testing::encode_instance("decision_variables { id: 1 kind: 3 }");
  // A null pointer is refused whatever the length. A non-null pointer with length 0 parses as an
  // empty message and only fails for having no variables. A single zero byte is a tag for field
  // number 0.
  const struct {
    const uint8_t* bytes;
    uint32_t len;
    std::string message;
  } cases[] = {
      {nullptr, 0, "no bytes were given"},
      {nullptr, 5, "no bytes were given"},
      {&zero, 0, "this instance declares no decision variables"},
      {&zero, 1, "not a valid protobuf message: field number 0 at byte 0 is reserved and no writer may emit it"},
      {kind3.data(), static_cast<uint32_t>(kind3.size()),
       "decision variable 1 ('') has kind 3; kelvarin samples spins, so only KIND_BINARY (1) can be read directly. A "
       "continuous variable has no spin encoding at any width; a general integer needs one the caller must choose, "
       "and guessing it would silently change the problem."},
  };
  for (const auto& c : cases) {
    double constant = 42.0;
    EXPECT_EQ(kv_ommx_read(c.bytes, c.len, 1, &constant, 1.0), nullptr);
    // A refusal leaves the caller's constant at 42.
    EXPECT_EQ(constant, 42.0);
    EXPECT_EQ(ommx_error(), c.message);
  }
  // A success empties the text again.
  const std::vector<uint8_t> bytes = testing::encode_instance(kPair);
  testing::SimPtr h(kv_ommx_read(bytes.data(), static_cast<uint32_t>(bytes.size()), 1, nullptr, 1.0));
  ASSERT_NE(h, nullptr);
  // After a successful read the error length is 0 again.
  EXPECT_EQ(kv_ommx_error(nullptr, 0), 0u);
}

// Capacity caps the copy and no terminator is written. A null buffer reports the full 19 whatever
// its capacity, capacity 0 writes nothing and returns 0, capacity 2 writes "no" and leaves byte 2
// as '#', and capacity 32 leaves byte 19 as '#'.
TEST(OmmxExports, ErrorCopiesByTheBufferConvention) {
  EXPECT_EQ(kv_ommx_read(nullptr, 0, 1, nullptr, 1.0), nullptr);  // "no bytes were given", 19 bytes
  std::vector<uint8_t> buf(32, '#');
  EXPECT_EQ(kv_ommx_error(nullptr, 0), 19u);
  EXPECT_EQ(kv_ommx_error(nullptr, 3), 19u);
  EXPECT_EQ(kv_ommx_error(buf.data(), 0), 0u);
  EXPECT_EQ(buf[0], '#');
  EXPECT_EQ(kv_ommx_error(buf.data(), 2), 2u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 3), "no#");
  EXPECT_EQ(kv_ommx_error(buf.data(), 32), 19u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 20), "no bytes were given#");
}

// The new thread sees length 0 before its own failure. Its failure does not replace the main
// thread's "no bytes were given".
TEST(OmmxExports, ErrorTextIsPerThread) {
  EXPECT_EQ(kv_ommx_read(nullptr, 0, 1, nullptr, 1.0), nullptr);
  uint32_t other_before = 99, other_after = 99;
  std::string other_text;
  std::thread([&] {
    other_before = kv_ommx_error(nullptr, 0);
    const uint8_t zero = 0;
    EXPECT_EQ(kv_ommx_read(&zero, 0, 1, nullptr, 1.0), nullptr);
    other_after = kv_ommx_error(nullptr, 0);
    other_text = ommx_error();
  }).join();
  EXPECT_EQ(other_before, 0u);
  EXPECT_EQ(other_text, "this instance declares no decision variables");
  EXPECT_EQ(other_after, other_text.size());
  EXPECT_EQ(ommx_error(), "no bytes were given");
}

// kv_ommx_constraints takes a 64-bit length and returns UINT64_MAX for a null pointer or any
// unparsable input. The empty message counts 0 constraints here, although kv_ommx_read refuses it.
TEST(OmmxExports, ConstraintsAreCountedNotRead) {
  const std::vector<uint8_t> constrained = testing::encode_instance(std::string(kPair) + R"(
    constraints { id: 1 function { linear { terms { id: 3 coefficient: 1 } terms { id: 10 coefficient: 1 } constant: -1 } } }
    constraints { id: 2 function { constant: 0 } })");
  const std::vector<uint8_t> plain = testing::encode_instance(kPair);
  const uint8_t reserved = 0;
  // Tag byte 0x20 encodes field 4 with wire type 0 (varint); the test expects this pair to be
  // rejected.
  const uint8_t varint_field4[] = {0x20, 0x01};
  const struct {
    const uint8_t* bytes;
    uint64_t len;
    uint64_t count;
  } cases[] = {
      {constrained.data(), constrained.size(), 2},
      {plain.data(), plain.size(), 0},
      {&reserved, 0, 0},  // the empty message
      {nullptr, 0, UINT64_MAX},
      {&reserved, 1, UINT64_MAX},
      {varint_field4, sizeof varint_field4, UINT64_MAX},
      {constrained.data(), constrained.size() - 1, UINT64_MAX},  // cut inside the last constraint
  };
  // Streams the length so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(kv_ommx_constraints(c.bytes, c.len), c.count) << c.len;
  // Reading still takes the unconstrained part, as before.
  testing::SimPtr h(kv_ommx_read(constrained.data(), static_cast<uint32_t>(constrained.size()), 1, nullptr, 1.0));
  EXPECT_NE(h, nullptr);
}

}  // namespace
}  // namespace kv
