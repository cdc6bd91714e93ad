// Reading a TCP stream through devio, with a read deadline set before every
// read (as a link that must notice a silent peer does), beside a bare
// blocking recv loop on the same kind of loopback connection, fed by the same
// sender. Both sides are warmed up untimed and take turns at going first.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/devio/net.h"

namespace {

using namespace std::chrono_literals;
using tarvo::Context;
namespace devio = tarvo::devio;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kBytesPerRound = std::size_t{256} << 20;

// Writes `total` bytes to fd in chunks, as fast as the reader takes them.
void Send(int fd, std::size_t total) {
  const std::vector<std::uint8_t> chunk(kChunk, 0x5a);
  std::size_t sent = 0;
  while (sent < total) {
    const ssize_t n = ::send(fd, chunk.data(), std::min(kChunk, total - sent), MSG_NOSIGNAL);
    if (n <= 0) {
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

// A loopback connection: the accepted descriptor (the sender's) and the
// dialled side as a devio stream, or as a bare blocking descriptor.
struct Connection {
  int sender = -1;
  std::unique_ptr<devio::Stream> stream;
  int bare = -1;

  ~Connection() {
    for (int fd : {sender, bare}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
};

std::unique_ptr<Connection> Open(bool through_devio) {
  auto c = std::make_unique<Connection>();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  if (through_devio) {
    auto s = devio::DialTCP(Context::Background(), "127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                            devio::Family::kIPv4, 2s);
    if (s) {
      c->stream = std::move(*s);
    }
  } else {
    c->bare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(c->bare, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  c->sender = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  return c;
}

// Bytes per second read over one round of `total` bytes.
double Round(bool through_devio, std::size_t total) {
  auto c = Open(through_devio);
  std::vector<std::uint8_t> buf(kChunk);
  std::thread sender([fd = c->sender, total] { Send(fd, total); });
  const auto start = std::chrono::steady_clock::now();
  std::size_t got = 0;
  while (got < total) {
    if (through_devio) {
      c->stream->SetReadDeadline(std::chrono::steady_clock::now() + 60s);
      auto n = c->stream->Read(buf);
      if (!n) {
        break;
      }
      got += *n;
    } else {
      const ssize_t n = ::recv(c->bare, buf.data(), buf.size(), 0);
      if (n <= 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  sender.join();
  return got == total && took.count() > 0 ? static_cast<double>(got) / took.count() : 0;
}

void BM_DevioTcpReadBesideBareRecv(benchmark::State& state) {
  (void)Round(true, kBytesPerRound / 8);  // warm-up, untimed
  (void)Round(false, kBytesPerRound / 8);
  double devio_rate = 0;
  double bare_rate = 0;
  int rounds = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 4; ++turn) {
      const bool devio_first = turn % 2 == 0;
      const double first = Round(devio_first, kBytesPerRound);
      const double second = Round(!devio_first, kBytesPerRound);
      devio_rate += devio_first ? first : second;
      bare_rate += devio_first ? second : first;
      ++rounds;
    }
  }
  devio_rate /= rounds;
  bare_rate /= rounds;
  state.counters["devio_MiB_per_s"] = devio_rate / (1 << 20);
  state.counters["bare_recv_MiB_per_s"] = bare_rate / (1 << 20);
  state.counters["devio_tcp_read_ratio"] = bare_rate > 0 ? devio_rate / bare_rate : 0;
}
BENCHMARK(BM_DevioTcpReadBesideBareRecv)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
