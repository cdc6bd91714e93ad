#include "corelib/files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ios>
#include <limits>

#include <fmt/format.h>

#include "corelib/files/files.h"

namespace tarvo::files {

const ErrorKind ErrFileTooLarge("file too large");

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<UniqueFd> OpenRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(PathError("stat", path, errno));
  }
  // Checked before opening, so that opening has no side effect on a device,
  // and again on the open descriptor, in case the path changed in between.
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  const auto not_regular = [&] { return Fail("open {}: not a regular file", path); };
  if (!S_ISREG(st.st_mode)) {
    return not_regular();
  }
  UniqueFd fd(RetryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY); }));
  if (fd.get() < 0) {
    return Fail(PathError("open", path, errno));
  }
  if (::fstat(fd.get(), &st) != 0) {
    return Fail(PathError("stat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) {
    return not_regular();
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) {
    (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  return fd;
}

Result<std::string> ReadRegularFile(const std::string& path) { return ReadRegularFile(path, Context::Background()); }

Result<std::string> ReadRegularFile(const std::string& path, const Context& ctx) {
  return ReadRegularFileUpTo(path, std::numeric_limits<std::uint64_t>::max(), ctx);
}

Result<std::string> ReadRegularFileUpTo(const std::string& path, std::uint64_t max, const Context& ctx) {
  auto fd = OpenRegularFile(path);
  if (!fd) {
    return Fail(std::move(fd).error());
  }
  const auto tooLarge = [&](std::uint64_t size) {
    return Fail(Error(ErrFileTooLarge, fmt::format("file {} is {} bytes, more than the limit of {} bytes", path, size, max)));
  };
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return Fail(PathError("stat", path, errno));
  }
  if (static_cast<std::uint64_t>(st.st_size) > max) {
    return tooLarge(static_cast<std::uint64_t>(st.st_size));
  }
  std::string content;
  content.reserve(static_cast<std::size_t>(st.st_size));
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    if (auto live = ctx.status(); !live) {
      return Fail(std::move(live).error());
    }
    const ssize_t n = RetryOnInterrupt([&] { return ::read(fd->get(), buffer.data(), buffer.size()); });
    if (n < 0) {
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) {
      return content;
    }
    // A file that grew since it was looked at stops at the limit too.
    if (content.size() + static_cast<std::size_t>(n) > max) {
      return tooLarge(content.size() + static_cast<std::size_t>(n));
    }
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
}

Result<std::string> ReadPemFile(const std::string& path) { return ReadRegularFileUpTo(path, kMaxPemFileBytes); }

Status RereadFile(const UniqueFd& fd, const std::string& path, std::string& content) {
  // Room for the kernel's larger tables (the network statistics are over
  // 4 KB) in one read; a longer file takes further reads, which a /proc file
  // serves from the same generated text as long as they follow one another.
  constexpr std::size_t kLeast = 16 * 1024;
  content.resize(std::max(content.capacity(), kLeast));
  std::size_t got = 0;
  for (;;) {
    if (got == content.size()) {
      content.resize(content.size() * 2);
    }
    const ssize_t n = RetryOnInterrupt([&] {
      return ::pread(fd.get(), content.data() + got, content.size() - got, static_cast<off_t>(got));
    });
    if (n < 0) {
      content.clear();
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) {
      content.resize(got);
      return Ok();
    }
    got += static_cast<std::size_t>(n);
  }
}

FdReader::int_type FdReader::underflow() {
  if (gptr() < egptr()) {
    return traits_type::to_int_type(*gptr());
  }
  const ssize_t n = RetryOnInterrupt([&] { return ::read(fd_, buffer_.data(), buffer_.size()); });
  if (n < 0) {
    // The stream turns this into its bad bit.
    throw std::ios_base::failure("read error");
  }
  if (n == 0) {
    return traits_type::eof();
  }
  setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
  return traits_type::to_int_type(*gptr());
}

}  // namespace tarvo::files
