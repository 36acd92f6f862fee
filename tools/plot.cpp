#include "plot.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "numtext.hpp"

namespace kv::tool {

namespace {

constexpr double kWidth = 720, kHeight = 440;
constexpr double kLeft = 80, kRight = 200, kTop = 40, kBottom = 60;
constexpr const char* kColours[] = {"#1f5fa8", "#c0392b", "#2e8b57", "#8e44ad", "#d68910", "#555555"};

struct Range {
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();

  void take(double v) {
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  void settle() {
    if (!(lo <= hi)) lo = 0, hi = 1;
    if (lo == hi) lo -= 0.5, hi += 0.5;
    const double pad = (hi - lo) * 0.05;
    lo -= pad;
    hi += pad;
  }
};

// Short labels for ticks: up to 4 significant digits.
std::string tick_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4g", std::fabs(v) < 1e-12 ? 0.0 : v);
  return buf;
}

std::string fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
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

namespace {

// One chart drawn with its top edge at y = top.
void draw_panel(std::string& svg, const Chart& chart, double top) {
  Range xr, yr;
  for (const auto& s : chart.series) {
    for (const double v : s.x) xr.take(v);
    for (const double v : s.y) yr.take(v);
  }
  xr.settle();
  yr.settle();
  const double pw = kWidth - kLeft - kRight, ph = kHeight - kTop - kBottom;
  auto px = [&](double x) { return kLeft + (x - xr.lo) / (xr.hi - xr.lo) * pw; };
  auto py = [&](double y) { return kTop + (yr.hi - y) / (yr.hi - yr.lo) * ph; };

  svg += "<g class=\"panel\" transform=\"translate(0 " + fixed(top) + ")\">\n";
  svg += "<text class=\"title\" x=\"" + fixed(kLeft + pw / 2) + "\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">" +
         xml_escape(chart.title) + "</text>\n";

  // Axes with five ticks each.
  svg += "<g class=\"axes\" stroke=\"black\" fill=\"none\">\n";
  svg += "<rect x=\"" + fixed(kLeft) + "\" y=\"" + fixed(kTop) + "\" width=\"" + fixed(pw) + "\" height=\"" +
         fixed(ph) + "\"/>\n</g>\n<g class=\"ticks\">\n";
  for (int k = 0; k <= 4; ++k) {
    const double xv = xr.lo + (xr.hi - xr.lo) * k / 4, yv = yr.lo + (yr.hi - yr.lo) * k / 4;
    svg += "<line x1=\"" + fixed(px(xv)) + "\" y1=\"" + fixed(kTop + ph) + "\" x2=\"" + fixed(px(xv)) + "\" y2=\"" +
           fixed(kTop + ph + 5) + "\" stroke=\"black\"/>";
    svg += "<text x=\"" + fixed(px(xv)) + "\" y=\"" + fixed(kTop + ph + 18) + "\" text-anchor=\"middle\">" +
           tick_text(xv) + "</text>\n";
    svg += "<line x1=\"" + fixed(kLeft - 5) + "\" y1=\"" + fixed(py(yv)) + "\" x2=\"" + fixed(kLeft) + "\" y2=\"" +
           fixed(py(yv)) + "\" stroke=\"black\"/>";
    svg += "<text x=\"" + fixed(kLeft - 8) + "\" y=\"" + fixed(py(yv) + 4) + "\" text-anchor=\"end\">" +
           tick_text(yv) + "</text>\n";
  }
  svg += "</g>\n";
  svg += "<text class=\"x-label\" x=\"" + fixed(kLeft + pw / 2) + "\" y=\"" + fixed(kHeight - 15) +
         "\" text-anchor=\"middle\">" + xml_escape(chart.x_label) + "</text>\n";
  svg += "<text class=\"y-label\" transform=\"translate(20 " + fixed(kTop + ph / 2) +
         ") rotate(-90)\" text-anchor=\"middle\">" + xml_escape(chart.y_label) + "</text>\n";

  svg += "<g class=\"plot\" fill=\"none\" stroke-width=\"1.8\">\n";
  for (size_t k = 0; k < chart.series.size(); ++k) {
    const auto& s = chart.series[k];
    std::string points, values;
    for (size_t i = 0; i < s.y.size(); ++i) {
      if (!values.empty()) values += ' ';
      append_number(values, s.y[i]);
      if (i < s.x.size() && std::isfinite(s.x[i]) && std::isfinite(s.y[i])) {
        if (!points.empty()) points += ' ';
        points += fixed(px(s.x[i])) + "," + fixed(py(s.y[i]));
      }
    }
    svg += "<polyline class=\"series\" data-name=\"" + xml_escape(s.name) + "\" data-y=\"" + values +
           "\" stroke=\"" + kColours[k % 6] + "\"" + (s.dashed ? " stroke-dasharray=\"6 4\"" : "") + " points=\"" +
           points + "\"/>\n";
  }
  svg += "</g>\n<g class=\"legend\">\n";
  for (size_t k = 0; k < chart.series.size(); ++k) {
    const double y = kTop + 10 + 20.0 * static_cast<double>(k);
    const double x = kWidth - kRight + 15;
    svg += "<line x1=\"" + fixed(x) + "\" y1=\"" + fixed(y) + "\" x2=\"" + fixed(x + 24) + "\" y2=\"" + fixed(y) +
           "\" stroke=\"" + kColours[k % 6] + "\" stroke-width=\"2\"" +
           (chart.series[k].dashed ? " stroke-dasharray=\"6 4\"" : "") + "/>";
    svg += "<text x=\"" + fixed(x + 30) + "\" y=\"" + fixed(y + 4) + "\">" + xml_escape(chart.series[k].name) +
           "</text>\n";
  }
  svg += "</g>\n</g>\n";
}

}  // namespace

std::string render_svg(const std::vector<Chart>& panels, const std::string& title) {
  const double height = kHeight * static_cast<double>(panels.size());
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fixed(kWidth) + "\" height=\"" + fixed(height) +
         "\" viewBox=\"0 0 " + fixed(kWidth) + " " + fixed(height) + "\" font-family=\"sans-serif\" font-size=\"12\">\n";
  svg += "<title>" + xml_escape(title) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  for (size_t k = 0; k < panels.size(); ++k) draw_panel(svg, panels[k], kHeight * static_cast<double>(k));
  svg += "</svg>\n";
  return svg;
}

std::string render_svg(const Chart& chart) { return render_svg(std::vector<Chart>{chart}, chart.title); }

}  // namespace kv::tool
