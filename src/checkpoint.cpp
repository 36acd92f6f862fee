/*
 * Turns a run's state into one sealed byte checkpoint and reads it back with checks. Writer
 * appends little-endian fields to a private buffer, and seal wraps that buffer in a header and an
 * FNV-1a checksum. Reader checks the header, version, kind, exact size and checksum before it
 * exposes the payload. Each getter then consumes bytes in the order its matching put wrote them
 * and throws Refused on any overrun or impossible value. Each put/get pair must keep the same
 * field order, and finish refuses leftover bytes.
 */
#include "checkpoint.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "popanneal.hpp"
#include "tabu.hpp"

namespace kv::checkpoint {

namespace {

constexpr uint8_t kMagic[8] = {'K', 'V', 'S', 'T', 'A', 'T', 'E', 0};
// The magic, u32 version, u32 kind and u64 payload length come to 24 bytes, so the payload starts
// at offset 24.
constexpr uint64_t kHeader = 8 + 4 + 4 + 8;
constexpr uint64_t kTrailer = 8;

// Xors each byte in and then multiplies by the 64-bit FNV prime, starting from the standard offset
// basis.
uint64_t fnv1a(std::span<const uint8_t> bytes) {
  uint64_t hash = 0xCBF29CE484222325ULL;
  for (const uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ULL;
  return hash;
}

// Builds the value from the highest byte down. For example, bytes {0x01, 0x02} with bytes = 2 give
// 0x0201 = 513; this works for 1 to 8 bytes.
uint64_t load_le(const uint8_t* p, int bytes) {
  uint64_t value = 0;
  for (int k = bytes - 1; k >= 0; --k) value = (value << 8) | p[k];
  return value;
}

// Writes the low byte first and drops bits above `bytes` bytes.
void store_le(uint8_t* p, uint64_t value, int bytes) {
  for (int k = 0; k < bytes; ++k) p[k] = static_cast<uint8_t>(value >> (8 * k));
}

void store_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  const size_t at = out.size();
  out.resize(at + static_cast<size_t>(bytes));
  store_le(out.data() + at, value, bytes);
}

}  // namespace

// The fallback covers a Kind cast from a number outside the enum.
const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::simulation:
      return "a simulation handle";
    case Kind::replicas:
      return "a replica-exchange run";
  }
  return "an unknown kind of run";
}

void Writer::u32(uint32_t value) { store_le(out_, value, 4); }
void Writer::u64(uint64_t value) { store_le(out_, value, 8); }
// Storing the raw bits lets NaN payloads, infinities and -0.0 come back exactly.
void Writer::f64(double value) { store_le(out_, std::bit_cast<uint64_t>(value), 8); }

// Writes the count as a u64, then one byte per spin, so -1 is stored as 0xFF. memcpy is skipped
// for an empty span, whose data() may be null.
void Writer::spins(std::span<const int8_t> values) {
  u64(values.size());
  const size_t at = out_.size();
  out_.resize(at + values.size());
  if (!values.empty()) std::memcpy(out_.data() + at, values.data(), values.size());
}

void Writer::f64s(std::span<const double> values) {
  u64(values.size());
  for (const double v : values) f64(v);
}

void Writer::u64s(std::span<const uint64_t> values) {
  u64(values.size());
  for (const uint64_t v : values) u64(v);
}

void Writer::u32s(std::span<const uint32_t> values) {
  u64(values.size());
  for (const uint32_t v : values) u32(v);
}

void Writer::pcg(const Pcg32& rng) {
  u64(rng.state);
  u64(rng.inc);
}

// With an empty payload this gives 32 bytes: a 24-byte header and an 8-byte checksum over the
// header alone.
std::vector<uint8_t> Writer::seal(Kind kind) const {
  std::vector<uint8_t> bytes(kHeader + out_.size() + kTrailer);
  uint8_t* p = bytes.data();
  std::memcpy(p, kMagic, sizeof kMagic);
  store_le(p + 8, kVersion, 4);
  store_le(p + 12, static_cast<uint32_t>(kind), 4);
  store_le(p + 16, out_.size(), 8);
  if (!out_.empty()) std::memcpy(p + kHeader, out_.data(), out_.size());
  const uint64_t body = kHeader + out_.size();
  store_le(p + body, fnv1a({p, body}), 8);
  return bytes;
}

