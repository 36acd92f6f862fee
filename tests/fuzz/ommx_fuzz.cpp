// Untrusted instance bytes: import must refuse or succeed cleanly, and what it
// promises on success must hold. The wire layer and the export are checked
// against the reader on the way.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "ommx.hpp"
#include "wire.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

// Writing the fields of a message back out and reading them again gives the
// same fields (the bytes may differ: non-minimal varints are accepted).
void check_rewrite(std::span<const uint8_t> bytes) {
  using kv::wire::Field;
  const auto parsed = kv::ommx::fields(bytes);
  const auto* list = std::get_if<std::vector<Field>>(&parsed);
  if (list == nullptr) return;
  // The writer's 32-bit key holds field numbers below 2^29 only; the reader
  // takes any 32 bits.
  for (const Field& f : *list)
    if (f.number >= (1u << 29)) return;
  std::vector<uint8_t> out;
  for (const Field& f : *list) {
    switch (f.kind) {
      case Field::Kind::Varint:
        kv::wire::put_key(out, f.number, kv::wire::kVarint);
        kv::wire::put_varint(out, f.value);
        break;
      case Field::Kind::Fixed64:
        kv::wire::put_key(out, f.number, kv::wire::kFixed64);
        kv::wire::put_f64(out, f.as_double());
        break;
      case Field::Kind::Bytes:
        kv::wire::put_len_field(out, f.number, f.bytes);
        break;
      case Field::Kind::Fixed32:
        kv::wire::put_key(out, f.number, kv::wire::kFixed32);
        for (int k = 0; k < 4; ++k) out.push_back(static_cast<uint8_t>(f.value >> (8 * k)));
        break;
    }
  }
  const auto again = kv::ommx::fields(out);
  const auto* second = std::get_if<std::vector<Field>>(&again);
  require(second != nullptr && second->size() == list->size());
  for (size_t k = 0; k < list->size(); ++k) {
    const Field& a = (*list)[k];
    const Field& b = (*second)[k];
    require(a.number == b.number && a.kind == b.kind);
    if (a.kind == Field::Kind::Bytes) {
      require(std::equal(a.bytes.begin(), a.bytes.end(), b.bytes.begin(), b.bytes.end()));
    } else {
      require(a.value == b.value);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  check_rewrite(bytes);
  const auto result = kv::ommx::import(bytes);
  if (const auto* error = std::get_if<kv::ommx::ImportError>(&result)) {
    require(!error->message().empty());
    return 0;
  }
  const auto& imported = std::get<kv::ommx::Imported>(result);
  const kv::Graph& g = imported.graph;
  require(g.n > 0 && g.h.size() == g.n && g.offsets.size() == g.n + 1);
  require(std::isfinite(imported.constant));
  for (const double h : g.h) require(std::isfinite(h));
  for (const double w : g.weights) require(std::isfinite(w));
  for (uint64_t k = 0; k < g.neighbours.size(); ++k) require(g.neighbours[k] < g.n);

  // Written out and read again, the model keeps its spins and edges; only a
  // coefficient that overflows when scaled for the 0/1 form may refuse it.
  const auto again = kv::ommx::import(kv::ommx::export_graph(g).bytes);
  if (const auto* back = std::get_if<kv::ommx::Imported>(&again)) {
    require(back->graph.n == g.n && back->graph.neighbours == g.neighbours);
  } else {
    require(std::holds_alternative<kv::ommx::Malformed>(std::get<kv::ommx::ImportError>(again).cause));
  }
  return 0;
}
