// Feeds arbitrary bytes to the kvp reader. Whatever it accepts must write
// back to text that reads to the same program, and must lower and build
// where that is legal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kvp.hpp"
#include "reduce.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "kvp_fuzz: %s\n", what);
  std::abort();
}

// Graphs are allocated by spin count, and a short line can declare a
// million colour classes whose text runs to megabytes: both are linear work,
// but slow under the sanitizers, so only small ones are exercised here.
constexpr uint64_t kGraphSpins = 1 << 12;
constexpr size_t kRoundTripClasses = 1 << 12;

void check_graph(const kv::Program& p) {
  if (p.n > kGraphSpins) return;
  bool pairwise = true;
  for (const kv::Factor& f : p.factors) pairwise = pairwise && f.spins.size() <= 2;
  const kv::GraphResult g = p.to_graph();
  if (pairwise != std::holds_alternative<kv::Graph>(g)) fail("to_graph refused a pairwise program or built another");
  if (const auto* error = std::get_if<kv::ParseError>(&g); error && error->line != 0) fail("to_graph error off line 0");
}

// The reduction's work follows the monomials its expansion writes, 2^a per
// factor of a spins; a budget of 2^13 of them keeps every input well below
// a second under the sanitizers.
constexpr uint64_t kReductionTerms = uint64_t{1} << 13;

void check_reduction(const kv::Program& p) {
  uint64_t terms = 0;
  for (const kv::Factor& f : p.factors) {
    if (f.spins.size() > kv::reduce::kMaxArity) break;  // refused before any work
    terms += uint64_t{1} << f.spins.size();
    if (terms > kReductionTerms) return;
  }
  const kv::reduce::ReduceResult r = kv::reduce::to_pairwise(p);
  const auto* reduction = std::get_if<kv::reduce::Reduction>(&r);
  if (!reduction) return;
  if (reduction->program.n != p.n + reduction->ancillas) fail("reduced spin count");
  for (const kv::Factor& f : reduction->program.factors)
    if (f.spins.size() != 2) fail("reduced program is not pairwise");
  check_graph(reduction->program);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const kv::ProgramResult parsed = kv::Program::from_kvp(text);
  const auto* program = std::get_if<kv::Program>(&parsed);
  if (!program) {
    if (std::get<kv::ParseError>(parsed).message.empty()) fail("empty error message");
    return 0;
  }

  check_graph(*program);
  check_reduction(*program);
  if (program->classes.size() > kRoundTripClasses) return 0;

  // Annotations read from text are single tokens, so the round trip is exact.
  const std::string written = program->to_kvp();
  const kv::ProgramResult again = kv::Program::from_kvp(written);
  const auto* reread = std::get_if<kv::Program>(&again);
  if (!reread) fail("the reader refused text the writer produced");
  if (reread->to_kvp() != written) fail("round trip changed the program");
  return 0;
}
