// Loopback UDP helpers of the benchmarks that compare a reader of RTP with
// gst-launch-1.0 on the same burst: a burst sender, the kernel's drop count
// of a bound socket, the port a pipeline's process was given, and the rate
// at which a socket (or gst-launch-1.0 udpsrc ! fakesink) takes a burst in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/process/process.h"
#include "testing/support/udp_socket.h"

namespace tarvo::bench {

using ::tarvo::testing::UDPDrops;
using ::tarvo::testing::UDPQueued;

// Waits up to 5 s for a socket bound to 127.0.0.1:port.
inline bool WaitUDPBound(int port) {
  for (int i = 0; i < 500; ++i) {
    if (UDPDrops(port)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The port a pipeline's process sends to, from its command line.
inline int PipelinePort(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream words(cmdline);
  for (std::string word; std::getline(words, word, '\0');) {
    if (word.starts_with("port=")) {
      return std::stoi(word.substr(5));
    }
  }
  return 0;
}

// A loopback UDP port that was free a moment ago.
inline int FreeUDPPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Sends `packets` RTP packets of payload type 96 with `payload` bytes each
// to 127.0.0.1:port, three to an access unit (the marker on the third when
// `markers`); gives the burst's duration in seconds.
inline double RTPBurst(int port, std::size_t packets, std::size_t payload, bool markers) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  std::string packet(12 + payload, 'x');
  packet[0] = static_cast<char>(0x80);
  packet[1] = 96;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < packets; ++i) {
    const auto seq = static_cast<std::uint16_t>(i);
    const auto ts = static_cast<std::uint32_t>(i / 3 * 3000);
    if (markers) {
      packet[1] = static_cast<char>(i % 3 == 2 ? 0x80 | 96 : 96);
    }
    packet[2] = static_cast<char>(seq >> 8);
    packet[3] = static_cast<char>(seq & 0xff);
    for (int b = 0; b < 4; ++b) {
      packet[4 + b] = static_cast<char>((ts >> (24 - 8 * b)) & 0xff);
    }
    (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(fd);
  return seconds;
}

// Sends the burst to the socket bound to 127.0.0.1:port and gives the
// packets per second that socket took in (those the kernel dropped for it
// not counted), half a second after the burst for its reader to drain; none
// without such a socket.
inline std::optional<double> BurstTakenPerSecond(int port, std::size_t packets, std::size_t payload, bool markers) {
  const auto drops_before = UDPDrops(port);
  if (port == 0 || !drops_before) {
    return std::nullopt;
  }
  const double seconds = RTPBurst(port, packets, payload, markers);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto drops = UDPDrops(port).value_or(0) - *drops_before;
  return static_cast<double>(packets - drops) / seconds;
}

// One burst as its reader took it: the packets it took (those the kernel
// dropped for it not counted), the drops, and the seconds from the burst's
// first packet until the reader had taken its last one.
struct BurstTaken {
  std::uint64_t taken = 0;
  std::uint64_t drops = 0;
  double seconds = 0;
  double sent_seconds = 0;  // the sender's time for the whole burst
  double PerSecond() const { return seconds > 0 ? static_cast<double>(taken) / seconds : 0; }
};

// Sends the burst to the socket bound to 127.0.0.1:port and waits, up to
// 5 s, until its receive queue is empty and `done` (when given) holds: the
// reader has taken the last packet then. `done` also gives that instant when
// the reader's own work ends later than its socket read (its last send).
inline std::optional<BurstTaken> MeasureBurst(
    int port, std::size_t packets, std::size_t payload, bool markers,
    const std::function<std::optional<std::chrono::steady_clock::time_point>()>& done = {}) {
  const auto drops_before = UDPDrops(port);
  if (port == 0 || !drops_before) {
    return std::nullopt;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const double sent_seconds = RTPBurst(port, packets, payload, markers);
  auto end = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) {
    end = std::chrono::steady_clock::now();
    if (UDPQueued(port).value_or(0) == 0) {
      if (!done) {
        break;
      }
      if (auto last = done()) {
        end = std::max(*last, end - std::chrono::milliseconds(1));
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  BurstTaken out;
  out.drops = UDPDrops(port).value_or(*drops_before) - *drops_before;
  out.taken = packets - std::min<std::uint64_t>(out.drops, packets);
  out.seconds = std::chrono::duration<double>(end - t0).count();
  out.sent_seconds = sent_seconds;
  return out;
}

// Runs `gst-launch-1.0 udpsrc ! fakesink` on a free port, its udpsrc asking
// for a receive buffer of `buffer_bytes` (0: the system's default), and
// gives what `measure` makes of that port once udpsrc has bound it; none
// when it does not start and bind its port.
template <class Measure>
auto OnGstUdpsrc(int buffer_bytes, const Measure& measure) -> decltype(measure(0)) {
  const int port = FreeUDPPort();
  auto gst = process::Process::Start(
      {.Argv = {"gst-launch-1.0", "-q", "udpsrc", "address=127.0.0.1", "port=" + std::to_string(port),
                "buffer-size=" + std::to_string(buffer_bytes), "!", "fakesink"}});
  if (!gst) {
    return std::nullopt;
  }
  decltype(measure(0)) out;
  if (WaitUDPBound(port)) {
    out = measure(port);
  }
  (void)(*gst)->Signal(SIGKILL);
  (*gst)->Wait();
  return out;
}

// MeasureBurst for gst-launch-1.0 udpsrc asking for `buffer_bytes`.
inline std::optional<BurstTaken> GstUdpsrcBurst(std::size_t packets, std::size_t payload, bool markers,
                                                int buffer_bytes) {
  return OnGstUdpsrc(buffer_bytes, [&](int port) { return MeasureBurst(port, packets, payload, markers); });
}

// BurstTakenPerSecond for gst-launch-1.0 udpsrc with the system's buffer.
inline std::optional<double> GstUdpsrcTakenPerSecond(std::size_t packets, std::size_t payload, bool markers) {
  return OnGstUdpsrc(0, [&](int port) { return BurstTakenPerSecond(port, packets, payload, markers); });
}

}  // namespace tarvo::bench
