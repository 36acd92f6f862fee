// The hand-over form of a problem for a sampling device, and its kvp text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "encode.hpp"
#include "factor.hpp"
#include "graph.hpp"
#include "schedule.hpp"

namespace kv {

// The spin block of one encoded discrete variable.
struct EncodedVar {
  uint64_t base = 0;  // first spin of the block
  uint64_t k = 0;     // number of values, at least 2
  Encoding encoding = Encoding::OneHot;
};

struct Bias {
  uint64_t spin = 0;
  double value = 0.0;
};

// A reader failure: the 1-based physical line it concerns, or 0 for the text
// as a whole. Program::to_graph reports its refusal the same way, at line 0.
struct ParseError {
  std::string message;
  uint64_t line = 0;
};

struct Program;
using ProgramResult = std::variant<Program, ParseError>;
using GraphResult = std::variant<Graph, ParseError>;

struct Program {
  static constexpr uint64_t kMaxSpins = 4294967295;
  static constexpr uint64_t kMaxClass = 1048575;

  uint64_t n = 0;
  std::optional<std::string> name;
  std::vector<Bias> biases;  // entries for the same spin add up
  std::vector<Factor> factors;
  std::vector<std::vector<uint64_t>> classes;  // indexed by class number; may be empty
  std::vector<EncodedVar> encoded;
  std::vector<Stage> stages;
  std::vector<std::string> observe;
  std::optional<std::string> target;
  std::optional<std::string> price;

  // Couplings as two-spin factors (zero ones kept), non-zero biases, the
  // graph's colour classes and the schedule's stages.
  static Program from_graph(const Graph& graph, const Schedule& schedule);

  // The kvp text; reals in the shortest form that reads back identically.
  std::string to_kvp() const;

  // Reads untrusted text: any byte sequence yields a Program or an error.
  static ProgramResult from_kvp(std::string_view text);

  // Only factors of one or two spins have a graph form; anything else is
  // refused (line 0) and must be lowered with reduce::to_pairwise first.
  GraphResult to_graph() const;
};

// The 1-based physical lines whose directive is `directive`, in order, by the
// reader's own rules for comments and white space: where the k-th bias,
// factor or annotation of a program it read came from.
std::vector<uint64_t> kvp_directive_lines(std::string_view text, std::string_view directive);

}  // namespace kv
