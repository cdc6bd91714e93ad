/*
 * Sends one request line over a fresh non-blocking TCP connection and reads one answer line back.
 * Say checks the context, the text and the address before it opens a descriptor, then goes through
 * connect, send and receive, calling WaitFor whenever the socket would block. WaitFor polls the
 * socket together with an eventfd that the context's end writes to, so the timeout and the
 * caller's cancellation interrupt each of these waits. Both descriptors close on every way out.
 */
#include "internal/echo/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "internal/echo/protocol.h"

namespace tarvo::echo {

namespace {

// Closes the descriptor when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

Result<sockaddr_in> ParseAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail("address {} has no port", address);
  }
  int port = 0;
  const std::string_view port_text = std::string_view(address).substr(colon + 1);
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text after the last colon must be a number from 1 to 65535: "80x" leaves characters
  // over, an empty port does not parse, and 70000 is out of range.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port <= 0 || port > 65535) {
    return Fail("address {} has no valid port", address);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton takes only dotted IPv4, so a host name such as "localhost" fails here and is not
  // looked up.
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &addr.sin_addr) != 1) {
    return Fail("address {} is not an IPv4 address and port", address);
  }
  return addr;
}

// Waits until fd is ready for events or the call's context ends (its
// cancellation wakes `wake`).
Status WaitFor(const Context& ctx, int fd, short events, int wake) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    // Polls without a timeout of its own, as the context's deadline arrives through the wake
    // descriptor.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail("poll: {}", std::strerror(errno));
    }
    // The context is looked at before the socket, so an ended call fails even when the socket is
    // ready too. Nothing reads the eventfd, so once written it stays readable for later waits.
    if (fds[1].revents != 0 || ctx.done()) {
      // The wake comes only from the context's end, whose error says which.
      Status ended = ctx.status();
      return ended ? Fail("context ended") : ended;
    }
    // Also reached when the socket reports an error or hang-up; the caller's next socket call then
    // finds out which.
    return Ok();
  }
}

}  // namespace

Result<std::string> Client::Say(const Context& parent, std::string_view text) const {
  if (Status live = parent.status(); !live) {
    return Fail(std::move(live.error()));
  }
  auto line = EncodeSay(text);
  if (!line) {
    return Fail(std::move(line.error()));
  }
  auto addr = ParseAddress(address_);
  if (!addr) {
    return Fail(std::move(addr.error()));
  }
  // The timeout covers connect, send and receive together, not each step.
  auto [ctx, cancel] = WithTimeout(parent, timeout_);
  const Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (wake.fd < 0 || sock.fd < 0) {
    return Fail("socket: {}", std::strerror(errno));
  }
  // Declared after wake, so it is destroyed before the descriptor it writes to is closed.
  const CancelCallback woken = ctx.on_cancel([fd = wake.fd] {
    const std::uint64_t one = 1;
    (void)!::write(fd, &one, sizeof(one));
  });

  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    if (errno != EINPROGRESS) {
      return Fail("connect to {}: {}", address_, std::strerror(errno));
    }
    if (auto s = WaitFor(ctx, sock.fd, POLLOUT, wake.fd); !s) {
      return Fail(std::move(s.error()), "connect to {}", address_);
    }
    // A writable socket only means that the connect has finished. SO_ERROR tells whether it
    // succeeded.
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return Fail("connect to {}: {}", address_, std::strerror(err != 0 ? err : errno));
    }
  }

  std::string_view pending = *line;
  while (!pending.empty()) {
    // May take only part of the line, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(sock.fd, pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n > 0) {
      pending.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (auto s = WaitFor(ctx, sock.fd, POLLOUT, wake.fd); !s) {
        return Fail(std::move(s.error()), "send to {}", address_);
      }
    } else {
      return Fail("send to {}: {}", address_, std::strerror(errno));
    }
  }

  std::string answer;
  for (;;) {
    if (const auto nl = answer.find('\n'); nl != std::string::npos) {
      // Cuts off the newline and whatever came after it, since a connection carries a single
      // answer.
      answer.resize(nl);
      return DecodeAnswer(answer);
    }
    // Bounds the memory a device can make the client use: without a newline, answer holds at most
    // kMaxLine plus one chunk.
    if (answer.size() > kMaxLine) {
      return Fail("answer from {} longer than {} bytes", address_, kMaxLine);
    }
    char chunk[512];
    const ssize_t n = ::recv(sock.fd, chunk, sizeof(chunk), 0);
    if (n > 0) {
      answer.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // A partial line without its newline is not taken as an answer.
      return Fail("{} closed the connection before answering", address_);
    } else if (errno == EAGAIN || errno == EINTR) {
      if (auto s = WaitFor(ctx, sock.fd, POLLIN, wake.fd); !s) {
        return Fail(std::move(s.error()), "read from {}", address_);
      }
    } else {
      return Fail("read from {}: {}", address_, std::strerror(errno));
    }
  }
}

}  // namespace tarvo::echo
