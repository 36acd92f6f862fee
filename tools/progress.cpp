/*
 * Draws progress on standard error only when it is a terminal. Progress shows counted steps with a
 * best energy and an update rate, and ReadProgress shows the bytes read from a file. Both rewrite
 * one line in place with a carriage return and redraw it at most every 100 ms. open_ records an
 * unfinished line, so that stop or end closes it with a newline before other output.
 */
#include "progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "numtext.hpp"

namespace kv::tool {

Progress::Progress(const char* unit)
    : unit_(unit), on_(isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

void Progress::step(uint64_t done, uint64_t total, double best, uint64_t updates) {
  if (!on_) return;
  const auto now = std::chrono::steady_clock::now();
  // A step within 100 ms of the last drawing is skipped. The first step (no line open yet) and the
  // last step (done == total) are always drawn.
  if (done != total && open_ && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // Updates per second since construction. It is zero while no time has passed.
  const double rate = seconds > 0 ? static_cast<double>(updates) / seconds : 0.0;
  std::fprintf(stderr, "\r%s %llu/%llu  best %s  %.3g updates/s ", unit_, static_cast<unsigned long long>(done),
               static_cast<unsigned long long>(total), kv::number_text(best).c_str(), rate);
  // The last step closes its own line, so a later stop prints no extra newline.
  open_ = done != total;
  if (!open_) std::fputc('\n', stderr);
  std::fflush(stderr);
}

void Progress::stop() {
  if (open_) std::fputc('\n', stderr);
  open_ = false;
}

namespace {

// Small files are read before a line would be seen.
constexpr uint64_t kShownAbove = uint64_t{1} << 20;

}  // namespace

ReadProgress::ReadProgress(uint64_t total) : total_(total), on_(isatty(STDERR_FILENO) == 1) {}

void ReadProgress::step(uint64_t done) {
  done_ = done;
  // done_ is kept even when nothing is drawn, so that end can draw the final count. Nothing shows
  // until more than 2^20 bytes have been read.
  if (!on_ || done <= kShownAbove) return;
  const auto now = std::chrono::steady_clock::now();
  if (open_ && now - drawn_ < std::chrono::milliseconds(100)) return;
  drawn_ = now;
  draw(done);
}

void ReadProgress::end() {
  if (!open_) return;
  draw(done_);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  open_ = false;
}

void ReadProgress::draw(uint64_t done) {
  const double mb = static_cast<double>(done) / 1e6;
  if (total_ > 0)
    std::fprintf(stderr, "\rread %.1f/%.1f MB ", mb, static_cast<double>(std::max(total_, done)) / 1e6);
  else
    std::fprintf(stderr, "\rread %.1f MB ", mb);
  std::fflush(stderr);
  open_ = true;
}

}  // namespace kv::tool
