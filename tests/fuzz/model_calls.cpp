// Builds a model from arbitrary calls (model_builder.hpp), then lays it out
// and adds every constraint's and term's energy, compiles it, solves it briefly
// and evaluates the answer. Nothing may crash, leak or misbehave, the error,
// caveat and violation texts must stay UTF-8, and the answer and its
// evaluation must be consistent with the model. The compiled text and
// recompiling (model_recompile) and the OMMX round trip (model_to_ommx) have
// targets of their own, so that each target's input stays cheap.
#include <cmath>
#include <cstddef>
#include <cstdint>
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
#include "model_builder.hpp"
#include "utf8.hpp"

namespace {

using model_fuzz::check;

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

// Every domain the calls can declare has at most 16 values or is refused as
// too wide, so compiling whatever was built stays small.
void compile_and_solve(kv_model* h) {
  const uint32_t spins = kv_model_compile(h);
  check(kv::utf8::valid(h->error));
  if (spins == 0) {
    check(!h->error.empty() && !h->compiled && kv_model_caveats(h) == 0);
    check(kv_model_solve(h, 1) == 0);
    return;
  }
  check(h->error.empty() && h->compiled && h->compiled->graph.n == spins);
  for (uint32_t i = 0; i < kv_model_caveats(h); ++i) check(kv::utf8::valid(caveat(h, i)));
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
  for (uint32_t i = 0; i < kv_model_notes(h); ++i) {
    std::string text(kv_model_note(h, i, nullptr, 0), '\0');
    kv_model_note(h, i, reinterpret_cast<uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    check(kv::utf8::valid(text));
  }
  // A read of the compiled graph, judged, says what decoding and checking it say.
  kv_sim* sim = kv_model_sim(h, 1, 1.0);
  check(sim != nullptr && kv_len(sim) == spins);
  std::vector<int8_t> read(spins);
  const uint64_t seed = 7;
  double energy = 0.0;
  check(kv_anneal_reads(sim, 1, &seed, 2, 1, 0.1, 1.0, read.data(), &energy) == 1);
  kv_free(sim);
  const uint32_t vars = static_cast<uint32_t>(h->compiled->slots.size());
  const uint32_t constraints = static_cast<uint32_t>(h->compiled->constraints.size());
  std::vector<int64_t> judged(vars);
  std::vector<double> amounts(constraints);
  double objective = 0.0;
  int32_t feasible = 0;
  check(kv_model_decode_reads(h, 1, read.data(), spins, vars, constraints, judged.data(), amounts.data(), &objective,
                              &feasible, nullptr) == 1);
  const kv::Solution decoded = h->compiled->decode(read);
  check(feasible == (decoded.feasible() ? 1 : 0));
  check(std::isnan(objective) == !decoded.undecoded.empty());
  if (decoded.undecoded.empty()) {
    size_t broken = 0;
    for (const double a : amounts) broken += a > 0.0 ? 1 : 0;
    check(broken == decoded.violations.size());
    for (uint32_t v = 0; v < vars; ++v) check(decoded.assignment.at(h->compiled->names[v]) == judged[v]);
  }
  // The answer, checked again from its values alone, breaks the same hard
  // constraints.
  if (!s.undecoded.empty()) return;
  check(kv_model_evaluate(h, values.data(), static_cast<uint32_t>(values.size())) == 1);
  check(kv_model_eval_feasible(h) == (hard ? 0 : 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv_model* h = model_fuzz::build_model(data, size);
  add_energies(h->model);
  if (model_fuzz::affordable(h->model)) compile_and_solve(h);
  kv_model_free(h);
  return 0;
}
