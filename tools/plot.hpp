// Line charts as standalone SVG, written without any plotting dependency.
#pragma once

#include <string>
#include <vector>

namespace kv::tool {

struct Series {
  std::string name;
  std::vector<double> x;
  std::vector<double> y;
  bool dashed = false;  // reference lines are dashed
};

struct Chart {
  std::string title;
  std::string x_label;
  std::string y_label;
  std::vector<Series> series;
};

// An SVG document with axes, ticks, labels and a legend. Each series is one
// <polyline class="series"> whose data-name and data-y attributes carry its
// name and the plotted values in the library's number text. Non-finite
// points are left out of the drawing but kept in data-y.
std::string render_svg(const Chart& chart);

// Several charts stacked top to bottom in one document with the given title.
std::string render_svg(const std::vector<Chart>& panels, const std::string& title);

// Text escaped for XML character data and attribute values.
std::string xml_escape(const std::string& text);

}  // namespace kv::tool
