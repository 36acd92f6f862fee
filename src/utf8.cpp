/*
 * Strict UTF-8 handling built on one classifier: sequence_at reports the length and validity of
 * the character at a position. valid, lossy, excerpt and safe_message each walk the text by
 * calling it and advancing by the length it returns, which is at least 1, so every walk ends.
 * excerpt and safe_message turn each step into printable text through append_shown, which decodes
 * well-formed characters and escapes the control and bidirectional ones.
 */
#include "utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace kv::utf8 {

Sequence sequence_at(std::string_view text, size_t at) {
  // The cast to unsigned char keeps bytes of 0x80 and above from comparing as negative where char
  // is signed.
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
  // The loop stops early at the end of the text. For example, a trailing E2 82 has count 2 and
  // runs out after one continuation, giving {2, false}.
  for (size_t c = 0; c < count && end < text.size(); ++c, ++end) {
    const unsigned char b = byte(end);
    // Only the first continuation has the narrowed range; later ones need just the 10xxxxxx
    // pattern.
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
    // An ill-formed prefix is replaced as one unit, so E2 82 becomes a single replacement
    // character, not two.
    if (s.valid) out += text.substr(at, s.length);
    else out += kReplacement;
    at += s.length;
  }
  return out;
}

namespace {

// The code point of a well-formed sequence.
uint32_t code_point(std::string_view text, size_t at, size_t length) {
  const auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(text[at + k])); };
  if (length == 1) return byte(0);
  // The mask keeps the lead's payload bits: length 2 gives 0x1F, 3 gives 0x0F and 4 gives 0x07.
  // For example, C3 A9 gives 0x03, then (0x03 << 6) | 0x29 = 0xE9.
  uint32_t c = byte(0) & (0xFFu >> (length + 1));
  for (size_t k = 1; k < length; ++k) c = (c << 6) | (byte(k) & 0x3F);
  return c;
}

bool shown_as_escape(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFEFF || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

constexpr char kHex[] = "0123456789ABCDEF";

void append_byte_escape(std::string& out, unsigned char b) {
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 15];
}

// Appends the character at `at` (well-formed or not) as it may be shown, and
// returns its length in the input.
size_t append_shown(std::string& out, std::string_view text, size_t at) {
  const Sequence s = sequence_at(text, at);
  if (!s.valid) {
    for (size_t k = 0; k < s.length; ++k) append_byte_escape(out, static_cast<unsigned char>(text[at + k]));
    return s.length;
  }
  const uint32_t c = code_point(text, at, s.length);
  if (!shown_as_escape(c)) {
    out += text.substr(at, s.length);
  } else if (c < 0x80) {
    append_byte_escape(out, static_cast<unsigned char>(c));
  } else {
    out += "\\u{";
    bool leading = true;
    for (int shift = 20; shift >= 0; shift -= 4) {
      const uint32_t digit = (c >> shift) & 15;
      if (leading && digit == 0 && shift > 12) continue;
      leading = false;
      out += kHex[digit];
    }
    out += '}';
  }
  return s.length;
}

}  // namespace

std::string excerpt(std::string_view bytes, size_t limit) {
  std::string out;
  size_t at = 0;
  // The limit counts characters, and an ill-formed sequence counts as one, so the output can run
  // longer than limit bytes.
  for (size_t shown = 0; at < bytes.size() && shown < limit; ++shown) at += append_shown(out, bytes, at);
  if (at < bytes.size()) out += "\u2026";
  return out;
}

std::string safe_message(std::string_view message) {
  std::string out;
  out.reserve(std::min<size_t>(message.size(), 4 * kExcerpt + 256));
  for (size_t at = 0; at < message.size();) {
    // A quoted span: its contents are input, shown as an excerpt.
    const bool tick = message[at] == '`';
    const bool name = message.substr(at, 2) == "('";
    if (tick || name) {
      const std::string_view close = tick ? "`" : "')";
      const size_t open = at + (tick ? 1 : 2);
      // If the closing mark is missing, this falls through to append_shown, the opening character
      // is shown plainly and scanning goes on after it.
      const size_t end = message.find(close, open);
      if (end != std::string_view::npos) {
        out += message.substr(at, open - at);
        out += excerpt(message.substr(open, end - open));
        out += close;
        at = end + close.size();
        continue;
      }
    }
    at += append_shown(out, message, at);
  }
  return out;
}

}  // namespace kv::utf8
