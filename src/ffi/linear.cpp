// Linear expression exports: the pending expression on the handle, closing it
// as a constraint, and linear objective terms.
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "ffi/frame.hpp"
#include "ffi/model_handle.hpp"
#include "numtext.hpp"

namespace {

// "no variable {index}; {count} declared" when var is not declared.
bool declared_or_say(kv_model* handle, uint32_t var) {
  // Sets handle->error and returns false, so callers can chain tests with || and stop at the first
  // refusal.
  if (var < handle->model.decls.size()) return true;
  handle->error = "no variable " + kv::integer_text(uint64_t{var}) + "; " +
                  kv::integer_text(uint64_t{handle->model.decls.size()}) + " declared";
  return false;
}

bool real_or_say(kv_model* handle, const char* what, double x) {
  // Rejects NaN and both infinities. The message names the quantity through what, for example "a
  // linear coefficient must be a real number, not inf".
  if (std::isfinite(x)) return true;
  handle->error = std::string("a linear ") + what + " must be a real number, not " + kv::number_text(x);
  return false;
}

bool has_terms(kv_model* handle, const char* what) {
  // Plain terms and products both count as terms. A pending constant on its own does not.
  if (!handle->linear.terms.empty() || !handle->linear.products.empty()) return true;
  handle->error = std::string("a linear ") + what + " needs at least one term";
  return false;
}

// Runs its checks in a fixed order: the price (soft only), the sense, the bound, then that at
// least one term exists. A hard constraint that holds products is refused with the
// ProductNotPairwise text, while a soft one keeps its products. Only a constraint the model
// accepts resets the pending expression, so after a refusal the terms are still there to be closed
// again.
int32_t close_linear(kv_model* handle, uint32_t sense, double bound, bool soft, double price) {
  if (soft && (!std::isfinite(price) || !(price > 0.0))) {
    handle->error = "a soft constraint needs a positive price, not " + kv::number_text(price);
    return 0;
  }
  // Sense codes run 0 to 2, as the static_asserts below pin down, so anything above
  // KV_LINEAR_AT_LEAST is unknown.
  if (sense > KV_LINEAR_AT_LEAST) {
    handle->error = "unknown linear sense " + kv::integer_text(uint64_t{sense}) + "; 0 at most, 1 equal, 2 at least";
    return 0;
  }
  if (!real_or_say(handle, "bound", bound) || !has_terms(handle, "constraint")) return 0;
  kv::Constraint::Linear linear{handle->linear, static_cast<kv::Sense>(sense), bound};
  if (!soft && !linear.expr.products.empty()) {
    const kv::Names names(handle->model.decls);
    handle->error =
        kv::CompileError{kv::CompileError::ProductNotPairwise{kv::linear_constraint_text(linear, names), 0}}.text();
    return 0;
  }
  kv::Constraint constraint{std::move(linear)};
  if (soft) {
    handle->model.soft(std::move(constraint), price);
  } else {
    handle->model.constrain(std::move(constraint));
  }
  // Reached only after the model has taken the constraint. Clearing it earlier would lose the
  // terms on a refusal.
  handle->linear = {};
  return 1;
}

}  // namespace

// These asserts let close_linear cast the raw sense code straight to kv::Sense.
static_assert(static_cast<uint32_t>(kv::Sense::AtMost) == KV_LINEAR_AT_MOST);
static_assert(static_cast<uint32_t>(kv::Sense::Equal) == KV_LINEAR_EQUAL);
static_assert(static_cast<uint32_t>(kv::Sense::AtLeast) == KV_LINEAR_AT_LEAST);

extern "C" {

// Appends a term on the variable itself, so its indicator is nullopt. A refusal leaves the pending
// expression unchanged.
int32_t kv_model_linear_value(kv_model* handle, uint32_t var, double coef) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "adding a linear term", 0, [&] {
    if (!declared_or_say(handle, var) || !real_or_say(handle, "coefficient", coef)) return 0;
    handle->linear.terms.push_back(kv::LinearTerm{var, coef, std::nullopt});
    return 1;
  });
}

