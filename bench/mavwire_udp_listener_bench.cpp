// Datagrams per second read through a UDP listener's per-peer connection
// into a 512-byte buffer (as a MAVLink channel reads), beside a plain
// recvfrom loop on a socket fed by the same sender, in the same run. The
// sender keeps at most a window of datagrams in flight, so that neither
// reader loses any to a full socket queue; both sides are warmed up untimed
// and take turns at going first.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "mavwire/transport/udp_listener.h"

namespace {

using namespace std::chrono_literals;
using namespace tarvo::mavwire::transport;

constexpr std::size_t kDatagrams = 100'000;
constexpr std::size_t kWindow = 64;
constexpr std::size_t kSize = 64;  // about a small MAVLink 2 frame

// Sends count datagrams to port from a socket of its own, keeping at most
// kWindow ahead of received; stops early when stop is set.
void Send(int port, std::size_t count, const std::atomic<std::size_t>& received, const std::atomic<bool>& stop) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  std::array<std::uint8_t, kSize> payload{};
  for (std::size_t i = 0; i < count && !stop.load(); ++i) {
    while (i >= received.load() + kWindow && !stop.load()) {
      std::this_thread::yield();
    }
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  ::close(fd);
}

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// Datagrams per second through the listener's connection.
double ListenerRound(std::size_t count) {
  auto listener = udpListener::newUdpListener("127.0.0.1:0");
  if (!listener) {
    return 0;
  }
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] { Send(PortOf((*listener)->Addr()), count, received, stop); });
  auto conn = (*listener)->Accept();
  std::array<std::uint8_t, 512> buffer{};
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  while (conn && received.load() < count) {
    (void)(*conn)->SetReadDeadline(std::chrono::steady_clock::now() + 500ms);
    auto n = (*conn)->Read(buffer);
    if (!n) {
      break;
    }
    received.fetch_add(1);
    last = std::chrono::steady_clock::now();
  }
  stop.store(true);
  sender.join();
  const std::chrono::duration<double> took = last - start;
  return received.load() == count && took.count() > 0 ? static_cast<double>(count) / took.count() : 0;
}

// Datagrams per second through recvfrom on a plain blocking socket.
double RecvfromRound(std::size_t count) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  timeval timeout{.tv_sec = 0, .tv_usec = 500'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] { Send(ntohs(a.sin_port), count, received, stop); });
  std::array<std::uint8_t, 512> buffer{};
  std::chrono::steady_clock::time_point start;
  auto last = start;
  while (received.load() < count) {
    sockaddr_in from{};
    socklen_t from_len = sizeof(from);
    if (::recvfrom(fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len) < 0) {
      break;
    }
    last = std::chrono::steady_clock::now();
    if (received.fetch_add(1) == 0) {
      start = last;  // timed from the first datagram, as the listener is after Accept
    }
  }
  stop.store(true);
  sender.join();
  ::close(fd);
  const std::chrono::duration<double> took = last - start;
  return received.load() == count && took.count() > 0 ? static_cast<double>(count - 1) / took.count() : 0;
}

void BM_MavwireUdpListenerBesideRecvfrom(benchmark::State& state) {
  (void)ListenerRound(kDatagrams / 10);  // warm-up, untimed
  (void)RecvfromRound(kDatagrams / 10);
  double listener_rate = 0;
  double recvfrom_rate = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 4; ++turn) {
      const bool listener_first = turn % 2 == 0;
      const double first = listener_first ? ListenerRound(kDatagrams) : RecvfromRound(kDatagrams);
      const double second = listener_first ? RecvfromRound(kDatagrams) : ListenerRound(kDatagrams);
      listener_rate += listener_first ? first : second;
      recvfrom_rate += listener_first ? second : first;
      ++rounds;
    }
  }
  listener_rate /= rounds;
  recvfrom_rate /= rounds;
  state.counters["udp_listener_datagrams_per_s"] = listener_rate;
  state.counters["recvfrom_datagrams_per_s"] = recvfrom_rate;
  state.counters["udp_listener_to_recvfrom_ratio"] = recvfrom_rate > 0 ? listener_rate / recvfrom_rate : 0;
}
BENCHMARK(BM_MavwireUdpListenerBesideRecvfrom)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
