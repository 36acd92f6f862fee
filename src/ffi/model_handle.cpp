/*
 * Checks byte strings for well-formed UTF-8, checks a value against a declared variable's domain,
 * and closes the handle's staged literals into one counting constraint. Literals build up in the
 * handle's literal buffer, and close_counting empties it whether or not it succeeds. Failures
 * leave their message in the handle's error text and return false or 0, so callers read that text
 * only after a failed call.
 */
#include "ffi/model_handle.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "numtext.hpp"

namespace kv {

// Accepts one- to four-byte sequences. It refuses stray continuation bytes, lead bytes from 0xF8
// up, overlong forms, code points above 0x10FFFF and surrogates. For example, C0 80 decodes to 0,
// which is below 0x80, so it is refused.
bool valid_utf8(const uint8_t* bytes, uint32_t length) {
  uint32_t i = 0;
  while (i < length) {
    const uint8_t b = bytes[i];
    uint32_t extra = 0;
    uint32_t lowest = 0;
    uint32_t code = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, lowest = 0x80, code = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, lowest = 0x800, code = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, lowest = 0x10000, code = b & 0x07;
    } else {
      return false;
    }
    // This is written as a subtraction so it cannot overflow; i < length already holds. With
    // length 2, i 1 and lead byte E2, two more bytes are needed but only one remains, so 1 <= 2
    // refuses.
    if (length - i <= extra) return false;
    for (uint32_t j = 1; j <= extra; ++j) {
      const uint8_t c = bytes[i + j];
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds its low six bits below those gathered so far.
      code = (code << 6) | (c & 0x3F);
    }
    if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

bool check_value(ModelHandle& handle, uint64_t var, int64_t value) {
  const Decl& decl = handle.model.var_at(var);
  // A result that tests true means the value lies in the domain, and the error text is left
  // untouched.
  if (decl.domain.index_of(value)) return true;
  handle.error = outside_domain_text(decl.name, decl.domain, value);
  return false;
}

int32_t close_counting(ModelHandle& handle, uint32_t kind, uint32_t k, bool soft, double price) {
  // The price test runs before the buffer is taken, so this path clears the buffer itself. The
  // !(price > 0.0) form also rejects zero and negative prices.
  if (soft && (!std::isfinite(price) || !(price > 0.0))) {
    std::string message = "a soft constraint needs a positive price, not " + number_text(price);
    handle.lits.clear();
    handle.error = std::move(message);
    return 0;
  }
  std::vector<Lit> lits;
  // Swapping empties the handle's buffer at once, so every return below leaves it empty.
  lits.swap(handle.lits);
  const uint64_t n = lits.size();
  if (n < 2) {
    handle.error = "a counting constraint needs at least two literals; " + integer_text(n) + " were given";
    return 0;
  }
  // The codes up to 2 are the kinds that take k, as the message below lists them. With k 5 and
  // three literals, the constraint is refused.
  if (kind <= 2 && n < k) {
    handle.error = "k is " + integer_text(uint64_t{k}) + " and only " + integer_text(n) +
                   " literals were given, so the constraint cannot be met";
    return 0;
  }
  // Unknown codes are caught only after the size checks, so a short buffer is reported before a
  // bad kind.
  if (kind > 5) {
    handle.error = "unknown counting kind " + integer_text(uint64_t{kind}) +
                   "; 0 exactly, 1 at-most, 2 at-least, 3 exactly-one, 4 at-most-one";
    return 0;
  }
  // The lambda is invoked on the spot, so each kind yields a Constraint by value.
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
    // Repeated variables are dropped and first-appearance order is kept. Literals on variables 3,
    // 1, 3 give {3, 1}.
    for (const Lit& lit : lits)
      if (std::find(vars.begin(), vars.end(), lit.var) == vars.end()) vars.push_back(lit.var);
    return Constraint{Constraint::AllDifferent{std::move(vars)}};
  }();
  // Only soft constraints carry the price, which is already checked to be finite and positive.
  if (soft) {
    handle.model.soft(std::move(constraint), price);
  } else {
    handle.model.constrain(std::move(constraint));
  }
  return 1;
}

}  // namespace kv
