#include "testing/support/line_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "testing/support/temp_dir.h"

namespace tarvo::testing {
namespace {

int Dial(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What the server sends until it closes the connection or 10 s pass.
std::string ReadUntilClosed(int fd) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) {
      return out + "<timeout>";
    }
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) {
      return out;
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
}

// Lines that come in pieces and several to a write are each answered once,
// in order; an empty answer sends nothing; the closing answer is sent whole
// before the connection ends, and the server takes the next one.
TEST(LineServerTest, AnswersEveryLineInOrderAndClosesWhenTheAnswerSays) {
  auto server = LineServer::Start([](const std::string& line) {
    if (line == "quiet") {
      return LineServer::Reply{};
    }
    return LineServer::Reply{.bytes = "<" + line + ">", .close = line == "bye"};
  });
  ASSERT_TRUE(server) << server.error().what();
  for (int round = 0; round < 2; ++round) {
    const int fd = Dial((*server)->port());
    ASSERT_GE(fd, 0);
    for (const std::string piece : {"a", "b\nqu", "iet\nc\n", "bye\nlost\n"}) {
      ASSERT_EQ(::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL), static_cast<ssize_t>(piece.size()));
    }
    EXPECT_EQ(ReadUntilClosed(fd), "<ab><c><bye>");
    ::close(fd);
  }
  EXPECT_TRUE(Eventually([&] { return (*server)->Open() == 0; }, kTestWait));
  EXPECT_EQ((*server)->Connections(), 2u);
}

// A client that keeps its connection open does not hold the server up when
// it stops.
TEST(LineServerTest, StopsWhileAClientHoldsAConnection) {
  auto server = LineServer::Start([](const std::string&) { return LineServer::Reply{}; });
  ASSERT_TRUE(server);
  const int fd = Dial((*server)->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(Eventually([&] { return (*server)->Open() == 1; }, kTestWait));
  server->reset();  // returns: the test would hang otherwise
  EXPECT_EQ(ReadUntilClosed(fd), "");
  ::close(fd);
}

}  // namespace
}  // namespace tarvo::testing
