// Model exports: the handle, declarations, names, the literal buffer,
// constraints, the objective and the penalty weight.
#include <cmath>
#include <string>
#include <utility>

#include "ffi/frame.hpp"
#include "ffi/model_handle.hpp"
#include "numtext.hpp"
#include "utf8.hpp"

using kv::ffi::guard;
using kv::ffi::kNaN;

namespace {

// The value every declaring export returns on refusal.
constexpr uint32_t kNoIndex = KV_NO_INDEX;

bool declared(const kv_model* handle, uint32_t var) { return var < handle->model.decls.size(); }

uint64_t declared_count(const kv_model* handle) { return handle->model.decls.size(); }

// Declares a variable with its default name; the index is reported in 32 bits.
uint32_t declare(kv_model* handle, kv::Domain domain, kv::Encoding encoding) {
  // The default name is built from the number of declarations made before this one. The model's
  // 64-bit index is narrowed to 32 bits for the C side.
  return kv::ffi::guard_model(*handle, "declaring a variable", kNoIndex, [&] {
    kv::Model& model = handle->model;
    const uint64_t index = model.declare(kv::default_name(model.decls.size()), domain, encoding);
    return static_cast<uint32_t>(index);
  });
}

// The _as forms cast the header's code to the model's encoding.
static_assert(static_cast<uint32_t>(kv::Encoding::OneHot) == KV_ENCODING_ONE_HOT &&
              static_cast<uint32_t>(kv::Encoding::Binary) == KV_ENCODING_BINARY &&
              static_cast<uint32_t>(kv::Encoding::DomainWall) == KV_ENCODING_DOMAIN_WALL);

// The encoding test of the _as forms, with its message.
bool known_encoding(kv_model* handle, uint32_t encoding) {
  // Accepts codes 0 to 2. The static_assert above ties these codes to kv::Encoding, so the cast
  // used by the _as forms is exact.
  if (encoding <= KV_ENCODING_DOMAIN_WALL) return true;
  handle->error =
      "unknown encoding " + kv::integer_text(uint64_t{encoding}) + "; 0 one-hot, 1 binary, 2 domain-wall";
  return false;
}

// The "'{op}' names variable {v}, which is not declared; {count} exist" and
// "needs two DIFFERENT variables" tests shared by fix, equal and not_equal.
std::string undeclared_text(const char* op, uint32_t var, uint64_t count) {
  std::string text = "'";
  text += op;
  text += "' names variable ";
  text += kv::integer_text(uint64_t{var});
  text += ", which is not declared; ";
  text += kv::integer_text(count);
  text += " exist";
  return text;
}

// A null handle returns 0 with no message. The same-variable test comes first, so equal(7, 7) with
// 3 variables declared reports "DIFFERENT" rather than an undeclared variable. A success clears
// the error text.
int32_t pair_constraint(kv_model* handle, const char* op, uint32_t a, uint32_t b, bool equal) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "adding a constraint", 0, [&] {
    if (a == b) {
      std::string text = "'";
      text += op;
      text += "' needs two DIFFERENT variables; both arguments are variable ";
      text += kv::integer_text(uint64_t{a});
      handle->error = std::move(text);
      return 0;
    }
    if (!declared(handle, a) || !declared(handle, b)) {
      // When a is undeclared it is the variable named, otherwise b is. For example, equal(1, 9)
      // with 3 declared gives "'equal' names variable 9, which is not declared; 3 exist".
      handle->error = undeclared_text(op, declared(handle, a) ? b : a, declared_count(handle));
      return 0;
    }
    if (equal) {
      handle->model.constrain(kv::Constraint{kv::Constraint::Equal{a, b}});
    } else {
      handle->model.constrain(kv::Constraint{kv::Constraint::NotEqual{a, b}});
    }
    handle->error.clear();
    return 1;
  });
}

