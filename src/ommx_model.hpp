// A model (not its compiled spins) as an ommx.v1.Instance: the declared
// variables, the objective as a polynomial in them and the hard constraints
// as OMMX constraints, so that another solver sees the problem the modeller
// wrote.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "model.hpp"

namespace kv::ommx {

// What has no OMMX form, one entry per cause, in model order.
struct NoOmmxForm {
  std::vector<std::string> causes;

  // "this model has no OMMX form: {cause}; {cause}; {cause}; and {k} more
  // ({n} causes in all)": three causes at most, so that the text stays short
  // however many parts of a large model have no form.
  std::string text() const;
};

// What the instance keeps beyond the plain form, in both directions.
struct Options {
  // Writing: the objective in the model's own sense (sense 2 when it
  // maximises) instead of minimise form. Reading: the model maximises when
  // the instance does.
  bool sense = false;
  // Writing: a categorical of n values as n binaries of its name, the j-th
  // with the subscript j, and a row "one_hot({name})" that exactly one of
  // them is 1; a not_equal or all_different over such families is a row per
  // shared value. Reading: such a family, with its exactly-one row, becomes
  // a categorical again, and other variables with subscripts are named
  // "{name}[{s},...]".
  bool one_hot = false;
  // Reading: binaries on one spin each instead of one-hot pairs.
  bool one_spin = false;
};

// Without one-hot families variable i has id i; with them, ids are given in
// declaration order, a family taking one per value. Binaries are KIND_BINARY
// [0, 1]; integers KIND_INTEGER with their bounds; a categorical of n values
// KIND_INTEGER [0, n - 1] (the value index) unless written one-hot. The
// objective is written in minimise form (sense 1) unless options.sense, and
// each hard constraint i as constraint id i (ids in order of the rows with
// families), f = 0 or f <= 0, under its name. Indicators [x = v] have a
// polynomial form only for binaries and family members; not-equal and
// all-different only over those; soft constraints none.
std::variant<std::vector<uint8_t>, NoOmmxForm> export_model(const Model& model, const Options& options = {});

// A constrained instance as read, before it becomes a model: variables in
// input order (a position is the index used below), the objective as a
// polynomial in their values and the constraints as linear rows.
struct ImportedVariable {
  uint64_t id = 0;
  std::string name;  // as given, invalid UTF-8 replaced
  bool binary = true;
  int64_t lo = 0, hi = 1;
  std::vector<int64_t> subscripts;
};

struct ImportedRow {
  uint64_t id = 0;
  std::string name;  // empty when the instance gives none
  bool equality = true;  // f = 0, else f <= 0
  std::vector<std::pair<uint64_t, double>> terms;  // (position, coefficient), merged, in position order
  double constant = 0.0;
};

struct ImportedInstance {
  std::vector<ImportedVariable> variables;
  // Monomials over positions (sorted; a binary appears at most once, an
  // integer may repeat) with their coefficients, minimise form.
  std::map<std::vector<uint64_t>, double> objective;
  bool maximise = false;  // the sign above is already flipped when true
  std::vector<ImportedRow> rows;
};

// Binary and integer variables (finite integral bounds), an objective of
// any degree and linear constraints (f = 0 or f <= 0) are read; anything
// else is refused with the place it was found.
std::variant<ImportedInstance, std::string> import_instance(std::span<const uint8_t> bytes);

// The instance as a model. Each variable is declared under its name ("x{id}"
// when it has none, "{name}#{id}" when another variable has it too): a binary
// as a binary (one-hot, or one spin with options.one_spin), an integer of at
// most 8 values, or one that appears in a product in the objective, one-hot,
// any other integer binary-encoded. The objective's linear part becomes value
// terms; its products expand value by value into indicators (for at most
// 4096 value combinations per product); each row becomes a hard linear
// constraint, expr = b or expr <= b. With options.one_hot, families written
// one-hot are read back as categoricals (their members becoming indicators,
// their exactly-one rows dropped); with options.sense a maximising instance
// gives a maximising model.
std::variant<Model, std::string> to_model(const ImportedInstance& instance, const Options& options = {});

}  // namespace kv::ommx
