// Drives a model handle through an arbitrary sequence of declaring, literal,
// constraint, linear-expression, naming and objective calls, then lays the
// model out and adds every constraint's and term's energy, compiles it, solves
// it briefly, evaluates the answer and writes the model as OMMX and reads it
// back. Nothing may crash, leak or misbehave, the literal buffer and the
// pending expression must follow the calls, the error, caveat and violation
// texts must stay UTF-8, and the answer and its evaluation must be consistent
// with the model.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "compiled.hpp"
#include "encode.hpp"
#include "ffi/model_handle.hpp"
#include "kelvarin.h"
#include "model.hpp"
#include "utf8.hpp"

namespace {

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
};

void check(bool condition) {
  if (!condition) std::abort();
}

// Slack values of a counting constraint, 0 or 1 meaning none.
uint64_t slack_values(const kv::Constraint& c) {
  if (const auto* at_most = std::get_if<kv::Constraint::AtMost>(&c.kind)) return at_most->k + 1;
  if (const auto* at_least = std::get_if<kv::Constraint::AtLeast>(&c.kind)) {
    const uint64_t n = at_least->lits.size();
    return n <= at_least->k ? 1 : n - at_least->k + 1;
  }
  return 1;
}

void add_energies(const kv::Model& model) {
  std::vector<kv::Slot> slots;
  uint64_t next = 0;
  for (const kv::Decl& d : model.decls) {
    if (d.domain.size() > 8) return;
    slots.push_back(kv::Slot{next, d.domain.size(), d.encoding});
    next += slots.back().width();
  }
  std::vector<std::optional<kv::Slot>> slacks;
  for (const kv::PricedConstraint& c : model.constraints) {
    // A linear constraint's slack comes from its expression's range; only
    // compiling lays that out.
    if (std::holds_alternative<kv::Constraint::Linear>(c.constraint.kind)) return;
    const uint64_t m = slack_values(c.constraint);
    if (m > 8) return;
    slacks.push_back(m >= 2 ? std::optional<kv::Slot>(kv::Slot{next, m, kv::Encoding::OneHot}) : std::nullopt);
    if (m >= 2) next += m;
  }
  if (next == 0) return;
  kv::GraphBuilder builder(next);
  kv::HigherOrder higher;
  const double P = model.penalty_weight();
  for (const kv::Slot& s : slots) s.add_penalty(builder, P);
  for (size_t i = 0; i < model.constraints.size(); ++i) {
    const kv::PricedConstraint& c = model.constraints[i];
    const kv::Slot* slack = slacks[i] ? &*slacks[i] : nullptr;
    (void)model.add_constraint_energy(slots, c.constraint, c.hard ? P : c.price, slack, builder, higher);
  }
  for (const kv::Term& t : model.terms)
    if (t.lits.size() <= 8) (void)model.add_term_energy(slots, t, builder, higher);
  for (const kv::HigherOrderTerm& t : higher) check(t.spins.size() >= 3);
  (void)std::move(builder).build();
}

