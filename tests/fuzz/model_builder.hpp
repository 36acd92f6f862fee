// The model builder the model fuzz targets share: an input's bytes become a
// sequence of declaring, literal, constraint, linear-expression, naming and
// objective calls on a fresh handle. After every call the literal buffer and
// the pending expression must have followed it, the error text must be UTF-8
// and the penalty weight positive.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>

#include "ffi/model_handle.hpp"
#include "kelvarin.h"
#include "model.hpp"
#include "utf8.hpp"

namespace model_fuzz {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at = 0;

  bool empty() const { return at >= size; }
  uint8_t byte() { return at < size ? data[at++] : 0; }
  uint32_t small() { return byte() % 8; }
  int64_t value() {
    const uint8_t b = byte();
    if (b == 0xFF) return std::numeric_limits<int64_t>::max();
    if (b == 0xFE) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(b % 16) - 4;
  }
  double real() {
    static const double table[] = {0.0,  -1.0, 0.5, 2.0, 3.25, -0.0, std::nan(""), std::numeric_limits<double>::infinity(),
                                   -4.0, 1e300};
    return table[byte() % std::size(table)];
  }
  // A name of up to four arbitrary bytes, its length first.
  struct Name {
    uint8_t bytes[4];
    uint32_t length;
  };
  Name name() {
    Name out{{}, small() % 5};
    for (uint32_t i = 0; i < out.length; ++i) out.bytes[i] = byte();
    return out;
  }
};

// A failed check names its line, so that a crash report says which promise broke.
// (__builtin_FILE and __builtin_LINE: this clang's library has no source_location.)
inline void check(bool condition, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (condition) return;
  std::fprintf(stderr, "check failed at %s:%d\n", file, line);
  std::abort();
}

// A product of k literals over distinct spins costs 3^k additions to expand
// and reduce (every monomial of every subset), which the sanitizers slow
// further: beyond 12 literals an input would run for seconds. Wider products
// up to the limit of 20 are covered by the unit tests; beyond it compilation
// refuses them at once.
constexpr size_t kWidestFuzzedProduct = 12;

inline bool affordable(const kv::Model& model) {
  for (const kv::Term& t : model.terms)
    if (t.lits.size() > kWidestFuzzedProduct && t.lits.size() <= 20) return false;
  return true;
}

