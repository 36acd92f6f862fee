// The modelling layer: named discrete variables with finite domains,
// constraints (hard or priced), an objective in minimise form, and the energy
// each of them contributes to a pairwise graph.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "encode.hpp"
#include "graph.hpp"

namespace kv {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

// Plain decimal of a 128-bit count.
std::string u128_text(u128 value);

// A finite set of consecutive integers; no heap data.
struct Domain {
  enum class Kind : uint8_t { Binary, Values, Integers };
  Kind kind = Kind::Binary;
  uint64_t n = 0;   // Values: the count
  int64_t lo = 0;   // Integers: both ends included
  int64_t hi = 0;

  static Domain make_binary() { return {}; }
  static Domain make_values(uint64_t n) { return {Kind::Values, n, 0, 0}; }
  static Domain make_integers(int64_t lo, int64_t hi) { return {Kind::Integers, 0, lo, hi}; }

  // Number of values, saturated at 2^64 - 1; an empty range counts as 1.
  uint64_t size() const;
  // The same count taken exactly.
  u128 exact_size() const;
  // The value of index 0.
  int64_t offset() const { return kind == Kind::Integers ? lo : 0; }
  // "0 or 1", "the {n} values 0..{n-1}", "the integers {lo}..={hi}".
  std::string describe() const;
  // The value of index i (i < size()).
  int64_t value(uint64_t i) const;
  // Every value in index order (for domains small enough to list).
  std::vector<int64_t> values() const;
  // The index of v when v is a member. v - offset is taken exactly, so a
  // member is never lost to overflow, whatever the range.
  std::optional<uint64_t> index_of(int64_t v) const;

  bool operator==(const Domain&) const = default;
};

// Variable var takes value value.
struct Lit {
  uint64_t var = 0;
  int64_t value = 0;
  bool operator==(const Lit&) const = default;
};

struct Decl {
  Domain domain;
  std::string name;  // valid UTF-8
  Encoding encoding = Encoding::OneHot;

  // A 0/1 variable binary-encoded is a single spin, and both its indicators
  // are linear in it, so it may appear wherever a one-hot variable may.
  bool one_spin() const { return domain.kind == Domain::Kind::Binary && encoding == Encoding::Binary; }
};

// "v{index}", the name a declaration gets until it is renamed.
std::string default_name(uint64_t index);

// "'{name}' takes {describe}; {value} is not one of them"
std::string outside_domain_text(std::string_view name, const Domain& domain, int64_t value);

// coef * value(var), the variable's numeric value whatever its encoding, or
// coef * [var = value] when value is present.
struct LinearTerm {
  uint64_t var = 0;
  double coef = 0.0;
  std::optional<int64_t> value;
  bool operator==(const LinearTerm&) const = default;
};

// One side of a product: a variable's value, or [var = value] when value is
// present.
struct Atom {
  uint64_t var = 0;
  std::optional<int64_t> value;
  bool operator==(const Atom&) const = default;
};

// coef * a * b: a product of two values, indicators or one of each. Each
// side is linear in its variable's spins, so the product is pairwise.
struct ProductTerm {
  Atom a;
  Atom b;
  double coef = 0.0;
  bool operator==(const ProductTerm&) const = default;
};

// A sum of linear terms, products and a constant; with products it is no
// longer linear, and is taken only where that is stated (the objective, soft
// constraints).
struct LinearExpr {
  std::vector<LinearTerm> terms;
  double constant = 0.0;
  std::vector<ProductTerm> products{};
  bool operator==(const LinearExpr&) const = default;
};

// The header's KV_LINEAR_ codes.
enum class Sense : uint8_t { AtMost = 0, Equal = 1, AtLeast = 2 };

// Variable names by index, read where they are kept (a model's declarations
// or a compiled model's list) rather than copied for each text.
class Names {
 public:
  explicit Names(std::span<const Decl> decls) : decls_(decls) {}
  explicit Names(std::span<const std::string> names) : names_(names) {}

  uint64_t size() const { return decls_.empty() ? names_.size() : decls_.size(); }
  // An index beyond the list is a broken invariant.
  const std::string& operator[](uint64_t var) const;