// Each side of the product is either the variable itself (indicator 0) or the indicator that the
// variable equals value. Only sides that are linear in the spins are accepted.
int32_t kv_model_linear_product(kv_model* handle, uint32_t a, int32_t a_indicator, int64_t a_value, uint32_t b,
                                int32_t b_indicator, int64_t b_value, double coef) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "adding a product", 0, [&] {
    if (!declared_or_say(handle, a) || !declared_or_say(handle, b) || !real_or_say(handle, "coefficient", coef))
      return 0;
    // Each side must be linear in its spins for the product to be pairwise.
    const auto side = [&](uint32_t var, int32_t indicator, int64_t value) -> std::optional<kv::Atom> {
      if (indicator == 0) return kv::Atom{var, std::nullopt};
      if (!kv::check_value(*handle, var, value)) return std::nullopt;
      const kv::Decl& decl = handle->model.var_at(var);
      // A binary-encoded variable that spans more than one spin has no linear indicator, so the
      // product would not be pairwise.
      if (decl.encoding == kv::Encoding::Binary && !decl.one_spin()) {
        handle->error = kv::CompileError{kv::CompileError::LinearIndicatorOfBinary{decl.name, value}}.text();
        return std::nullopt;
      }
      return kv::Atom{var, value};
    };
    // Side a is checked before side b. A refusal on a returns before b is examined, and the
    // message names only a.
    const std::optional<kv::Atom> first = side(a, a_indicator, a_value);
    if (!first) return 0;
    const std::optional<kv::Atom> second = side(b, b_indicator, b_value);
    if (!second) return 0;
    handle->linear.products.push_back(kv::ProductTerm{*first, *second, coef});
    return 1;
  });
}

// Applies the same indicator rule as a product side: the value must be in the domain, and a
// multi-spin binary variable is refused.
int32_t kv_model_linear_indicator(kv_model* handle, uint32_t var, int64_t value, double coef) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "adding a linear term", 0, [&] {
    if (!declared_or_say(handle, var) || !real_or_say(handle, "coefficient", coef)) return 0;
    if (!kv::check_value(*handle, var, value)) return 0;
    const kv::Decl& decl = handle->model.var_at(var);
    if (decl.encoding == kv::Encoding::Binary && !decl.one_spin()) {
      handle->error = kv::CompileError{kv::CompileError::LinearIndicatorOfBinary{decl.name, value}}.text();
      return 0;
    }
    handle->linear.terms.push_back(kv::LinearTerm{var, coef, value});
    return 1;
  });
}

// Constants add up. Two calls with 1.5 and 2.0 leave a pending constant of 3.5.
int32_t kv_model_linear_constant(kv_model* handle, double c) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "adding a linear constant", 0, [&] {
    if (!real_or_say(handle, "constant", c)) return 0;
    handle->linear.constant += c;
    return 1;
  });
}

// Discards the pending terms, products and constant without any guard.
int32_t kv_model_linear_clear(kv_model* handle) {
  if (handle == nullptr) return 0;
  handle->linear = {};
  return 1;
}

uint32_t kv_model_linear_terms(const kv_model* handle) {
  // Counts terms and products together. The constant is not counted.
  return handle ? static_cast<uint32_t>(handle->linear.terms.size() + handle->linear.products.size()) : 0;
}

int32_t kv_model_linear_close(kv_model* handle, uint32_t sense, double bound) {
  if (handle == nullptr) return 0;
  // The hard form passes NaN as the price, and close_linear looks at the price only when soft is
  // true.
  return kv::ffi::guard_model(*handle, "adding a constraint", 0,
                              [&] { return close_linear(handle, sense, bound, false, kv::ffi::kNaN); });
}

int32_t kv_model_linear_close_soft(kv_model* handle, uint32_t sense, double bound, double price) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "adding a constraint", 0,
                              [&] { return close_linear(handle, sense, bound, true, price); });
}

// Any nonzero maximise selects maximising. The pending expression goes to the objective and is
// reset only on success.
int32_t kv_model_linear_objective(kv_model* handle, int32_t maximise) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "adding an objective term", 0, [&] {
    if (!has_terms(handle, "objective")) return 0;
    handle->model.objective_linear(maximise != 0, handle->linear);
    handle->linear = {};
    return 1;
  });
}

// Adds one plain term straight to the objective and leaves the pending expression untouched.
int32_t kv_model_objective_value(kv_model* handle, int32_t maximise, uint32_t var, double coef) {
  if (handle == nullptr) return 0;
  return kv::ffi::guard_model(*handle, "adding an objective term", 0, [&] {
    if (!declared_or_say(handle, var)) return 0;
    if (!std::isfinite(coef)) {
      handle->error = "an objective coefficient must be a real number, not " + kv::number_text(coef);
      return 0;
    }
    handle->model.objective_linear(maximise != 0, kv::LinearExpr{{kv::LinearTerm{var, coef, std::nullopt}}, 0.0});
    return 1;
  });
}

}  // extern "C"
