/*
 * File and output helpers, together with the signal handling the tool shares: whole-file and
 * chunked reads, gzip detection, bounded decompression, compression, replacing a file through a
 * hidden temporary, and a stdout buffer that finish_stdout writes out at the end.
 * install_signal_handlers sends SIGINT, SIGTERM and SIGHUP to on_signal. Between
 * begin_interruptible and end_interruptible the first such signal is only recorded and raises the
 * stop flag. Otherwise the handler removes any temporary replace_file has live and exits with 128
 * plus the signal. replace_file publishes the temporary's name in g_temp only while those signals
 * are blocked.
 */
#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include <zlib.h>

namespace kv::tool {

namespace {

// Shared with the signal handler, hence plain and volatile: the temporary file
// being written, if any, and whether a signal should only be noted.
volatile sig_atomic_t g_signal = 0;
// Set by begin_interruptible; while it is set, the first stop signal is noted instead of ending
// the process.
volatile sig_atomic_t g_interruptible = 0;
// 1 while g_temp names a temporary file that exists and must be unlinked if the process is killed.
volatile sig_atomic_t g_temp_live = 0;
// A fixed buffer rather than a std::string, so the handler reads the name without allocating;
// replace_file refuses names that do not fit with their terminating NUL.
char g_temp[4096];
// Raised by the handler so that running searches stop between steps; stop_flag() hands it out.
kv::StopFlag g_stop{false};

// Everything print and print_text produce, held until finish_stdout writes it in one go.
std::string g_stdout;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A second signal while interruptible finds g_signal already set and takes the exit path below, so
// pressing Ctrl-C twice ends the process at once.
extern "C" void on_signal(int signal) {
  if (g_interruptible && g_signal == 0) {
    g_signal = signal;
    g_stop.store(true, std::memory_order_relaxed);  // lock-free: safe here
    return;
  }
  // Removes a half-written temporary so that no hidden file is left beside the target.
  if (g_temp_live) ::unlink(g_temp);
  const char* text = signal == SIGINT    ? "kelvarin: interrupted by SIGINT\n"
                     : signal == SIGTERM ? "kelvarin: interrupted by SIGTERM\n"
                                         : "kelvarin: interrupted by SIGHUP\n";
  // The result of write is discarded, since the process exits next whatever it returns.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  ::_exit(128 + signal);
}

// Keeps the stop signals out while the temporary file's name is being
// published to or withdrawn from the handler.
class SignalsHeld {
 public:
  // Blocks the three stop signals and saves the previous mask; the destructor restores that mask
  // exactly, so nested holds unwind correctly.
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : kSignals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &old_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// The system's message for an errno value, the error text these functions return.
std::string reason(int error) { return std::strerror(error); }

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view content) {
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (w == 0) return EIO;
    done += static_cast<size_t>(w);
  }
  return 0;
}

// Opens without O_CREAT or O_TRUNC, so the path must already exist; replace_file uses it only for
// existing non-regular files such as /dev/null or a pipe.
std::optional<std::string> write_in_place(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return reason(errno);
  int error = write_all(fd, content);
  // A close failure is reported only when the writes themselves succeeded, so the first error
  // wins.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) return reason(error);
  return std::nullopt;
}

}  // namespace