// The checks run in an order where each one reads only bytes already proven present: size before
// version, kind and length.
Reader::Reader(std::span<const uint8_t> bytes, Kind kind) {
  if (bytes.size() < kHeader || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.begin()))
    throw Refused("not a kelvarin checkpoint: it does not begin with a checkpoint's header");
  const uint64_t version = load_le(bytes.data() + 8, 4);
  if (version != kVersion)
    throw Refused("the checkpoint has format version " + std::to_string(version) + "; this kelvarin reads version " +
                  std::to_string(kVersion));
  // The raw u32 is compared against the known kinds before kind_text sees it.
  const auto held = static_cast<Kind>(load_le(bytes.data() + 12, 4));
  if (held != Kind::simulation && held != Kind::replicas)
    throw Refused("the checkpoint holds an unknown kind of run (" + std::to_string(static_cast<uint32_t>(held)) + ")");
  if (held != kind)
    throw Refused(std::string("the checkpoint holds ") + kind_text(held) + ", not " + kind_text(kind));
  const uint64_t length = load_le(bytes.data() + 16, 8);
  const uint64_t room = bytes.size() - kHeader;
  // Comparing against room - kTrailer avoids computing kHeader + length + kTrailer, which a huge
  // announced length would overflow; the message guards that sum the same way.
  if (room < kTrailer || length > room - kTrailer)
    throw Refused("the checkpoint is truncated: it has " + std::to_string(bytes.size()) + " bytes, its header " +
                  "announces " + (length > UINT64_MAX - kHeader - kTrailer
                                      ? std::string("more than that")
                                      : std::to_string(kHeader + length + kTrailer)));
  // The size must be exact, so trailing bytes make the input not one checkpoint.
  if (length < room - kTrailer)
    throw Refused("the checkpoint has " + std::to_string(room - kTrailer - length) +
                  " bytes after its end; it is not one checkpoint");
  // The checksum also covers the header, so an altered version, kind or length is refused as well.
  const uint64_t sum = load_le(bytes.data() + kHeader + length, 8);
  if (fnv1a(bytes.first(kHeader + length)) != sum)
    throw Refused("the checkpoint is corrupt: its checksum does not match its contents");
  // payload_ views the caller's bytes, so those bytes must outlive the Reader.
  payload_ = bytes.subspan(kHeader, length);
}

// This is static so that free get functions can refuse input too.
void Reader::corrupt(const std::string& what) { throw Refused("the checkpoint is corrupt: " + what); }

std::span<const uint8_t> Reader::take(uint64_t count) {
  // Comparing count with the bytes remaining, rather than at_ + count with the size, cannot
  // overflow. It keeps at_ at or below payload_.size().
  if (count > payload_.size() - at_) corrupt("a field runs past the end of its contents");
  const std::span<const uint8_t> bytes = payload_.subspan(at_, count);
  at_ += count;
  return bytes;
}

// element_size must be nonzero. The count is checked against the bytes left after the length
// field, before any vector is allocated. For example, 10 bytes left with 8-byte elements allow at
// most 1 element.
uint64_t Reader::length(uint64_t element_size) {
  const uint64_t count = u64();
  if (count > (payload_.size() - at_) / element_size) corrupt("a list is longer than the contents that hold it");
  return count;
}

uint8_t Reader::u8() { return take(1)[0]; }
uint32_t Reader::u32() { return static_cast<uint32_t>(load_le(take(4).data(), 4)); }
uint64_t Reader::u64() { return load_le(take(8).data(), 8); }
double Reader::f64() { return std::bit_cast<double>(u64()); }

bool Reader::flag() {
  const uint8_t value = u8();
  if (value > 1) corrupt("a yes/no field holds " + std::to_string(value));
  return value == 1;
}

// Casting each byte to int8_t maps 0xFF to -1; any value other than -1 or +1 is refused.
std::vector<int8_t> Reader::spins(std::optional<uint64_t> expected) {
  const uint64_t count = length(1);
  if (expected && count != *expected)
    corrupt("a state has " + std::to_string(count) + " spins where " + std::to_string(*expected) + " belong");
  const std::span<const uint8_t> bytes = take(count);
  std::vector<int8_t> values(count);
  for (uint64_t i = 0; i < count; ++i) {
    const auto s = static_cast<int8_t>(bytes[i]);
    if (s != 1 && s != -1) corrupt("a spin holds " + std::to_string(s) + ", not -1 or +1");
    values[i] = s;
  }
  return values;
}

std::vector<double> Reader::f64s() {
  std::vector<double> values(length(8));
  for (double& v : values) v = f64();
  return values;
}

std::vector<uint64_t> Reader::u64s() {
  std::vector<uint64_t> values(length(8));
  for (uint64_t& v : values) v = u64();
  return values;
}

std::vector<uint32_t> Reader::u32s() {
  std::vector<uint32_t> values(length(4));
  for (uint32_t& v : values) v = u32();
  return values;
}

