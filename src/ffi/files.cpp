// Problem-file exports: read a file's bytes into a handle, write a handle in
// a format, tell a format from a name, and the terms the energy is read in.
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ffi/frame.hpp"
#include "formats.hpp"
#include "numtext.hpp"

using kv::ffi::kNaN;

namespace {

// format_of casts without a check, so each caller first passes the code through known_format,
// either directly or through read_refusal.
bool known_format(uint32_t format) { return format <= KV_FORMAT_MTX; }

kv::formats::Format format_of(uint32_t format) { return static_cast<kv::formats::Format>(format); }

std::string unknown_format_text(uint32_t format) {
  return "format " + std::to_string(format) + " is none of the KV_FORMAT_ codes (0 to " +
         std::to_string(KV_FORMAT_MTX) + ")";
}

}  // namespace

// An opaque C handle around the streaming reader. It is created by kv_reader_new and freed by
// kv_reader_finish or kv_reader_free.
struct kv_reader {
  kv::formats::StreamReader reader;
};

namespace {

// Why the format or flags of a read are refused, or nothing.
std::optional<std::string> read_refusal(uint32_t format, uint32_t flags) {
  if (!known_format(format)) return unknown_format_text(format);
  // Any bit other than KV_READ_DROP_CONSTRAINTS is refused; flags 0 is accepted.
  if ((flags & ~KV_READ_DROP_CONSTRAINTS) != 0) return "flags " + std::to_string(flags) + " name no option of kv_read";
  return std::nullopt;
}

kv::formats::ReadOptions read_options(uint32_t flags) {
  kv::formats::ReadOptions options;
  options.drop_constraints = (flags & KV_READ_DROP_CONSTRAINTS) != 0;
  return options;
}

std::string located(const kv::ParseError& e) {
  return e.line > 0 ? "line " + std::to_string(e.line) + ": " + e.message : e.message;
}

kv_sim* handle_of(kv::formats::ProblemFile& file, uint64_t seed, double beta) {
  // The graph is moved out of file, while the terms are copied. After this call, file must not be
  // used for its graph.
  auto* handle = new kv_sim(std::move(file.graph), seed, beta);
  handle->terms = file.terms;
  return handle;
}

}  // namespace

extern "C" {

kv_reader* kv_reader_new(uint32_t format, uint32_t flags, uint64_t size) {
  return kv::ffi::guard_sim<kv_reader*>("starting a read", nullptr, [&]() -> kv_reader* {
    if (auto refusal = read_refusal(format, flags)) {
      kv::ffi::fail(*refusal);
      return nullptr;
    }
    return new kv_reader{kv::formats::StreamReader(format_of(format), read_options(flags), size)};
  });
}

int32_t kv_reader_feed(kv_reader* reader, const uint8_t* bytes, uint64_t len) {
  if (reader == nullptr) return 0;
  return kv::ffi::guard_sim<int32_t>("reading the file", 0, [&] {
    // A null pointer is accepted only with len 0, and it feeds an empty chunk.
    if (bytes == nullptr && len > 0) {
      kv::ffi::fail("no bytes were given");
      return 0;
    }
    if (auto error = reader->reader.feed(std::string_view(reinterpret_cast<const char*>(bytes), bytes ? len : 0))) {
      // A parse error found while feeding is reported at once, with its line when known.
      kv::ffi::fail(located(*error));
      return 0;
    }
    return 1;
  });
}

kv_sim* kv_reader_finish(kv_reader* reader, uint64_t seed, double beta) {
  if (reader == nullptr) return nullptr;
  return kv::ffi::guard_sim<kv_sim*>("reading the file", nullptr, [&]() -> kv_sim* {
    // The reader is consumed whatever happens.
    const std::unique_ptr<kv_reader> taken(reader);
    auto read = taken->reader.finish();
    if (auto* e = std::get_if<kv::ParseError>(&read)) {
      kv::ffi::fail(located(*e));
      return nullptr;
    }
    return handle_of(std::get<kv::formats::ProblemFile>(read), seed, beta);
  });
}

// Deleting a null reader does nothing.
void kv_reader_free(kv_reader* reader) { delete reader; }

kv_sim* kv_read(const uint8_t* bytes, uint64_t len, uint32_t format, uint32_t flags, uint64_t seed, double beta) {
  return kv::ffi::guard_sim<kv_sim*>("reading the file", nullptr, [&]() -> kv_sim* {
    if (bytes == nullptr && len > 0) {
      kv::ffi::fail("no bytes were given");
      return nullptr;
    }
    if (auto refusal = read_refusal(format, flags)) {
      kv::ffi::fail(*refusal);
      return nullptr;
    }
    // A null pointer with len 0 reads as empty text.
    const std::string_view text(reinterpret_cast<const char*>(bytes), bytes == nullptr ? 0 : len);
    auto read = kv::formats::read(format_of(format), text, read_options(flags));
    if (auto* e = std::get_if<kv::ParseError>(&read)) {
      kv::ffi::fail(located(*e));
      return nullptr;
    }
    return handle_of(std::get<kv::formats::ProblemFile>(read), seed, beta);
  });
}

uint64_t kv_write(const kv_sim* handle, uint32_t format, uint8_t* dst, uint64_t cap) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_sim<uint64_t>("writing the file", 0, [&]() -> uint64_t {
    if (!known_format(format)) {
      kv::ffi::fail(unknown_format_text(format));
      return 0;
    }
    auto written = kv::formats::write(format_of(format), handle->graph, handle->terms);
    // The writer may decline a graph or terms it cannot express in the format. Its reason becomes
    // the error text.
    if (auto* refusal = std::get_if<kv::formats::WriteRefusal>(&written)) {
      kv::ffi::fail(refusal->reason);
      return 0;
    }
    return kv::ffi::copy_out<uint64_t>(std::get<std::string>(written), dst, cap);
  });
}

