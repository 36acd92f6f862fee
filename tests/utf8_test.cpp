/*
 * Checks the utf8 module's validator, lossy repair, per-position sequence measure, excerpting and
 * message cleanup against fixed tables, then compares valid and lossy with the three checkers in
 * namespace old on random bytes. Each table test loops over a local case array and tags every
 * expectation with the case's label, so one run reports all mismatches. The random comparison also
 * requires that every repair validates and that valid input comes back unchanged. It counts the
 * valid inputs it drew, so a skewed generator fails instead of passing vacuously.
 */
#include "utf8.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace kv {
namespace {

// Each lossy expectation below holds one copy of this per byte run the repair replaces.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// The lossy column encodes the repair policy. A maximal prefix that could still begin a
// well-formed character becomes one R, and a byte that can neither start nor continue one becomes
// its own R. For example, F0 8F BF BF yields four R: 8F is below the 90..BF window allowed after
// F0, so F0 stands alone and each following byte is a lone continuation.
TEST(Utf8, Table) {
  const struct {
    const char* what;
    std::string bytes;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"empty", "", true, ""},
      {"ascii with controls", std::string("a\0b\x7F", 4), true, std::string("a\0b\x7F", 4)},
      {"two bytes, lowest", "\xC2\x80", true, "\xC2\x80"},
      {"three bytes, lowest", "\xE0\xA0\x80", true, "\xE0\xA0\x80"},
      {"last before surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
      {"first after surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
      {"U+FFFD itself", R, true, R},
      {"four bytes, lowest", "\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "\x80", false, R},
      {"two continuations", "a\x80\xBF", false, "a" + R + R},
      {"overlong two bytes (C0, C1)", "\xC0\xAF\xC1\xBF", false, R + R + R + R},
      {"overlong three bytes", "\xE0\x9F\xBF", false, R + R + R},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, R + R + R + R},
      {"high surrogate", "\xED\xA0\x80", false, R + R + R},
      {"low surrogate", "\xED\xBF\xBF", false, R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, R + R + R + R},
      {"lead bytes F5 to FF", "\xF5\xF8\xFC\xFE\xFF", false, R + R + R + R + R},
      {"truncated two bytes at the end", "ab\xC3", false, "ab" + R},
      {"truncated three bytes at the end", "\xE2\x82", false, R},
      {"truncated four bytes at the end", "\xF0\x9F\x98", false, R},
      {"interrupted by ascii", "\xE2\x82x", false, R + "x"},
      {"interrupted by a lead byte", "\xF0\x9F\xC3\xA9", false, R + "\xC3\xA9"},
      {"valid after a truncated one", "\xE2\xE2\x82\xAC", false, R + "\xE2\x82\xAC"},
  };
  // In this table every valid row lists lossy equal to its bytes, and every invalid row lists a
  // different lossy, so the two columns agree on what well-formed means.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::valid(c.bytes), c.valid) << c.what;
    EXPECT_EQ(utf8::lossy(c.bytes), c.lossy) << c.what;
  }
}

// sequence_at reports how many bytes from a position form one unit, and whether that unit is a
// complete well-formed character. An invalid unit's length is the longest prefix that could still
// be well formed, and never less than 1. F0 9F 98 gives 3 because all three bytes fit before the
// input ends. E0 80 80 gives 1 because 80 is below E0's second-byte minimum A0. Starting on a
// continuation byte, as at offset 1 of the emoji, gives one invalid byte.
TEST(Utf8, SequenceLengths) {
  const struct {
    std::string bytes;
    size_t at;
    utf8::Sequence expected;
  } cases[] = {
      {"a", 0, {1, true}},
      {"\xC3\xA9", 0, {2, true}},
      {"\xE2\x82\xAC", 0, {3, true}},
      {"\xF0\x9F\x98\x80", 0, {4, true}},
      {"\xF0\x9F\x98\x80", 1, {1, false}},
      {"\xF0\x9F\x98", 0, {3, false}},
      {"\xF0\x9F\x98x", 0, {3, false}},
      {"\xE0\x80\x80", 0, {1, false}},  // the first continuation is out of range: only the lead goes
      {"\xF4\x8F\xBF", 0, {3, false}},
  };
  for (const auto& c : cases) {
    const utf8::Sequence s = utf8::sequence_at(c.bytes, c.at);
    EXPECT_EQ(s.length, c.expected.length) << c.bytes << " at " << c.at;
    EXPECT_EQ(s.valid, c.expected.valid) << c.bytes << " at " << c.at;
  }
}

// The three checkers this module replaced in a8ad97d, kept as they were: the
// kvp reader's, the model name check's and the interchange reader's repair.
namespace old {

// Returns the length of the well-formed character at i, or 0 when none starts there; it never
// reports a partial length. The continuation lambda checks bounds itself, so a lead near the end
// yields 0 without reading past the text. The E0/ED and F0/F4 tests narrow the second byte to rule
// out overlong forms, surrogates and values above U+10FFFF.
size_t kvp_length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const auto continuation = [&](size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(i + 1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(i + 1) || !continuation(i + 2)) return 0;
    if (lead == 0xE0 && byte(i + 1) < 0xA0) return 0;
    if (lead == 0xED && byte(i + 1) >= 0xA0) return 0;
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return 0;
    if (lead == 0xF0 && byte(i + 1) < 0x90) return 0;
    if (lead == 0xF4 && byte(i + 1) >= 0x90) return 0;
    return 4;
  }
  // Reached by continuation bytes 80..BF and by the leads C0, C1 and F5..FF, none of which begins
  // a well-formed character.
  return 0;
}

// A zero length ends the walk at once, so the loop cannot stall, and the first ill-formed unit
// decides the answer.
bool kvp_valid(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    const size_t length = kvp_length(line, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Decodes each multi-byte character to its code point and judges the value rather than byte
// ranges: below the minimum for its length, above U+10FFFF, or a surrogate all fail. C0 AF decodes
// to 0x2F, below lowest 0x80, so it is refused. Leads F5..F7 pass the mask test and are caught
// only by the 0x10FFFF bound after decoding, while F8..FF fail the mask.
bool name_valid(const uint8_t* bytes, uint32_t length) {
  uint32_t i = 0;
  while (i < length) {
    const uint8_t b = bytes[i];
    uint32_t extra = 0;
    uint32_t lowest = 0;
    uint32_t code = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, lowest = 0x80, code = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, lowest = 0x800, code = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, lowest = 0x10000, code = b & 0x07;
    } else {
      return false;
    }
    // length - i counts the lead too, so this refuses when fewer than extra bytes follow; it runs
    // before any byte past the end is read, and it cannot underflow because i < length.
    if (length - i <= extra) return false;
    for (uint32_t j = 1; j <= extra; ++j) {
      const uint8_t c = bytes[i + j];
      if ((c & 0xC0) != 0x80) return false;
      code = (code << 6) | (c & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Copies well-formed characters and replaces each ill-formed run with one U+FFFD. A run is the
// lead plus however many following bytes stayed inside their allowed ranges before the first
// misfit or the end. E2 E2 82 AC stops at the second E2, so end - k is 1, one replacement is
// emitted, and k resumes at that E2, which then passes as a whole three-byte character.
std::string lossy(const std::string& bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  size_t k = 0;
  while (k < bytes.size()) {
    const auto lead = static_cast<uint8_t>(bytes[k]);
    int count = 0;
    uint8_t low = 0x80, high = 0xBF;
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++k;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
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
      out += kReplacement;
      ++k;
      continue;
    }
    size_t end = k + 1;
    // end moves past each fitting byte; on a misfit or at the end of input it stays on the first
    // unconsumed byte, which becomes the next lead.
    for (int c = 0; c < count; ++c, ++end) {
      if (end >= bytes.size()) break;
      const auto b = static_cast<uint8_t>(bytes[end]);
      const bool fits = c == 0 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
    }
    // Only a run of exactly count + 1 bytes is complete; anything shorter was cut off and
    // collapses to a single replacement.
    if (end - k == static_cast<size_t>(count) + 1) out.append(bytes, k, end - k);
    else out += kReplacement;
    k = end;
  }
  return out;
}

}  // namespace old

// Runs the module and all three old checkers over 200000 random strings of 0 to 8 bytes and stops
// at the first disagreement, naming the trial. The fixed seed makes each run draw the same
// strings, so a failure reproduces.
TEST(Utf8, AgreesWithTheCheckersItReplaced) {
  // Bytes drawn mostly from the lead and continuation ranges and the edges
  // between them, so that well-formed characters, overlong forms, surrogates
  // and truncations all occur often.
  const uint8_t edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2,
                           0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF4, 0xF5, 0xFF};
  std::mt19937_64 rng(20261217);
  uint64_t valid_seen = 0, multibyte_valid_seen = 0;
  for (int trial = 0; trial < 200000; ++trial) {
    std::string bytes(rng() % 9, '\0');
    // Each byte is, with even odds, an edge value or any byte; the order of rng() calls fixes the
    // sequence for the seed.
    for (char& b : bytes) b = static_cast<char>(rng() % 2 ? edges[rng() % std::size(edges)] : rng() % 256);
    const bool v = utf8::valid(bytes);
    ASSERT_EQ(v, old::kvp_valid(bytes)) << trial;
    ASSERT_EQ(v, old::name_valid(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())))
        << trial;
    const std::string repaired = utf8::lossy(bytes);
    ASSERT_EQ(repaired, old::lossy(bytes)) << trial;
    // Whatever goes in, the repaired output must itself pass the validator.
    ASSERT_TRUE(utf8::valid(repaired)) << trial;
    if (v) {
      ASSERT_EQ(repaired, bytes) << trial;
      ++valid_seen;
      // Counts valid strings that hold a byte with the high bit set, meaning at least one
      // multi-byte character, since all-ASCII strings are trivially valid.
      multibyte_valid_seen += std::any_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; });
    }
  }
  // The draw must reach both outcomes, multi-byte characters included, or the comparison proves little.
  EXPECT_GT(valid_seen, 1000u);
  EXPECT_GT(multibyte_valid_seen, 1000u);
}