// The model the input's calls build; the caller frees it.
inline kv_model* build_model(const uint8_t* data, size_t size) {
  Input in{data, size};
  kv_model* h = kv_model_new();
  uint8_t text[8];
  while (!in.empty()) {
    const uint32_t lits_before = kv_model_lits(h);
    const uint32_t linear_before = kv_model_linear_terms(h);
    // The top sixteen byte values choose the later calls, so that the seeds
    // written for the first thirty keep most of their meaning.
    const uint8_t raw = in.byte();
    const uint8_t op = raw >= 240 ? static_cast<uint8_t>(30 + (raw - 240) % 3) : raw % 30;
    switch (op) {
      case 0:
        kv_model_binary(h);
        break;
      case 1:
        kv_model_integer(h, in.value(), in.value());
        break;
      case 2:
        kv_model_integer_as(h, in.value(), in.value(), in.small() % 4);
        break;
      case 3:
        kv_model_categorical(h, in.small() + 1);
        break;
      case 4:
        kv_model_categorical_as(h, in.small() + 1, in.small() % 4);
        break;
      case 5: {
        const uint32_t var = in.small();
        const Input::Name name = in.name();
        kv_model_name(h, var, name.bytes, name.length);
        break;
      }
      case 6:
        kv_model_var(h, in.small());
        break;
      case 7:
        kv_model_lit(h, in.small(), in.value());
        break;
      case 8:
        kv_model_lits_clear(h);
        check(kv_model_lits(h) == 0);
        break;
      case 9:
        kv_model_fix(h, in.small(), in.value());
        break;
      case 10:
        kv_model_equal(h, in.small(), in.small());
        break;
      case 11:
        kv_model_not_equal(h, in.small(), in.small());
        break;
      case 12: {
        const uint32_t which = in.small() % 3;
        const uint32_t count = in.small(), k = in.small();
        const int64_t value = in.value();
        const uint32_t v0 = in.small(), v1 = in.small(), v2 = in.small(), v3 = in.small();
        if (which == 0) kv_model_at_least(h, count, k, value, v0, v1, v2, v3);
        if (which == 1) kv_model_at_most(h, count, k, value, v0, v1, v2, v3);
        if (which == 2) kv_model_cardinality(h, count, k, value, v0, v1, v2, v3);
        break;
      }
      case 13:
        kv_model_close(h, in.small(), in.small());
        check(kv_model_lits(h) == 0);
        break;
      case 14:
        kv_model_close_soft(h, in.small(), in.small(), in.real());
        check(kv_model_lits(h) == 0);
        break;
      case 15:
        kv_model_soften_last(h, in.real());
        break;
      case 16:
        kv_model_objective_term(h, in.byte() % 2, in.small(), in.value(), in.real());
        break;
      case 17:
        kv_model_objective_pair(h, in.byte() % 2, in.small(), in.value(), in.small(), in.value(), in.real());
        break;
      case 18:
        kv_model_objective_product(h, in.byte() % 2, in.real());
        check(kv_model_lits(h) == 0);
        break;
      case 19:
        kv_model_fixed_penalty(h, in.real());
        break;
      case 20:
        check(kv_model_error(h, text, in.small()) <= 8);
        break;
      case 21:
        kv_model_linear_value(h, in.small(), in.real());
        break;
      case 22:
        kv_model_linear_indicator(h, in.small(), in.value(), in.real());
        break;
      case 23:
        kv_model_linear_constant(h, in.real());
        break;
      case 24:
        if (kv_model_linear_close(h, in.small() % 4, in.real()) == 1) check(kv_model_linear_terms(h) == 0);
        break;
      case 25: {
        const uint32_t sense = in.small() % 4;
        const double bound = in.real();
        if (kv_model_linear_close_soft(h, sense, bound, in.real()) == 1) check(kv_model_linear_terms(h) == 0);
        break;
      }
      case 26:
        if (kv_model_linear_objective(h, in.byte() % 2) == 1) check(kv_model_linear_terms(h) == 0);
        break;
      case 27:
        kv_model_objective_value(h, in.byte() % 2, in.small(), in.real());
        break;
      case 28: {
        const Input::Name name = in.name();
        kv_model_constraint_name(h, name.bytes, name.length);
        break;
      }
      case 29:
        kv_model_constraint_factor(h, in.small(), in.real());
        break;
      case 30:
        kv_model_binary_as(h, in.small() % 4);
        break;
      case 31: {
        const uint32_t a = in.small();
        const int32_t a_indicator = in.byte() % 2;
        const int64_t a_value = in.value();
        const uint32_t b = in.small();
        const int32_t b_indicator = in.byte() % 2;
        const int64_t b_value = in.value();
        const int32_t added = kv_model_linear_product(h, a, a_indicator, a_value, b, b_indicator, b_value, in.real());
        check(kv_model_linear_terms(h) == linear_before + static_cast<uint32_t>(added));
        break;
      }
      case 32:
        check(kv_model_set_sense(h, in.byte() % 2) == 1);
        break;
    }
    if ((op < 21 || op > 26) && op != 31) check(kv_model_linear_terms(h) == linear_before);
    if (op != 6 && op != 7 && op != 8 && op != 13 && op != 14 && op != 18) check(kv_model_lits(h) == lits_before);
    check(kv::utf8::valid(h->error));
    // The automatic weight overflows to infinity on a huge coefficient over a
    // wide domain; compiling then refuses it by name.
    check(kv_model_penalty(h) > 0.0);
  }
  return h;
}

}  // namespace model_fuzz