// at_least / at_most / cardinality: literals (v_i, value) of the first count
// variables, checked one by one.
template <class Kind>
int32_t counting(kv_model* handle, uint32_t count, uint32_t k, int64_t value, uint32_t v0, uint32_t v1, uint32_t v2,
                 uint32_t v3) {
  // A null handle or a count of 0 returns 0 and sets no message. Only the first min(count, 4)
  // variables are used, so a count of 6 behaves as 4.
  if (handle == nullptr || count == 0) return 0;
  return kv::ffi::guard_model(*handle, "adding a constraint", 0, [&] {
    const uint32_t vars[4] = {v0, v1, v2, v3};
    const uint32_t n = count < 4 ? count : 4;
    std::vector<kv::Lit> lits;
    for (uint32_t i = 0; i < n; ++i) {
      // An undeclared variable returns 0 here without setting any error text.
      if (!declared(handle, vars[i])) return 0;
      if (!kv::check_value(*handle, vars[i], value)) return 0;
      lits.push_back(kv::Lit{vars[i], value});
    }
    // This test comes after every literal has been checked, so a bad value is reported before too
    // few variables. For example, count 3 with k 4 is refused, and so is count 1.
    if (n < 2 || n < k) return 0;
    handle->model.constrain(kv::Constraint{Kind{k, std::move(lits)}});
    return 1;
  });
}

bool real(double x) { return std::isfinite(x); }

}  // namespace

extern "C" {

// Running out of memory here goes to invariant_failure instead of a null return.
kv_model* kv_model_new(void) {
  try {
    return new kv_model();
  } catch (const std::bad_alloc&) {
    kv::invariant_failure("out of memory for a new model handle");
  }
}

// Deleting null is a no-op.
void kv_model_free(kv_model* handle) { delete handle; }

uint32_t kv_model_binary(kv_model* handle) {
  if (handle == nullptr) return kNoIndex;
  return declare(handle, kv::Domain::make_binary(), kv::Encoding::OneHot);
}

// Both the outer guard here and the inner one in declare use the same handle and failure value.
// Domain-wall is refused with its own explanation.
uint32_t kv_model_binary_as(kv_model* handle, uint32_t encoding) {
  if (handle == nullptr) return kNoIndex;
  return kv::ffi::guard_model(*handle, "declaring a variable", kNoIndex, [&] {
    if (!known_encoding(handle, encoding)) return kNoIndex;
    if (encoding == KV_ENCODING_DOMAIN_WALL) {
      handle->error =
          "a 0/1 variable is one-hot (0: two spins) or binary (1: one spin); a domain wall over two values is that "
          "one spin again, without the indicators a binary has, so it is not offered";
      return kNoIndex;
    }
    return declare(handle, kv::Domain::make_binary(), static_cast<kv::Encoding>(encoding));
  });
}

uint32_t kv_model_integer(kv_model* handle, int64_t lo, int64_t hi) {
  // hi must be strictly above lo, so (3, 3) is refused and every integer domain has at least two
  // values. This refusal, like a null handle, sets no message.
  if (handle == nullptr || hi <= lo) return kNoIndex;
  return declare(handle, kv::Domain::make_integers(lo, hi), kv::Encoding::OneHot);
}

uint32_t kv_model_integer_as(kv_model* handle, int64_t lo, int64_t hi, uint32_t encoding) {
  if (handle == nullptr) return kNoIndex;
  return kv::ffi::guard_model(*handle, "declaring a variable", kNoIndex, [&] {
    if (!known_encoding(handle, encoding) || hi <= lo) return kNoIndex;
    return declare(handle, kv::Domain::make_integers(lo, hi), static_cast<kv::Encoding>(encoding));
  });
}

uint32_t kv_model_categorical(kv_model* handle, uint32_t n) {
  // Fewer than two categories returns kNoIndex without a message.
  if (handle == nullptr || n < 2) return kNoIndex;
  return declare(handle, kv::Domain::make_values(n), kv::Encoding::OneHot);
}

uint32_t kv_model_categorical_as(kv_model* handle, uint32_t n, uint32_t encoding) {
  if (handle == nullptr) return kNoIndex;
  return kv::ffi::guard_model(*handle, "declaring a variable", kNoIndex, [&] {
    if (!known_encoding(handle, encoding) || n < 2) return kNoIndex;
    return declare(handle, kv::Domain::make_values(n), static_cast<kv::Encoding>(encoding));
  });
}

int32_t kv_model_name(kv_model* handle, uint32_t var, const uint8_t* name, uint32_t len) {
  // A null handle, an undeclared variable or a null name is refused before the guard, with no
  // message.
  if (handle == nullptr || !declared(handle, var) || name == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "naming a variable", 0, [&] {
    // The bytes are checked as UTF-8 before they are copied into a string.
    if (!kv::utf8::valid(std::string_view(reinterpret_cast<const char*>(name), len))) {
      handle->error = "a variable name must be UTF-8";
      return 0;
    }
    std::string text(reinterpret_cast<const char*>(name), len);
    const auto& decls = handle->model.decls;
    // This is a linear scan over every declaration. Skipping var itself allows renaming a variable
    // to its own current name.
    for (uint64_t i = 0; i < decls.size(); ++i) {
      if (i != var && decls[i].name == text) {
        handle->error = "'" + text + "' is already the name of another variable";
        return 0;
      }
    }
    handle->model.rename(var, std::move(text));
    return 1;
  });
}

// Pushes a literal for the first value of the variable's domain, domain.value(0).
int32_t kv_model_var(kv_model* handle, uint32_t var) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "adding a literal", 0, [&] {
    if (!declared(handle, var)) {
      handle->error = "no variable " + kv::integer_text(uint64_t{var}) + "; " +
                      kv::integer_text(declared_count(handle)) + " declared";
      return 0;
    }
    const kv::Domain& domain = handle->model.var_at(var).domain;
    if (domain.size() == 0) {
      handle->error = "variable " + kv::integer_text(uint64_t{var}) + " has an empty domain";
      return 0;
    }
    handle->lits.push_back(kv::Lit{var, domain.value(0)});
    return 1;
  });
}