// What a message may quote of its input: short, printable, nothing a
// terminal would act on, and still valid UTF-8.
TEST(Utf8, ExcerptsAreShortAndSafeToPrint) {
  const struct {
    const char* what;
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"plain text", "0.5e3", "0.5e3"},
      {"letters beyond ASCII", "\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"escape sequences and a bell", "\x1b[31mRED\x07", "\\x1B[31mRED\\x07"},
      {"tab, newline and DEL", "a\tb\nc\x7F", "a\\x09b\\x0Ac\\x7F"},
      {"a C1 control", "\xC2\x9B" "2J", "\\u{009B}2J"},
      {"byte-order mark", "\xEF\xBB\xBF" "1", "\\u{FEFF}1"},
      {"right-to-left override", "a\xE2\x80\xAE" "b", "a\\u{202E}b"},
      {"ill-formed bytes", "\xFF\xC3", "\\xFF\\xC3"},
      {"exactly the limit", std::string(60, 'x'), std::string(60, 'x')},
      {"beyond the limit", std::string(10000000, '7'), std::string(60, '7') + "\u2026"},
  };
  for (const auto& c : cases) {
    const std::string shown = utf8::excerpt(c.bytes);
    EXPECT_EQ(shown, c.shown) << c.what;
    // Escapes are plain ASCII, so the output validates even when the input did not.
    EXPECT_TRUE(utf8::valid(shown)) << c.what;
  }
}

// safe_message cuts each span inside backticks or single quotes to an excerpt and keeps the quote
// marks; the 5000-byte span becomes 60 bytes and an ellipsis.
TEST(Utf8, SafeMessagesCutEveryQuotedSpan) {
  const std::string big(5000, 'a');
  EXPECT_EQ(utf8::safe_message("bad spin `" + big + "`: expected a whole number"),
            "bad spin `" + std::string(60, 'a') + "\u2026`: expected a whole number");
  EXPECT_EQ(utf8::safe_message("decision variable 3 ('" + big + "') has kind 2"),
            "decision variable 3 ('" + std::string(60, 'a') + "\u2026') has kind 2");
  EXPECT_EQ(utf8::safe_message("unknown directive `\x1b]0;x\x07`"), "unknown directive `\\x1B]0;x\\x07`");
  // Text outside quotes is escaped but kept whole.
  EXPECT_EQ(utf8::safe_message("line\x1b[2J ok"), "line\\x1B[2J ok");
}

}  // namespace
}  // namespace kv
