// Text on the page: widths estimated from glyph counts, fitting a line into
// its room, and escaping.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "numtext.hpp"
#include "plot_parts.hpp"

namespace kv::tool {

namespace svg {

std::string fixed(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

namespace {

size_t glyphs(const std::string& text) {
  size_t n = 0;
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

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

}  // namespace

double text_width(const std::string& text, double font) { return static_cast<double>(glyphs(text)) * kCharWidth * font; }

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

void draw_text(std::string& svg, const std::string& cls, double x, double y, const char* anchor, double font,
               const std::string& text, const std::string& extra) {
  svg += "<text class=\"" + cls + "\" x=\"" + fixed(x) + "\" y=\"" + fixed(y) + "\" text-anchor=\"" + anchor +
         "\" font-size=\"" + fixed(font) + "\"" + extra + ">" + xml_escape(text) + "</text>\n";
}

}  // namespace svg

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
  // The C library's "nan" and "-nan" are not the library's spelling.
  if (!std::isfinite(value)) return number_text(value);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.3g", value);
  return buf;
}

}  // namespace kv::tool
