// Feeds arbitrary bytes to the problem-file readers, the format taken from
// the first byte. A refusal must say why in text that is safe to print, and
// the same bytes fed in pieces (of a size the first byte also picks) must be
// read the same, refusal or model.
// Whatever a reader accepts, its own writer must write, and reading that
// back must give the same model bit for bit (graph, offset, vartype, sense,
// spin count); every other writer that takes it must keep the graph and the
// offset bit for bit.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "formats.hpp"
#include "utf8.hpp"

namespace {

using kv::formats::Format;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "formats_fuzz: %s\n", what.c_str());
  std::abort();
}

bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

bool same_graph(const kv::Graph& a, const kv::Graph& b) {
  if (a.n != b.n || a.offsets != b.offsets || a.neighbours != b.neighbours) return false;
  for (size_t k = 0; k < a.weights.size(); ++k)
    if (!same_bits(a.weights[k], b.weights[k])) return false;
  for (uint64_t i = 0; i < a.n; ++i)
    if (!same_bits(a.h[i], b.h[i])) return false;
  return true;
}

// A message quotes excerpts of the input: valid UTF-8, no byte that could
// drive a terminal, and never the input whole.
void check_message(const std::string& message, size_t input) {
  if (message.empty()) fail("empty message");
  if (!kv::utf8::valid(message)) fail("message is not UTF-8: " + message);
  for (const char c : message)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) fail("control byte in message: " + message);
  if (message.size() > 1200 && message.size() > input) fail("message longer than any excerpt: " + message);
}

// Spin counts the readers may allocate without the file's backing, up to
// 2^20: legal, but slow to build and write at fuzzing rates, so inputs that
// name such numbers are left to the unit tests.
bool names_a_large_count(std::string_view text) {
  uint64_t value = 0;
  size_t digits = 0;
  for (size_t k = 0; k <= text.size(); ++k) {
    if (k < text.size() && text[k] >= '0' && text[k] <= '9') {
      if (digits++ < 12) value = value * 10 + static_cast<uint64_t>(text[k] - '0');
      continue;
    }
    if (digits > 0 && digits <= 12 && value > 4096 && value <= kv::formats::kFreeSpins + text.size()) return true;
    value = 0;
    digits = 0;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Format format = kv::formats::kFormats[data[0] % 6];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (format != Format::ommx && names_a_large_count(text)) return 0;
  // An OMMX instance names each variable; a few bytes declare only a few.
  kv::formats::ReadOptions options;
  options.drop_constraints = (data[0] / 6) % 2 == 1;

  auto read = kv::formats::read(format, text, options);
  const size_t piece = 1 + data[0] / 12 % 16;
  kv::formats::StreamReader reader(format, options, text.size());
  std::optional<kv::ParseError> cut;
  for (size_t at = 0; at < text.size() && !cut; at += piece) cut = reader.feed(text.substr(at, piece));
  auto streamed = cut ? decltype(read)(*cut) : reader.finish();
  if (streamed.index() != read.index()) fail("a file fed in pieces read otherwise");
  if (const auto* e = std::get_if<kv::ParseError>(&read)) {
    check_message(e->message, text.size());
    const auto& again = std::get<kv::ParseError>(streamed);
    if (again.message != e->message || again.line != e->line) fail("a file fed in pieces was refused otherwise");
    return 0;
  }
  const auto& file = std::get<kv::formats::ProblemFile>(read);
  {
    const auto& pieces = std::get<kv::formats::ProblemFile>(streamed);
    if (!same_graph(pieces.graph, file.graph) || !same_bits(pieces.terms.offset, file.terms.offset) ||
        pieces.terms.vartype != file.terms.vartype || pieces.terms.sense != file.terms.sense)
      fail("a file fed in pieces gave another model");
  }
  if (file.graph.n == 0) fail("a model without spins was read");
  if (file.graph.n > 4096) return 0;

  for (const Format to : kv::formats::kFormats) {
    auto written = kv::formats::write(to, file.graph, file.terms);
    if (const auto* refusal = std::get_if<kv::formats::WriteRefusal>(&written)) {
      check_message(refusal->reason, refusal->reason.size());
      // Its own format takes what it read, unless a coefficient scaled to
      // the format's form overflows a double.
      if (to == format && refusal->reason.find("overflows") == std::string::npos)
        fail(std::string(kv::formats::name_of(to)) + " refused what it read: " + refusal->reason);
      continue;
    }
    auto again = kv::formats::read(to, std::get<std::string>(written), options);
    if (const auto* e = std::get_if<kv::ParseError>(&again))
      fail(std::string(kv::formats::name_of(to)) + " cannot read what it wrote: line " + std::to_string(e->line) +
           ": " + e->message);
    const auto& back = std::get<kv::formats::ProblemFile>(again);
    if (!same_graph(back.graph, file.graph)) fail(std::string(kv::formats::name_of(to)) + " changed the graph");
    if (!same_bits(back.terms.offset, file.terms.offset))
      fail(std::string(kv::formats::name_of(to)) + " changed the offset");
    if (to == format && (back.terms.vartype != file.terms.vartype || back.terms.sense != file.terms.sense))
      fail(std::string(kv::formats::name_of(to)) + " changed the vartype or the sense");
  }
  return 0;
}
