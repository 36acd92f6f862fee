// Charts drawn as SVG: the panels with their grid, series, frame, ticks and
// legend, stacked into one document.
#include "plot.hpp"

#include <algorithm>
#include <cmath>

#include "numtext.hpp"
#include "plot_parts.hpp"

namespace kv::tool {

namespace {

using namespace svg;

// Six colours; colour_of takes them in turn modulo 6, so a seventh coloured series reuses the
// first.
constexpr const char* kColours[] = {"#1f5fa8", "#c0392b", "#2e8b57", "#8e44ad", "#d68910", "#555555"};

// Every value is written, non-finite ones included, so the data attributes keep points the drawing
// leaves out.
std::string data_text(const std::vector<double>& values) {
  std::string out;
  for (const double v : values) {
    if (!out.empty()) out += ' ';
    append_number(out, v);
  }
  return out;
}

// Shared by the bar group and the polyline, so both kinds of series carry the same attributes.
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
  // For series [measured bars, reference bars, line], the measured bars get the first colour, the
  // reference is #333333, and the line skips the reference's turn and gets the second colour.
  for (size_t i = 0; i < k; ++i) turn += chart.series[i].mark == Mark::bars && chart.series[i].dashed ? 0 : 1;
  return kColours[turn % 6];
}

// Thousands of draws drawn at full width merge into a block of colour.
double stroke_width(const Series& s) { return s.y.size() > 200 ? 0.7 : s.y.size() > 50 ? 1.2 : 1.8; }

// One chart drawn with its top edge at y = top; coordinates are absolute so
// that every element can be read without composing transforms.
void draw_panel(std::string& svg, const Chart& chart, double top, const Margins& margin) {
  // px and py map data onto the plot area; py is flipped because SVG y grows downward. With x
  // ticks 0 to 10, left 80 and pw 600, x = 5 lands at 380.
  const Axes axes = axes_of(chart);
  const double left = margin.left, pw = kWidth - margin.left - margin.right;
  const double ptop = top + kPanelTop, ph = kPanelHeight - kPanelTop - kPanelBottom, pbottom = ptop + ph;
  auto px = [&](double x) { return left + (x - axes.x.lo()) / (axes.x.hi() - axes.x.lo()) * pw; };
  auto py = [&](double y) { return ptop + (axes.y.hi() - y) / (axes.y.hi() - axes.y.lo()) * ph; };

  svg += "<g class=\"panel\">\n";
  // The title may shrink from kTitleFont down to kFont before it is shortened.
  const Fitted title = fit(chart.title, kTitleFont, kWidth - 20, kFont);
  draw_text(svg, "title", kWidth / 2, top + 26, "middle", title.font, title.text);

  // Grid lines behind the data, then the data, then the frame on top.
  svg += "<g class=\"grid\" stroke=\"#e4e4e4\" stroke-width=\"1\">\n";
  // Only the inner ticks get grid lines, since the outer ones fall on the frame.
  for (long long k = 1; k + 1 < axes.x.count; ++k)
    svg += "<line x1=\"" + fixed(px(axes.x.value(k))) + "\" y1=\"" + fixed(ptop) + "\" x2=\"" +
           fixed(px(axes.x.value(k))) + "\" y2=\"" + fixed(pbottom) + "\"/>\n";
  for (long long k = 1; k + 1 < axes.y.count; ++k)
    svg += "<line x1=\"" + fixed(left) + "\" y1=\"" + fixed(py(axes.y.value(k))) + "\" x2=\"" + fixed(left + pw) +
           "\" y2=\"" + fixed(py(axes.y.value(k))) + "\"/>\n";
  svg += "</g>\n";

  svg += "<g class=\"plot\">\n";
  // One width for every bar series, taken from the smallest gap between bar x values.
  const double half = bar_width(chart) / 2;
  for (size_t k = 0; k < chart.series.size(); ++k) {
    const auto& s = chart.series[k];
    const std::string colour = colour_of(chart, k);
    // Values past the end of the shorter of x and y are not drawn.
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
        // Each bar spans from zero to its value, so negative values hang below the zero line.
        const double y0 = py(std::max(s.y[i], 0.0)), y1 = py(std::min(s.y[i], 0.0));
        // A bar is never thinner than 1.5 px and stays centred: x0 100 and x1 101 give width 1.5
        // at x 99.75.
        const double w = std::max(x1 - x0, 1.5);
        svg += "<rect x=\"" + fixed((x0 + x1 - w) / 2) + "\" y=\"" + fixed(y0) + "\" width=\"" + fixed(w) +
               "\" height=\"" + fixed(y1 - y0) + "\"/>\n";
      }
      svg += "</g>\n";
    } else {
      std::string points;
      for (size_t i = 0; i < n; ++i) {
        // Skipped points are not marked; the line joins their finite neighbours.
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

  // Drawn after the data so the frame covers bar and line edges at the plot boundary.
  svg += "<rect class=\"frame\" x=\"" + fixed(left) + "\" y=\"" + fixed(ptop) + "\" width=\"" + fixed(pw) +
         "\" height=\"" + fixed(ph) + "\" fill=\"none\" stroke=\"black\"/>\n";
  svg += "<g class=\"x-ticks\">\n";
  // Unlike the grid, ticks include both ends of each axis.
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
    // Shifting the baseline by 0.35 of the font roughly centres the label on its tick.
    draw_text(svg, "tick", left - kTickGap, y + 0.35 * kFont, "end", kFont, tick_text(axes.y, k));
  }
  svg += "</g>\n";
  draw_text(svg, "x-label", left + pw / 2, top + kPanelHeight - 12, "middle", kLabelFont, chart.x_label);
  // Rotated about its own anchor, with its baseline right of the glyphs.
  const double lx = 10 + kLabelFont * 0.8, ly = ptop + ph / 2;
  // The smallest font equals the start, so a long y label is shortened, never shrunk.
  draw_text(svg, "y-label", lx, ly, "middle", kLabelFont, fit(chart.y_label, kLabelFont, ph, kLabelFont).text,
            " transform=\"rotate(-90 " + fixed(lx) + " " + fixed(ly) + ")\"");

  if (chart.series.size() > 1) {
    svg += "<g class=\"legend\">\n";
    for (size_t k = 0; k < chart.series.size(); ++k) {
      const auto& s = chart.series[k];
      const std::string colour = colour_of(chart, k);
      // Legend entries sit in the right margin, 22 px apart, which margins_of widened for the
      // longest name.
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
  // Margins come from all panels together so the plot areas of a stack line up.
  const Margins margin = margins_of(panels);
  const double above = heading ? kHeadingHeight : 0;
  // Three panels under a heading make a page 40 + 3 × 380 = 1180 high.
  const double height = above + kPanelHeight * static_cast<double>(panels.size());
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + fixed(kWidth) + "\" height=\"" + fixed(height) +
         "\" viewBox=\"0 0 " + fixed(kWidth) + " " + fixed(height) + "\" font-family=\"DejaVu Sans, sans-serif\"" +
         " font-size=\"" + fixed(kFont) + "\">\n";
  svg += "<title>" + xml_escape(title) + "</title>\n";
  // A white background so the chart stays readable where a viewer shows transparency dark.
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

std::string render_svg(const std::vector<Chart>& panels, const std::string& title) {
  return document(panels, title, true);
}

// A single chart has no heading; its title is the document's <title> and is drawn only as the
// panel title.
std::string render_svg(const Chart& chart) { return document({chart}, chart.title, false); }

}  // namespace kv::tool
