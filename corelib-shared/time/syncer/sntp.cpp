// A minimal SNTP client (RFC 4330): one request, one validated answer.
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <random>

#include "corelib-shared/time/syncer/syncer.h"
#include "corelib/core/clock.h"
#include "corelib/url/url.h"

namespace tarvo::time::syncer {

namespace {

__extension__ typedef __int128 Wide;

constexpr std::int64_t kNtpEpochOffset = 2208988800;  // seconds from 1900 to 1970
constexpr std::size_t kPacketSize = 48;
constexpr Wide kMaxRootDistance = static_cast<Wide>(16) * 1'000'000'000;
// 2^17 s: the longest a server may go without setting its clock from its reference.
constexpr Wide kMaxReferenceAge = static_cast<Wide>(131072) * 1'000'000'000;

std::uint64_t Read64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v = (v << 8) | p[i];
  }
  return v;
}

std::uint32_t Read32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// An NTP timestamp as nanoseconds since the Unix epoch. Seconds below the
// Unix epoch's count belong to the era that starts in 2036.
Wide NtpToUnixNanos(std::uint64_t ts) {
  Wide secs = static_cast<Wide>(ts >> 32);
  if (secs < kNtpEpochOffset) {
    secs += static_cast<Wide>(1) << 32;
  }
  const Wide frac = static_cast<Wide>(ts & 0xffffffffu) * 1'000'000'000 >> 32;
  return (secs - kNtpEpochOffset) * 1'000'000'000 + frac;
}

// A 16.16 fixed-point count of seconds as nanoseconds.
Wide ShortToNanos(std::uint32_t v) { return static_cast<Wide>(v) * 1'000'000'000 >> 16; }

Wide SystemNanosWide() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(core::WallClock::now().time_since_epoch())
      .count();
}

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

}  // namespace

Result<Offset> QueryNtp(const Context& ctx, const std::string& address, std::chrono::milliseconds timeout) {
  std::string host = address;
  std::string port = "123";
  if (auto hp = url::SplitHostPort(address)) {
    host = hp->Host;
    if (!hp->Port.empty()) {
      port = hp->Port;
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Fail("failed to resolve NTP server {:?}: {}", host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addrs(found, ::freeaddrinfo);

  Socket sock;
  sock.fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol);
  if (sock.fd < 0 || ::connect(sock.fd, found->ai_addr, found->ai_addrlen) != 0) {
    return Fail("failed to reach NTP server {:?}: {}", host, std::strerror(errno));
  }

  // Version 4, client mode; the transmit time is a random value that the
  // server's answer must echo, so that only the answer to this request counts.
  std::array<unsigned char, kPacketSize> req{};
  req[0] = (4 << 3) | 3;
  std::random_device rd;
  const std::uint64_t nonce = (static_cast<std::uint64_t>(rd()) << 32) | rd();
  for (int i = 0; i < 8; ++i) {
    req[40 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(nonce >> (56 - 8 * i));
  }
  const Wide t1 = SystemNanosWide();
  if (::send(sock.fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) {
    return Fail("failed to send NTP request: {}", std::strerror(errno));
  }

  std::array<unsigned char, 512> resp{};
  ssize_t got = -1;
  // Real time on purpose: this bounds a wait on a real socket, which a test's
  // manual clock would never end.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ctx.done()) {
      return Fail(ctx.status().error());
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return Fail("NTP query timed out");
    }
    pollfd pfd{sock.fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (ready < 0 && errno != EINTR) {
      return Fail("failed to wait for the NTP answer: {}", std::strerror(errno));
    }
    if (ready > 0) {
      got = ::recv(sock.fd, resp.data(), resp.size(), 0);
      if (got < 0) {
        return Fail("failed to receive the NTP answer: {}", std::strerror(errno));
      }
      break;
    }
  }
  const Wide t4 = SystemNanosWide();

  if (got < static_cast<ssize_t>(kPacketSize)) {
    return Fail("invalid NTP answer: {} bytes", got);
  }
  const unsigned leap = resp[0] >> 6;
  const unsigned mode = resp[0] & 7;
  const unsigned stratum = resp[1];
  if (mode != 4) {
    return Fail("invalid NTP answer: mode {}", mode);
  }
  if (leap == 3) {
    return Fail("invalid NTP answer: server clock not synchronised");
  }
  if (stratum == 0) {
    return Fail("invalid NTP answer: kiss of death");
  }
  if (stratum > 15) {
    return Fail("invalid NTP answer: stratum {}", stratum);
  }
  if (Read64(&resp[24]) != nonce) {
    return Fail("invalid NTP answer: not the answer to this request");
  }
  const std::uint64_t xmit = Read64(&resp[40]);
  const std::uint64_t recv = Read64(&resp[32]);
  if (xmit == 0 || recv == 0) {
    return Fail("invalid NTP answer: missing server times");
  }
  const Wide t2 = NtpToUnixNanos(recv);
  const Wide t3 = NtpToUnixNanos(xmit);
  if (t3 < t2) {
    return Fail("invalid NTP answer: server clock ticked backwards");
  }
  // The server's clock must have been set from its reference lately, and
  // not after the answer was sent.
  const Wide reference = NtpToUnixNanos(Read64(&resp[16]));
  if (t3 < reference) {
    return Fail("invalid NTP answer: transmit time before the reference time");
  }
  if (t3 - reference > kMaxReferenceAge) {
    return Fail("invalid NTP answer: reference time too old");
  }
  const Wide rtt = (t4 - t1) - (t3 - t2);
  if (rtt < 0) {
    return Fail("invalid NTP answer: negative round trip");
  }
  const Wide root_distance = ShortToNanos(Read32(&resp[4])) / 2 + ShortToNanos(Read32(&resp[8]));
  if (root_distance > kMaxRootDistance) {
    return Fail("invalid NTP answer: root distance too large");
  }
  const Wide offset = ((t2 - t1) + (t3 - t4)) / 2;
  if (offset < std::numeric_limits<std::int64_t>::min() || offset > std::numeric_limits<std::int64_t>::max()) {
    return Fail("invalid NTP answer: offset out of range");
  }
  return Offset(static_cast<std::int64_t>(offset));
}

}  // namespace tarvo::time::syncer