// Reads the whole file into bytes and returns nothing on success or the error text on failure.
// bytes is cleared only once the open and fstat have succeeded, and a directory is refused with
// EISDIR.
std::optional<std::string> read_file(const std::string& path, std::string& bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return reason(errno);
  struct stat st {};
  std::optional<std::string> error;
  if (::fstat(fd, &st) != 0) {
    error = reason(errno);
  } else if (S_ISDIR(st.st_mode)) {
    error = reason(EISDIR);
  } else {
    // The size is only a hint: pipes and growing files are read to their end.
    bytes.clear();
    // Only a regular file's size is used to reserve space; reading still goes on until read
    // returns 0.
    if (S_ISREG(st.st_mode)) bytes.reserve(static_cast<size_t>(st.st_size));
    char chunk[1 << 16];
    while (true) {
      // Reads in 64 KiB pieces from a stack buffer, retrying EINTR and stopping at end of file or
      // at the first other error.
      const ssize_t r = ::read(fd, chunk, sizeof chunk);
      if (r < 0) {
        if (errno == EINTR) continue;
        error = reason(errno);
        break;
      }
      if (r == 0) break;
      bytes.append(chunk, static_cast<size_t>(r));
    }
  }
  ::close(fd);
  return error;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

// fd_ is kept even when fstat fails afterwards, so the destructor closes it. size_ is the file's
// size for a regular file and 0 for anything else.
std::optional<std::string> InputFile::open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return reason(errno);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return reason(errno);
  if (S_ISDIR(st.st_mode)) return reason(EISDIR);
  regular_ = S_ISREG(st.st_mode);
  size_ = regular_ ? static_cast<uint64_t>(st.st_size) : 0;
  return std::nullopt;
}

// Appends up to count bytes to out, fewer at end of file. out is first grown by count and then
// shrunk to the bytes actually read, also on error, so it never ends with unread filler.
std::optional<std::string> InputFile::append(std::string& out, size_t count) {
  const size_t start = out.size();
  out.resize(start + count);
  size_t done = 0;
  while (done < count) {
    const ssize_t r = ::read(fd_, out.data() + start + done, count - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      out.resize(start + done);
      return reason(errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  out.resize(start + done);
  return std::nullopt;
}

// Tests for the two gzip magic bytes 0x1f 0x8b; shorter input is never taken as gzip.
bool gzip_bytes(std::string_view bytes) { return bytes.size() >= 2 && bytes[0] == '\x1f' && bytes[1] == '\x8b'; }

// The largest output gunzip accepts: 16 MiB plus 128 times the compressed size, so a 1 MB file may
// expand to 16 MiB plus 128 MB.
uint64_t gunzip_limit(uint64_t compressed) { return (uint64_t{16} << 20) + 128 * compressed; }

// Inflates the whole of compressed into out, returning nothing on success or the reason it failed.
// The input is fed in pieces of at most UINT32_MAX bytes, since avail_in is a 32-bit uInt. The
// output passes through a 64 KiB buffer, and the limit is checked before each append, so out never
// grows past it.
std::optional<std::string> gunzip(std::string_view compressed, std::string& out) {
  const uint64_t limit = gunzip_limit(compressed.size());
  z_stream z{};
  // 15 + 32: any window size, with the gzip (or zlib) header detected.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return std::string("the decompressor could not start");
  out.clear();
  // Reserves four times the compressed size, but never more than the limit.
  out.reserve(std::min<uint64_t>(limit, 4 * compressed.size()));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(std::min<size_t>(compressed.size(), UINT32_MAX));
  size_t fed = z.avail_in;
  char chunk[1 << 16];
  std::optional<std::string> error;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(chunk);
    z.avail_out = sizeof chunk;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = sizeof chunk - z.avail_out;
    if (out.size() + produced > limit) {
      error = "it expands beyond " + std::to_string(limit) + " bytes (16 MiB plus 128 times its compressed size); "
              "decompress it first if that is intended";
      break;
    }
    out.append(chunk, produced);
    // Once zlib has used up the current piece of input, the next piece, up to UINT32_MAX bytes, is
    // handed over.
    if (z.avail_in == 0 && fed < compressed.size()) {
      const size_t more = std::min<size_t>(compressed.size() - fed, UINT32_MAX);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + fed));
      z.avail_in = static_cast<uInt>(more);
      fed += more;
    }
    // At the end of one gzip member the stream is reset to read the next, and decompression stops
    // only when all input has been fed and used.
    if (rc == Z_STREAM_END) {
      // Another member may follow (concatenated .gz files are one stream).
      if (z.avail_in == 0 && fed == compressed.size()) break;
      if (inflateReset(&z) != Z_OK) {
        error = "the compressed stream is damaged";
        break;
      }
      continue;
    }
    // A buffer error with every byte fed and consumed means the data stopped in the middle of a
    // member.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && fed == compressed.size()) {
      error = "the compressed stream ends early";
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error = std::string("the compressed stream is damaged") + (z.msg ? std::string(" (") + z.msg + ")" : "");
      break;
    }
  }
  inflateEnd(&z);
  // On any error, out is emptied, so a caller never sees partial output.
  if (error) out.clear();
  return error;
}

