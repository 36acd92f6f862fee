/*
 * Reads and writes the protobuf wire format over borrowed byte spans. read_varint is the building
 * block: Reader::read_field reads a key varint, splits it into field number and wire type, then
 * decodes the payload that wire type calls for and moves pos past it. packed_varints and
 * packed_doubles unpack the Bytes slice of a length-delimited field. The put_ functions append the
 * matching encodings, least significant group or byte first.
 */
#include "wire.hpp"

#include <bit>

#include "numtext.hpp"

namespace kv::wire {

namespace {

// Builds the integer from the last byte down, shifting earlier results up eight bits; bytes {0x34,
// 0x12} with count 2 give 0x1234. count must be at most 8 and p must have count readable bytes.
uint64_t little_endian(const uint8_t* p, int count) {
  uint64_t value = 0;
  for (int k = count - 1; k >= 0; --k) value = value << 8 | p[k];
  return value;
}

}  // namespace

std::string WireError::text() const {
  const std::string at_text = integer_text(at);
  switch (kind) {
    case Kind::Truncated:
      return "truncated at byte " + at_text + ": " + integer_text(amount) + " more byte(s) were needed";
    case Kind::VarintTooLong:
      return "the varint at byte " + at_text +
             " is longer than ten bytes or overflows 64 bits, which the wire format cannot express -- this is "
             "malformed input, not a large number";
    case Kind::LengthNotAddressable:
      return "the length prefix at byte " + at_text + " is " + integer_text(amount) + ", which is not addressable here";
    case Kind::Group:
      return "field " + integer_text(uint64_t{number}) + " at byte " + at_text +
             " uses the deprecated group encoding (wire type 3/4), which this reader does not implement -- refused "
             "rather than skipped, because skipping it would report a partial message as a whole one";
    case Kind::BadWireType:
      return "wire type " + integer_text(uint64_t{number}) + " at byte " + at_text + " is not one the format defines";
    case Kind::FieldZero:
      return "field number 0 at byte " + at_text + " is reserved and no writer may emit it";
  }
  // Reached only if kind holds a value outside the enumeration; the message is then empty.
  return {};
}

double Field::as_double() const { return std::bit_cast<double>(value); }

// Byte j adds its low seven bits at shift 7 * j, and a clear high bit ends the varint with length
// j + 1. For example, bytes 0xAC 0x02 give 0x2C | 0x02 << 7 = 300 with length 2.
std::variant<Varint, WireError> read_varint(Bytes bytes, uint64_t pos) {
  uint64_t value = 0;
  for (uint64_t j = 0;; ++j) {
    // Checking pos < size first lets size - pos be taken without wrapping; running off the end
    // reports the varint's start with one more byte needed.
    if (pos >= bytes.size() || j >= bytes.size() - pos) return WireError::truncated(pos, 1);
    const uint8_t b = bytes[pos + j];
    // The tenth byte always ends the varint, whatever its high bit, so any value above 1 means
    // more than 64 bits or more than ten bytes.
    if (j == 9) {
      // Only bit 63 is left to fill.
      if (b > 1) return WireError::varint_too_long(pos);
      return Varint{value | uint64_t{b} << 63, 10};
    }
    value |= uint64_t{b & 0x7Fu} << (7 * j);
    if ((b & 0x80) == 0) return Varint{value, j + 1};
  }
}

std::variant<EndOfInput, Field, WireError> Reader::read_field() {
  const uint64_t size = bytes.size();
  if (pos >= size) return EndOfInput{};
  const uint64_t key_at = pos;
  const auto key = read_varint(bytes, pos);
  if (const auto* error = std::get_if<WireError>(&key)) return *error;
  pos += std::get<Varint>(key).length;

  Field field;
  // The cast keeps only the low 32 bits of key >> 3 as the field number.
  field.number = static_cast<uint32_t>(std::get<Varint>(key).value >> 3);
  const auto wire_type = static_cast<uint32_t>(std::get<Varint>(key).value & 7);
  if (field.number == 0) return WireError::field_zero(key_at);

  // Shared by wire types 1 and 5. Here pos < size, so pos + width cannot wrap, and a shortfall is
  // reported as the count of missing bytes.
  auto fixed = [&](Field::Kind kind, uint64_t width) -> std::variant<EndOfInput, Field, WireError> {
    if (pos + width > size) return WireError::truncated(pos, pos + width - size);
    field.kind = kind;
    field.value = little_endian(bytes.data() + pos, static_cast<int>(width));
    pos += width;
    return field;
  };

  switch (wire_type) {
    case 0: {
      const auto value = read_varint(bytes, pos);
      if (const auto* error = std::get_if<WireError>(&value)) return *error;
      pos += std::get<Varint>(value).length;
      field.kind = Field::Kind::Varint;
      field.value = std::get<Varint>(value).value;
      return field;
    }
    case 1:
      return fixed(Field::Kind::Fixed64, 8);
    case 2: {
      const uint64_t prefix_at = pos;
      const auto prefix = read_varint(bytes, pos);
      if (const auto* error = std::get_if<WireError>(&prefix)) return *error;
      const uint64_t start = pos + std::get<Varint>(prefix).length;
      const uint64_t length = std::get<Varint>(prefix).value;
      // Refuses a length that would wrap start + length before the bounds test below relies on
      // that sum.
      if (length > UINT64_MAX - start) return WireError::length_not_addressable(prefix_at, length);
      if (start + length > size) return WireError::truncated(prefix_at, start + length - size);
      field.kind = Field::Kind::Bytes;
      // The slice borrows the input, so it is valid only while the input bytes are.
      field.bytes = bytes.subspan(start, length);
      pos = start + length;
      return field;
    }
    case 3:
    case 4:
      return WireError::group(field.number, key_at);
    case 5:
      return fixed(Field::Kind::Fixed32, 4);
    default:
      return WireError::bad_wire_type(wire_type, key_at);
  }
}

// An empty slice gives an empty vector; a varint cut off at the end fails the whole slice instead
// of returning the values before it.
std::variant<std::vector<uint64_t>, WireError> packed_varints(Bytes bytes) {
  std::vector<uint64_t> values;
  for (uint64_t pos = 0; pos < bytes.size();) {
    const auto varint = read_varint(bytes, pos);
    if (const auto* error = std::get_if<WireError>(&varint)) return *error;
    values.push_back(std::get<Varint>(varint).value);
    pos += std::get<Varint>(varint).length;
  }
  return values;
}

std::variant<std::vector<double>, WireError> packed_doubles(Bytes bytes) {
  const uint64_t size = bytes.size();
  // Size 20 gives an error at byte 16 needing 4 more.
  if (size % 8 != 0) return WireError::truncated(size - size % 8, 8 - size % 8);
  std::vector<double> values(size / 8);
  for (uint64_t k = 0; k < values.size(); ++k)
    values[k] = std::bit_cast<double>(little_endian(bytes.data() + 8 * k, 8));
  return values;
}

// Seven bits per byte, with the high bit set on all but the last: 300 becomes 0xAC 0x02 and 0
// becomes the single byte 0x00.
void put_varint(std::vector<uint8_t>& buffer, uint64_t value) {
  while (value >= 0x80) {
    buffer.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  buffer.push_back(static_cast<uint8_t>(value));
}

void put_key(std::vector<uint8_t>& buffer, uint32_t field, uint32_t wire_type) {
  put_varint(buffer, static_cast<uint32_t>(field * 8u + wire_type));
}

void put_f64(std::vector<uint8_t>& buffer, double value) {
  uint64_t bits = std::bit_cast<uint64_t>(value);
  for (int k = 0; k < 8; ++k, bits >>= 8) buffer.push_back(static_cast<uint8_t>(bits));
}

void put_len_field(std::vector<uint8_t>& buffer, uint32_t field, Bytes bytes) {
  put_key(buffer, field, kLengthDelimited);
  put_varint(buffer, bytes.size());
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
}

}  // namespace kv::wire
