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

}  // namespace kv::utf8