std::string caveat(const kv_model* h, uint32_t i) {
  std::string text(kv_model_caveat(h, i, nullptr, 0), '\0');
  kv_model_caveat(h, i, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

std::string violation(const kv_model* h, uint32_t i) {
  std::string text(kv_model_violation(h, i, nullptr, 0), '\0');
  kv_model_violation(h, i, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
  return text;
}

// A product of k literals over distinct spins costs 3^k additions to expand
// and reduce (every monomial of every subset), which the sanitizers slow
// further: beyond 12 literals an input would run for seconds. Wider products
// up to the limit of 20 are covered by the unit tests; beyond it compilation
// refuses them at once.
constexpr size_t kWidestFuzzedProduct = 12;

bool affordable(const kv::Model& model) {
  for (const kv::Term& t : model.terms)
    if (t.lits.size() > kWidestFuzzedProduct && t.lits.size() <= 20) return false;
  return true;
}

// Every domain the calls can declare has at most 16 values or is refused as
// too wide, so compiling whatever was built stays small.
void compile_and_solve(kv_model* h) {
  const uint32_t spins = kv_model_compile(h);
  check(kv::utf8::valid(h->error));
  if (spins == 0) {
    check(!h->error.empty() && !h->compiled && kv_model_caveats(h) == 0 && kv_model_kvp(h, nullptr, 0) == 0);
    check(kv_model_solve(h, 1) == 0);
    return;
  }
  check(h->error.empty() && h->compiled && h->compiled->graph.n == spins);
  for (uint32_t i = 0; i < kv_model_caveats(h); ++i) check(kv::utf8::valid(caveat(h, i)));
  check(kv_model_kvp(h, nullptr, 0) > 0);
  check(kv_model_solve_with(h, 2, 2, 1, 0.0, 0.0) == 1);

  const kv::Solution& s = *h->solution;
  check(s.violations.size() <= h->model.constraints.size());
  check(s.undecoded.empty() || s.violations.empty());
  bool hard = false;
  for (uint32_t i = 0; i < kv_model_violations(h); ++i) {
    check(kv::utf8::valid(violation(h, i)) && kv_model_violation_amount(h, i) > 0.0);
    hard = hard || kv_model_violation_is_hard(h, i) == 1;
  }
  check(kv_model_feasible(h) == (s.undecoded.empty() && !hard ? 1 : 0));
  std::vector<int64_t> values(h->model.decls.size());
  for (uint32_t v = 0; v < h->model.decls.size(); ++v) {
    values[v] = kv_model_value(h, v);
    if (values[v] != std::numeric_limits<int64_t>::min()) check(h->model.decls[v].domain.index_of(values[v]).has_value());
  }
  // The answer, checked again from its values alone, breaks the same hard
  // constraints.
  if (!s.undecoded.empty()) return;
  check(kv_model_evaluate(h, values.data(), static_cast<uint32_t>(values.size())) == 1);
  check(kv_model_eval_feasible(h) == (hard ? 0 : 1));
}

// The same graph to the bit; comparing the structure costs far less than
// rendering both as text.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

bool same_graph(const kv::Graph& a, const kv::Graph& b) {
  return a.n == b.n && a.offsets == b.offsets && a.neighbours == b.neighbours && same_bits(a.weights, b.weights) &&
         same_bits(a.h, b.h);
}

// A compile after a penalty and a factor change re-weighs the last one; it
// must give what a full compile of the changed model gives, or fail as it.
void recompile_matches(kv_model* h, double factor) {
  if (!h->compiled) return;
  const double P = kv_model_penalty(h);
  check(kv_model_fixed_penalty(h, P * 3.0) == 1 || !std::isfinite(P * 3.0));
  for (uint32_t c = 0; c < h->model.constraints.size(); c += 2) kv_model_constraint_factor(h, c, factor);
  const uint32_t spins = kv_model_compile(h);
  const kv::Compiling<kv::Compiled> fresh = h->model.compile();
  const auto* full = std::get_if<kv::Compiled>(&fresh);
  check((spins != 0) == (full != nullptr));
  if (!full) {
    check(h->error == std::get<kv::CompileError>(fresh).text());
    return;
  }
  check(same_graph(h->compiled->graph, full->graph) && h->compiled->caveats == full->caveats &&
        h->compiled->ancillas == full->ancillas && h->compiled->constraints.size() == full->constraints.size());
  for (size_t c = 0; c < full->constraints.size(); ++c)
    check(std::bit_cast<uint64_t>(h->compiled->constraints[c].weight) ==
          std::bit_cast<uint64_t>(full->constraints[c].weight));
}

// The model written as OMMX reads back with as many variables, or the
// writer refuses it with a reason.
void ommx_round_trip(kv_model* h) {
  const uint64_t length = kv_model_ommx_model(h, nullptr, 0);
  if (length == 0) {
    check(!h->error.empty() && kv::utf8::valid(h->error));
    return;
  }
  std::vector<uint8_t> bytes(length);
  check(kv_model_ommx_model(h, bytes.data(), length) == length);
  kv_model* back = kv_model_from_ommx(bytes.data(), length);
  if (!back) return;  // e.g. a product whose values expand beyond the reader's limit
  check(kv_model_variables(back) == kv_model_variables(h));
  kv_model_free(back);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  kv_model* h = kv_model_new();
  uint8_t text[8];
  while (!in.empty()) {
    const uint32_t lits_before = kv_model_lits(h);
    const uint32_t linear_before = kv_model_linear_terms(h);
    const uint8_t op = in.byte() % 30;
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
        const uint32_t len = in.small() % 5;
        uint8_t name[4];
        for (uint32_t i = 0; i < len; ++i) name[i] = in.byte();
        kv_model_name(h, var, name, len);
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
        const uint32_t len = in.small() % 5;
        uint8_t name[4];
        for (uint32_t i = 0; i < len; ++i) name[i] = in.byte();
        kv_model_constraint_name(h, name, len);
        break;
      }
      case 29:
        kv_model_constraint_factor(h, in.small(), in.real());
        break;
    }
    if (op < 21 || op > 26) check(kv_model_linear_terms(h) == linear_before);
    if (op != 6 && op != 7 && op != 8 && op != 13 && op != 14 && op != 18) check(kv_model_lits(h) == lits_before);
    check(kv::utf8::valid(h->error));
    const double P = kv_model_penalty(h);
    check(std::isfinite(P) && P > 0.0);
  }
  add_energies(h->model);
  if (affordable(h->model)) {
    compile_and_solve(h);
    recompile_matches(h, 1.5 + static_cast<double>(size % 3));
  }
  ommx_round_trip(h);
  kv_model_free(h);
  return 0;
}
