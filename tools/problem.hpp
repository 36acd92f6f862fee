// Loading the problem a command works on, from a kvp program, an OMMX
// instance or one of the other formats, with every check a file must pass in
// one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "formats.hpp"
#include "graph.hpp"
#include "kvp.hpp"

namespace kv::tool {

// The model to work on: the program as read, and the pairwise graph its
// energies are computed on (with ancilla spins after the program's own).
struct Problem {
  std::string path;
  std::string format;  // "kvp", "ommx", "gset", "qubo", "coo" or "mtx"
  kv::Program program;
  kv::Graph graph;
  uint64_t input_spins = 0;
  uint64_t ancillas = 0;
  double offset = 0.0;       // graph energy + offset = the file's own energy (minimise form)
  kv::Vartype vartype = kv::Vartype::spin;
  kv::ObjectiveSense sense = kv::ObjectiveSense::minimise;
  uint64_t constraints = 0;  // of an OMMX instance, which only its objective gives
  // Where the first NaN or infinity enters the model, as the start of a message.
  std::optional<std::string> non_finite;
};

// What a command takes besides a model it can work on; info only describes,
// so it takes anything that reads.
struct Accept {
  bool non_finite = false;
  bool constraints = false;
};

struct Args;

// The --format option's value, checked; empty when not given.
std::string chosen_format(const Args& args);

// The terms the problem's energies are read in (its offset, vartype and sense).
inline kv::Terms terms_of(const Problem& p) { return kv::Terms{p.offset, p.vartype, p.sense}; }

// A problem file read once, a megabyte at a time, with the bytes read shown
// on a terminal (see ReadProgress); a signal while it is read ends the tool.
// A file in one of the line formats (gset, qubo, coo, mtx) goes to the
// library's streaming reader as it arrives and its bytes are never all held;
// kvp text, an OMMX instance, a compressed file and one that is not a regular
// file (a pipe) are held whole, decompressed.
struct Input {
  std::string path;
  kv::formats::Format format = kv::formats::Format::kvp;
  std::string bytes;  // the whole file, when held
  // What the streaming reader made of the file, refusal included.
  std::optional<std::variant<kv::formats::ProblemFile, kv::ParseError>> streamed;
};

// The file at path as Input. format names the file's format (see
// chosen_format); when empty, the extension tells it, and a file of no known
// extension is an OMMX instance or kvp text by its first byte. A file that
// cannot be read or whose format cannot be told is a Failure; a refusal of
// its contents waits for load.
Input read_input(const std::string& path, const std::string& format = {});

// The problem input holds, or a Failure that says what is wrong with it.
Problem load(Input input, const Accept& accept);
// The same for the file at path.
Problem load(const std::string& path, const Accept& accept, const std::string& format = {});

// Whether input is an OMMX instance that only a model reads: one with
// constraints or with integer variables.
bool model_ommx(const Input& input);

// Whether an OMMX instance's objective-only read fails on an integer variable
// (the instance is then read as a model, or described by info).
bool has_integer_variables(const std::string& bytes);

}  // namespace kv::tool
