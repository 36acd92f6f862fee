/*
 * Builds the text and JSON forms of a command's output. Helpers render strings, numbers and spins
 * for either form. Report keeps its entries in the order they were added, each flagged for the
 * forms that show it, and print joins them into one write.
 */
#include "report.hpp"

#include <cmath>
#include <cstdio>

#include "args.hpp"
#include "files.hpp"
#include "numtext.hpp"

namespace kv::tool {

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string json_number(double v) { return std::isfinite(v) ? kv::number_text(v) : "null"; }

std::string spin_text(std::span<const int8_t> spins) {
  std::string s;
  // Any positive value prints as +; zero and negative values print as -.
  for (const int8_t v : spins) s += v > 0 ? '+' : '-';
  return s;
}

std::string json_spins(std::span<const int8_t> spins) {
  std::string s = "[";
  for (size_t i = 0; i < spins.size(); ++i) {
    if (i > 0) s += ',';
    // Widened to int so that each spin prints as a number rather than as a character.
    s += std::to_string(int{spins[i]});
  }
  return s + "]";
}

void Report::add(std::string key, std::string text, std::string json) {
  entries_.push_back({std::move(key), std::move(text), std::move(json), true, true});
}

void Report::json_only(std::string key, std::string json) {
  entries_.push_back({std::move(key), {}, std::move(json), false, true});
}

void Report::text_only(std::string line) { entries_.push_back({{}, std::move(line), {}, true, false}); }

void Report::print(bool json) const {
  std::string out;
  if (json) {
    for (const auto& e : entries_)
      if (e.in_json) out += (out.empty() ? "\"" : ",\"") + e.key + "\":" + e.json;
    out = "{" + out + "}\n";
  } else {
    for (const auto& e : entries_)
      if (e.in_text) out += (e.key.empty() ? e.text : e.key + " " + e.text) + "\n";
  }
  print_text(out);
}

void write_file(const std::string& path, const std::string& content) {
  // A returned reason means the write failed. It is passed to fail with kRefused, naming the path.
  if (const auto reason = replace_file(path, content)) fail("cannot write " + path + ": " + *reason, kRefused);
}

}  // namespace kv::tool
