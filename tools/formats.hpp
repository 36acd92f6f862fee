// The model files of other tools: max-cut graphs (gset, rudy), qbsolv QUBO
// text, COO text and MatrixMarket coordinate matrices, read into a graph with
// an energy offset and written from one. The Python package reads them with
// the same mapping and the same builder calls, so both give the same bits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "graph.hpp"
#include "kvp.hpp"

namespace kv::tool {

// The format a file name's extension stands for: "kvp", "ommx", "gset"
// (.gset, .rudy), "qubo", "coo" or "mtx"; nullopt for any other.
std::optional<std::string> format_of_extension(std::string_view path);

// Whether name is one of the formats above.
bool known_format(std::string_view name);

// A model read from a file: graph energy + offset is the file's own energy.
struct Foreign {
  kv::Graph graph;
  double offset = 0.0;
};

// Reads text in format (gset, qubo, coo or mtx). A refusal carries the
// 1-based line it concerns. Mappings:
//  gset: edge weight w becomes the coupling -w/2 and offset -(sum w)/2, so
//        energy + offset = -cut;
//  coo SPIN: bias -v for i == j, coupling -v otherwise (this library's energy
//        is -sum h s - sum J s s);
//  qubo, coo BINARY, mtx: each QUBO entry v x_i x_j in file order under
//        x = (1 + s)/2: i == j adds -v/2 to h_i and v/2 to the offset, i != j
//        adds -v/4 to h_i, h_j and the coupling, and v/4 to the offset.
std::variant<Foreign, kv::ParseError> read_foreign(std::string_view format, std::string_view text);

// The text of graph (with offset) in format (gset, qubo, coo or mtx), or
// the reason it has no such form (a gset graph has no biases).
std::variant<std::string, std::string> write_foreign(std::string_view format, const kv::Graph& graph, double offset);

// The cut of spins on a graph read from a gset file: the sum of -2 J over the
// edges whose spins differ, each edge from its smaller end in storage order.
double cut_value(const kv::Graph& graph, std::span<const int8_t> spins);

}  // namespace kv::tool
