/*
 * Checks the relay against a real echo server: each test sends bytes through the relay and reads
 * the echo, an error or a timeout on a plain client socket. The echo server runs one thread per
 * connection, and the fixture starts the relay in front of it. The first test covers cutting and
 * restoring, the second stalling and resuming.
 */
#include "testing/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::testing {
namespace {

using namespace std::chrono_literals;

// A loopback echo server: every connection gets back what it sends.
class EchoServer {
 public:
  EchoServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address was bound with port 0, so the real port is known only after getsockname.
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoServer() {
    // The accept loop blocks without a time limit. Setting the flag alone would not wake it;
    // shutting the listener down makes accept4 fail, and the loop ends.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

 private:
  void Run() {
    std::vector<std::thread> sessions;
    while (!stop_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        break;
      }
      sessions.emplace_back([fd] {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
          (void)!::write(fd, buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
      });
    }
    // A session ends only when its connection does, so this join waits until every peer has
    // closed.
    for (auto& s : sessions) {
      s.join();
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What one read within the time gives: the bytes, "" for an orderly end,
// "error:<errno>" for a failure, "timeout" when nothing came.
std::string ReadWithin(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // Only a poll result of 0 counts as a timeout; an end of stream or a reset also makes the socket
  // readable and is told apart by the read.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) == 0) {
    return "timeout";
  }
  char buffer[256];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) {
    return "error:" + std::to_string(errno);
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

class TcpRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TcpRelay::Start(echo_.port());
    ASSERT_TRUE(started.has_value()) << started.error().what();
    relay_ = std::move(*started);
  }
  // Declared before relay_ and therefore destroyed after it. The relay's destructor closes its
  // upstream sockets, which lets the echo sessions finish; in the other order the server's join
  // could wait for connections the relay still holds.
  EchoServer echo_;
  std::unique_ptr<TcpRelay> relay_;
};

TEST_F(TcpRelayTest, CutResetsLiveAndNewConnectionsUntilRestored) {
  const int live = Connect(relay_->port());
  ASSERT_GE(live, 0);
  ASSERT_EQ(::write(live, "ping", 4), 4);
  // The echo proves that the pair is connected on both sides before the cut. A successful connect
  // alone does not, since the kernel completes it before the relay accepts.
  EXPECT_EQ(ReadWithin(live, 5s), "ping");

  relay_->Cut();
  EXPECT_EQ(ReadWithin(live, 5s), "error:" + std::to_string(ECONNRESET));
  ::close(live);
  // Can be checked without waiting, because Cut returns only after the relay thread has dropped
  // its pairs.
  EXPECT_EQ(relay_->Open(), 0u);

  // A connection made while cut is accepted and reset at once.
  const int refused = Connect(relay_->port());
  ASSERT_GE(refused, 0);
  EXPECT_EQ(ReadWithin(refused, 5s), "error:" + std::to_string(ECONNRESET));
  ::close(refused);

  relay_->Restore();
  const int again = Connect(relay_->port());
  ASSERT_GE(again, 0);
  ASSERT_EQ(::write(again, "back", 4), 4);
  EXPECT_EQ(ReadWithin(again, 5s), "back");
  ::close(again);
  // The live connection, the one reset during the cut and the one after Restore make three.
  EXPECT_EQ(relay_->Accepted(), 3u);
}

TEST_F(TcpRelayTest, StallHoldsBytesWithoutClosingAndRestoreDeliversThem) {
  const int fd = Connect(relay_->port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "a", 1), 1);
  EXPECT_EQ(ReadWithin(fd, 5s), "a");

  relay_->Stall();
  // The write succeeds although nothing is forwarded, since the kernel's socket buffers take the
  // four bytes.
  ASSERT_EQ(::write(fd, "held", 4), 4);
  // Proving that nothing arrives costs the full wait, so it is kept short; the reads that expect
  // data allow 5 seconds but return as soon as it comes.
  EXPECT_EQ(ReadWithin(fd, 300ms), "timeout");
  EXPECT_EQ(relay_->Open(), 1u);

  relay_->Restore();
  EXPECT_EQ(ReadWithin(fd, 5s), "held");
  ::close(fd);
}

}  // namespace
}  // namespace tarvo::testing
