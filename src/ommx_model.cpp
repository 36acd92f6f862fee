/*
 * Converts between a Model and the bytes of an ommx.v1.Instance, in both directions. export_model
 * lays each model variable out as one decision variable or, with one-hot, as a family of binaries
 * (Writer). It turns the objective and each constraint into a multilinear polynomial over those
 * ids and gathers every cause it cannot express, writing variables, objective, constraints and
 * sense only when no cause remains. Import takes two calls: import_instance parses the message
 * into an ImportedInstance, mapping ids to declaration positions and reading each function through
 * FunctionReader. to_model then rebuilds a Model from that, recognising one-hot families, choosing
 * encodings and expanding products of integers into products of indicators.
 */
#include "ommx_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "linear.hpp"
#include "numtext.hpp"
#include "ommx.hpp"
#include "utf8.hpp"
#include "overloaded.hpp"
#include "wire.hpp"

namespace kv::ommx {

namespace {

using wire::Bytes;
using wire::kFixed64;
using wire::kVarint;

// Wire values of the ommx.v1 enums as this file writes and checks them: variable kind (binary 1,
// integer 2), constraint equality (f = 0 is 1, f <= 0 is 2) and sense (minimise 1, maximise 2).
constexpr uint64_t kKindBinary = 1;
constexpr uint64_t kKindInteger = 2;
constexpr uint64_t kEqualToZero = 1;
constexpr uint64_t kLessThanOrEqualToZero = 2;
constexpr uint64_t kMinimise = 1;
constexpr uint64_t kMaximise = 2;
// A refusal lists this many causes, then counts the rest.
constexpr size_t kCausesShown = 3;
// A list of literals in a cause spells out this many.
constexpr size_t kLiteralsShown = 4;

// A multilinear polynomial over 0/1 variables: sorted distinct ids -> coefficient.
using Poly = std::map<std::vector<uint64_t>, double>;

// A variable's model name in single quotes, for refusal texts.
std::string quoted(const Model& model, uint64_t var) { return "'" + model.var_at(var).name + "'"; }

// Renders a literal as [name = value], for example [c = 2].
std::string lit_text(const Model& model, const Lit& lit) {
  return "[" + model.var_at(lit.var).name + " = " + integer_text(lit.value) + "]";
}

// Joins at most kLiteralsShown literals with commas; with six literals it prints the first four,
// then ", ... 6 in all".
std::string lits_text(const Model& model, const std::vector<Lit>& lits) {
  std::string out;
  const size_t shown = std::min(lits.size(), kLiteralsShown);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += lit_text(model, lits[i]);
  }
  if (shown < lits.size()) out += ", ... " + integer_text(uint64_t{lits.size()}) + " in all";
  return out;
}

// The same cap as lits_text, over quoted variable names.
std::string vars_text(const Model& model, const std::vector<uint64_t>& vars) {
  std::string out;
  const size_t shown = std::min(vars.size(), kLiteralsShown);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += quoted(model, vars[i]);
  }
  if (shown < vars.size()) out += ", ... " + integer_text(uint64_t{vars.size()}) + " in all";
  return out;
}

// Removes exact-zero coefficients, so a cancelled term neither raises the degree function_message
// picks nor gets written; a zero constant is removed too, which function_message then writes as 0.
void drop_zeros(Poly& poly) { std::erase_if(poly, [](const auto& entry) { return entry.second == 0.0; }); }

// Where a model variable lives in the instance: one decision variable, or,
// for a categorical written one-hot, a family of binaries, one per value.
struct Place {
  // id is the first decision-variable id; a family covers ids id to id + count - 1, one per value.
  uint64_t id = 0;  // the first id
  uint64_t count = 1;
  bool family = false;
};

// The model's variables and expressions in the instance's decision variables.
struct Writer {
  // The model is held by reference, so the Writer must not outlive it; places is indexed by model
  // variable.
  const Model& model;
  std::vector<Place> places;

  std::vector<bool> binary_id;  // by id: a 0/1 variable, so x * x = x

  // Assigns ids in declaration order, each place starting where the previous one ended: a binary,
  // then a one-hot categorical of 3 values, then an integer get ids 0, 1 to 3, and 4.
  Writer(const Model& m, bool one_hot) : model(m) {
    uint64_t next = 0;
    for (const Decl& decl : model.decls) {
      // Without one-hot families, variable i is id i.
      const bool family = one_hot && decl.domain.kind == Domain::Kind::Values;
      places.push_back(Place{next, family ? decl.domain.n : 1, family});
      next += places.back().count;
      // resize sets only the newly added ids, marking them 0/1 for family members and binary
      // declarations; a categorical written as one integer id is not 0/1.
      binary_id.resize(next, family || decl.domain.kind == Domain::Kind::Binary);
    }
  }

  // Reads the declared domain, not the layout, so binary(var) is false for a one-hot categorical
  // even though its member ids are 0/1.
  bool binary(uint64_t var) const { return model.var_at(var).domain.kind == Domain::Kind::Binary; }
  bool family(uint64_t var) const { return places[var].family; }

  // coef * value(var): coef * x for a single variable of any kind (a
  // categorical's value is its index), coef * sum_j j x_j over a family.
  void add_value(uint64_t var, double coef, Poly& poly) const {
    // Without a family the id holds the value itself, so it takes coef once.
    const Place& p = places[var];
    if (!p.family) {
      poly[{p.id}] += coef;
      return;
    }
    // Starts at j = 1 because the member for index 0 adds nothing; for count 3 and coef 2 this
    // adds 2 times the member at id + 1 and 4 times the member at id + 2.
    for (uint64_t j = 1; j < p.count; ++j) poly[{p.id + j}] += coef * static_cast<double>(j);
  }

  // [var = value] as a polynomial: x or 1 - x for a binary, a family's
  // member; nothing for any other variable.
  std::optional<Poly> indicator(const Lit& lit) const {
    // nullopt only for a variable that is neither in a family nor binary; callers turn that into a
    // refusal.
    const Place& p = places[lit.var];
    if (p.family) {
      const std::optional<uint64_t> index = model.var_at(lit.var).domain.index_of(lit.value);
      if (!index) return Poly{};  // holds for no value
      return Poly{{{p.id + *index}, 1.0}};
    }
    if (!binary(lit.var)) return std::nullopt;
    // For a binary, value 1 gives x and any other value gives the constant 1 minus x.
    if (lit.value == 1) return Poly{{{p.id}, 1.0}};
    return Poly{{{}, 1.0}, {{p.id}, -1.0}};
  }

