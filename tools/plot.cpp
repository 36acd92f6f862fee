#include "plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "numtext.hpp"

namespace kv::tool {

namespace {

constexpr double kWidth = 760;
constexpr double kPanelHeight = 380;
constexpr double kHeadingHeight = 40;  // above the panels of a stacked document
constexpr double kPanelTop = 44, kPanelBottom = 58;
constexpr double kFont = 12, kTitleFont = 15, kHeadingFont = 16, kLabelFont = 13;
// Wider than the average glyph of a sans-serif face, so that estimated text
// boxes are never narrower than the rendered ones.
constexpr double kCharWidth = 0.64;
constexpr double kTickLength = 5, kTickGap = 8, kLabelGap = 12;
constexpr double kSwatch = 24;
constexpr const char* kColours[] = {"#1f5fa8", "#c0392b", "#2e8b57", "#8e44ad", "#d68910", "#555555"};

std::string fixed(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

size_t glyphs(const std::string& text) {
  size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

double text_width(const std::string& text, double font) { return static_cast<double>(glyphs(text)) * kCharWidth * font; }

// Drops whole UTF-8 characters from the front (or back) until at most `keep` remain.
std::string keep_glyphs(const std::string& text, size_t keep, bool tail) {
  const size_t n = glyphs(text);
  if (n <= keep) return text;
  size_t skip = tail ? n - keep : keep, seen = 0, at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) {
      if (seen == skip) break;
      ++seen;
    }
  }
  return tail ? text.substr(at) : text.substr(0, at);
}

// Text that fits `width` at `font`, or at a smaller font down to `smallest`:
// directories of file paths go first, then the font size, then the middle of
// the text, so that its subject and its end (a verdict) stay.
struct Fitted {
  std::string text;
  double font;
};

Fitted fit(const std::string& text, double font, double width, double smallest) {
  auto room = [&](double size) { return static_cast<size_t>(width / (kCharWidth * size)); };
  if (glyphs(text) <= room(font)) return {text, font};
  std::string out;
  for (size_t at = 0; at <= text.size();) {
    const size_t end = std::min(text.find(' ', at), text.size());
    std::string word = text.substr(at, end - at);
    const size_t slash = word.rfind('/');
    if (slash != std::string::npos && slash > 0 && slash + 1 < word.size()) word = "…/" + word.substr(slash + 1);
    out += word;
    if (end < text.size()) out += ' ';
    at = end + 1;
  }
  for (; font > smallest && glyphs(out) > room(font); font -= 1) {
  }
  const size_t fits = room(font);
  if (glyphs(out) <= fits || fits < 3) return {out, font};
  const size_t head = (fits - 1) / 3;
  return {keep_glyphs(out, head, false) + "…" + keep_glyphs(out, fits - 1 - head, true), font};
}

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

struct Extent {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();

