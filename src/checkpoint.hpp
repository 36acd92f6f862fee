// Checkpoints: the whole state of a run as bytes, read back into a run that
// continues bit for bit. A checkpoint is
//
//   8 bytes   "KVSTATE" and a zero byte
//   u32       format version (kVersion)
//   u32       what it holds (Kind)
//   u64       payload length L
//   L bytes   payload
//   u64       FNV-1a 64 of every byte before it
//
// all numbers little-endian, doubles as their IEEE-754 bits, so a checkpoint
// reads the same on any machine. The payload is a sequence of fields written
// and read in one order by the put/get pairs below; every vector carries its
// length first, and the reader checks each length against the bytes left
// before it allocates, so a file can never ask for more memory than it holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph.hpp"
#include "rng.hpp"

namespace kv::popanneal {
struct State;
struct Result;
}  // namespace kv::popanneal

namespace kv::tabu {
struct Result;
}

namespace kv::checkpoint {

inline constexpr uint32_t kVersion = 1;

enum class Kind : uint32_t { simulation = 1, replicas = 2 };

// "a simulation handle", "a replica-exchange run".
const char* kind_text(Kind kind);

// Why bytes were refused: a complete sentence for the caller.
struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  void u8(uint8_t value) { out_.push_back(value); }
  void u32(uint32_t value);
  void u64(uint64_t value);
  void f64(double value);
  void flag(bool value) { u8(value ? 1 : 0); }
  void spins(std::span<const int8_t> values);  // length first
  void f64s(std::span<const double> values);
  void u64s(std::span<const uint64_t> values);
  void u32s(std::span<const uint32_t> values);
  void pcg(const Pcg32& rng);

  // The checkpoint: header, the fields written, checksum.
  std::vector<uint8_t> seal(Kind kind) const;

 private:
  std::vector<uint8_t> out_;
};

class Reader {
 public:
  // Checks the header, version, kind, length and checksum; throws Refused.
  Reader(std::span<const uint8_t> bytes, Kind kind);

  uint8_t u8();
  uint32_t u32();
  uint64_t u64();
  double f64();
  bool flag();
  // A vector of -1/+1 values, of exactly `expected` entries when given.
  std::vector<int8_t> spins(std::optional<uint64_t> expected = std::nullopt);
  std::vector<double> f64s();
  std::vector<uint64_t> u64s();
  std::vector<uint32_t> u32s();
  Pcg32 pcg();

  // Refuses bytes left over after the last field.
  void finish() const;

  // Throws Refused("the checkpoint is corrupt: " + what).
  [[noreturn]] static void corrupt(const std::string& what);

 private:
  std::span<const uint8_t> take(uint64_t count);
  uint64_t length(uint64_t element_size);

  std::span<const uint8_t> payload_;
  uint64_t at_ = 0;
};

// The graph as laid out (n, biases, merged couplings in slot order); read
// back, it is the same graph bit for bit, colouring included.
void put(Writer& w, const Graph& graph);
Graph get_graph(Reader& r);

void put(Writer& w, const tabu::Result& result);
tabu::Result get_tabu(Reader& r, uint64_t n);

void put(Writer& w, const popanneal::Result& result);
popanneal::Result get_popanneal_result(Reader& r, uint64_t n);

// A population-annealing run in progress on a graph of n spins; read back it
// is checked to be one a run can continue (sizes, spins, families, rung).
void put(Writer& w, const popanneal::State& state);
popanneal::State get_popanneal_state(Reader& r, uint64_t n);

}  // namespace kv::checkpoint
