#include "utf8.hpp"

namespace kv::utf8 {

Sequence sequence_at(std::string_view text, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {1, true};
  // Continuation count and the allowed range of the first continuation byte,
  // which excludes overlong forms, surrogates and values past U+10FFFF.
  size_t count = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    count = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    count = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    count = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  size_t end = at + 1;
  for (size_t c = 0; c < count && end < text.size(); ++c, ++end) {
    const unsigned char b = byte(end);
    if (c == 0 ? (b < low || b > high) : (b & 0xC0) != 0x80) break;
  }
  return {end - at, end - at == count + 1};
}

bool valid(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const Sequence s = sequence_at(text, at);
    if (!s.valid) return false;
    at += s.length;
  }
  return true;
}

std::string lossy(std::string_view text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const Sequence s = sequence_at(text, at);
    if (s.valid) out += text.substr(at, s.length);
    else out += kReplacement;
    at += s.length;
  }
  return out;
}

}  // namespace kv::utf8