// Compresses content into one gzip member. Failure to start the compressor is reported as
// std::bad_alloc.
std::string gzip(std::string_view content) {
  z_stream z{};
  // 15 + 16: the largest window, written with a gzip header.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
  // Starts from zlib's worst-case bound plus a margin; the buffer is doubled whenever it fills, so
  // a larger output is still handled.
  std::string out(deflateBound(&z, content.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
  size_t fed = 0, written = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && fed < content.size()) {
      const size_t more = std::min<size_t>(content.size() - fed, UINT32_MAX);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data() + fed));
      z.avail_in = static_cast<uInt>(more);
      fed += more;
    }
    if (written == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + written);
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - written, UINT32_MAX));
    const size_t before = z.avail_out;
    // Z_FINISH is passed only once every byte has been handed to zlib, and the loop runs until
    // deflate reports the end of the stream.
    rc = deflate(&z, fed == content.size() ? Z_FINISH : Z_NO_FLUSH);
    written += before - z.avail_out;
  }
  deflateEnd(&z);
  out.resize(written);
  return out;
}

namespace {

// Where a symbolic link at path leads, followed link by link (at most 40, as
// the kernel allows), whether or not its last target exists yet; path itself
// when it is no link.
std::optional<std::string> link_target(const std::string& given, std::string& path) {
  // Each hop uses lstat, so a missing final target ends the loop with that path rather than an
  // error; this lets replace_file create a link's target.
  path = given;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0) return reason(errno);
    if (static_cast<size_t>(length) >= target.size()) return reason(ENAMETOOLONG);
    target.resize(static_cast<size_t>(length));
    if (target.empty()) return reason(ENOENT);
    // A relative target is taken from the link's own directory: the link out/a.kvp pointing to
    // b.kvp gives out/b.kvp.
    if (target[0] != '/') {
      const size_t slash = path.rfind('/');
      if (slash != std::string::npos) target = path.substr(0, slash + 1) + target;
    }
    path = target;
  }
  // Still a link after 40 hops: reported as a loop.
  return reason(ELOOP);
}

}  // namespace