  // coef * the product of the literals' indicators added to poly (x * x = x
  // for every id, all of them binary); false when a literal has no indicator.
  bool add_product(const std::vector<Lit>& lits, double coef, Poly& poly) const {
    // Starts from the constant coef and multiplies in one indicator at a time, merging repeated
    // ids, so [x = 1] * [x = 1] stays x.
    Poly product{{{}, coef}};
    for (const Lit& lit : lits) {
      const std::optional<Poly> factor = indicator(lit);
      // Returns before poly is touched, so a refused product leaves the running objective
      // unchanged.
      if (!factor) return false;
      Poly next;
      for (const auto& [ids, c] : product) {
        for (const auto& [more, d] : *factor) {
          std::vector<uint64_t> with = ids;
          for (const uint64_t id : more)
            if (!std::binary_search(with.begin(), with.end(), id))
              with.insert(std::upper_bound(with.begin(), with.end(), id), id);
          next[with] += c * d;
        }
      }
      product = std::move(next);
    }
    // An empty lits list adds coef to the constant; an empty indicator (a value outside a family's
    // domain) leaves product empty, and nothing is added.
    for (const auto& [ids, c] : product) poly[ids] += c;
    return true;
  }

  // One side of a product as a polynomial, or nothing for an indicator of
  // a variable that is neither a binary nor a family.
  std::optional<Poly> side(const Atom& atom) const {
    // An atom with a value becomes an indicator; one without becomes the variable's value through
    // add_value.
    if (atom.value) return indicator(Lit{atom.var, *atom.value});
    Poly poly;
    add_value(atom.var, 1.0, poly);
    return poly;
  }

  // coef * a * b added to poly: ids of 0/1 variables merge (x * x = x),
  // others repeat (t * t is the monomial t^2).
  bool add_values_product(const ProductTerm& p, Poly& poly) const {
    // Both sides are built before poly changes, so a false return leaves poly as it was.
    const std::optional<Poly> a = side(p.a), b = side(p.b);
    if (!a || !b) return false;
    for (const auto& [ids_a, ca] : *a) {
      for (const auto& [ids_b, cb] : *b) {
        std::vector<uint64_t> ids = ids_a;
        // Each id of b goes into its sorted place unless it is a 0/1 id already present: an
        // integer at id 4 squared keys {4, 4}, a binary at id 0 squared keys {0}.
        for (const uint64_t id : ids_b)
          if (!binary_id[id] || !std::binary_search(ids.begin(), ids.end(), id))
            ids.insert(std::upper_bound(ids.begin(), ids.end(), id), id);
        poly[ids] += p.coef * ca * cb;
      }
    }
    return true;
  }

  std::string product_cause(const ProductTerm& p) const {
    // side fails only for an atom with a value, so when a succeeds, b is the failing side and its
    // value is set.
    const Atom& bad = side(p.a) ? p.b : p.a;
    return "the indicator " + lit_text(model, Lit{bad.var, *bad.value}) + " of a non-binary variable";
  }

  // A linear expression over values and indicators, and its products.
  std::optional<std::string> add_linear(const LinearExpr& expr, Poly& poly) const {
    // Terms already added stay in poly when a later one fails; callers that get a cause report it
    // rather than use poly.
    for (const LinearTerm& t : expr.terms) {
      if (!t.value) {
        add_value(t.var, t.coef, poly);
      } else if (!add_product({Lit{t.var, *t.value}}, t.coef, poly)) {
        return "the indicator " + lit_text(model, Lit{t.var, *t.value}) + " of a non-binary variable";
      }
    }
    for (const ProductTerm& p : expr.products)
      if (!add_values_product(p, poly)) return product_cause(p);
    // operator[] creates the constant entry even when it is 0; callers drop zeros afterwards.
    poly[{}] += expr.constant;
    return std::nullopt;
  }
};

