// The fuzz targets' file: the input written into an anonymous memory file,
// since both readers read through a file descriptor.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "corelib/core/fatal.h"

namespace tarvo::recording::fuzzing {

class MemoryFile {
 public:
  MemoryFile(const std::uint8_t* data, std::size_t size) : fd_(::memfd_create("fuzz-input", MFD_CLOEXEC)) {
    if (fd_ < 0) {
      core::Fatal("memfd_create failed");
    }
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd_, data + done, size - done);
      if (n <= 0) {
        core::Fatal("writing the fuzz input failed");
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A chunk bound small enough that a fuzzed bomb stays cheap.
inline constexpr std::uint64_t kFuzzChunkLimit = std::uint64_t{16} << 20;

inline void Check(bool ok) {
  if (!ok) {
    core::Fatal("broken invariant");
  }
}

}  // namespace tarvo::recording::fuzzing
