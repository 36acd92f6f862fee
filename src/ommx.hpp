// OMMX interchange: reads the unconstrained binary quadratic part of a
// serialised ommx.v1.Instance into a pairwise Ising graph.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "graph.hpp"
#include "wire.hpp"

namespace kv::ommx {

// Every field of one message in input order, or the first wire fault.
std::variant<std::vector<wire::Field>, wire::WireError> fields(wire::Bytes bytes);

// A variable whose kind is not KIND_BINARY (1).
struct BadKind {
  uint64_t id;
  std::string name;
  uint64_t kind;
};

// A binary variable bounded other than [0, 1].
struct BadBound {
  std::string name;
  uint64_t id;
  double lower;
  double upper;
};

struct PolynomialObjective {};

struct Malformed {
  std::string text;
};

struct NoDecisionVariables {};

struct ImportError {
  std::variant<wire::WireError, BadKind, BadBound, PolynomialObjective, Malformed, NoDecisionVariables> cause;

  std::string message() const;
};

struct Imported {
  Graph graph;
  // Energy plus this equals the objective (minus the objective when maximising).
  double constant;
};

// How many entries the instance's constraints field (4) holds, which import
// leaves unread; nullopt when the bytes do not parse as a message or field 4
// is not length-delimited.
std::optional<uint64_t> constraint_count(wire::Bytes bytes);

// The instance's objective in its own 0/1 terms, before any conversion:
// variable i is the one with the i-th smallest id; diagonal quadratic terms
// are folded into lin (x * x = x), every other term is kept in reading order.
struct QuboObjective {
  struct Pair {
    uint32_t i, j;
    double w;
  };
  uint64_t n = 0;
  std::vector<double> lin;
  std::vector<Pair> pairs;
  double constant = 0.0;
  bool maximise = false;
};

// Every check of import, in its order, without the conversion to spins.
std::variant<QuboObjective, ImportError> read_qubo(wire::Bytes bytes);

// Spin i stands for the variable with the i-th smallest id, spin +1 for the
// value 1. The first fault in reading order is the one reported.
std::variant<Imported, ImportError> import(wire::Bytes bytes);

struct Exported {
  std::vector<uint8_t> bytes;
  // The offset of the 0/1 conversion plus the energy's own; the written
  // objective includes it.
  double constant;
  uint64_t n;
};

// The graph as an unconstrained binary quadratic ommx.v1.Instance: one binary
// variable "s{i}" with id i per spin, objective equal to the Ising energy under
// x_i = (1 + s_i) / 2, minimised. A non-zero offset (a constant the energy
// carries beside the graph, a file's say) is added to the written constant.
Exported export_graph(const Graph& graph, double offset = 0.0);

}  // namespace kv::ommx
