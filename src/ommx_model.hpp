// A model (not its compiled spins) as an ommx.v1.Instance: the declared
// variables, the objective as a polynomial in them and the hard constraints
// as OMMX constraints, so that another solver sees the problem the modeller
// wrote.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "model.hpp"

namespace kv::ommx {

// What has no OMMX form, one entry per cause, in model order.
struct NoOmmxForm {
  std::vector<std::string> causes;

  // "this model has no OMMX form: {cause}; {cause}; ..."
  std::string text() const;
};

// Variable i has id i. Binaries are KIND_BINARY [0, 1]; integers KIND_INTEGER
// with their bounds; a categorical of n values KIND_INTEGER [0, n - 1] (the
// value index). The objective is written in minimise form (sense 1), and each
// hard constraint i as constraint id i, f = 0 or f <= 0, named by its
// description. Indicators [x = v] have a polynomial form only for binaries;
// not-equal and all-different only over binaries; soft constraints none.
std::variant<std::vector<uint8_t>, NoOmmxForm> export_model(const Model& model);

// Short description of a constraint in the model's names, e.g.
// "exactly 2 of [a = 1], [b = 0]", used as the constraint's OMMX name.
std::string describe_constraint(const Model& model, const Constraint& constraint);

}  // namespace kv::ommx
