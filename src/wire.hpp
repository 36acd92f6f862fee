// The protobuf wire format: a strict reader over borrowed bytes and the few
// writer primitives the interchange needs. No generated code, no schema.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kv::wire {

using Bytes = std::span<const uint8_t>;

// Every offset counts from the start of the slice being parsed, so inside a
// nested message it counts from the start of that message.
struct WireError {
  enum class Kind : uint8_t { Truncated, VarintTooLong, LengthNotAddressable, Group, BadWireType, FieldZero };
  Kind kind;
  uint64_t at = 0;
  // Truncated: bytes still needed. LengthNotAddressable: the length read.
  uint64_t amount = 0;
  // Group: the field number. BadWireType: the wire type.
  uint32_t number = 0;

  std::string text() const;
  bool operator==(const WireError&) const = default;

  static WireError truncated(uint64_t at, uint64_t needed) { return {Kind::Truncated, at, needed, 0}; }
  static WireError varint_too_long(uint64_t at) { return {Kind::VarintTooLong, at, 0, 0}; }
  static WireError length_not_addressable(uint64_t at, uint64_t length) {
    return {Kind::LengthNotAddressable, at, length, 0};
  }
  static WireError group(uint32_t field, uint64_t at) { return {Kind::Group, at, 0, field}; }
  static WireError bad_wire_type(uint32_t wire_type, uint64_t at) { return {Kind::BadWireType, at, 0, wire_type}; }
  static WireError field_zero(uint64_t at) { return {Kind::FieldZero, at, 0, 0}; }
};

struct Field {
  enum class Kind : uint8_t { Varint, Fixed64, Bytes, Fixed32 };
  uint32_t number = 0;
  Kind kind = Kind::Varint;
  // Varint value, or the fixed-width bytes as a little-endian integer.
  uint64_t value = 0;
  // Kind::Bytes: a slice of the input (sub-message, string or packed payload).
  Bytes bytes;

  double as_double() const;
};

struct Varint {
  uint64_t value;
  uint64_t length;  // bytes the encoding took
};

// Non-minimal encodings are accepted; more than ten bytes, or a tenth byte
// above 1, is refused.
std::variant<Varint, WireError> read_varint(Bytes bytes, uint64_t pos);

struct EndOfInput {};

struct Reader {
  Bytes bytes;
  uint64_t pos = 0;

  // Advances past the field on success. After an error the reader is spent.
  std::variant<EndOfInput, Field, WireError> read_field();
};

std::variant<std::vector<uint64_t>, WireError> packed_varints(Bytes bytes);
std::variant<std::vector<double>, WireError> packed_doubles(Bytes bytes);

// Writer: every primitive appends to a growable buffer.
enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

void put_varint(std::vector<uint8_t>& buffer, uint64_t value);
// The key is field * 8 + wire type in 32-bit arithmetic.
void put_key(std::vector<uint8_t>& buffer, uint32_t field, uint32_t wire_type);
// The 8 bytes of the double, least significant first.
void put_f64(std::vector<uint8_t>& buffer, double value);
void put_len_field(std::vector<uint8_t>& buffer, uint32_t field, Bytes bytes);

}  // namespace kv::wire