 private:
  std::span<const Decl> decls_;
  std::span<const std::string> names_;
};

// "3*t + u - 2*w + 1"; long sums are cut after a few terms.
std::string linear_text(const LinearExpr& expr, const Names& names);

// What an answer must satisfy. The alternatives keep this order: the position
// of each in the variant is its tag.
struct Constraint {
  struct NotEqual {
    uint64_t a = 0, b = 0;
  };
  struct Equal {
    uint64_t a = 0, b = 0;
  };
  struct ExactlyOne {
    std::vector<Lit> lits;
  };
  struct AtMostOne {
    std::vector<Lit> lits;
  };
  struct Fix {
    uint64_t var = 0;
    int64_t value = 0;
  };
  struct Exactly {
    uint64_t k = 0;
    std::vector<Lit> lits;
  };
  struct AtMost {
    uint64_t k = 0;
    std::vector<Lit> lits;
  };
  struct AtLeast {
    uint64_t k = 0;
    std::vector<Lit> lits;
  };
  struct AllDifferent {
    std::vector<uint64_t> vars;  // no repeats
  };
  // expr <= bound, expr = bound or expr >= bound.
  struct Linear {
    LinearExpr expr;
    Sense sense = Sense::Equal;
    double bound = 0.0;
  };
  using Kind =
      std::variant<NotEqual, Equal, ExactlyOne, AtMostOne, Fix, Exactly, AtMost, AtLeast, AllDifferent, Linear>;

  Kind kind;

  uint64_t tag() const { return kind.index(); }
};

// "3*t + u <= 5", "... = 5", "... >= 5".
std::string linear_constraint_text(const Constraint::Linear& c, const Names& names);

// A constraint as the model keeps it: hard ones carry price NaN, soft ones a
// finite positive price. name is the host's own name for it, when given;
// factor scales the penalty weight P of a hard one.
struct PricedConstraint {
  Constraint constraint;
  double price;
  bool hard;
  std::optional<std::string> name{};
  double factor = 1.0;
};

// coef times the product of the literals' indicators.
struct Term {
  std::vector<Lit> lits;
  double coef = 0.0;
};

struct Expr {
  std::vector<Term> terms;
  double constant = 0.0;

  static Expr lit(Lit l, double coef) { return {{Term{{l}, coef}}, 0.0}; }
  static Expr pair(Lit a, Lit b, double coef) { return {{Term{{a, b}, coef}}, 0.0}; }
  static Expr product(std::vector<Lit> lits, double coef) { return {{Term{std::move(lits), coef}}, 0.0}; }
};

// Why a model cannot be compiled faithfully; text() is the message a host sees.
struct CompileError {
  struct EncodedInExpression {
    std::string name;
    Encoding encoding;
  };
  struct HigherOrder {
    uint64_t degree;
  };
  struct ValueOutsideDomain {
    Domain domain;
    std::string name;
    int64_t value;
  };
  struct NoVariables {};
  struct DuplicateName {
    std::string name;
  };
  struct DomainTooWide {
    std::string name;
    u128 size;
  };
  struct NonFinite {
    // "objective constant", "objective coefficient", "soft constraint weight",
    // "linear coefficient", "linear constant" or "linear bound"
    std::string what;
    double value;
  };
  struct AllDifferentInfeasible {
    uint64_t variables;
    uint64_t distinct;
  };
  // [name = value] of a binary-encoded variable in a linear expression.
  struct LinearIndicatorOfBinary {
    std::string name;
    int64_t value;
  };
  // A constraint over products of values whose penalty, a square, keeps
  // terms of more than two spins; or one that is hard.
  struct ProductNotPairwise {
    std::string constraint;
    uint64_t degree;  // 0: the constraint is hard
  };
  // An inequality whose coefficients no power of two up to 2^30 makes whole.
  struct LinearNotWhole {
    std::string constraint;  // rendered, "3*t + u <= 5"
    double coef;
  };
  // A linear constraint whose range or bound lies beyond 2^53.
  struct LinearTooWide {
    std::string constraint;
  };
  // A hard linear constraint that no assignment satisfies. lo and hi are the
  // expression's range; step is set when the bound is off the expression's
  // grid of values.
  struct LinearInfeasible {
    std::string constraint;
    double lo;
    double hi;
    std::optional<double> step;
  };
  using Kind = std::variant<EncodedInExpression, HigherOrder, ValueOutsideDomain, NoVariables, DuplicateName,
                            DomainTooWide, NonFinite, AllDifferentInfeasible, LinearIndicatorOfBinary,
                            LinearNotWhole, LinearTooWide, LinearInfeasible, ProductNotPairwise>;

  Kind kind;

