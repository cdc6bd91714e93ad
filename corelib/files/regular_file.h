// Reading whole files named from outside (operators, the cloud, settings):
// only regular files are read, so that a device (/dev/zero), a FIFO or a
// socket never makes a read without end or a wait for a writer, and a
// reader that holds the content in memory gives a bound past which a file
// is refused.
#pragma once

#include <array>
#include <cstdint>
#include <streambuf>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::files {

// A file refused for its size by ReadRegularFileUpTo.
extern const ErrorKind ErrFileTooLarge;

// The most a PEM file (a certificate, its chain, a key, a bundle of CA
// certificates) is read to: the host's whole bundle of public roots is
// about 220 KB.
inline constexpr std::uint64_t kMaxPemFileBytes = 512 * 1024;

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

// The whole content of a regular file of at most max bytes. A larger file is
// refused before any of it is read, and one that grows past max while it is
// read is refused then: "file <path> is <size> bytes, more than the limit of
// <max> bytes" (kind ErrFileTooLarge; the size is what was seen when it was
// refused). Other errors as ReadRegularFile's.
Result<std::string> ReadRegularFileUpTo(const std::string& path, std::uint64_t max,
                                        const Context& ctx = Context::Background());

// A PEM file named in settings: ReadRegularFileUpTo with kMaxPemFileBytes.
Result<std::string> ReadPemFile(const std::string& path);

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

}  // namespace tarvo::files