int32_t kv_model_lit(kv_model* handle, uint32_t var, int64_t value) {
  // A null handle or an undeclared variable returns 0 before the guard, with no message. A value
  // outside the domain is refused by check_value.
  if (handle == nullptr || !declared(handle, var)) return 0;
  return kv::ffi::guard_model(*handle, "adding a literal", 0, [&] {
    if (!kv::check_value(*handle, var, value)) return 0;
    handle->lits.push_back(kv::Lit{var, value});
    return 1;
  });
}

uint32_t kv_model_lits(const kv_model* handle) { return handle ? static_cast<uint32_t>(handle->lits.size()) : 0; }

// Empties the literal buffer without a guard.
int32_t kv_model_lits_clear(kv_model* handle) {
  if (handle == nullptr) return 0;
  handle->lits.clear();
  return 1;
}

// Follows the copy_out convention: a null dst gives the length, and nothing is terminated. A null
// handle gives 0.
uint32_t kv_model_error(const kv_model* handle, uint8_t* dst, uint32_t cap) {
  if (handle == nullptr) return 0;
  return kv::ffi::copy_out<uint32_t>(handle->error, dst, cap);
}

int32_t kv_model_fix(kv_model* handle, uint32_t var, int64_t value) {
  if (handle == nullptr) return 0;
  // The variable is checked before the value. A success clears the error text, as pair_constraint
  // does.
  return kv::ffi::guard_model(*handle, "adding a constraint", 0, [&] {
    if (!declared(handle, var)) {
      handle->error = undeclared_text("fix", var, declared_count(handle));
      return 0;
    }
    if (!kv::check_value(*handle, var, value)) return 0;
    handle->model.constrain(kv::Constraint{kv::Constraint::Fix{var, value}});
    handle->error.clear();
    return 1;
  });
}

int32_t kv_model_equal(kv_model* handle, uint32_t a, uint32_t b) { return pair_constraint(handle, "equal", a, b, true); }

int32_t kv_model_not_equal(kv_model* handle, uint32_t a, uint32_t b) {
  return pair_constraint(handle, "not_equal", a, b, false);
}

int32_t kv_model_at_least(kv_model* handle, uint32_t count, uint32_t k, int64_t value, uint32_t v0, uint32_t v1,
                          uint32_t v2, uint32_t v3) {
  return counting<kv::Constraint::AtLeast>(handle, count, k, value, v0, v1, v2, v3);
}

int32_t kv_model_at_most(kv_model* handle, uint32_t count, uint32_t k, int64_t value, uint32_t v0, uint32_t v1,
                         uint32_t v2, uint32_t v3) {
  return counting<kv::Constraint::AtMost>(handle, count, k, value, v0, v1, v2, v3);
}

int32_t kv_model_cardinality(kv_model* handle, uint32_t count, uint32_t k, int64_t value, uint32_t v0, uint32_t v1,
                             uint32_t v2, uint32_t v3) {
  return counting<kv::Constraint::Exactly>(handle, count, k, value, v0, v1, v2, v3);
}

