// UTF-8 as the library accepts it: strict (no overlong forms, no surrogates,
// nothing above U+10FFFF), checked where text enters and repaired where a
// message must quote bytes it was given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::utf8 {

// The sequence starting at text[at], at < text.size(): one well-formed
// character of `length` bytes when `valid`, or else the longest start of one
// that the bytes allow (at least the lead byte), which a lossy reader replaces
// as a unit.
struct Sequence {
  size_t length = 1;
  bool valid = false;
};
Sequence sequence_at(std::string_view text, size_t at);

bool valid(std::string_view text);

// The text with each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy(std::string_view text);

// How many characters of an input a message quotes before it stops with "…".
inline constexpr size_t kExcerpt = 60;

// Input bytes as a message may quote them, safe to print on a terminal: at
// most limit characters, then "…"; control characters (C0, DEL, C1), the
// byte-order mark and the bidirectional controls as \xHH or \u{HHHH}, and each
// byte of an ill-formed sequence as \xHH.
std::string excerpt(std::string_view bytes, size_t limit = kExcerpt);

// A message that quotes input, made safe as a whole: every span between
// backticks and every ('...') is cut to an excerpt, and anything else that
// could drive a terminal is escaped as above.
std::string safe_message(std::string_view message);

}  // namespace kv::utf8
