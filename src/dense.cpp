#include "dense.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kv {

namespace dense {

Padded Padded::from_graph(const Graph& graph) {
  Padded p;
  p.n = graph.n;
  uint64_t widest = 0;
  for (uint64_t i = 0; i < graph.n; ++i) widest = std::max(widest, graph.degree(i));
  p.k = widest == 0 ? 1 : widest;
  p.nbr.resize(p.n * p.k);
  p.w.assign(p.n * p.k, 0.0);
  p.mask.assign(p.n * p.k, 0);
  for (uint64_t i = 0; i < graph.n; ++i) {
    const uint64_t row = i * p.k;
    std::fill_n(p.nbr.begin() + static_cast<ptrdiff_t>(row), p.k, static_cast<uint32_t>(i));
    for (uint64_t s = 0; s < graph.degree(i); ++s) {
      p.nbr[row + s] = graph.neighbours[graph.offsets[i] + s];
      p.w[row + s] = graph.weights[graph.offsets[i] + s];
      p.mask[row + s] = 1;
    }
  }
  p.h = graph.h;
  return p;
}

}  // namespace dense

namespace {

// Round to nearest single precision, spelled out beyond the f32 range where a
// plain conversion is undefined: from the midpoint between the largest float
// and 2^128 upwards the nearest value is infinity (ties go to the even end).
float to_f32(double x) {
  constexpr double kLargest = std::numeric_limits<float>::max();
  constexpr double kMidpoint = 0x1.ffffffp127;
  const float sign = std::signbit(x) ? -1.0f : 1.0f;
  const double magnitude = std::fabs(x);
  if (magnitude >= kMidpoint) return sign * std::numeric_limits<float>::infinity();
  if (magnitude > kLargest) return sign * std::numeric_limits<float>::max();
  return static_cast<float>(x);
}

}  // namespace

GpuModel GpuModel::from_graph(const Graph& graph) {
  dense::Padded p = dense::Padded::from_graph(graph);
  GpuModel m;
  m.nbr = std::move(p.nbr);
  m.w.resize(p.w.size());
  std::transform(p.w.begin(), p.w.end(), m.w.begin(), to_f32);
  m.h.resize(p.h.size());
  std::transform(p.h.begin(), p.h.end(), m.h.begin(), to_f32);
  m.classes = graph.classes;
  m.n = static_cast<uint32_t>(p.n);
  m.k = static_cast<uint32_t>(p.k);
  return m;
}

}  // namespace kv