Pcg32 Reader::pcg() {
  Pcg32 rng;
  rng.state = u64();
  rng.inc = u64();
  // Every stream's increment is odd; an even one is not a generator we made.
  if (rng.inc % 2 == 0) corrupt("a random generator's increment is even");
  return rng;
}

// Call this after the last get so that trailing fields are refused.
void Reader::finish() const {
  if (at_ != payload_.size()) corrupt("it holds " + std::to_string(payload_.size() - at_) + " bytes after its last field");
}

// Writes n, the biases and the edge count, then each edge once from the slots starting at upper[i]
// in each row. get_graph requires these to arrive as strictly increasing pairs i < j.
void put(Writer& w, const Graph& graph) {
  w.u64(graph.n);
  w.f64s(graph.h);
  w.u64(graph.edges);
  for (uint64_t i = 0; i < graph.n; ++i) {
    for (uint64_t k = graph.upper[i]; k < graph.offsets[i + 1]; ++k) {
      w.u32(static_cast<uint32_t>(i));
      w.u32(graph.neighbours[k]);
      w.f64(graph.weights[k]);
    }
  }
}

Graph get_graph(Reader& r) {
  const uint64_t n = r.u64();
  // Edge endpoints are stored as u32, so n must fit in one.
  if (n > UINT32_MAX) Reader::corrupt("it has " + std::to_string(n) + " spins, more than a graph can hold");
  std::vector<double> h = r.f64s();
  if (h.size() != n) Reader::corrupt("it has " + std::to_string(h.size()) + " biases for " + std::to_string(n) + " spins");
  const uint64_t edges = r.u64();
  struct Edge {
    uint32_t i, j;
    double w;
  };
  // The edges are gathered and validated before the graph is built, so a bad coupling is refused
  // before any building.
  std::vector<Edge> list;
  uint64_t previous_i = 0, previous_j = 0;
  for (uint64_t e = 0; e < edges; ++e) {
    Edge edge{r.u32(), r.u32(), r.f64()};
    if (!(edge.i < edge.j && edge.j < n))
      Reader::corrupt("coupling " + std::to_string(e) + " joins spins " + std::to_string(edge.i) + " and " +
                      std::to_string(edge.j) + " of " + std::to_string(n));
    // Strictly increasing pairs: each edge once, in the graph's own order.
    if (e > 0 && !(edge.i > previous_i || (edge.i == previous_i && edge.j > previous_j)))
      Reader::corrupt("its couplings are out of order at coupling " + std::to_string(e));
    if (!std::isfinite(edge.w)) Reader::corrupt("coupling " + std::to_string(e) + " is not finite");
    previous_i = edge.i;
    previous_j = edge.j;
    list.push_back(edge);
  }
  // Non-finite biases are refused here, after all couplings have been read.
  for (uint64_t i = 0; i < n; ++i)
    if (!std::isfinite(h[i])) Reader::corrupt("the bias of spin " + std::to_string(i) + " is not finite");

  GraphBuilder builder(n);
  builder.couplings.reserve(list.size());
  for (const Edge& e : list) builder.add_coupling(e.i, e.j, e.w);
  Graph graph = std::move(builder).build();
  // The builder sums each pair from 0.0, which turns a -0.0 into +0.0; put
  // back the values as they were, at both ends of every edge.
  graph.h = std::move(h);
  // e walks the list in the order put wrote it, so list[e] matches slot k. lower_bound finds the
  // mirror slot of i in row j, which needs each row's neighbours sorted.
  uint64_t e = 0;
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t k = graph.upper[i]; k < graph.offsets[i + 1]; ++k, ++e) {
      graph.weights[k] = list[e].w;
      const uint32_t j = graph.neighbours[k];
      const auto first = graph.neighbours.begin() + static_cast<std::ptrdiff_t>(graph.offsets[j]);
      const auto last = graph.neighbours.begin() + static_cast<std::ptrdiff_t>(graph.offsets[j + 1]);
      graph.weights[static_cast<uint64_t>(std::lower_bound(first, last, static_cast<uint32_t>(i)) -
                                          graph.neighbours.begin())] = list[e].w;
    }
  }
  // This runs only after the biases and the weights at both ends of every edge are restored.
  graph.settle_sums();
  return graph;
}

// get_tabu reads these fields in this order.
void put(Writer& w, const tabu::Result& result) {
  w.spins(result.spins);
  w.f64(result.energy);
  w.u64(result.best_iteration);
  w.u64(result.restarts);
  w.u64(result.iterations);
}