int32_t kv_model_close(kv_model* handle, uint32_t kind, uint32_t k) {
  if (handle == nullptr) return 0;
  // The hard form passes false with NaN as the price.
  return kv::ffi::guard_model(*handle, "adding a constraint", 0, [&] { return kv::close_counting(*handle, kind, k, false, kNaN); });
}

int32_t kv_model_close_soft(kv_model* handle, uint32_t kind, uint32_t k, double price) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "adding a constraint", 0, [&] { return kv::close_counting(*handle, kind, k, true, price); });
}

// The price is checked before the model is, so a bad price on an empty model reports the price. A
// success changes only the most recently added constraint: it takes the price and stops being
// hard.
int32_t kv_model_soften_last(kv_model* handle, double price) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "softening a constraint", 0, [&] {
    if (!real(price) || !(price > 0.0)) {
      handle->error = "a soft constraint needs a positive price, not " + kv::number_text(price);
      return 0;
    }
    if (handle->model.constraints.empty()) {
      handle->error = "there is no constraint to soften yet";
      return 0;
    }
    kv::PricedConstraint& last = handle->model.constraints.back();
    last.price = price;
    last.hard = false;
    return 1;
  });
}

int32_t kv_model_objective_term(kv_model* handle, int32_t maximise, uint32_t var, int64_t value, double coef) {
  // A null handle, an undeclared variable or a non-finite coefficient is refused before the guard,
  // with no message.
  if (handle == nullptr || !declared(handle, var) || !real(coef)) return 0;
  return kv::ffi::guard_model(*handle, "adding an objective term", 0, [&] {
    if (!kv::check_value(*handle, var, value)) return 0;
    handle->model.objective(maximise != 0, kv::Expr::lit(kv::Lit{var, value}, coef));
    return 1;
  });
}

int32_t kv_model_objective_pair(kv_model* handle, int32_t maximise, uint32_t a, int64_t value_a, uint32_t b,
                                int64_t value_b, double coef) {
  // The two variables must be declared and different, and the coefficient finite. All of this is
  // checked before the guard, with no message.
  if (handle == nullptr || !declared(handle, a) || !declared(handle, b) || a == b || !real(coef)) return 0;
  return kv::ffi::guard_model(*handle, "adding an objective term", 0, [&] {
    if (!kv::check_value(*handle, a, value_a) || !kv::check_value(*handle, b, value_b)) return 0;
    handle->model.objective(maximise != 0, kv::Expr::pair(kv::Lit{a, value_a}, kv::Lit{b, value_b}, coef));
    return 1;
  });
}

int32_t kv_model_objective_product(kv_model* handle, int32_t maximise, double coef) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "adding an objective term", 0, [&] {
    std::vector<kv::Lit> lits;
    // The pending literals are swapped out first, so the buffer is empty afterwards even when the
    // term is refused. For example, three literals and a NaN coefficient leave no literals and no
    // term.
    lits.swap(handle->lits);
    if (lits.empty()) {
      handle->error = "an objective term needs at least one literal";
      return 0;
    }
    if (!real(coef)) {
      handle->error = "an objective coefficient must be a real number, not " + kv::number_text(coef);
      return 0;
    }
    handle->model.objective(maximise != 0, kv::Expr::product(std::move(lits), coef));
    return 1;
  });
}

// A null handle gives NaN.
double kv_model_penalty(const kv_model* handle) { return handle ? handle->model.penalty_weight() : kNaN; }

// A nonzero maximise means maximising. Not guarded.
int32_t kv_model_set_sense(kv_model* handle, int32_t maximise) {
  if (handle == nullptr) return 0;
  handle->model.maximise = maximise != 0;
  return 1;
}

int32_t kv_model_maximises(const kv_model* handle) { return handle != nullptr && handle->model.maximise ? 1 : 0; }

// A finite positive x replaces the penalty weight and turns off auto_penalty, so the model keeps
// this value.
int32_t kv_model_fixed_penalty(kv_model* handle, double x) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "setting the penalty weight", 0, [&] {
    if (!real(x) || !(x > 0.0)) {
      handle->error = "a penalty must be a positive number, not " + kv::number_text(x);
      return 0;
    }
    handle->model.penalty = x;
    handle->model.auto_penalty = false;
    return 1;
  });
}

}  // extern "C"
