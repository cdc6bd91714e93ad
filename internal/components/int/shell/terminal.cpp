#include "internal/components/int/shell/terminal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::kinds::shell {

const ErrorKind ErrTerminalClosed("terminal closed");

Result<std::shared_ptr<Terminal>> Terminal::New(process::Fd master) {
  process::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    return Fail("failed to make an eventfd: {}", std::strerror(errno));
  }
  return std::shared_ptr<Terminal>(new Terminal(std::move(master), std::move(wake)));
}

Result<std::size_t> Terminal::Read(char* buf, std::size_t n) {
  while (true) {
    if (closed_) {
      return Fail(ErrTerminalClosed);
    }
    pollfd fds[2] = {{.fd = master_.get(), .events = POLLIN, .revents = 0},
                     {.fd = wake_.get(), .events = POLLIN, .revents = 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail("read /dev/ptmx: {}", std::strerror(errno));
    }
    if (closed_ || (fds[1].revents & POLLIN) != 0) {
      return Fail(ErrTerminalClosed);
    }
    if (fds[0].revents == 0) {
      continue;
    }
    const ssize_t got = ::read(master_.get(), buf, n);
    if (got >= 0) {
      return static_cast<std::size_t>(got);
    }
    if (errno == EINTR || errno == EAGAIN) {
      continue;
    }
    return Fail("read /dev/ptmx: {}", std::strerror(errno));
  }
}

Status Terminal::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (closed_) {
      return Fail(ErrTerminalClosed);
    }
    const ssize_t put = ::write(master_.get(), bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail("write /dev/ptmx: {}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return Ok();
}

Status Terminal::Resize(std::int64_t rows, std::int64_t cols) {
  if (closed_) {
    return Fail(ErrTerminalClosed);
  }
  return process::SetWindowSize(master_.get(), static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(cols));
}

void Terminal::Close() {
  if (closed_.exchange(true)) {
    return;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
}

}  // namespace tarvo::kinds::shell
