// A progress line on a terminal only, overwritten in place; never in pipes or logs.
#pragma once

#include <chrono>
#include <cstdint>

namespace kv::tool {

class Progress {
 public:
  // unit names a step in the line: "rung", "read", "draw".
  explicit Progress(const char* unit);

  // done of total steps, the best energy so far and the updates made. The
  // line is redrawn at most ten times a second, and always at the end.
  void step(uint64_t done, uint64_t total, double best, uint64_t updates);

  // Ends the line of a run cut short, so that what follows starts on its own.
  void stop();

 private:
  const char* unit_;
  bool on_;
  bool open_ = false;  // a progress line waits for its end
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_{};
};

// The bytes of a file read so far, drawn as Progress draws its steps, once
// more than a megabyte has been read: `read 12.6/250.0 MB`.
class ReadProgress {
 public:
  // total 0: not known (a pipe), and then only the bytes read are shown.
  explicit ReadProgress(uint64_t total);

  void step(uint64_t done);

  // Draws the last count and ends the line, when a line was drawn.
  void end();

 private:
  void draw(uint64_t done);

  uint64_t total_;
  bool on_;
  bool open_ = false;
  uint64_t done_ = 0;
  std::chrono::steady_clock::time_point drawn_{};
};

}  // namespace kv::tool
