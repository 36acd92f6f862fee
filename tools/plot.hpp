// Charts as standalone SVG, written without any plotting dependency.
#pragma once

#include <string>
#include <vector>

namespace kv::tool {

// How a series is drawn. Long lines are drawn thinner so that thousands of
// draws stay readable.
enum class Mark { line, bars };

struct Series {
  std::string name;
  std::vector<double> x;
  std::vector<double> y;
  bool dashed = false;  // a reference: dashed lines, or bars drawn as outlines
  Mark mark = Mark::line;
};

struct Chart {
  std::string title;
  std::string x_label;
  std::string y_label;
  std::vector<Series> series;
};

// An SVG document with framed axes, ticks at round values (1, 2 or 5 times a
// power of ten) that cover the data, axis labels and, for two or more series,
// a legend. Each series is one element of class "series" (a <polyline> for a
// line, a <g> of <rect> for bars) whose data-name, data-x and data-y
// attributes carry its name and values in the library's number text.
// Non-finite points are left out of the drawing but kept in the data
// attributes. Text too wide for the page is shortened, file paths first.
std::string render_svg(const Chart& chart);

// Several charts stacked top to bottom under a heading with the given title,
// sharing their left and right margins so that the plot areas line up.
std::string render_svg(const std::vector<Chart>& panels, const std::string& title);

// A value with three significant digits, for titles: "0.5", "0.497", "12.3";
// NaN and infinities in the library's number text.
std::string short_number(double value);

// Text escaped for XML character data and attribute values.
std::string xml_escape(const std::string& text);

}  // namespace kv::tool
