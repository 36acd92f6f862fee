/*
 * Validates a factor's spins and weight, producing either a Factor or the first FactorError found,
 * and turns each error kind into a readable message. make checks in a fixed order: emptiness, then
 * a finite weight, then each spin against n, then repeats. Nothing is built until every check
 * passes.
 */
#include "factor.hpp"

#include <algorithm>
#include <cmath>

#include "numtext.hpp"

namespace kv {

std::string FactorError::text() const {
  switch (kind) {
    case Kind::Empty:
      return "a factor needs at least one variable";
    case Kind::RepeatedVariable:
      return "variable " + integer_text(var) + " appears " + integer_text(times) +
             " times in one factor; s*s = 1, so this is not the factor you wrote -- an even count collapses it to "
             "a constant and an odd count lowers its order";
    case Kind::OutOfRange:
      return "variable " + integer_text(var) + " is out of range for a model of " + integer_text(n) + " variables";
    case Kind::NonFinite:
      return "a factor's weight must be finite";
  }
  return {};
}

FactorResult Factor::make(std::span<const uint64_t> spins, uint64_t n, double weight) {
  using Kind = FactorError::Kind;
  if (spins.empty()) return FactorError{.kind = Kind::Empty};
  if (!std::isfinite(weight)) return FactorError{.kind = Kind::NonFinite};
  for (const uint64_t s : spins)
    if (s >= n) return FactorError{.kind = Kind::OutOfRange, .var = s, .n = n};

  std::vector<uint64_t> sorted(spins.begin(), spins.end());
  std::sort(sorted.begin(), sorted.end());
  // Sorting puts equal spins side by side, so each run from k up to end is one distinct spin, and
  // a run longer than one is a repeat. The first such run holds the smallest repeated spin. For
  // example, {3,1,3,3} sorts to {1,3,3,3}; the run starting at k=1 ends at 4, so spin 3 is
  // reported as appearing 3 times.
  for (size_t k = 0; k + 1 < sorted.size();) {
    size_t end = k + 1;
    while (end < sorted.size() && sorted[end] == sorted[k]) ++end;
    if (end - k > 1) return FactorError{.kind = Kind::RepeatedVariable, .var = sorted[k], .times = end - k};
    k = end;
  }

  Factor f;
  f.spins.reserve(spins.size());
  // The factor keeps the caller's order rather than the sorted copy's; the narrowing to 32 bits
  // relies on every spin having passed the check against n.
  for (const uint64_t s : spins) f.spins.push_back(static_cast<uint32_t>(s));
  f.weight = weight;
  return f;
}

}  // namespace kv
