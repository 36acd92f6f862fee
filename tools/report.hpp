// What the commands print: one report in either of its two forms, plain
// `key value` lines or one JSON object, and the files they write.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kv::tool {

std::string json_string(const std::string& s);

// JSON has no NaN or infinity: those become null.
std::string json_number(double v);

std::string spin_text(std::span<const int8_t> spins);
std::string json_spins(std::span<const int8_t> spins);

// The entries of a result in order, each in the text form, the JSON form or
// both; printed whole in the form asked for.
class Report {
 public:
  // `key text` as a line, "key":json in the object.
  void add(std::string key, std::string text, std::string json);
  // A value written alike in both forms: a number, true or false, null.
  void add(std::string key, const std::string& value) { add(std::move(key), value, value); }
  void json_only(std::string key, std::string json);
  // A whole line of the text form.
  void text_only(std::string line);

  void print(bool json) const;

 private:
  struct Entry {
    std::string key;
    std::string text;  // the whole line when key is empty
    std::string json;
    bool in_text;
    bool in_json;
  };
  std::vector<Entry> entries_;
};

// Replaces the file at path by content; a failure is a refusal naming the path.
void write_file(const std::string& path, const std::string& content);

}  // namespace kv::tool
