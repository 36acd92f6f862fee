// The tool's dealings with the operating system: whole-file reads, output
// files replaced atomically, standard output written and checked at the end,
// and the signals that stop a run.
#pragma once

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stop.hpp"

namespace kv::tool {

// Reads the whole file at path into bytes; on failure the reason, as strerror
// words ("Is a directory", "No such file or directory").
std::optional<std::string> read_file(const std::string& path, std::string& bytes);

// A file read a piece at a time, so that a caller can show how far it got.
class InputFile {
 public:
  InputFile() = default;
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // Opens the file at path; on failure the reason, as read_file gives it.
  std::optional<std::string> open(const std::string& path);
  // Whether it is a regular file, and then its size when opened (a hint: a
  // growing file is read to its end).
  bool regular() const { return regular_; }
  uint64_t size() const { return size_; }
  // Appends the next count bytes to out, fewer only at the end of the file;
  // on failure the reason.
  std::optional<std::string> append(std::string& out, size_t count);

 private:
  int fd_ = -1;
  bool regular_ = false;
  uint64_t size_ = 0;
};

// A gzip stream (one member or several) starts with these two bytes.
bool gzip_bytes(std::string_view bytes);

// How far a compressed input may expand: 16 MiB plus 128 times its own size,
// far above what text of numbers compresses by, so that a small file cannot
// claim unbounded memory.
uint64_t gunzip_limit(uint64_t compressed);

// The bytes a gzip stream holds, or why they cannot be had (a damaged
// stream, or one that expands beyond gunzip_limit).
std::optional<std::string> gunzip(std::string_view compressed, std::string& out);

// content as one gzip member (no name, no time stamp, so the same content
// gives the same bytes).
std::string gzip(std::string_view content);

// Replaces the file at path by content through a temporary file in the same
// directory that is renamed over it once fully written and closed, so path
// holds either its old content or the new one. A symbolic link at path keeps
// pointing where it did and its target gets the content, even when the target
// does not exist yet (it fails when the target's directory does not); a device
// or pipe is written in place. On failure the temporary is removed and the
// reason given.
std::optional<std::string> replace_file(const std::string& path, std::string_view content);

// Standard output is collected and written once, by finish_stdout, so that a
// failed write is seen and reported instead of passing silently.
[[gnu::format(printf, 1, 2)]] void print(const char* format, ...);
void print_text(std::string_view text);

// Writes what print collected and closes standard output; the reason on failure.
std::optional<std::string> finish_stdout();

// Installs the handlers of SIGINT, SIGTERM and SIGHUP, and makes sure the
// standard descriptors are open so that no file the tool creates takes their
// place (a closed standard output then fails its writes).
void install_signal_handlers();

// Between begin_interruptible and end_interruptible the first signal only sets
// interrupted(); the run polls it and reports what it has. Outside, and on a
// second signal, the tool removes its temporary file and exits at once.
void begin_interruptible();
void end_interruptible();

// The number of the first signal received while interruptible, or 0.
int interrupted();

// The flag that signal also sets, for the library's runs to look at between
// their steps (a time limit may set it too; interrupted() tells them apart).
kv::StopFlag& stop_flag();

const char* signal_name(int signal);

}  // namespace kv::tool
