#include "ffi/model_handle.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "numtext.hpp"

namespace kv {

bool check_value(ModelHandle& handle, uint64_t var, int64_t value) {
  const Decl& decl = handle.model.var_at(var);
  if (decl.domain.index_of(value)) return true;
  handle.error = outside_domain_text(decl.name, decl.domain, value);
  return false;
}

int32_t close_counting(ModelHandle& handle, uint32_t kind, uint32_t k, bool soft, double price) {
  if (soft && (!std::isfinite(price) || !(price > 0.0))) {
    std::string message = "a soft constraint needs a positive price, not " + number_text(price);
    handle.lits.clear();
    handle.error = std::move(message);
    return 0;
  }
  std::vector<Lit> lits;
  lits.swap(handle.lits);
  const uint64_t n = lits.size();
  if (n < 2) {
    handle.error = "a counting constraint needs at least two literals; " + integer_text(n) + " were given";
    return 0;
  }
  if (kind <= 2 && n < k) {
    handle.error = "k is " + integer_text(uint64_t{k}) + " and only " + integer_text(n) +
                   " literals were given, so the constraint cannot be met";
    return 0;
  }
  if (kind > 5) {
    handle.error = "unknown counting kind " + integer_text(uint64_t{kind}) +
                   "; 0 exactly, 1 at-most, 2 at-least, 3 exactly-one, 4 at-most-one";
    return 0;
  }
  Constraint constraint = [&] {
    switch (static_cast<CountingKind>(kind)) {
      case CountingKind::Exactly:
        return Constraint{Constraint::Exactly{k, std::move(lits)}};
      case CountingKind::AtMost:
        return Constraint{Constraint::AtMost{k, std::move(lits)}};
      case CountingKind::AtLeast:
        return Constraint{Constraint::AtLeast{k, std::move(lits)}};
      case CountingKind::ExactlyOne:
        return Constraint{Constraint::ExactlyOne{std::move(lits)}};
      case CountingKind::AtMostOne:
        return Constraint{Constraint::AtMostOne{std::move(lits)}};
      case CountingKind::AllDifferent:
        break;
    }
    // The literals' values and k do not matter here, only their variables.
    std::vector<uint64_t> vars;
    for (const Lit& lit : lits)
      if (std::find(vars.begin(), vars.end(), lit.var) == vars.end()) vars.push_back(lit.var);
    return Constraint{Constraint::AllDifferent{std::move(vars)}};
  }();
  if (soft) {
    handle.model.soft(std::move(constraint), price);
  } else {
    handle.model.constrain(std::move(constraint));
  }
  return 1;
}

}  // namespace kv