// Writes content to the file given by the link-resolved path and returns the error text on
// failure. A regular or new file is replaced by writing a hidden temporary beside it, syncing it
// and renaming it over the target, so the target holds either its old or its new content.
std::optional<std::string> replace_file(const std::string& given, std::string_view content) {
  // A symbolic link stays in place and its target gets the new content.
  std::string path;
  if (auto error = link_target(given, path)) return error;
  struct stat st {};
  // stat follows links, but path is already resolved, so this describes the final target.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return reason(EISDIR);
  // /dev/null, a terminal or a pipe cannot be renamed over, nor need to be.
  if (exists && !S_ISREG(st.st_mode)) return write_in_place(path, content);

  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in '/' has no file name to write.
  if (base.empty()) return reason(EISDIR);
  // Hidden, and short enough that the name stays within the file system's limit.
  const std::string temp = directory + "." + base.substr(0, 200) + ".XXXXXX";
  if (temp.size() >= sizeof g_temp) return reason(ENAMETOOLONG);

  int fd = -1;
  {
    // With the signals blocked, the handler sees either no live temporary or g_temp already
    // holding mkstemp's finished name.
    SignalsHeld held;
    std::memcpy(g_temp, temp.c_str(), temp.size() + 1);
    fd = ::mkstemp(g_temp);
    if (fd < 0) return reason(errno);
    g_temp_live = 1;
  }
  // Removes the temporary and withdraws its name under the same blocked signals, then returns the
  // error's text.
  auto discard = [&](int error) {
    SignalsHeld held;
    ::unlink(g_temp);
    g_temp_live = 0;
    return reason(error);
  };

  // mkstemp makes the file private; give it the mode the target has or a new
  // file would get.
  mode_t mode = 0;
  // An existing file keeps its permission bits; a new one gets 0666 less the umask, read by
  // setting it and restoring it at once, so umask 022 gives 0644.
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd, mode) != 0) {
    const int error = errno;
    ::close(fd);
    return discard(error);
  }
  if (const int error = write_all(fd, content); error != 0) {
    ::close(fd);
    return discard(error);
  }
  // EINVAL from fsync, which some special file systems return, is tolerated; any other error
  // discards the temporary.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    const int error = errno;
    ::close(fd);
    return discard(error);
  }
  if (::close(fd) != 0) return discard(errno);

  // The hold lasts to the end of the function, so the rename and the clearing of g_temp_live
  // happen with no handler call between them.
  SignalsHeld held;
  if (::rename(g_temp, path.c_str()) != 0) {
    const int error = errno;
    ::unlink(g_temp);
    g_temp_live = 0;
    return reason(error);
  }
  g_temp_live = 0;
  return std::nullopt;
}

// Formats like printf into the stdout buffer. The argument list is copied first, because the
// measuring call uses up args. The buffer is grown by one extra byte for vsnprintf's NUL, then
// trimmed. A zero or negative length appends nothing.
void print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (length > 0) {
    const size_t at = g_stdout.size();
    g_stdout.resize(at + static_cast<size_t>(length) + 1);
    std::vsnprintf(g_stdout.data() + at, static_cast<size_t>(length) + 1, format, again);
    g_stdout.resize(at + static_cast<size_t>(length));
  }
  va_end(again);
}

void print_text(std::string_view text) { g_stdout += text; }

// Moves the buffer out, writes it to standard output and closes it, so an error that surfaces only
// at close is reported too; EINTR from close is not counted as failure.
std::optional<std::string> finish_stdout() {
  const std::string out = std::move(g_stdout);
  g_stdout.clear();
  if (const int error = write_all(STDOUT_FILENO, out); error != 0) return reason(error);
  if (::close(STDOUT_FILENO) != 0 && errno != EINTR) return reason(errno);
  return std::nullopt;
}

// Any of descriptors 0 to 2 that is closed gets /dev/null, so a file opened later cannot take its
// number.
void install_signal_handlers() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    // Skips a descriptor that is open, or whose check failed for a reason other than EBADF.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Read-only, so that writes to a closed standard output keep failing.
    const int opened = ::open("/dev/null", O_RDONLY);
    // If open returned the missing number itself, /dev/null is already in place.
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
  // A write beyond the file-size limit should fail and be cleaned up, not kill.
  std::signal(SIGXFSZ, SIG_IGN);
  // Each handler runs with all three stop signals blocked, so the handler cannot be entered again
  // while it is running; SA_RESTART restarts interrupted system calls.
  for (const int s : kSignals) {
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int t : kSignals) sigaddset(&action.sa_mask, t);
    // A signal ignored by whoever started us (nohup, background jobs) stays ignored.
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
}

// From here on, the first stop signal only sets g_signal and the stop flag.
void begin_interruptible() { g_interruptible = 1; }

void end_interruptible() { g_interruptible = 0; }

// The number of the first signal noted while interruptible, or 0 if none was.
int interrupted() { return g_signal; }

kv::StopFlag& stop_flag() { return g_stop; }

// The name printed in interruption messages; any other number is printed as "a signal".
const char* signal_name(int signal) {
  switch (signal) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
  }
  return "a signal";
}

}  // namespace kv::tool
