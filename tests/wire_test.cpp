/*
 * Tests the protobuf wire-format codec: error texts, varint and field reading with their refusals,
 * splitting a message into fields, packed varints and doubles, and the writer. It also runs round
 * trips through protoc via the testing encode and decode helpers. Reader results are variants
 * holding either the value or a WireError, so each check first asserts which one it got. Errors
 * compare by equality and carry the byte offset of the fault, plus, for truncation, how many more
 * bytes were needed.
 */
#include "wire.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "ommx.hpp"
#include "protoc.hpp"

namespace kv::wire {
namespace {

using Raw = std::vector<uint8_t>;
// The largest varint value, written as nine FF bytes and then 01.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Builds count copies of byte followed by tail, for varints whose length matters more than their
// content.
Raw repeat(uint8_t byte, size_t count, std::initializer_list<uint8_t> tail = {}) {
  Raw out;
  for (size_t k = 0; k < count; ++k) out.push_back(byte);
  for (const uint8_t b : tail) out.push_back(b);
  return out;
}

TEST(WireError, MessagesName) {
  const struct {
    WireError error;
    const char* text;
  } cases[] = {
      {WireError::truncated(1, 4), "truncated at byte 1: 4 more byte(s) were needed"},
      {WireError::varint_too_long(17),
       "the varint at byte 17 is longer than ten bytes or overflows 64 bits, which the wire format cannot express -- "
       "this is malformed input, not a large number"},
      {WireError::length_not_addressable(1, kMax),
       "the length prefix at byte 1 is 18446744073709551615, which is not addressable here"},
      {WireError::group(1, 0),
       "field 1 at byte 0 uses the deprecated group encoding (wire type 3/4), which this reader does not implement -- "
       "refused rather than skipped, because skipping it would report a partial message as a whole one"},
      {WireError::bad_wire_type(6, 0), "wire type 6 at byte 0 is not one the format defines"},
      {WireError::field_zero(0), "field number 0 at byte 0 is reserved and no writer may emit it"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// read_varint returns the value and its byte length from pos and accepts non-minimal padding with
// 80 bytes. Ten bytes is the most: nine FF bytes carry 63 bits and the closing 01 adds bit 63,
// giving 2^64 - 1.
TEST(ReadVarint, ValuesAndLengths) {
  const struct {
    Raw bytes;
    uint64_t pos;
    uint64_t value, length;
  } cases[] = {
      {{0x00}, 0, 0, 1},
      {{0x7F}, 0, 127, 1},
      {{0x96, 0x01}, 0, 150, 2},
      {{0x80, 0x00}, 0, 0, 2},  // non-minimal, still accepted
      {{0x80, 0x80, 0x80, 0x00}, 0, 0, 4},
      {repeat(0xFF, 9, {0x01}), 0, kMax, 10},
      {repeat(0x80, 9, {0x01}), 0, uint64_t{1} << 63, 10},
      {repeat(0x80, 9, {0x00}), 0, 0, 10},
      {{0x05, 0xAC, 0x02, 0x07}, 1, 300, 2},
  };
  for (const auto& c : cases) {
    const auto result = read_varint(c.bytes, c.pos);
    ASSERT_TRUE(std::holds_alternative<Varint>(result)) << std::get<WireError>(result).text();
    EXPECT_EQ(std::get<Varint>(result).value, c.value);
    EXPECT_EQ(std::get<Varint>(result).length, c.length);
  }
}

// A truncated varint reports where the varint started, not where the input ran out, and asks for
// one more byte. A pos at or past the end is truncation at that pos. A tenth byte above 01, such
// as 02 or 81, would exceed 64 bits and is refused as too long, and so are eleven bytes of padding
// read from pos 2.
TEST(ReadVarint, Refusals) {
  const struct {
    Raw bytes;
    uint64_t pos;
    WireError error;
  } cases[] = {
      {{}, 0, WireError::truncated(0, 1)},
      {{0x80}, 0, WireError::truncated(0, 1)},
      {{0x01, 0xFF, 0xFF}, 1, WireError::truncated(1, 1)},
      {{0x01}, 1, WireError::truncated(1, 1)},
      {{0x01}, 5, WireError::truncated(5, 1)},
      {repeat(0xFF, 9), 0, WireError::truncated(0, 1)},
      {repeat(0xFF, 9, {0x02}), 0, WireError::varint_too_long(0)},
      {repeat(0xFF, 9, {0x81, 0x00}), 0, WireError::varint_too_long(0)},
      {repeat(0x80, 12, {0x00}), 2, WireError::varint_too_long(2)},
  };
  for (const auto& c : cases) {
    const auto result = read_varint(c.bytes, c.pos);
    ASSERT_TRUE(std::holds_alternative<WireError>(result)) << "pos " << c.pos;
    EXPECT_EQ(std::get<WireError>(result), c.error) << std::get<WireError>(result).text();
  }
}

// A key is itself a varint whose low three bits are the wire type. So 80 01 decodes to 128, which
// is field 16 with type 0. F8 FF FF FF 0F decodes to (2^29 - 1) << 3. The check on pos after each
// field shows that the reader consumes exactly the key plus the value.
TEST(ReadField, EachKindAndItsValue) {
  const Raw bytes = {0x08, 0x96, 0x01,                                      // 1: varint 150
                     0x11, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,                    // 2: fixed64 1.0
                     0x1A, 0x02, 0xAB, 0xCD,                                // 3: two bytes
                     0x25, 0x01, 0x02, 0x03, 0x04,                          // 4: fixed32
                     0x80, 0x01, 0x00,                                      // 16: two-byte key
                     0xF8, 0xFF, 0xFF, 0xFF, 0x0F, 0x2A,                    // largest field number
                     0x88, 0x80, 0x80, 0x80, 0x80, 0x01, 0x01};             // key above 32 bits
  Reader reader{bytes};
  const struct {
    uint32_t number;
    Field::Kind kind;
    uint64_t value;
    uint64_t end;
  } expected[] = {
      {1, Field::Kind::Varint, 150, 3},
      {2, Field::Kind::Fixed64, std::bit_cast<uint64_t>(1.0), 12},
      {3, Field::Kind::Bytes, 0, 16},
      {4, Field::Kind::Fixed32, 0x04030201, 21},
      {16, Field::Kind::Varint, 0, 24},
      {(1u << 29) - 1, Field::Kind::Varint, 42, 30},
      // field := low 32 bits of key >> 3
      {1, Field::Kind::Varint, 1, 37},
  };
  for (const auto& e : expected) {
    auto next = reader.read_field();
    ASSERT_TRUE(std::holds_alternative<Field>(next)) << "field " << e.number;
    const Field& f = std::get<Field>(next);
    EXPECT_EQ(f.number, e.number);
    EXPECT_EQ(f.kind, e.kind);
    // Length-delimited fields carry their payload in bytes, not in value, so value is compared
    // only for the other kinds.
    if (f.kind != Field::Kind::Bytes) {
      EXPECT_EQ(f.value, e.value);
    }
    EXPECT_EQ(reader.pos, e.end);
  }
  EXPECT_TRUE(std::holds_alternative<EndOfInput>(reader.read_field()));

  Reader again{bytes};
  // Offset 12 is the field-3 key; its length prefix is at 13, so the payload starts at 14.
  again.pos = 12;
  const Field f = std::get<Field>(again.read_field());
  // The value borrows the input rather than copying it.
  EXPECT_EQ(f.bytes.data(), bytes.data() + 14);
  EXPECT_EQ(f.bytes.size(), 2u);
}

// Checks go in order: the key varint, then field number zero (refused even when the wire type is
// also bad), then group types 3 and 4 and undefined types 6 and 7, then the value. A truncated
// fixed value reports the offset after the key: 09 01 02 03 needs eight bytes from 1 and has
// three, so five more. A truncated payload reports the length prefix's offset and the missing
// payload bytes.
TEST(ReadField, Refusals) {
  const struct {
    Raw bytes;
    WireError error;
  } cases[] = {
      {{0x00}, WireError::field_zero(0)},
      {{0x03}, WireError::field_zero(0)},  // field number is checked before the wire type
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, WireError::field_zero(0)},  // 2^35: field 2^32, low bits 0
      {{0x0B}, WireError::group(1, 0)},
      {{0x0C}, WireError::group(1, 0)},
      {{0x83, 0x01}, WireError::group(16, 0)},
      {{0x0E}, WireError::bad_wire_type(6, 0)},
      {{0x0F}, WireError::bad_wire_type(7, 0)},
      {{0x0A, 0x05, 0x01}, WireError::truncated(1, 4)},
      {{0x09, 0x01, 0x02, 0x03}, WireError::truncated(1, 5)},
      {{0x09}, WireError::truncated(1, 8)},
      {{0x0D, 0x01, 0x02}, WireError::truncated(1, 2)},
      {{0x80}, WireError::truncated(0, 1)},
      {{0x08}, WireError::truncated(1, 1)},
      {{0x08, 0xFF}, WireError::truncated(1, 1)},
      {{0x0A}, WireError::truncated(1, 1)},
      {{0x82, 0x01, 0x80, 0x01}, WireError::truncated(2, 128)},  // two-byte length prefix
      {repeat(0xFF, 9, {0x02}), WireError::varint_too_long(0)},  // the key itself
      {{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, WireError::varint_too_long(1)},
      {Raw{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       WireError::length_not_addressable(1, kMax)},
      {Raw{0x0A, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       WireError::length_not_addressable(1, kMax - 4)},
      // Addressable but far beyond the end.
      {Raw{0x0A, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       WireError::truncated(1, uint64_t{1} << 63)},
      {Raw{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, WireError::varint_too_long(1)},
  };
  for (const auto& c : cases) {
    Reader reader{c.bytes};
    const auto result = reader.read_field();
    ASSERT_TRUE(std::holds_alternative<WireError>(result));
    EXPECT_EQ(std::get<WireError>(result), c.error) << std::get<WireError>(result).text();
  }
}

// ommx::fields returns every field in input order, or only the first error with its offset counted
// from the message start; empty input gives an empty list. In the last case the field-3 payload
// ends at 3, so the fixed64 key is at 3, and its value needs eight bytes from 4 with one present,
// so seven more.
TEST(Fields, WholeMessagesAndTheFirstFault) {
  EXPECT_TRUE(std::get<std::vector<Field>>(ommx::fields({})).empty());

  // Field 1 appears twice and both copies are kept in order rather than merged.
  const Raw good = {0x08, 0x01, 0x10, 0x02, 0x08, 0x03};
  const auto list = std::get<std::vector<Field>>(ommx::fields(good));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].number, 1u);
  EXPECT_EQ(list[1].number, 2u);
  EXPECT_EQ(list[2].value, 3u);

  // Offsets count from the start of the message, past the fields already read.
  const struct {
    Raw bytes;
    WireError error;
  } cases[] = {
      {{0x08, 0x01, 0x13}, WireError::group(2, 2)},
      {{0x08, 0x01, 0x1A, 0x02, 0x00, 0x00, 0x00}, WireError::field_zero(6)},
      {{0x1A, 0x01, 0x00, 0x11, 0x00}, WireError::truncated(4, 7)},
  };
  for (const auto& c : cases) {
    const auto result = ommx::fields(c.bytes);
    ASSERT_TRUE(std::holds_alternative<WireError>(result));
    EXPECT_EQ(std::get<WireError>(result), c.error) << std::get<WireError>(result).text();
  }
}

// packed_varints decodes back-to-back varints in a payload; a failure names the offset of the
// failing varint inside the payload, so 01 02 FF FF fails at 2.
TEST(Packed, Varints) {
  EXPECT_TRUE(std::get<std::vector<uint64_t>>(packed_varints({})).empty());
  EXPECT_EQ(std::get<std::vector<uint64_t>>(packed_varints(Raw{0x01, 0x96, 0x01, 0x00, 0x80, 0x00})),
            (std::vector<uint64_t>{1, 150, 0, 0}));
  EXPECT_EQ(std::get<std::vector<uint64_t>>(packed_varints(repeat(0xFF, 9, {0x01}))), (std::vector<uint64_t>{kMax}));
  const struct {
    Raw bytes;
    WireError error;
  } cases[] = {
      {{0x01, 0x80}, WireError::truncated(1, 1)},
      {{0x01, 0x02, 0xFF, 0xFF}, WireError::truncated(2, 1)},
      {Raw{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}, WireError::varint_too_long(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(std::get<WireError>(packed_varints(c.bytes)), c.error);
}

// packed_doubles reads little-endian eight-byte doubles. A size that is not a multiple of 8 fails
// at the start of the partial tail and asks for the rest of it: 12 bytes gives offset 8 and 4
// more, and 17 gives offset 16 and 7 more.
TEST(Packed, Doubles) {
  EXPECT_TRUE(std::get<std::vector<double>>(packed_doubles({})).empty());
  const Raw two = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0x04, 0xC0};
  EXPECT_EQ(std::get<std::vector<double>>(packed_doubles(two)), (std::vector<double>{1.0, -2.5}));
  const struct {
    size_t size;
    WireError error;
  } cases[] = {
      {12, WireError::truncated(8, 4)},
      {1, WireError::truncated(0, 7)},
      {7, WireError::truncated(0, 1)},
      {17, WireError::truncated(16, 7)},
  };
  for (const auto& c : cases) EXPECT_EQ(std::get<WireError>(packed_doubles(Raw(c.size, 0))), c.error);
}

// put_varint writes seven bits per byte, low bits first, with the top bit set on every byte but
// the last. 300 is 0b100101100: its low seven bits 0x2C plus the flag give 0xAC, then 0x02.
TEST(Writer, Varints) {
  const struct {
    uint64_t value;
    Raw bytes;
  } cases[] = {
      {0, {0x00}},
      {1, {0x01}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {uint64_t{1} << 63, repeat(0x80, 9, {0x01})},
      {kMax, repeat(0xFF, 9, {0x01})},
  };
  for (const auto& c : cases) {
    Raw out = {0x77};  // appends, keeping what is there
    put_varint(out, c.value);
    EXPECT_EQ(Raw(out.begin() + 1, out.end()), c.bytes) << c.value;
  }
  // Every length boundary reads back to the same value in as many bytes as written.
  for (int bits = 0; bits < 64; ++bits) {
    // 2^bits - 1 and 2^bits change length at every multiple of seven bits, so each boundary
    // between varint lengths is covered, starting with 0 and 1.
    for (const uint64_t v : {(uint64_t{1} << bits) - 1, uint64_t{1} << bits}) {
      Raw out;
      put_varint(out, v);
      const auto back = std::get<Varint>(read_varint(out, 0));
      EXPECT_EQ(back.value, v);
      EXPECT_EQ(back.length, out.size());
    }
  }
}

// put_key writes (field << 3) | wire_type as a varint; for field 2^29 the shift gives 2^32, which
// wraps to 0 and leaves only the type. put_f64 appends the double little-endian, so -0.0 shows its
// sign bit as 0x80 in the last byte. put_len_field writes a type-2 key, the payload length as a
// varint, then the payload.
TEST(Writer, KeysDoublesAndLengthDelimitedFields) {
  const struct {
    uint32_t field, wire_type;
    Raw bytes;
  } keys[] = {
      {1, 0, {0x08}},
      {2, 1, {0x11}},
      {5, 0, {0x28}},
      {16, 2, {0x82, 0x01}},
      {(1u << 29) - 1, 0, {0xF8, 0xFF, 0xFF, 0xFF, 0x0F}},
      {1u << 29, 1, {0x01}},  // computed in 32 bits
  };
  for (const auto& k : keys) {
    Raw out;
    put_key(out, k.field, k.wire_type);
    EXPECT_EQ(out, k.bytes) << k.field;
  }

  Raw out;
  put_f64(out, 1.0);
  put_f64(out, -0.0);
  EXPECT_EQ(out, (Raw{0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0x80}));

  const Raw ab = {0xAB, 0xCD};
  const struct {
    uint32_t field;
    Raw payload;
    Raw bytes;
  } fields[] = {
      {3, ab, {0x1A, 0x02, 0xAB, 0xCD}},
      {16, ab, {0x82, 0x01, 0x02, 0xAB, 0xCD}},
      {4, {}, {0x22, 0x00}},
      {1, Raw(200, 7), [] {
         // Key 0A is field 1 with type 2, then the length 200 as the varint C8 01, then the 200
         // payload bytes.
         Raw r = {0x0A, 0xC8, 0x01};
         for (int k = 0; k < 200; ++k) r.push_back(7);
         return r;
       }()},
  };
  for (const auto& f : fields) {
    Raw written;
    put_len_field(written, f.field, f.payload);
    EXPECT_EQ(written, f.bytes) << f.field;
  }
}

// protoc reads what the writer writes, field by field.
TEST(Writer, ProtocDecodesWrittenMessages) {
  // Builds a nested bound of two fixed64 doubles, then a variable with id, kind, that bound and a
  // name, and compares protoc's text rendering with the expected fields.
  Raw bound;
  put_key(bound, 1, kFixed64);
  put_f64(bound, -0.5);
  put_key(bound, 2, kFixed64);
  put_f64(bound, 2.5);
  const std::string name = "s12";
  Raw var;
  put_key(var, 1, kVarint);
  put_varint(var, 300);
  put_key(var, 2, kVarint);
  put_varint(var, 1);
  put_len_field(var, 3, bound);
  put_len_field(var, 4, Bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  EXPECT_EQ(testing::decode("DecisionVariable", var),
            "id: 300\nkind: 1\nbound {\n  lower: -0.5\n  upper: 2.5\n}\nname: \"s12\"\n");

  Raw rows, values;
  // rows packs three varints into one payload, kMax among them, and values packs two doubles the
  // same way.
  for (const uint64_t r : {uint64_t{0}, uint64_t{300}, kMax}) put_varint(rows, r);
  for (const double v : {-2.0, 0.25}) put_f64(values, v);
  Raw quadratic;
  put_len_field(quadratic, 1, rows);
  put_len_field(quadratic, 3, values);
  // An empty payload still writes a key and a zero length, so protoc prints an empty linear
  // message.
  put_len_field(quadratic, 4, {});
  EXPECT_EQ(testing::decode("Quadratic", quadratic),
            "rows: 0\nrows: 300\nrows: 18446744073709551615\nvalues: -2\nvalues: 0.25\nlinear {\n}\n");
}

// The reader takes apart what protoc writes.
TEST(Reader, ReadsProtocOutput) {
  const Raw bytes = testing::encode(
      "Quadratic", "rows: [1, 300, 18446744073709551615] columns: [2] values: [0.5, -1e300] linear { constant: 3 }");
  // A packed repeated field arrives as one length-delimited field, so the top level holds exactly
  // four fields: rows, columns, values and linear.
  const auto list = std::get<std::vector<Field>>(ommx::fields(bytes));
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(std::get<std::vector<uint64_t>>(packed_varints(list[0].bytes)), (std::vector<uint64_t>{1, 300, kMax}));
  EXPECT_EQ(std::get<std::vector<uint64_t>>(packed_varints(list[1].bytes)), (std::vector<uint64_t>{2}));
  EXPECT_EQ(std::get<std::vector<double>>(packed_doubles(list[2].bytes)), (std::vector<double>{0.5, -1e300}));
  EXPECT_EQ(list[3].number, 4u);
  // linear is a nested message, split again with ommx::fields on its payload; its constant comes
  // back as a fixed64 read as a double.
  const auto linear = std::get<std::vector<Field>>(ommx::fields(list[3].bytes));
  ASSERT_EQ(linear.size(), 1u);
  EXPECT_EQ(linear[0].kind, Field::Kind::Fixed64);
  EXPECT_EQ(linear[0].as_double(), 3.0);
}

}  // namespace
}  // namespace kv::wire
