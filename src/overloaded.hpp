// The usual visitor helper: one callable made of several lambdas.
#pragma once

namespace kv {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace kv
