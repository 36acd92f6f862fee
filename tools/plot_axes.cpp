// Round ticks that cover the data, and the axes and margins they imply.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "plot_parts.hpp"

namespace kv::tool::svg {

Ticks round_ticks(double lo, double hi) {
  if (!(lo <= hi)) lo = 0, hi = 1;
  if (lo == hi) {
    const double half = lo == 0 ? 0.5 : std::fabs(lo) * 0.05;
    lo -= half;
    hi += half;
  }
  double power = std::pow(10.0, std::floor(std::log10((hi - lo) / 6)));
  for (;; power *= 10) {
    for (const double m : {1.0, 2.0, 5.0}) {
      Ticks t;
      t.step = m * power;
      // Tolerate rounding in the quotient so that data on a tick is not pushed a step out.
      t.first = static_cast<long long>(std::floor(lo / t.step + 1e-9));
      const auto last = static_cast<long long>(std::ceil(hi / t.step - 1e-9));
      t.count = last - t.first + 1;
      if (t.count <= 7 && t.lo() <= lo && t.hi() >= hi) return t;
    }
  }
}

// Tick text with as many decimals as the step needs and no more.
std::string tick_text(const Ticks& t, long long k) {
  const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(t.step) + 1e-9)));
  char buf[48];
  const double v = t.value(k);
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v == 0 ? 0.0 : v);
  return buf;
}

namespace {

struct Extent {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();

  void take(double v) {
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
};

}  // namespace

double bar_width(const Chart& chart) {
  std::vector<double> xs;
  for (const auto& s : chart.series)
    if (s.mark == Mark::bars)
      for (const double v : s.x)
        if (std::isfinite(v)) xs.push_back(v);
  std::sort(xs.begin(), xs.end());
  double gap = std::numeric_limits<double>::infinity();
  for (size_t i = 1; i < xs.size(); ++i)
    if (xs[i] > xs[i - 1]) gap = std::min(gap, xs[i] - xs[i - 1]);
  return std::isfinite(gap) ? gap * 0.8 : 0.8;
}

Axes axes_of(const Chart& chart) {
  Extent xe, ye;
  bool bars = false;
  for (const auto& s : chart.series) {
    for (const double v : s.x) xe.take(v);
    for (const double v : s.y) ye.take(v);
    bars = bars || s.mark == Mark::bars;
  }
  if (bars) {
    // Bars stand on zero and are wide; both must be inside the frame, and
    // the tallest bar must not end on the frame, where it would look cut off.
    const double half = bar_width(chart) / 2;
    xe.take(xe.lo - half);
    xe.take(xe.hi + half);
    ye.take(0);
    ye.take(ye.hi + (ye.hi - ye.lo) * 0.04);
  }
  return {round_ticks(xe.lo, xe.hi), round_ticks(ye.lo, ye.hi)};
}

Margins margins_of(const std::vector<Chart>& panels) {
  double widest_tick = 0, widest_entry = 0;
  for (const auto& chart : panels) {
    const Ticks y = axes_of(chart).y;
    for (long long k = 0; k < y.count; ++k) widest_tick = std::max(widest_tick, text_width(tick_text(y, k), kFont));
    if (chart.series.size() > 1)
      for (const auto& s : chart.series) widest_entry = std::max(widest_entry, text_width(s.name, kFont));
  }
  // The rotated y label stands in its own band left of the tick labels.
  Margins m;
  m.left = 10 + kLabelFont + kLabelGap + widest_tick + kTickGap;
  m.right = widest_entry > 0 ? 16 + kSwatch + 6 + widest_entry + 10 : 24;
  return m;
}

}  // namespace kv::tool::svg