uint32_t kv_format_guess(const uint8_t* name, uint64_t name_len, const uint8_t* head, uint64_t head_len) {
  return kv::ffi::guard_sim<uint32_t>("telling the format", KV_FORMAT_UNKNOWN, [&]() -> uint32_t {
    // A null name or head is taken as empty, whatever length is given with it.
    const std::string_view given(reinterpret_cast<const char*>(name), name == nullptr ? 0 : name_len);
    const std::string_view first(reinterpret_cast<const char*>(head), head == nullptr ? 0 : head_len);
    auto guessed = kv::formats::guess(given, first);
    if (auto* message = std::get_if<std::string>(&guessed)) {
      kv::ffi::fail(*message);
      return KV_FORMAT_UNKNOWN;
    }
    return static_cast<uint32_t>(std::get<kv::formats::Format>(guessed));
  });
}

// A null handle reads as NaN for the offset and as 0 for the vartype and sense below.
double kv_offset(const kv_sim* handle) { return handle ? handle->terms.offset : kNaN; }

uint32_t kv_vartype(const kv_sim* handle) { return handle ? static_cast<uint32_t>(handle->terms.vartype) : 0; }

uint32_t kv_sense(const kv_sim* handle) { return handle ? static_cast<uint32_t>(handle->terms.sense) : 0; }

int32_t kv_set_terms(kv_sim* handle, double offset, uint32_t vartype, uint32_t sense) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_sim<int32_t>("setting the terms", 0, [&] {
    if (!std::isfinite(offset) || vartype > KV_VARTYPE_BINARY || sense > KV_SENSE_MAXIMISE) {
      // Checked in order: the offset, then the vartype, then the sense. Only the first fault found
      // is reported.
      kv::ffi::fail(!std::isfinite(offset) ? "the offset is " + kv::number_text(offset) + "; it must be finite"
                    : vartype > KV_VARTYPE_BINARY ? "vartype " + std::to_string(vartype) + " is neither KV_VARTYPE_SPIN nor KV_VARTYPE_BINARY"
                                                  : "sense " + std::to_string(sense) + " is neither KV_SENSE_MINIMISE nor KV_SENSE_MAXIMISE");
      return 0;
    }
    // Adding 0.0 turns −0.0 into +0.0, so a negative zero offset is stored as a plain zero.
    handle->terms = kv::Terms{offset + 0.0, static_cast<kv::Vartype>(vartype), static_cast<kv::ObjectiveSense>(sense)};
    return 1;
  });
}

uint64_t kv_energies(const kv_sim* handle, const int8_t* samples, uint64_t count, double* energies) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_sim<uint64_t>("computing energies", 0, [&]() -> uint64_t {
    // A count of 0 returns 0 with no error, even when the arrays are null.
    if (count > 0 && (samples == nullptr || energies == nullptr)) {
      kv::ffi::fail("no arrays were given for " + std::to_string(count) + " samples");
      return 0;
    }
    const uint64_t n = handle->graph.n;
    for (uint64_t r = 0; r < count; ++r) {
      // samples holds count rows of n spins each, one after another.
      const std::span<const int8_t> row(samples + r * n, n);
      for (uint64_t i = 0; i < n; ++i) {
        if (row[i] != 1 && row[i] != -1) {
          kv::ffi::fail("sample " + std::to_string(r) + " has " + std::to_string(row[i]) + " at spin " +
                        std::to_string(i) + "; spins are -1 or +1");
          // Returns how many energies were written before the bad sample. For example, a bad value
          // in sample 3 returns 3, with energies[0] to energies[2] filled.
          return r;
        }
      }
      energies[r] = handle->graph.energy(row);
    }
    return count;
  });
}

}  // extern "C"
