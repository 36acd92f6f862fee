/*
 * Reads an OMMX instance (protobuf bytes) whose decision variables are all binary with bounds [0,
 * 1] and whose objective is at most quadratic, and turns it into a pairwise spin graph;
 * export_graph writes a graph back the other way. read_qubo scans the top-level fields, checks
 * each variable's kind and bounds, then sorts the ids so Positions can map any id to a spin
 * position by binary search. read_objective then sums linear and pair coefficients into a 0/1
 * objective. import negates a maximised objective and substitutes x = (1 + s) / 2 through
 * GraphBuilder. export_graph substitutes s = 2x - 1 and names the spins s0, s1, ...
 */
#include "ommx.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "numtext.hpp"
#include "utf8.hpp"

namespace kv::ommx {

using wire::Bytes;
using wire::Field;
using wire::WireError;

namespace {

// The variable kind read_qubo accepts; the error text calls it KIND_BINARY (1).
constexpr uint64_t kKindBinary = 1;
// Only this sense value maximises; read_qubo starts from 1, and any other value is taken as
// minimise.
constexpr uint64_t kSenseMaximize = 2;

// Both the field number and the wire kind must match, so a known number in an unexpected wire kind
// is skipped by the readers below rather than refused.
bool is(const Field& f, uint32_t number, Field::Kind kind) { return f.number == number && f.kind == kind; }

// A variable name as messages quote it: bytes that are no UTF-8 become U+FFFD.
std::string lossy_utf8(Bytes bytes) {
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The defaults let a variable with no Bound pass the [0, 1] check in read_qubo, while kind 0 fails
// the kind check unless field 2 sets it.
struct Variable {
  Bytes name;
  uint64_t id = 0;
  uint64_t kind = 0;
  double lower = 0.0;
  double upper = 1.0;
};

// The error of a parse step, if it failed; otherwise the value goes to out.
template <class T>
std::optional<ImportError> take(std::variant<T, WireError>&& parsed, T& out) {
  // On error out is left as it was, so callers must return at once and not read it.
  if (auto* error = std::get_if<WireError>(&parsed)) return ImportError{*error};
  out = std::move(std::get<T>(parsed));
  return std::nullopt;
}

// Fields are 1 id, 2 kind, 3 Bound, 4 name; a repeated field simply overwrites, so the last one in
// the message wins.
std::optional<ImportError> read_variable(Bytes message, Variable& var) {
  std::vector<Field> list;
  if (auto error = take(fields(message), list)) return error;
  for (const Field& f : list) {
    if (is(f, 1, Field::Kind::Varint)) var.id = f.value;
    if (is(f, 2, Field::Kind::Varint)) var.kind = f.value;
    if (is(f, 4, Field::Kind::Bytes)) var.name = f.bytes;
    if (is(f, 3, Field::Kind::Bytes)) {
      // A later Bound replaces an earlier one whole, defaults included.
      std::vector<Field> bound;
      if (auto error = take(fields(f.bytes), bound)) return error;
      var.lower = 0.0;
      var.upper = 1.0;
      for (const Field& b : bound) {
        if (is(b, 1, Field::Kind::Fixed64)) var.lower = b.as_double();
        if (is(b, 2, Field::Kind::Fixed64)) var.upper = b.as_double();
      }
    }
  }
  return std::nullopt;
}

using Pair = QuboObjective::Pair;

// The objective in 0/1 form, indexed by spin position.
struct Objective {
  // lin holds one coefficient per spin position and must be sized n before any read, since the
  // readers index it directly. linear keeps the raw bytes of a Linear message so it is parsed
  // once, after the whole Function is scanned; has_linear tells an absent message from an empty
  // one.
  std::vector<double> lin;
  double constant = 0.0;
  std::vector<Pair> pairs;
  Bytes linear;
  bool has_linear = false;
};

// ids must be sorted and distinct (read_qubo ensures both); of returns the rank. For ids {3, 7,
// 12}, of(7) = 1 and of(5) is empty.
class Positions {
 public:
  explicit Positions(std::vector<uint64_t> sorted_ids) : ids_(std::move(sorted_ids)) {}
  std::optional<uint32_t> of(uint64_t id) const {
    const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
    if (it == ids_.end() || *it != id) return std::nullopt;
    return static_cast<uint32_t>(it - ids_.begin());
  }

 private:
  std::vector<uint64_t> ids_;
};

ImportError malformed(std::string text) { return ImportError{Malformed{std::move(text)}}; }

// Rows, columns and values may each come packed (one Bytes field) or unpacked (one field per
// entry), even mixed; the pieces are joined in field order and entry k of each list forms one
// term.
std::optional<ImportError> read_quadratic(Bytes message, const Positions& positions, Objective& objective) {
  std::vector<Field> list;
  if (auto error = take(fields(message), list)) return error;
  std::vector<uint64_t> rows, columns;
  std::vector<double> values;
  // A Varint adds one id and a Bytes field a packed run; any other wire kind is ignored.
  auto append_ids = [](const Field& f, std::vector<uint64_t>& ids) -> std::optional<ImportError> {
    if (f.kind == Field::Kind::Varint) ids.push_back(f.value);
    if (f.kind != Field::Kind::Bytes) return std::nullopt;
    std::vector<uint64_t> packed;
    if (auto error = take(wire::packed_varints(f.bytes), packed)) return error;
    ids.insert(ids.end(), packed.begin(), packed.end());
    return std::nullopt;
  };
  for (const Field& f : list) {
    if (f.number == 1) {
      if (auto error = append_ids(f, rows)) return error;
    } else if (f.number == 2) {
      if (auto error = append_ids(f, columns)) return error;
    } else if (f.number == 3) {
      if (f.kind == Field::Kind::Fixed64) values.push_back(f.as_double());
      if (f.kind == Field::Kind::Bytes) {
        std::vector<double> packed;
        if (auto error = take(wire::packed_doubles(f.bytes), packed)) return error;
        values.insert(values.end(), packed.begin(), packed.end());
      }
    } else if (is(f, 4, Field::Kind::Bytes)) {
      // Only stored here: read_objective parses it after its own loop, and a later linear field,
      // here or in the Function, replaces this one.
      objective.linear = f.bytes;
      objective.has_linear = true;
    }
  }
  // The k-th entries of the three lists form one term, so unequal lengths leave terms without
  // partners.
  if (rows.size() != columns.size() || rows.size() != values.size()) {
    return malformed("quadratic has " + integer_text(uint64_t{rows.size()}) + " rows, " +
                     integer_text(uint64_t{columns.size()}) + " columns and " + integer_text(uint64_t{values.size()}) +
                     " values");
  }
  for (size_t k = 0; k < rows.size(); ++k) {
    const auto i = positions.of(rows[k]);
    const auto j = positions.of(columns[k]);
    if (!i || !j) {
      return malformed("quadratic term names variable " + integer_text(rows[k]) + " or " + integer_text(columns[k]) +
                       ", which is not declared");
    }
    // x * x = x for a binary x: a diagonal term is linear.
    if (*i == *j) {
      objective.lin[*i] += values[k];
    } else {
      objective.pairs.push_back({*i, *j, values[k]});
    }
  }
  return std::nullopt;
}

std::optional<ImportError> read_linear(Bytes message, const Positions& positions, Objective& objective) {
  std::vector<Field> list;
  if (auto error = take(fields(message), list)) return error;
  for (const Field& f : list) {
    // Field 2 is the constant, added on each occurrence; field 1 is a term with id 1 and
    // coefficient 2. A term without an id means id 0, which must then be declared. Terms naming
    // the same id add up.
    if (is(f, 2, Field::Kind::Fixed64)) objective.constant += f.as_double();
    if (!is(f, 1, Field::Kind::Bytes)) continue;
    std::vector<Field> term;
    if (auto error = take(fields(f.bytes), term)) return error;
    uint64_t id = 0;
    double coefficient = 0.0;
    for (const Field& t : term) {
      if (is(t, 1, Field::Kind::Varint)) id = t.value;
      if (is(t, 2, Field::Kind::Fixed64)) coefficient = t.as_double();
    }
    const auto i = positions.of(id);
    if (!i) return malformed("linear term names variable " + integer_text(id) + ", which is not declared");
    objective.lin[*i] += coefficient;
  }
  return std::nullopt;
}

// Function fields are 1 constant, 2 linear, 3 quadratic and 4 polynomial; a polynomial is refused
// as soon as it is seen, even if the quadratic part was already read.
std::optional<ImportError> read_objective(Bytes message, const Positions& positions, Objective& objective) {
  std::vector<Field> list;
  if (auto error = take(fields(message), list)) return error;
  for (const Field& f : list) {
    if (is(f, 1, Field::Kind::Fixed64)) objective.constant += f.as_double();
    if (is(f, 2, Field::Kind::Bytes)) {
      objective.linear = f.bytes;
      objective.has_linear = true;
    }
    if (is(f, 3, Field::Kind::Bytes)) {
      if (auto error = read_quadratic(f.bytes, positions, objective)) return error;
    }
    if (is(f, 4, Field::Kind::Bytes)) return ImportError{PolynomialObjective{}};
  }
  if (objective.has_linear) return read_linear(objective.linear, positions, objective);
  return std::nullopt;
}

// Checks the constant, every bias in h and every coupling weight.
bool all_finite(const Graph& g, double constant) {
  auto finite = [](double v) { return std::isfinite(v); };
  return std::isfinite(constant) && std::all_of(g.h.begin(), g.h.end(), finite) &&
         std::all_of(g.weights.begin(), g.weights.end(), finite);
}

}  // namespace

// Reads every field of one message level eagerly; the first wire error discards what was read so
// far.
std::variant<std::vector<Field>, WireError> fields(Bytes bytes) {
  std::vector<Field> list;
  wire::Reader reader{bytes};
  for (;;) {
    auto next = reader.read_field();
    if (std::holds_alternative<wire::EndOfInput>(next)) return list;
    if (auto* error = std::get_if<WireError>(&next)) return *error;
    list.push_back(std::get<Field>(next));
  }
}

// Counts top-level field 4 entries without parsing their contents; any wire error, or a field 4
// that is not length-delimited, gives no count at all.
std::optional<uint64_t> constraint_count(Bytes bytes) {
  // Counted while reading, so that a huge instance costs no memory here.
  uint64_t count = 0;
  wire::Reader reader{bytes};
  for (;;) {
    auto next = reader.read_field();
    if (std::holds_alternative<wire::EndOfInput>(next)) return count;
    if (std::holds_alternative<WireError>(next)) return std::nullopt;
    const Field& f = std::get<Field>(next);
    if (f.number != 4) continue;
    if (f.kind != Field::Kind::Bytes) return std::nullopt;
    ++count;
  }
}

// Instance fields are 2 decision variable, 3 objective and 5 sense. Several objective fields leave
// only the last; a missing objective yields all-zero coefficients.
std::variant<QuboObjective, ImportError> read_qubo(Bytes bytes) {
  std::vector<Field> list;
  if (auto error = take(fields(bytes), list)) return *error;

  std::vector<Variable> variables;
  Bytes objective_bytes;
  bool has_objective = false;
  uint64_t sense = 1;
  for (const Field& f : list) {
    if (is(f, 2, Field::Kind::Bytes)) {
      Variable var;
      if (auto error = read_variable(f.bytes, var)) return *error;
      variables.push_back(var);
    }
    if (is(f, 3, Field::Kind::Bytes)) {
      objective_bytes = f.bytes;
      has_objective = true;
    }
    if (is(f, 5, Field::Kind::Varint)) sense = f.value;
  }

  // Refused even when an objective is present, since an objective needs variables to be
  // positioned.
  if (variables.empty()) return ImportError{NoDecisionVariables{}};
  for (const Variable& var : variables) {
    if (var.kind != kKindBinary) return ImportError{BadKind{var.id, lossy_utf8(var.name), var.kind}};
    // Exact comparison: [0, 2] or [-0.5, 1] are refused, not rescaled.
    if (var.lower != 0.0 || var.upper != 1.0)
      return ImportError{BadBound{lossy_utf8(var.name), var.id, var.lower, var.upper}};
  }

  const size_t n = variables.size();
  // Spin indices are 32-bit; only an input of many gigabytes gets here.
  if (n > UINT32_MAX) return malformed(integer_text(uint64_t{n}) + " decision variables, but spins are indexed by u32");
  std::vector<uint64_t> ids(n);
  for (size_t k = 0; k < n; ++k) ids[k] = variables[k].id;
  std::sort(ids.begin(), ids.end());
  // Terms name variables by id: with a shared id they could not say which one they mean.
  if (const auto twin = std::adjacent_find(ids.begin(), ids.end()); twin != ids.end()) {
    return malformed("two decision variables share the id " + integer_text(*twin) +
                     ", so a term naming it could mean either");
  }
  const Positions positions(std::move(ids));

  // Sized before reading so read_quadratic and read_linear can add at any position.
  Objective objective;
  objective.lin.assign(n, 0.0);
  if (has_objective) {
    if (auto error = read_objective(objective_bytes, positions, objective)) return *error;
  }
  return QuboObjective{n, std::move(objective.lin), std::move(objective.pairs), objective.constant,
                       sense == kSenseMaximize};
}

std::variant<Imported, ImportError> import(Bytes bytes) {
  auto read = read_qubo(bytes);
  if (auto* error = std::get_if<ImportError>(&read)) return std::move(*error);
  const QuboObjective& objective = std::get<QuboObjective>(read);
  // Maximising f is minimising -f, so every coefficient and the constant are negated.
  const double sign = objective.maximise ? -1.0 : 1.0;
  const size_t n = objective.n;

  // x_i = (1 + s_i) / 2 under E(s) = -sum h_i s_i - sum J_ij s_i s_j.
  GraphBuilder builder(n);
  double constant = objective.constant * sign;
  // w x_i x_j = w/4 (1 + s_i + s_j + s_i s_j). For w = 4: coupling -1, biases -1 each, constant 1;
  // at s_i = s_j = 1 the energy is 1 + 1 + 1 + 1 = 4 = w, and with s_i = -1 it is -1 + 1 - 1 + 1 =
  // 0.
  for (const Pair& p : objective.pairs) {
    const double w = p.w * sign;
    builder.add_coupling(p.i, p.j, w * -0.25);
    builder.add_bias(p.i, -(w * 0.25));
    builder.add_bias(p.j, -(w * 0.25));
    constant += w * 0.25;
  }
  for (size_t i = 0; i < n; ++i) {
    // l x_i = l/2 + (l/2) s_i, so the bias is -l/2 (energy takes -h s) and l/2 joins the constant.
    const double t = objective.lin[i] * sign * 0.5;
    builder.add_bias(static_cast<uint32_t>(i), -t);
    constant += t;
  }
  Graph graph = std::move(builder).build();
  // A sampler cannot use a non-finite bias or coupling (the builder refuses them too).
  if (!all_finite(graph, constant)) {
    return malformed("the objective does not convert to finite biases, couplings and constant");
  }
  return Imported{std::move(graph), constant};
}

// Turns each possible cause into the text a host shows; the visit covers every alternative of
// cause.
std::string ImportError::message() const {
  struct Render {
    std::string operator()(const WireError& e) const { return "not a valid protobuf message: " + e.text(); }
    std::string operator()(const BadKind& e) const {
      return "decision variable " + integer_text(e.id) + " ('" + e.name + "') has kind " + integer_text(e.kind) +
             "; kelvarin samples spins, so only KIND_BINARY (1) can be read directly. A continuous variable has "
             "no spin encoding at any width; a general integer needs one the caller must choose, and guessing it "
             "would silently change the problem.";
    }
    std::string operator()(const BadBound& e) const {
      return "decision variable " + integer_text(e.id) + " ('" + e.name + "') is bounded [" + number_text(e.lower) +
             ", " + number_text(e.upper) +
             "] rather than [0, 1]. A binary variable with other bounds is a different variable.";
    }
    std::string operator()(const PolynomialObjective&) const {
      return "this objective has degree three or higher. crate::reduce lowers such a model onto pairwise hardware "
             "with one ancilla per substituted pair -- run it explicitly, so the ancilla count is visible rather "
             "than paid silently here.";
    }
    std::string operator()(const Malformed& e) const { return "not a well-formed ommx.v1.Instance: " + e.text; }
    std::string operator()(const NoDecisionVariables&) const { return "this instance declares no decision variables"; }
  };
  return std::visit(Render{}, cause);
}

// Inverse substitution s = 2x - 1 on E = -sum h s - sum J s s + offset. A coupling J gives -4J x_i
// x_j + 2J x_i + 2J x_j - J; for J = 1 that is quadratic -4, linear +2 on each end and constant
// -1.
Exported export_graph(const Graph& graph, double offset) {
  using namespace wire;
  const uint64_t n = graph.n;
  std::vector<double> c(n, 0.0);
  double constant = 0.0;
  std::vector<uint8_t> rows, columns, values;
  bool any_pair = false;
  for (uint64_t i = 0; i < n; ++i) {
    for (uint64_t k = graph.offsets[i]; k < graph.offsets[i + 1]; ++k) {
      const uint64_t j = graph.neighbours[k];
      // Only neighbours above i are written, so a pair is emitted once from its lower end and
      // self-entries are skipped.
      if (j <= i) continue;
      const double J = graph.weights[k];
      put_varint(rows, i);
      put_varint(columns, j);
      put_f64(values, -4.0 * J);
      any_pair = true;
      c[i] += 2.0 * J;
      c[j] += 2.0 * J;
      constant -= J;
    }
  }
  for (uint64_t i = 0; i < n; ++i) {
    // -h (2x - 1) = -2h x + h.
    c[i] -= 2.0 * graph.h[i];
    constant += graph.h[i];
  }
  if (offset != 0.0) constant += offset;

  // Zero coefficients are left out; a NaN is not zero and is written.
  std::vector<uint8_t> linear, term;
  for (uint64_t i = 0; i < n; ++i) {
    if (c[i] == 0.0) continue;
    term.clear();
    put_key(term, 1, kVarint);
    put_varint(term, i);
    put_key(term, 2, kFixed64);
    put_f64(term, c[i]);
    put_len_field(linear, 1, term);
  }
  if (constant != 0.0) {
    put_key(linear, 2, kFixed64);
    put_f64(linear, constant);
  }

  // Rows, columns and values go out as packed fields, only when there is a pair; the linear part
  // always goes in as Quadratic field 4, even when empty.
  std::vector<uint8_t> quadratic;
  if (any_pair) {
    put_len_field(quadratic, 1, rows);
    put_len_field(quadratic, 2, columns);
    put_len_field(quadratic, 3, values);
  }
  put_len_field(quadratic, 4, linear);
  std::vector<uint8_t> function;
  put_len_field(function, 3, quadratic);

  // Every variable gets the same Bound [0, 1], which read_qubo requires when reading it back.
  std::vector<uint8_t> bound;
  put_key(bound, 1, kFixed64);
  put_f64(bound, 0.0);
  put_key(bound, 2, kFixed64);
  put_f64(bound, 1.0);

  std::vector<uint8_t> instance, variable;
  std::string name;
  for (uint64_t i = 0; i < n; ++i) {
    variable.clear();
    put_key(variable, 1, kVarint);
    put_varint(variable, i);
    put_key(variable, 2, kVarint);
    put_varint(variable, kKindBinary);
    put_len_field(variable, 3, bound);
    name.assign(1, 's');
    name += integer_text(i);
    put_len_field(variable, 4, Bytes(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    put_len_field(instance, 2, variable);
  }
  put_len_field(instance, 3, function);
  // Sense 1, minimise, since low energy is what a sampler seeks; the returned constant is also
  // what the instance's linear part carries.
  put_key(instance, 5, kVarint);
  put_varint(instance, 1);
  return Exported{std::move(instance), constant, n};
}

}  // namespace kv::ommx