// Writes the string's bytes as one length-delimited field.
void put_string(std::vector<uint8_t>& out, uint32_t field, const std::string& text) {
  wire::put_len_field(out, field, Bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// A fixed64-typed key, then the double's 8 bytes.
void put_double(std::vector<uint8_t>& out, uint32_t field, double value) {
  wire::put_key(out, field, kFixed64);
  wire::put_f64(out, value);
}

void put_uint(std::vector<uint8_t>& out, uint32_t field, uint64_t value) {
  wire::put_key(out, field, kVarint);
  wire::put_varint(out, value);
}

// ommx.v1.Linear of the degree-one entries and the constant.
std::vector<uint8_t> linear_message(const Poly& poly) {
  // Each degree-one entry becomes a term message (id in field 1, coefficient in field 2) appended
  // as field 1; entries of higher degree are skipped here.
  std::vector<uint8_t> linear, term;
  double constant = 0.0;
  for (const auto& [ids, c] : poly) {
    if (ids.empty()) {
      constant = c;
    } else if (ids.size() == 1) {
      term.clear();
      put_uint(term, 1, ids[0]);
      put_double(term, 2, c);
      wire::put_len_field(linear, 1, term);
    }
  }
  // The constant is written as field 2 only when it is non-zero; an absent proto3 double reads as
  // 0.
  if (constant != 0.0) put_double(linear, 2, constant);
  return linear;
}

// ommx.v1.Function in its smallest form: constant, linear, quadratic or polynomial.
std::vector<uint8_t> function_message(const Poly& poly) {
  // The degree is the longest key, which is why zeros are dropped beforehand: a zero quadratic
  // entry would still force the quadratic form.
  size_t degree = 0;
  for (const auto& entry : poly) degree = std::max(degree, entry.first.size());
  std::vector<uint8_t> function;
  // An empty polynomial has degree 0 and is written as the constant 0.
  if (degree == 0) {
    const auto constant = poly.find({});
    put_double(function, 1, constant == poly.end() ? 0.0 : constant->second);
  } else if (degree == 1) {
    wire::put_len_field(function, 2, linear_message(poly));
  } else if (degree == 2) {
    // Poly keys are sorted, so each pair has row id <= column id; rows, columns and values are
    // packed in the same order, and field 4 carries the linear part and the constant.
    std::vector<uint8_t> rows, columns, values, quadratic;
    for (const auto& [ids, c] : poly) {
      if (ids.size() != 2) continue;
      wire::put_varint(rows, ids[0]);
      wire::put_varint(columns, ids[1]);
      wire::put_f64(values, c);
    }
    wire::put_len_field(quadratic, 1, rows);
    wire::put_len_field(quadratic, 2, columns);
    wire::put_len_field(quadratic, 3, values);
    wire::put_len_field(quadratic, 4, linear_message(poly));
    wire::put_len_field(function, 3, quadratic);
  } else {
    std::vector<uint8_t> polynomial, monomial, ids_bytes;
    // Every entry is written in the polynomial form, the constant included as a monomial with no
    // ids.
    for (const auto& [ids, c] : poly) {
      monomial.clear();
      ids_bytes.clear();
      for (const uint64_t id : ids) wire::put_varint(ids_bytes, id);
      wire::put_len_field(monomial, 1, ids_bytes);
      put_double(monomial, 2, c);
      wire::put_len_field(polynomial, 1, monomial);
    }
    wire::put_len_field(function, 4, polynomial);
  }
  return function;
}

// One row, f = 0 or f <= 0, with equality holding kEqualToZero or kLessThanOrEqualToZero.
struct Row {
  Poly f;
  uint64_t equality;
};

using Rows = std::variant<std::vector<Row>, std::string>;

// sum over the literals of [x = v], minus one, at most 0: at most one holds.
std::optional<Row> at_most_one_row(const Writer& w, const std::vector<Lit>& lits) {
  // nullopt when a literal's variable is neither binary nor in a family.
  Poly f{{{}, -1.0}};
  for (const Lit& lit : lits)
    if (!w.add_product({lit}, 1.0, f)) return std::nullopt;
  drop_zeros(f);
  return Row{std::move(f), kLessThanOrEqualToZero};
}

// The constraint as rows f = 0 or f <= 0 over the variables' values, or why
// it has none. Every kind is one row, but for the one-hot families: a
// not_equal or all_different over them is one row per value.
Rows constraint_rows(const Writer& w, const Constraint& constraint) {
  const Model& model = w.model;
  const auto one = [](Row row) -> Rows { return std::vector<Row>{std::move(row)}; };
  // counting builds sign times (sum of indicators - k): sign 1 gives sum - k, sign -1 gives k -
  // sum, so at_least 2 of x, y, z becomes 2 - x - y - z <= 0.
  const auto counting = [&](const std::vector<Lit>& lits, uint64_t k, int sign, uint64_t equality) -> Rows {
    Poly f;
    for (const Lit& lit : lits)
      if (!w.add_product({lit}, static_cast<double>(sign), f))
        return "the literal " + lit_text(model, lit) + " is no linear function of an integer";
    f[{}] += -static_cast<double>(sign) * static_cast<double>(k);
    drop_zeros(f);
    return one(Row{std::move(f), equality});
  };
  // value(a) - value(b) = 0; for a family each side is its sum of j times member j.
  const auto difference = [&](uint64_t a, uint64_t b) {
    Poly f;
    w.add_value(a, 1.0, f);
    w.add_value(b, -1.0, f);
    drop_zeros(f);
    return one(Row{std::move(f), kEqualToZero});
  };
  // For every value several of the variables hold, at most one of them takes it.
  const auto per_value = [&](const std::vector<uint64_t>& vars) -> std::optional<std::vector<Row>> {
    std::vector<Row> rows;
    // Each distinct value is a candidate; a variable takes part only for values in its domain.
    for (const int64_t v : model.distinct_values(vars)) {
      std::vector<Lit> lits;
      for (const uint64_t var : vars)
        if (model.var_at(var).domain.index_of(v)) lits.push_back(Lit{var, v});
      // A value held by only one variable yields no row, so variables that share no value give an
      // empty list and the constraint writes nothing.
      if (lits.size() < 2) continue;
      std::optional<Row> row = at_most_one_row(w, lits);
      // A literal without an indicator abandons the per-value form; the caller then tries the
      // two-binary form.
      if (!row) return std::nullopt;
      rows.push_back(std::move(*row));
    }
    return rows;
  };
  const auto any_family = [&](const std::vector<uint64_t>& vars) {
    return std::any_of(vars.begin(), vars.end(), [&](uint64_t v) { return w.family(v); });
  };
  return std::visit(
      Overloaded{
          [&](const Constraint::NotEqual& c) -> Rows {
            // Per-value rows need an indicator for every variable, so pairing a family with a
            // plain integer falls through.
            if (any_family({c.a, c.b}))
              if (std::optional<std::vector<Row>> rows = per_value({c.a, c.b})) return std::move(*rows);
            // Otherwise only a pair of binaries can be written; any other pair is refused with
            // this cause.
            if (!w.binary(c.a) || !w.binary(c.b))
              return "not_equal(" + quoted(model, c.a) + ", " + quoted(model, c.b) + ") over non-binary variables";
            // Two binaries differ exactly when x + y - 1 = 0.
            Poly f{{{}, -1.0}};
            w.add_value(c.a, 1.0, f);
            w.add_value(c.b, 1.0, f);
            drop_zeros(f);
            return one(Row{std::move(f), kEqualToZero});
          },
          [&](const Constraint::Equal& c) { return difference(c.a, c.b); },
          [&](const Constraint::ExactlyOne& c) { return counting(c.lits, 1, 1, kEqualToZero); },
          [&](const Constraint::AtMostOne& c) { return counting(c.lits, 1, 1, kLessThanOrEqualToZero); },
          [&](const Constraint::Fix& c) -> Rows {
            // A fixed family takes the member for the value: [var = value] - 1 = 0.
            if (w.family(c.var)) return counting({Lit{c.var, c.value}}, 1, 1, kEqualToZero);
            Poly f;
            w.add_value(c.var, 1.0, f);
            // Otherwise the value itself is pinned: value(var) - c = 0.
            f[{}] += -static_cast<double>(c.value);
            drop_zeros(f);
            return one(Row{std::move(f), kEqualToZero});
          },
          [&](const Constraint::Exactly& c) { return counting(c.lits, c.k, 1, kEqualToZero); },
          [&](const Constraint::AtMost& c) { return counting(c.lits, c.k, 1, kLessThanOrEqualToZero); },
          [&](const Constraint::AtLeast& c) { return counting(c.lits, c.k, -1, kLessThanOrEqualToZero); },
          [&](const Constraint::Linear& c) -> Rows {
            Poly f;
            if (auto why = w.add_linear(c.expr, f)) return *why;
            // f <= 0 for at-most, f = 0 for equal, -f <= 0 for at-least.
            f[{}] += -c.bound;
            if (c.sense == Sense::AtLeast)
              for (auto& entry : f) entry.second = -entry.second;
            drop_zeros(f);
            return one(Row{std::move(f), c.sense == Sense::Equal ? kEqualToZero : kLessThanOrEqualToZero});
          },
          [&](const Constraint::AllDifferent& c) -> Rows {
            if (any_family(c.vars))
              if (std::optional<std::vector<Row>> rows = per_value(c.vars)) return std::move(*rows);
            // Without families only two binaries are written, as x + y - 1 = 0; more variables, or
            // any non-binary, are refused with the variables listed.
            const bool binaries = std::all_of(c.vars.begin(), c.vars.end(), [&](uint64_t v) { return w.binary(v); });
            if (!binaries || c.vars.size() != 2) return "all_different(" + vars_text(model, c.vars) + ")";
            Poly f{{{}, -1.0}};
            w.add_value(c.vars[0], 1.0, f);
            w.add_value(c.vars[1], 1.0, f);
            return one(Row{std::move(f), kEqualToZero});
          },
      },
      constraint.kind);
}

std::vector<uint8_t> variable_message(const Decl& decl, const Place& place) {
  std::vector<uint8_t> out;
  // Writes one Instance field-2 message per id; a family writes count binaries that share the
  // declaration's name and differ only in subscript.
  for (uint64_t j = 0; j < place.count; ++j) {
    std::vector<uint8_t> variable, bound, subscripts;
    put_uint(variable, 1, place.id + j);
    double lower = 0.0, upper = 1.0;
    // Family members are binary [0, 1]; a categorical kept as one integer is bounded by its
    // indices, [0, n - 1]; an integer range keeps [lo, hi].
    switch (place.family ? Domain::Kind::Binary : decl.domain.kind) {
      case Domain::Kind::Binary:
        put_uint(variable, 2, kKindBinary);
        break;
      case Domain::Kind::Values:
        put_uint(variable, 2, kKindInteger);
        upper = static_cast<double>(decl.domain.n) - 1.0;
        break;
      case Domain::Kind::Integers:
        put_uint(variable, 2, kKindInteger);
        lower = static_cast<double>(decl.domain.lo);
        upper = static_cast<double>(decl.domain.hi);
        break;
    }
    // Bound message: lower in field 1, upper in field 2.
    put_double(bound, 1, lower);
    put_double(bound, 2, upper);
    wire::put_len_field(variable, 3, bound);
    put_string(variable, 4, decl.name);
    if (place.family) {
      // The value this member stands for, as its one subscript.
      wire::put_varint(subscripts, j);
      wire::put_len_field(variable, 5, subscripts);
    }
    wire::put_len_field(out, 2, variable);
  }
  return out;
}

// --- Reading ---

using wire::Field;

// Names as given, with invalid UTF-8 replaced rather than refused.
std::string text_of(Bytes bytes) {
  return utf8::lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// True when the field has this number and this wire kind; callers ignore a field of the right
// number but another kind.
bool is(const Field& f, uint32_t number, Field::Kind kind) { return f.number == number && f.kind == kind; }

// The fields of one message, or the wire fault as text with where it was met.
std::variant<std::vector<Field>, std::string> message_fields(Bytes bytes, const std::string& where) {
  // Prefixes where to the wire fault's text, giving for example "decision variable 3: ...".
  auto parsed = fields(bytes);
  if (auto* error = std::get_if<wire::WireError>(&parsed)) return where + ": " + error->text();
  return std::move(std::get<std::vector<Field>>(parsed));
}

// For example: constraint 2 (id 7, 'cap'); the name is left out when empty.
std::string label(const ImportedRow& row, uint64_t index) {
  std::string out = "constraint " + integer_text(index) + " (id " + integer_text(row.id);
  if (!row.name.empty()) out += ", '" + row.name + "'";
  return out + ")";
}

// A function as monomials over positions; ids are looked up in positions.
struct FunctionReader {
  // Maps a decision-variable id to its declaration position; the keys of poly are such positions.
  const std::map<uint64_t, uint64_t>& positions;
  // Prefix for every error text this reader sets.
  std::string where;
  Poly poly;
  // The first fault; it is set whenever a method returns false.
  std::string error;

  bool position(uint64_t id, uint64_t& out) {
    const auto found = positions.find(id);
    if (found == positions.end()) {
      error = where + " names variable id " + integer_text(id) + ", which is not declared";
      return false;
    }
    out = found->second;
    return true;
  }

  // Maps every id to its position and sorts, so ids 9 and 2 at positions 1 and 0 key {0, 1};
  // repeats are kept here, and import_instance collapses them later for binaries.
  bool add(std::vector<uint64_t> ids, double coef) {
    std::vector<uint64_t> at;
    for (const uint64_t id : ids) {
      uint64_t p = 0;
      if (!position(id, p)) return false;
      at.push_back(p);
    }
    std::sort(at.begin(), at.end());
    poly[at] += coef;
    return true;
  }

  bool linear(Bytes bytes) {
    auto list = message_fields(bytes, where);
    if (auto* e = std::get_if<std::string>(&list)) return error = *e, false;
    for (const Field& f : std::get<std::vector<Field>>(list)) {
      // Field 2 adds the constant; repeated fields accumulate.
      if (is(f, 2, Field::Kind::Fixed64)) poly[{}] += f.as_double();
      if (!is(f, 1, Field::Kind::Bytes)) continue;
      auto term = message_fields(f.bytes, where);
      if (auto* e = std::get_if<std::string>(&term)) return error = *e, false;
      // A term without an id or coefficient reads it as 0, as proto3 defaults do; when a field
      // repeats, the last one wins.
      uint64_t id = 0;
      double coef = 0.0;
      for (const Field& t : std::get<std::vector<Field>>(term)) {
        if (is(t, 1, Field::Kind::Varint)) id = t.value;
        if (is(t, 2, Field::Kind::Fixed64)) coef = t.as_double();
      }
      if (!add({id}, coef)) return false;
    }
    return true;
  }

  // Appends ids from one unpacked varint or from one packed run; a field of any other kind is
  // skipped without error.
  bool ids(const Field& f, std::vector<uint64_t>& out) {
    if (f.kind == Field::Kind::Varint) out.push_back(f.value);
    if (f.kind != Field::Kind::Bytes) return true;
    auto packed = wire::packed_varints(f.bytes);
    if (auto* e = std::get_if<wire::WireError>(&packed)) return error = where + ": " + e->text(), false;
    const auto& got = std::get<std::vector<uint64_t>>(packed);
    out.insert(out.end(), got.begin(), got.end());
    return true;
  }

  bool quadratic(Bytes bytes) {
    auto list = message_fields(bytes, where);
    if (auto* e = std::get_if<std::string>(&list)) return error = *e, false;
    std::vector<uint64_t> rows, columns;
    std::vector<double> values;
    for (const Field& f : std::get<std::vector<Field>>(list)) {
      if (f.number == 1 && !ids(f, rows)) return false;
      if (f.number == 2 && !ids(f, columns)) return false;
      // Values may come one fixed64 per field or packed; both append in order.
      if (f.number == 3 && f.kind == Field::Kind::Fixed64) values.push_back(f.as_double());
      if (f.number == 3 && f.kind == Field::Kind::Bytes) {
        auto packed = wire::packed_doubles(f.bytes);
        if (auto* e = std::get_if<wire::WireError>(&packed)) return error = where + ": " + e->text(), false;
        const auto& got = std::get<std::vector<double>>(packed);
        values.insert(values.end(), got.begin(), got.end());
      }
      // The nested linear part adds straight into the same poly.
      if (is(f, 4, Field::Kind::Bytes) && !linear(f.bytes)) return false;
    }
    // Rows, columns and values pair up by index, so their counts must match.
    if (rows.size() != columns.size() || rows.size() != values.size()) {
      error = where + ": a quadratic of " + integer_text(uint64_t{rows.size()}) + " rows, " +
              integer_text(uint64_t{columns.size()}) + " columns and " + integer_text(uint64_t{values.size()}) +
              " values";
      return false;
    }
    // For example, rows [0, 1], columns [1, 1] and values [2, 3] add 2 for ids 0 and 1, and 3 for
    // id 1 taken twice.
    for (size_t k = 0; k < rows.size(); ++k)
      if (!add({rows[k], columns[k]}, values[k])) return false;
    return true;
  }

  bool polynomial(Bytes bytes) {
    auto list = message_fields(bytes, where);
    if (auto* e = std::get_if<std::string>(&list)) return error = *e, false;
    for (const Field& f : std::get<std::vector<Field>>(list)) {
      if (!is(f, 1, Field::Kind::Bytes)) continue;
      auto monomial = message_fields(f.bytes, where);
      if (auto* e = std::get_if<std::string>(&monomial)) return error = *e, false;
      std::vector<uint64_t> at;
      double coef = 0.0;
      for (const Field& m : std::get<std::vector<Field>>(monomial)) {
        if (m.number == 1 && !ids(m, at)) return false;
        // The monomial's coefficient; an absent one is 0.
        if (is(m, 2, Field::Kind::Fixed64)) coef = m.as_double();
      }
      if (!add(std::move(at), coef)) return false;
    }
    return true;
  }

  // Reads all four forms and sums them, so a function carrying several of them gets their total.
  bool function(Bytes bytes) {
    auto list = message_fields(bytes, where);
    if (auto* e = std::get_if<std::string>(&list)) return error = *e, false;
    for (const Field& f : std::get<std::vector<Field>>(list)) {
      if (is(f, 1, Field::Kind::Fixed64)) poly[{}] += f.as_double();
      if (is(f, 2, Field::Kind::Bytes) && !linear(f.bytes)) return false;
      if (is(f, 3, Field::Kind::Bytes) && !quadratic(f.bytes)) return false;
      if (is(f, 4, Field::Kind::Bytes) && !polynomial(f.bytes)) return false;
    }
    return true;
  }
};

std::variant<ImportedVariable, std::string> read_variable(Bytes bytes, uint64_t index) {
  // index is the variable's place among the instance's field-2 entries.
  const std::string where = "decision variable " + integer_text(index);
  auto list = message_fields(bytes, where);
  if (auto* e = std::get_if<std::string>(&list)) return *e;
  ImportedVariable var;
  uint64_t kind = 0;
  // Without a bound field the range is unbounded, which the integer check below refuses.
  double lower = -std::numeric_limits<double>::infinity(), upper = std::numeric_limits<double>::infinity();
  bool bounded = false;
  for (const Field& f : std::get<std::vector<Field>>(list)) {
    if (is(f, 1, Field::Kind::Varint)) var.id = f.value;
    if (is(f, 2, Field::Kind::Varint)) kind = f.value;
    if (is(f, 4, Field::Kind::Bytes)) var.name = text_of(f.bytes);
    if (f.number == 5 && f.kind == Field::Kind::Varint) var.subscripts.push_back(static_cast<int64_t>(f.value));
    if (f.number == 5 && f.kind == Field::Kind::Bytes) {
      auto packed = wire::packed_varints(f.bytes);
      if (auto* e = std::get_if<wire::WireError>(&packed)) return where + ": " + e->text();
      for (const uint64_t x : std::get<std::vector<uint64_t>>(packed))
        var.subscripts.push_back(static_cast<int64_t>(x));
    }
    if (is(f, 3, Field::Kind::Bytes)) {
      auto bound = message_fields(f.bytes, where);
      if (auto* e = std::get_if<std::string>(&bound)) return *e;
      bounded = true;
      // A present bound starts at [0, 0] because an omitted fixed64 is 0.
      lower = 0.0;
      upper = 0.0;
      for (const Field& b : std::get<std::vector<Field>>(bound)) {
        if (is(b, 1, Field::Kind::Fixed64)) lower = b.as_double();
        if (is(b, 2, Field::Kind::Fixed64)) upper = b.as_double();
      }
    }
  }
  const std::string named = where + " (id " + integer_text(var.id) + (var.name.empty() ? "" : ", '" + var.name + "'") + ")";
  if (kind == kKindBinary) {
    // A binary may omit its bound, but a bound it gives must be exactly [0, 1].
    if (bounded && !(lower == 0.0 && upper == 1.0))
      return named + " is binary but bounded [" + number_text(lower) + ", " + number_text(upper) + "]";
    return var;
  }
  // Any kind other than 1 and 2 is refused, the unset 0 included.
  if (kind != kKindInteger)
    return named + " is of kind " + integer_text(kind) + "; only binary (1) and integer (2) variables are read";
  // Bounds must be integral and within what an int64 holds exactly as a double.
  constexpr double kLimit = 9007199254740992.0;  // 2^53
  // NaN and infinities fail isfinite and 2.5 fails floor(x) == x, so the casts to int64 below get
  // whole numbers in range.
  const auto integral = [&](double x) { return std::isfinite(x) && std::floor(x) == x && std::fabs(x) <= kLimit; };
  if (!bounded || !integral(lower) || !integral(upper) || lower > upper)
    return named + " is an integer bounded [" + number_text(lower) + ", " + number_text(upper) +
           "]; a model needs finite integral bounds with lower <= upper";
  var.binary = false;
  var.lo = static_cast<int64_t>(lower);
  var.hi = static_cast<int64_t>(upper);
  return var;
}

}  // namespace

// Joins up to kCausesShown causes with "; "; with 5 causes it shows 3 and ends "; and 2 more (5
// causes in all)".
std::string NoOmmxForm::text() const {
  std::string out = "this model has no OMMX form: ";
  const size_t shown = std::min(causes.size(), kCausesShown);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += "; ";
    out += causes[i];
  }
  if (shown < causes.size())
    out += "; and " + integer_text(uint64_t{causes.size() - shown}) + " more (" +
           integer_text(uint64_t{causes.size()}) + " causes in all)";
  return out;
}

// Records every cause before refusing, so one refusal lists all of them; the instance is assembled
// only when none remain.
std::variant<std::vector<uint8_t>, NoOmmxForm> export_model(const Model& model, const Options& options) {
  const Writer w(model, options.one_hot);
  NoOmmxForm refusal;
  Poly objective;
  // An objective term is a product of indicators, so each of its variables must be binary or in a
  // family.
  for (const Term& term : model.terms)
    if (!w.add_product(term.lits, term.coef, objective))
      refusal.causes.push_back("the objective term on " + lits_text(model, term.lits) +
                               " (an indicator of a non-binary variable)");
  for (const LinearTerm& t : model.linear_objective)
    if (w.add_linear(LinearExpr{{t}, 0.0}, objective))
      refusal.causes.push_back("the objective term on " + lit_text(model, Lit{t.var, *t.value}) +
                               " (an indicator of a non-binary variable)");
  for (const ProductTerm& p : model.product_objective)
    if (!w.add_values_product(p, objective))
      refusal.causes.push_back("the objective product with " + w.product_cause(p));
  objective[{}] += model.constant;
  drop_zeros(objective);
  // Stored as minimise this; a maximised model writes its own objective back.
  const bool maximise = options.sense && model.maximise;
  if (maximise)
    for (auto& entry : objective) entry.second = -entry.second;

  std::vector<uint8_t> constraints;
  std::vector<uint8_t> message;
  uint64_t next_id = 0;
  // Writes one Instance constraint (id, equality, function, name) as field 4 into constraints;
  // message is reused for every row.
  const auto put_row = [&](const Row& r, uint64_t id, const std::string& name) {
    message.clear();
    put_uint(message, 1, id);
    put_uint(message, 2, r.equality);
    wire::put_len_field(message, 3, function_message(r.f));
    put_string(message, 6, name);
    wire::put_len_field(constraints, 4, message);
  };
  for (uint64_t i = 0; i < model.constraints.size(); ++i) {
    const PricedConstraint& priced = model.constraints[i];
    const std::string name = model.constraint_name(i);
    // Soft constraints are refused; only hard ones become rows.
    if (!priced.hard) {
      refusal.causes.push_back("constraint " + integer_text(i) + " (" + name + ") is soft, with a price");
      continue;
    }
    auto rows = constraint_rows(w, priced.constraint);
    // The cause is prefixed with the constraint's index.
    if (auto* why = std::get_if<std::string>(&rows)) {
      refusal.causes.push_back("constraint " + integer_text(i) + ": " + *why);
      continue;
    }
    // Without families every constraint is one row, and constraint i has id i.
    for (const Row& r : std::get<std::vector<Row>>(rows)) put_row(r, options.one_hot ? next_id++ : i, name);
  }
  // Family rows and the instance bytes are built only after every cause has been checked.
  if (!refusal.causes.empty()) return refusal;
  // Each family takes exactly one value.
  for (uint64_t v = 0; v < model.decls.size(); ++v) {
    const Place& place = w.places[v];
    if (!place.family) continue;
    Poly f{{{}, -1.0}};
    // f = sum of the members - 1, so a family of 3 writes x0 + x1 + x2 - 1 = 0, its id continuing
    // after the constraint rows.
    for (uint64_t j = 0; j < place.count; ++j) f[{place.id + j}] += 1.0;
    put_row(Row{std::move(f), kEqualToZero}, next_id++, "one_hot(" + model.decls[v].name + ")");
  }

  // Fields go in this order: variables (2) in declaration order, objective (3), constraints (4),
  // sense (5).
  std::vector<uint8_t> instance;
  for (uint64_t i = 0; i < model.decls.size(); ++i) {
    const std::vector<uint8_t> variables = variable_message(model.decls[i], w.places[i]);
    instance.insert(instance.end(), variables.begin(), variables.end());
  }
  wire::put_len_field(instance, 3, function_message(objective));
  instance.insert(instance.end(), constraints.begin(), constraints.end());
  put_uint(instance, 5, maximise ? kMaximise : kMinimise);
  return instance;
}

// Collects the top-level fields in one pass: each variable is read and given the next position,
// the last objective field wins, every constraint field is kept for later, and sense defaults to
// 1.
std::variant<ImportedInstance, std::string> import_instance(std::span<const uint8_t> bytes) {
  auto list = message_fields(bytes, "the instance");
  if (auto* e = std::get_if<std::string>(&list)) return *e;
  ImportedInstance out;
  std::map<uint64_t, uint64_t> positions;
  const Field* objective = nullptr;
  std::vector<const Field*> constraints;
  uint64_t sense = 1;
  for (const Field& f : std::get<std::vector<Field>>(list)) {
    if (is(f, 2, Field::Kind::Bytes)) {
      auto var = read_variable(f.bytes, out.variables.size());
      if (auto* e = std::get_if<std::string>(&var)) return *e;
      auto& v = std::get<ImportedVariable>(var);
      // emplace fails on a repeated id, which is refused; positions keep the first declaration's
      // index.
      if (!positions.emplace(v.id, out.variables.size()).second)
        return "decision variable " + integer_text(uint64_t{out.variables.size()}) + " repeats id " + integer_text(v.id);
      out.variables.push_back(std::move(v));
    }
    if (is(f, 3, Field::Kind::Bytes)) objective = &f;
    if (is(f, 4, Field::Kind::Bytes)) constraints.push_back(&f);
    if (is(f, 5, Field::Kind::Varint)) sense = f.value;
  }
  if (out.variables.empty()) return std::string("this instance declares no decision variables");

  // x * x = x for a binary: repeated binaries in a monomial collapse.
  const auto normalise = [&](Poly& poly) {
    Poly merged;
    for (auto [ids, c] : poly) {
      std::vector<uint64_t> kept;
      for (const uint64_t p : ids)
        if (!out.variables[p].binary || kept.empty() || kept.back() != p) kept.push_back(p);
      merged[kept] += c;
    }
    // Collapsing can merge keys and cancel coefficients, so zeros are dropped afterwards.
    drop_zeros(merged);
    poly = std::move(merged);
  };

  if (objective != nullptr) {
    FunctionReader reader{positions, "the objective", {}, {}};
    if (!reader.function(objective->bytes)) return reader.error;
    normalise(reader.poly);
    // Only sense 2 maximises, and any other value minimises; a maximised objective is stored
    // negated, so out.objective is always one to minimise.
    out.maximise = sense == 2;
    for (auto& [ids, c] : reader.poly) out.objective[ids] = out.maximise ? -c : c;
  }

  for (uint64_t index = 0; index < constraints.size(); ++index) {
    auto fields_of = message_fields(constraints[index]->bytes, "constraint " + integer_text(index));
    if (auto* e = std::get_if<std::string>(&fields_of)) return *e;
    ImportedRow row;
    uint64_t equality = 0;
    const Field* function = nullptr;
    for (const Field& f : std::get<std::vector<Field>>(fields_of)) {
      if (is(f, 1, Field::Kind::Varint)) row.id = f.value;
      if (is(f, 2, Field::Kind::Varint)) equality = f.value;
      if (is(f, 3, Field::Kind::Bytes)) function = &f;
      if (is(f, 6, Field::Kind::Bytes)) row.name = text_of(f.bytes);
    }
    const std::string where = label(row, index);
    // Equality values other than 1 and 2 are refused, the unset 0 included.
    if (equality != kEqualToZero && equality != kLessThanOrEqualToZero)
      return where + " has equality " + integer_text(equality) + "; only 1 (f = 0) and 2 (f <= 0) are read";
    // true means f = 0, false means f <= 0.
    row.equality = equality == kEqualToZero;
    FunctionReader reader{positions, where, {}, {}};
    // A constraint without a function reads as the empty polynomial, leaving the row with no terms
    // and its default constant.
    if (function != nullptr && !reader.function(function->bytes)) return reader.error;
    normalise(reader.poly);
    // Entries come in key order, so the constant (key {}) comes first and the terms follow by
    // ascending position.
    for (const auto& [ids, c] : reader.poly) {
      if (ids.size() > 1)
        return where + " is a function of degree " + integer_text(uint64_t{ids.size()}) +
               "; only linear constraints are read";
      if (!std::isfinite(c)) return where + " has the coefficient " + number_text(c) + "; it must be finite";
      // The row keeps f = terms + constant, so x + y - 1 = 0 stores the constant -1.
      if (ids.empty())
        row.constant = c;
      else
        row.terms.emplace_back(ids[0], c);
    }
    out.rows.push_back(std::move(row));
  }
  // The objective's finiteness is checked only after every constraint, so a constraint fault is
  // reported first.
  for (const auto& [ids, c] : out.objective)
    if (!std::isfinite(c)) return "the objective has the coefficient " + number_text(c) + "; it must be finite";
  return out;
}

namespace {

// A one-hot family read back: its members by value, and its exactly-one row.
struct Family {
  std::string name;
  std::vector<uint64_t> members;  // positions, by value
  // Index into instance.rows of the family's exactly-one row, which to_model drops.
  size_t row = 0;
};

// Binaries of one name with the single subscripts 0..n-1 and an equality row
// that says exactly one of them is 1 and nothing else.
std::vector<Family> one_hot_families(const ImportedInstance& instance) {
  const auto& vars = instance.variables;
  std::map<std::string, std::vector<uint64_t>> by_name;
  for (uint64_t p = 0; p < vars.size(); ++p)
    if (vars[p].binary && vars[p].subscripts.size() == 1 && !vars[p].name.empty()) by_name[vars[p].name].push_back(p);
  std::vector<Family> out;
  std::vector<bool> used(instance.rows.size(), false);
  for (const auto& [name, positions] : by_name) {
    const uint64_t n = positions.size();
    // A lone binary is not taken as a family.
    if (n < 2) continue;
    // vars.size() marks an empty slot; a negative, out-of-range or repeated subscript rejects the
    // name, so a valid set is exactly 0 to n - 1.
    std::vector<uint64_t> members(n, vars.size());
    bool valid = true;
    for (const uint64_t p : positions) {
      const int64_t s = vars[p].subscripts[0];
      if (s < 0 || static_cast<uint64_t>(s) >= n || members[static_cast<uint64_t>(s)] != vars.size()) {
        valid = false;
        break;
      }
      members[static_cast<uint64_t>(s)] = p;
    }
    if (!valid) continue;
    // Row terms are merged and in position order, as positions is.
    for (size_t r = 0; r < instance.rows.size(); ++r) {
      const ImportedRow& row = instance.rows[r];
      // Needs an unclaimed equality row with constant -1 and exactly n terms.
      if (used[r] || !row.equality || row.constant != -1.0 || row.terms.size() != n) continue;
      bool exact = true;
      // Row terms and positions both ascend by position, so they match index by index, each
      // coefficient exactly 1: positions 4, 5, 6 match x4 + x5 + x6 - 1 = 0.
      for (uint64_t i = 0; i < n && exact; ++i)
        exact = row.terms[i].first == positions[i] && row.terms[i].second == 1.0;
      if (!exact) continue;
      // The first matching row is claimed and offered to no other name; a name with no such row
      // forms no family.
      used[r] = true;
      out.push_back(Family{name, std::move(members), r});
      break;
    }
  }
  // In the order of each family's first member.
  std::sort(out.begin(), out.end(), [](const Family& a, const Family& b) {
    return *std::min_element(a.members.begin(), a.members.end()) <
           *std::min_element(b.members.begin(), b.members.end());
  });
  return out;
}

}  // namespace

std::variant<Model, std::string> to_model(const ImportedInstance& instance, const Options& options) {
  // An integer outside products with at most 8 values is one-hot, an integer in an objective
  // product may have at most 64 values, and one product may expand into at most 4096 combinations.
  constexpr uint64_t kOneHotAtMost = 8;
  constexpr uint64_t kProductOneHotAtMost = 64;
  constexpr uint64_t kCombinationsAtMost = 4096;
  const auto& vars = instance.variables;
  // Marks every position that occurs in an objective monomial of degree 2 or more.
  std::vector<bool> in_product(vars.size(), false);
  for (const auto& [ids, c] : instance.objective)
    if (ids.size() > 1)
      for (const uint64_t p : ids) in_product[p] = true;

  // Families are looked for only under options.one_hot.
  const std::vector<Family> families = options.one_hot ? one_hot_families(instance) : std::vector<Family>{};
  std::vector<std::optional<size_t>> family_of(vars.size());
  std::vector<bool> dropped(instance.rows.size(), false);
  for (size_t f = 0; f < families.size(); ++f) {
    for (const uint64_t p : families[f].members) family_of[p] = f;
    // A family's exactly-one row becomes no constraint; the family becomes a single categorical
    // variable instead.
    dropped[families[f].row] = true;
  }

  // The name a position is declared under before duplicates are told apart,
  // and the key duplicates are counted by (empty: never told apart).
  const auto plain_name = [&](uint64_t p) {
    // An unnamed variable is x followed by its id (x7); a named one with subscripts under one_hot
    // is name[1,2]; otherwise the name stands as given.
    const ImportedVariable& v = vars[p];
    // Appended piecewise: GCC 12 misreads "literal" + string here (-Wrestrict).
    std::string name = v.name.empty() ? std::string(1, 'x') : v.name;
    if (v.name.empty()) {
      name += integer_text(v.id);
    } else if (options.one_hot && !v.subscripts.empty()) {
      name += '[';
      for (size_t i = 0; i < v.subscripts.size(); ++i) {
        if (i > 0) name += ',';
        name += integer_text(v.subscripts[i]);
      }
      name += ']';
    }
    return name;
  };
  // A family's key is its name, a named variable's key is its plain name, and an unnamed one's key
  // is empty.
  const auto key_of = [&](uint64_t p) {
    if (family_of[p]) return families[*family_of[p]].name;
    return vars[p].name.empty() ? std::string() : plain_name(p);
  };
  std::map<std::string, uint64_t> uses;
  // Each family counts once, at its member with subscript 0, against the same key as any plain
  // variable of that name.
  for (uint64_t p = 0; p < vars.size(); ++p)
    if (!family_of[p] || families[*family_of[p]].members[0] == p) ++uses[key_of(p)];

  // What each position is in the model: a variable's value, or a family
  // member's indicator [var = value].
  struct Target {
    uint64_t var = 0;
    std::optional<int64_t> value;
  };
  std::vector<Target> target(vars.size());
  std::vector<std::optional<uint64_t>> family_var(families.size());
  Model model;
  model.maximise = options.sense && instance.maximise;
  for (uint64_t p = 0; p < vars.size(); ++p) {
    const ImportedVariable& v = vars[p];
    const std::string key = key_of(p);
    std::string name = family_of[p] ? key : plain_name(p);
    // A key used more than once gets the id appended: two variables named a with ids 3 and 7
    // become a#3 and a#7.
    if (!key.empty() && uses[key] > 1) {
      name += '#';
      name += integer_text(v.id);
    }
    if (const std::optional<size_t> f = family_of[p]) {
      const Family& family = families[*f];
      // The categorical is declared at the family's first member in position order; later members
      // only look it up.
      if (!family_var[*f])
        family_var[*f] = model.declare(std::move(name), Domain::make_values(family.members.size()), Encoding::OneHot);
      const auto at = std::find(family.members.begin(), family.members.end(), p);
      // The member's place in members is its subscript, which becomes the literal's value.
      target[p] = Target{*family_var[*f], static_cast<int64_t>(at - family.members.begin())};
      continue;
    }
    // A binary takes the Binary encoding when options.one_spin is set, otherwise OneHot.
    if (v.binary) {
      target[p] = Target{model.declare(std::move(name), Domain::make_binary(),
                                       options.one_spin ? Encoding::Binary : Encoding::OneHot),
                         std::nullopt};
      continue;
    }
    const Domain domain = Domain::make_integers(v.lo, v.hi);
    // size is the number of integers from lo to hi, both included.
    const u128 size = domain.exact_size();
    if (in_product[p] && size > kProductOneHotAtMost)
      return "variable '" + name + "' takes " + u128_text(size) +
             " values and appears in a product in the objective; products of integers are expanded value by "
             "value, for at most " + integer_text(kProductOneHotAtMost) + " values";
    // An integer in a product is always one-hot, since products are expanded value by value;
    // outside products only ranges of at most 8 values are.
    const bool one_hot = in_product[p] || size <= kOneHotAtMost;
    target[p] = Target{model.declare(std::move(name), domain, one_hot ? Encoding::OneHot : Encoding::Binary),
                       std::nullopt};
  }
  // A family member becomes an indicator term; any other position becomes a value term.
  const auto term_of = [&](uint64_t p, double coef) { return LinearTerm{target[p].var, coef, target[p].value}; };

  LinearExpr linear;
  for (const auto& [ids, c] : instance.objective) {
    // The constant adds to model.constant; degree-one entries gather into one linear objective,
    // added after the loop.
    if (ids.empty()) {
      model.constant = model.constant + c;
    } else if (ids.size() == 1) {
      linear.terms.push_back(term_of(ids[0], c));
    } else {
      // Each distinct variable with its power: a binary is its own indicator
      // [x = 1], and so is a family member; an integer is the sum of
      // v^k [x = v] over its non-zero values.
      std::vector<std::pair<uint64_t, uint64_t>> powers;
      // Keys are sorted and binaries already collapsed, so equal positions are adjacent: key {3,
      // 3, 5} gives (3, 2) and (5, 1).
      for (const uint64_t p : ids) {
        if (!powers.empty() && powers.back().first == p)
          ++powers.back().second;
        else
          powers.emplace_back(p, 1);
      }
      // Two members of one family are never both 1: such a product is 0.
      std::set<size_t> seen;
      bool zero = false;
      // A second member of a family already seen makes the product zero, so the term is skipped.
      for (const auto& [p, k] : powers)
        if (family_of[p] && !seen.insert(*family_of[p]).second) zero = true;
      if (zero) continue;
      std::vector<std::vector<std::pair<Lit, double>>> factors;
      u128 combinations = 1;
      for (const auto& [p, k] : powers) {
        std::vector<std::pair<Lit, double>> choices;
        const uint64_t var = target[p].var;
        if (target[p].value) {
          choices.emplace_back(Lit{var, *target[p].value}, 1.0);
        } else if (vars[p].binary) {
          choices.emplace_back(Lit{var, 1}, 1.0);
        } else {
          // Each non-zero value v of an integer becomes a choice weighted v^k, since 0 contributes
          // nothing: t in [-1, 2] squared gives [t = -1] weighted 1, [t = 1] weighted 1 and [t =
          // 2] weighted 4.
          for (int64_t v = vars[p].lo;; ++v) {
            if (v != 0) {
              double power = 1.0;
              for (uint64_t e = 0; e < k; ++e) power = power * static_cast<double>(v);
              choices.emplace_back(Lit{var, v}, power);
            }
            // The loop stops right after handling hi, so both ends are included.
            if (v == vars[p].hi) break;
          }
        }
        // The running count is checked after each factor, so an oversized product is refused
        // before all its choices are built.
        combinations = combinations * choices.size();
        if (combinations > kCombinationsAtMost)
          return "the objective's product of " + integer_text(uint64_t{powers.size()}) +
                 " variables expands into more than " + integer_text(kCombinationsAtMost) + " value combinations";
        factors.push_back(std::move(choices));
      }
      // at is an odometer over the factors' choices; an integer whose only value is 0 has no
      // choices, and then the term adds nothing.
      std::vector<size_t> at(factors.size(), 0);
      for (bool more = !factors.empty() && std::all_of(factors.begin(), factors.end(),
                                                       [](const auto& f) { return !f.empty(); });
           more;) {
        std::vector<Lit> lits;
        double coef = c;
        for (size_t f = 0; f < factors.size(); ++f) {
          lits.push_back(factors[f][at[f]].first);
          coef = coef * factors[f][at[f]].second;
        }
        // Continuing the example with coef 3 and a binary y: the terms are 3 [t = -1][y = 1], 3 [t
        // = 1][y = 1] and 12 [t = 2][y = 1].
        model.objective(false, Expr::product(std::move(lits), coef));
        more = false;
        // The last factor advances fastest; once the first factor rolls over, every combination
        // has been emitted.
        for (size_t f = factors.size(); f-- > 0;) {
          if (++at[f] < factors[f].size()) {
            more = true;
            break;
          }
          at[f] = 0;
        }
      }
    }
  }
  // The linear objective is added only when some degree-one entry exists.
  if (!linear.terms.empty()) model.objective_linear(false, std::move(linear));

  for (size_t r = 0; r < instance.rows.size(); ++r) {
    // Rows claimed by families are skipped.
    if (dropped[r]) continue;
    const ImportedRow& row = instance.rows[r];
    Constraint::Linear c;
    for (const auto& [p, coef] : row.terms) c.expr.terms.push_back(term_of(p, coef));
    c.sense = row.equality ? Sense::Equal : Sense::AtMost;
    // The row says terms + constant = 0 or <= 0, so the bound is the negated constant: x + y - 1
    // <= 0 becomes x + y <= 1.
    c.bound = -row.constant;
    model.constrain(Constraint{std::move(c)});
    // Only a non-empty instance name replaces the constraint's name.
    if (!row.name.empty()) model.constraints.back().name = row.name;
  }
  return model;
}

}  // namespace kv::ommx
