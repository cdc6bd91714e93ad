// Reading whole files for operators and the cloud: only regular files are
// read, so that a device (/dev/zero), a FIFO or a socket never makes a read
// without end or a wait for a writer.
#pragma once

#include <array>
#include <streambuf>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::filehelpers {

// Owns a file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens path for reading when it is a regular file (after following links).
// Errors: "stat <path>: <system error>", "open <path>: <system error>", and
// "open <path>: not a regular file".
Result<UniqueFd> OpenRegularFile(const std::string& path);

// The whole content of a regular file, errors as OpenRegularFile's and
// "read <path>: <system error>".
Result<std::string> ReadRegularFile(const std::string& path);
// The same, giving up with the context's error once it has ended (it is
// looked at between two reads).
Result<std::string> ReadRegularFile(const std::string& path, const Context& ctx);

// Reads an open file again from its start (pread, so that the descriptor's
// offset does not matter) into content, which keeps its capacity from one
// read to the next: for files read again and again, such as the kernel's
// /proc files, whose content is written afresh at every read from the start.
// Error: "read <path>: <system error>" (path only names the file).
Status RereadFile(const UniqueFd& fd, const std::string& path, std::string& content);

// An input stream buffer over an open descriptor (not owned); a read error
// sets the stream's bad bit.
class FdReader final : public std::streambuf {
 public:
  explicit FdReader(int fd) : fd_(fd) {}

 protected:
  int_type underflow() override;

 private:
  int fd_;
  std::array<char, 64 * 1024> buffer_{};
};

}  // namespace tarvo::filehelpers