tabu::Result get_tabu(Reader& r, uint64_t n) {
  tabu::Result result;
  // The state must have exactly n spins.
  result.spins = r.spins(n);
  result.energy = r.f64();
  result.best_iteration = r.u64();
  result.restarts = r.u64();
  result.iterations = r.u64();
  return result;
}

void put(Writer& w, const popanneal::Result& result) {
  w.spins(result.spins);
  w.f64s(result.rho_history);
  w.u64s(result.sizes);
  w.f64s(result.ln_z_history);
  w.f64(result.energy);
  w.f64(result.ln_z);
  w.f64(result.rho);
  w.flag(result.ln_z_valid);
}

popanneal::Result get_popanneal_result(Reader& r, uint64_t n) {
  popanneal::Result result;
  // No length is forced here, because an empty result is also accepted.
  result.spins = r.spins();
  // A run on a graph without spins has an empty result.
  if (!result.spins.empty() && result.spins.size() != n) Reader::corrupt("a population annealing result has the wrong length");
  result.rho_history = r.f64s();
  result.sizes = r.u64s();
  result.ln_z_history = r.f64s();
  result.energy = r.f64();
  result.ln_z = r.f64();
  result.rho = r.f64();
  result.ln_z_valid = r.flag();
  return result;
}

// This order must match get_popanneal_state field for field.
void put(Writer& w, const popanneal::State& s) {
  w.f64s(s.params.betas);
  w.u64(s.params.population);
  w.u64(s.params.sweeps);
  w.u64(s.seed);
  w.pcg(s.rng);
  w.pcg(s.sampler_rng);
  w.spins(s.spins);
  w.u32s(s.families);
  w.f64s(s.energies);
  w.spins(s.best_spins);
  w.f64(s.best_energy);
  w.f64(s.ln_z);
  w.flag(s.ln_z_valid);
  w.f64s(s.ln_z_history);
  w.f64s(s.rho_history);
  w.u64s(s.sizes);
  w.u64(s.rung);
  w.u64(s.next);
  w.flag(s.finished);
}

popanneal::State get_popanneal_state(Reader& r, uint64_t n) {
  popanneal::State s;
  s.params.betas = r.f64s();
  s.params.population = r.u64();
  s.params.sweeps = r.u64();
  s.seed = r.u64();
  s.rng = r.pcg();
  s.sampler_rng = r.pcg();
  // The population holds P states of n spins each, so no single length is expected here.
  s.spins = r.spins();
  s.families = r.u32s();
  s.energies = r.f64s();
  s.best_spins = r.spins(n);
  s.best_energy = r.f64();
  s.ln_z = r.f64();
  s.ln_z_valid = r.flag();
  s.ln_z_history = r.f64s();
  s.rho_history = r.f64s();
  s.sizes = r.u64s();
  s.rung = r.u64();
  s.next = r.u64();
  s.finished = r.flag();

  // What a run continuing from this state relies on.
  const uint64_t R = std::max<uint64_t>(s.params.population, 1);
  const uint64_t P = s.energies.size();
  // Refusing n == 0 here also keeps the division by n on the population check from dividing by
  // zero.
  if (n == 0 || s.finished) Reader::corrupt("a population annealing run in progress has nothing left to do");
  if (s.params.betas.empty() || s.rung >= s.params.betas.size())
    Reader::corrupt("a population annealing run is at rung " + std::to_string(s.rung) + " of a ladder of " +
                    std::to_string(s.params.betas.size()));
  for (const double beta : s.params.betas)
    if (!std::isfinite(beta)) Reader::corrupt("a population annealing ladder holds an inverse temperature that is not finite");
  // For example, with n = 4 and 3 energies there must be 12 spins and 3 families.
  if (P == 0 || s.spins.size() / n != P || s.spins.size() % n != 0 || s.families.size() != P)
    Reader::corrupt("a population's spins, families and energies disagree in size");
  // next may equal P but not exceed it.
  if (s.next > P) Reader::corrupt("a population annealing run is past the end of its population");
  for (const uint32_t family : s.families)
    if (family >= R) Reader::corrupt("a replica descends from family " + std::to_string(family) + " of " + std::to_string(R));
  if (s.params.sweeps == 0) Reader::corrupt("a population annealing run sweeps nothing");
  // Each history holds one entry per finished rung, so rung 2 needs exactly 2 entries in each.
  if (s.rho_history.size() != s.rung || s.sizes.size() != s.rung || s.ln_z_history.size() != s.rung)
    Reader::corrupt("a population annealing run's histories do not match its rung");
  return s;
}

}  // namespace kv::checkpoint