  std::string text() const;
};

template <class T>
using Compiling = std::variant<T, CompileError>;

struct Compiled;

// A field added here must also join same_but_weights (compile.cpp), or a
// recompile would miss its changes.
struct Model {
  std::vector<Decl> decls;  // a variable is its index here
  std::vector<Term> terms;  // minimise form
  double constant = 0.0;
  std::vector<PricedConstraint> constraints;
  double penalty = 2.0;  // the fixed weight, or the floor of the automatic one
  bool auto_penalty = true;
  // Objective terms over values and indicators, minimise form; their
  // constants go to constant.
  std::vector<LinearTerm> linear_objective;
  // Objective products of two values or indicators, minimise form.
  std::vector<ProductTerm> product_objective;
  // The sense the objective is meant in. The terms and the constant above
  // hold it in minimise form either way; a maximised objective's value is
  // their total negated.
  bool maximise = false;

  // Appends a declaration and returns its index; other names are not looked at.
  uint64_t declare(std::string name, Domain domain, Encoding encoding);
  void rename(uint64_t index, std::string name);
  // Checked access: an undeclared index is a broken invariant.
  const Decl& var_at(uint64_t index) const;

  void constrain(Constraint constraint);
  // price must be finite and positive.
  void soft(Constraint constraint, double price);
  // Stores the expression in minimise form after the existing terms.
  void objective(bool maximise, Expr expr);
  // The same for a linear expression, after the existing linear terms.
  void objective_linear(bool maximise, LinearExpr expr);
  // Whether the model uses linear constraints or linear objective terms
  // (products of values included).
  bool uses_linear() const;

  // The host's name of constraint index, or else a short description of it
  // from the variables' current names ("fix(x = 2)", "exactly(2; a = 1, ...)").
  std::string constraint_name(uint64_t index) const;

  // The weight a constraint's energy is built with, given the penalty weight
  // P: P times its factor when hard, its price when soft.
  static double constraint_weight(const PricedConstraint& priced, double P);

  // The weight of every hard constraint and of the encoding penalties:
  // max(penalty, 2 * largest |coef|) when automatic, else penalty. A linear
  // objective term counts with |coef| times the span of what it multiplies:
  // hi - lo for a value, 1 for an indicator; a product with |coef| times the
  // spans of both sides.
  double penalty_weight() const;

  // These two walk every value of the domains involved: only for domains that
  // compilation admits (fewer than 2^32 values).
  // Values held by both domains, in the order of a's domain.
  std::vector<int64_t> shared_values(uint64_t a, uint64_t b) const;
  // Distinct values of the variables' domains, variable by variable in list
  // order, each domain in value order, kept at first appearance.
  std::vector<int64_t> distinct_values(std::span<const uint64_t> vars) const;

  // Indicators of a literal over the slots of the declared variables
  // (slots[i] belongs to variable i). linearise gives one linear form and
  // takes one-hot variables and one-spin binaries only; factors gives forms
  // whose product is the indicator and also takes domain-wall variables.
  Compiling<LinSpin> linearise(std::span<const Slot> slots, const Lit& lit) const;
  Compiling<std::vector<LinSpin>> factors(std::span<const Slot> slots, const Lit& lit) const;

  // w times the product of the factors as monomials keyed by their sorted,
  // distinct spins (s^2 = 1 cancels repeated spins); zero partial products
  // are dropped on the way.
  static std::map<std::vector<uint64_t>, double> expand_product(std::span<const LinSpin> factors, double w);
  // Adds w times the product of the factors: degrees one and two to the
  // builder, three and more to the higher-order list; constants are dropped.
  static void emit(GraphBuilder& builder, HigherOrder& higher, std::span<const LinSpin> factors, double w);

  // The energy of one constraint with weight w (P when hard, its price when
  // soft). slack is the slot of the constraint's slack variable: present for
  // AtMost with k >= 1 and for AtLeast with k < n, absent otherwise. Linear
  // constraints are not taken here: their energy follows from the plan the
  // compiler makes of them once.
  std::optional<CompileError> add_constraint_energy(std::span<const Slot> slots, const Constraint& constraint,
                                                    double w, const Slot* slack, GraphBuilder& builder,
                                                    HigherOrder& higher) const;
  // The energy coef * product of indicators of one objective term.
  std::optional<CompileError> add_term_energy(std::span<const Slot> slots, const Term& term, GraphBuilder& builder,
                                              HigherOrder& higher) const;

  // The whole model as one pairwise graph whose low-energy states are good,
  // feasible answers, or the first reason it cannot be compiled faithfully.
  // Pure: the model is not changed. (Defined with Compiled, in compiled.hpp.)
  Compiling<Compiled> compile() const;
};

}  // namespace kv
