// The parts the plot's files share: page geometry, text fitting, round ticks
// and axes. Not for the plot's users, who include plot.hpp.
#pragma once

#include <string>
#include <vector>

#include "plot.hpp"

namespace kv::tool::svg {

inline constexpr double kWidth = 760;
inline constexpr double kPanelHeight = 380;
inline constexpr double kHeadingHeight = 40;  // above the panels of a stacked document
inline constexpr double kPanelTop = 44, kPanelBottom = 58;
inline constexpr double kFont = 12, kTitleFont = 15, kHeadingFont = 16, kLabelFont = 13;
// Wider than the average glyph of a sans-serif face, so that estimated text
// boxes are never narrower than the rendered ones.
inline constexpr double kCharWidth = 0.64;
inline constexpr double kTickLength = 5, kTickGap = 8, kLabelGap = 12;
inline constexpr double kSwatch = 24;

// --- Text (plot_text.cpp) ---

// A coordinate or size with two decimals, as every attribute carries it.
std::string fixed(double v);

double text_width(const std::string& text, double font);

// Text that fits `width` at `font`, or at a smaller font down to `smallest`:
// directories of file paths go first, then the font size, then the middle of
// the text, so that its subject and its end (a verdict) stay.
struct Fitted {
  std::string text;
  double font;
};
Fitted fit(const std::string& text, double font, double width, double smallest);

void draw_text(std::string& svg, const std::string& cls, double x, double y, const char* anchor, double font,
               const std::string& text, const std::string& extra = "");

// --- Ticks and axes (plot_axes.cpp) ---

// Tick positions: `count` multiples of `step`, starting at `first` times step.
struct Ticks {
  double step = 1;
  long long first = 0;
  long long count = 2;

  double value(long long k) const { return static_cast<double>(first + k) * step; }
  double lo() const { return value(0); }
  double hi() const { return value(count - 1); }
};

// Round ticks covering [lo, hi]: the smallest step of 1, 2 or 5 times a power
// of ten that needs at most six intervals.
Ticks round_ticks(double lo, double hi);

// Tick text with as many decimals as the step needs and no more.
std::string tick_text(const Ticks& t, long long k);

// Width of a bar in data units: most of the smallest gap between levels.
double bar_width(const Chart& chart);

struct Axes {
  Ticks x, y;
};
Axes axes_of(const Chart& chart);

// Left and right margins shared by the panels of one document.
struct Margins {
  double left = 0, right = 0;
};
Margins margins_of(const std::vector<Chart>& panels);

}  // namespace kv::tool::svg
