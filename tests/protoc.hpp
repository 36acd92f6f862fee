// An independent protobuf encoder and decoder for the interchange tests: the
// system's protoc, run over the test copy of the ommx.v1 messages.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kv::testing {

class ScratchFile {
 public:
  explicit ScratchFile(std::string_view contents) {
    const char* dir = std::getenv("TMPDIR");
    path_ = std::string(dir && *dir ? dir : "/tmp") + "/kv-protoc-XXXXXX";
    const int fd = mkstemp(path_.data());
    if (fd < 0) throw std::runtime_error("cannot create " + path_);
    const char* p = contents.data();
    for (size_t left = contents.size(); left > 0;) {
      const ssize_t wrote = write(fd, p, left);
      if (wrote <= 0) break;
      p += wrote;
      left -= static_cast<size_t>(wrote);
    }
    close(fd);
  }
  ~ScratchFile() { std::remove(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs protoc with the given mode ("encode" or "decode") on input; fails the
// test when protoc does.
inline std::string run_protoc(const std::string& mode, const std::string& message, std::string_view input) {
  const ScratchFile in(input);
  const std::string command = std::string(KV_PROTOC) + " --" + mode + "=ommx.v1." + message + " -I" +
                              KV_OMMX_PROTO_DIR + " " + KV_OMMX_PROTO_DIR + "/ommx.proto < " + in.path();
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string out;
  char chunk[4096];
  for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, got);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << "protoc failed on:\n" << input;
  return out;
}

// The wire bytes of a message given in protobuf text format.
inline std::vector<uint8_t> encode(const std::string& message, std::string_view text) {
  const std::string bytes = run_protoc("encode", message, text);
  return {bytes.begin(), bytes.end()};
}

inline std::vector<uint8_t> encode_instance(std::string_view text) { return encode("Instance", text); }

// The protobuf text format of wire bytes.
inline std::string decode(const std::string& message, const std::vector<uint8_t>& bytes) {
  return run_protoc("decode", message, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace kv::testing