  void take(double v) {
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
};

// Width of a bar in data units: most of the smallest gap between levels.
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

struct Axes {
  Ticks x, y;
};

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

// Left and right margins shared by the panels of one document.
struct Margins {
  double left = 0, right = 0;
};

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

std::string data_text(const std::vector<double>& values) {
  std::string out;
  for (const double v : values) {
    if (!out.empty()) out += ' ';
    append_number(out, v);
  }
  return out;
}

std::string data_attributes(const Series& s) {
  return " class=\"series\" data-name=\"" + xml_escape(s.name) + "\" data-x=\"" + data_text(s.x) + "\" data-y=\"" +
         data_text(s.y) + "\"";
}

// Series take the palette in turn; reference bars are dark outlines instead,
// so that the measured bars beside them keep the first colour.
std::string colour_of(const Chart& chart, size_t k) {
  const auto& s = chart.series[k];
  if (s.mark == Mark::bars && s.dashed) return "#333333";
  size_t turn = 0;
  for (size_t i = 0; i < k; ++i) turn += chart.series[i].mark == Mark::bars && chart.series[i].dashed ? 0 : 1;
  return kColours[turn % 6];
}

// Thousands of draws drawn at full width merge into a block of colour.
double stroke_width(const Series& s) { return s.y.size() > 200 ? 0.7 : s.y.size() > 50 ? 1.2 : 1.8; }

void draw_text(std::string& svg, const std::string& cls, double x, double y, const char* anchor, double font,
               const std::string& text, const std::string& extra = "") {
  svg += "<text class=\"" + cls + "\" x=\"" + fixed(x) + "\" y=\"" + fixed(y) + "\" text-anchor=\"" + anchor +
         "\" font-size=\"" + fixed(font) + "\"" + extra + ">" + xml_escape(text) + "</text>\n";
}

// One chart drawn with its top edge at y = top; coordinates are absolute so
// that every element can be read without composing transforms.
void draw_panel(std::string& svg, const Chart& chart, double top, const Margins& margin) {
  const Axes axes = axes_of(chart);
  const double left = margin.left, pw = kWidth - margin.left - margin.right;
  const double ptop = top + kPanelTop, ph = kPanelHeight - kPanelTop - kPanelBottom, pbottom = ptop + ph;
  auto px = [&](double x) { return left + (x - axes.x.lo()) / (axes.x.hi() - axes.x.lo()) * pw; };
  auto py = [&](double y) { return ptop + (axes.y.hi() - y) / (axes.y.hi() - axes.y.lo()) * ph; };

  svg += "<g class=\"panel\">\n";
  const Fitted title = fit(chart.title, kTitleFont, kWidth - 20, kFont);
  draw_text(svg, "title", kWidth / 2, top + 26, "middle", title.font, title.text);

  // Grid lines behind the data, then the data, then the frame on top.
  svg += "<g class=\"grid\" stroke=\"#e4e4e4\" stroke-width=\"1\">\n";
  for (long long k = 1; k + 1 < axes.x.count; ++k)
    svg += "<line x1=\"" + fixed(px(axes.x.value(k))) + "\" y1=\"" + fixed(ptop) + "\" x2=\"" +
           fixed(px(axes.x.value(k))) + "\" y2=\"" + fixed(pbottom) + "\"/>\n";
  for (long long k = 1; k + 1 < axes.y.count; ++k)
    svg += "<line x1=\"" + fixed(left) + "\" y1=\"" + fixed(py(axes.y.value(k))) + "\" x2=\"" + fixed(left + pw) +
           "\" y2=\"" + fixed(py(axes.y.value(k))) + "\"/>\n";
  svg += "</g>\n";

  svg += "<g class=\"plot\">\n";
  const double half = bar_width(chart) / 2;
  for (size_t k = 0; k < chart.series.size(); ++k) {
    const auto& s = chart.series[k];
    const std::string colour = colour_of(chart, k);
    const size_t n = std::min(s.x.size(), s.y.size());
    auto finite = [&](size_t i) { return std::isfinite(s.x[i]) && std::isfinite(s.y[i]); };
    if (s.mark == Mark::bars) {
      // A reference is an outline over or under the measured bars, which are
      // translucent so that both stay visible where they meet.
      svg += "<g" + data_attributes(s) +
             (s.dashed ? " fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\""
                       : " fill=\"" + colour + "\" fill-opacity=\"0.55\" stroke=\"none\"") +
             ">\n";
      for (size_t i = 0; i < n; ++i) {
        if (!finite(i)) continue;
        const double x0 = px(s.x[i] - half), x1 = px(s.x[i] + half);
        const double y0 = py(std::max(s.y[i], 0.0)), y1 = py(std::min(s.y[i], 0.0));
        const double w = std::max(x1 - x0, 1.5);
        svg += "<rect x=\"" + fixed((x0 + x1 - w) / 2) + "\" y=\"" + fixed(y0) + "\" width=\"" + fixed(w) +
               "\" height=\"" + fixed(y1 - y0) + "\"/>\n";
      }
      svg += "</g>\n";
    } else {
      std::string points;
      for (size_t i = 0; i < n; ++i) {
        if (!finite(i)) continue;
        if (!points.empty()) points += ' ';
        points += fixed(px(s.x[i])) + "," + fixed(py(s.y[i]));
      }
      svg += "<polyline" + data_attributes(s) + " fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"" +
             fixed(stroke_width(s)) + "\" stroke-linejoin=\"round\"" + (s.dashed ? " stroke-dasharray=\"6 4\"" : "") +
             " points=\"" + points + "\"/>\n";
    }
  }
  svg += "</g>\n";

  svg += "<rect class=\"frame\" x=\"" + fixed(left) + "\" y=\"" + fixed(ptop) + "\" width=\"" + fixed(pw) +
         "\" height=\"" + fixed(ph) + "\" fill=\"none\" stroke=\"black\"/>\n";
  svg += "<g class=\"x-ticks\">\n";
  for (long long k = 0; k < axes.x.count; ++k) {
    const double x = px(axes.x.value(k));
    svg += "<line x1=\"" + fixed(x) + "\" y1=\"" + fixed(pbottom) + "\" x2=\"" + fixed(x) + "\" y2=\"" +
           fixed(pbottom + kTickLength) + "\" stroke=\"black\"/>\n";
    draw_text(svg, "tick", x, pbottom + kTickLength + 4 + kFont, "middle", kFont, tick_text(axes.x, k));
  }
  svg += "</g>\n<g class=\"y-ticks\">\n";
  for (long long k = 0; k < axes.y.count; ++k) {
    const double y = py(axes.y.value(k));
    svg += "<line x1=\"" + fixed(left - kTickLength) + "\" y1=\"" + fixed(y) + "\" x2=\"" + fixed(left) +
           "\" y2=\"" + fixed(y) + "\" stroke=\"black\"/>\n";
    draw_text(svg, "tick", left - kTickGap, y + 0.35 * kFont, "end", kFont, tick_text(axes.y, k));
  }
  svg += "</g>\n";
  draw_text(svg, "x-label", left + pw / 2, top + kPanelHeight - 12, "middle", kLabelFont, chart.x_label);
  // Rotated about its own anchor, with its baseline right of the glyphs.
  const double lx = 10 + kLabelFont * 0.8, ly = ptop + ph / 2;
  draw_text(svg, "y-label", lx, ly, "middle", kLabelFont, fit(chart.y_label, kLabelFont, ph, kLabelFont).text,
            " transform=\"rotate(-90 " + fixed(lx) + " " + fixed(ly) + ")\"");

  if (chart.series.size() > 1) {
    svg += "<g class=\"legend\">\n";
    for (size_t k = 0; k < chart.series.size(); ++k) {
      const auto& s = chart.series[k];
      const std::string colour = colour_of(chart, k);
      const double x = left + pw + 16, y = ptop + 12 + 22.0 * static_cast<double>(k);
      if (s.mark == Mark::bars) {
        svg += "<rect x=\"" + fixed(x) + "\" y=\"" + fixed(y - 6) + "\" width=\"" + fixed(kSwatch) +
               "\" height=\"12\"" +
               (s.dashed ? " fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\""
                         : " fill=\"" + colour + "\" fill-opacity=\"0.55\"") +
               "/>";
      } else {
        svg += "<line x1=\"" + fixed(x) + "\" y1=\"" + fixed(y) + "\" x2=\"" + fixed(x + kSwatch) + "\" y2=\"" +
               fixed(y) + "\" stroke=\"" + colour + "\" stroke-width=\"2\"" +
               (s.dashed ? " stroke-dasharray=\"6 4\"" : "") + "/>";
      }
      draw_text(svg, "legend", x + kSwatch + 6, y + 0.35 * kFont, "start", kFont, s.name);
    }
    svg += "</g>\n";
  }
  svg += "</g>\n";
}

std::string document(const std::vector<Chart>& panels, const std::string& title, bool heading) {
  const Margins margin = margins_of(panels);
  const double above = heading ? kHeadingHeight : 0;
  const double height = above + kPanelHeight * static_cast<double>(panels.size());
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fixed(kWidth) + "\" height=\"" + fixed(height) +
         "\" viewBox=\"0 0 " + fixed(kWidth) + " " + fixed(height) + "\" font-family=\"DejaVu Sans, sans-serif\"" +
         " font-size=\"" + fixed(kFont) + "\">\n";
  svg += "<title>" + xml_escape(title) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  if (heading) {
    const Fitted fitted = fit(title, kHeadingFont, kWidth - 20, kFont);
    draw_text(svg, "heading", kWidth / 2, 28, "middle", fitted.font, fitted.text, " font-weight=\"bold\"");
  }
  for (size_t k = 0; k < panels.size(); ++k)
    draw_panel(svg, panels[k], above + kPanelHeight * static_cast<double>(k), margin);
  svg += "</svg>\n";
  return svg;
}

}  // namespace

std::string xml_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters other than tab and newline are not allowed in XML 1.0.
        if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') out += ' ';
        else out += c;
    }
  }
  return out;
}

std::string short_number(double value) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.3g", value);
  return buf;
}

std::string render_svg(const std::vector<Chart>& panels, const std::string& title) {
  return document(panels, title, true);
}

std::string render_svg(const Chart& chart) { return document({chart}, chart.title, false); }

}  // namespace kv::tool
