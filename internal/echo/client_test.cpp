/*
 * Runs the client against a scripted device and against a listener that never answers, and checks
 * the settings that configure it. The tests cover what a request leaves behind, how bad addresses
 * fail, and which error ends a wait. Requests go over real sockets, so the cancellation test first
 * waits for the connection to show up in the listener before it ends the context.
 */
#include "internal/echo/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/task.h"
#include "internal/echo/protocol.h"
#include "internal/echo/settings.h"
#include "testing/echo/echo_double.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::echo {
namespace {

using namespace std::chrono_literals;
using ::tarvo::testing::EchoDouble;

// Gives null after recording the failure, because a fatal assertion cannot be used in a function
// that returns a value. Each caller therefore asserts on the pointer first.
std::unique_ptr<EchoDouble> StartDevice() {
  auto device = EchoDouble::Start();
  EXPECT_TRUE(device.has_value()) << device.error().what();
  return device ? std::move(*device) : nullptr;
}

TEST(EchoClient, EachRequestIsOneConnectionThatLeavesNothingOpen) {
  auto device = StartDevice();
  ASSERT_NE(device, nullptr);
  const Client client(device->address(), 5s);
  // The baseline is taken after one request, so whatever the first one sets up for good is not
  // mistaken for a leak.
  ASSERT_EQ(*client.Say(Context(), "warm up"), "warm up");
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 20; ++i) {
    auto said = client.Say(Context(), "n" + std::to_string(i));
    ASSERT_TRUE(said) << said.error().what();
    EXPECT_EQ(*said, "n" + std::to_string(i));
  }
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
  // The warm-up and the 20 requests of the loop, each on a connection of its own.
  EXPECT_EQ(device->Connections(), 21u);
  EXPECT_EQ(device->Requests().back(), "SAY n19");

  device->Refuse("busy");
  auto refused = client.Say(Context(), "hi");
  ASSERT_FALSE(refused);
  // The kind lets a caller tell a refusal by the device from a failed connection without reading
  // the message.
  EXPECT_TRUE(refused.error().is(ErrRefused));
  EXPECT_EQ(refused.error().what(), "refused: busy");
}

TEST(EchoClient, AnUnreachableOrMistypedAddressFails) {
  // A port that was just free: nothing listens there.
  std::string closed;
  {
    auto device = StartDevice();
    ASSERT_NE(device, nullptr);
    closed = device->address();
  }
  // Each address fails at a different point: nobody listening, no colon, a port that is no number,
  // a name instead of an IPv4 address, and a port above 65535.
  for (const std::string& address : {closed, std::string("127.0.0.1"), std::string("127.0.0.1:x"),
                                    std::string("localhost:80"), std::string("127.0.0.1:70000")}) {
    SCOPED_TRACE(address);
    auto said = Client(address, 5s).Say(Context(), "hi");
    ASSERT_FALSE(said);
    // Whatever the step that failed, the message must name the address as it was given.
    EXPECT_NE(said.error().what().find(address), std::string::npos) << said.error().what();
  }
}

// A listener that never answers: the system takes the connection into the
// backlog, and nothing reads it.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port is left at 0, so the system picks a free one and getsockname reads it back. The
    // order matters: there is no port to read before bind.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
      return;
    }
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  const std::string& address() const { return address_; }
  // True once a connection waits in the backlog.
  bool Pending() const {
    // A listening socket polls as readable while a connection waits to be accepted. The zero
    // timeout makes this a plain question that does not block.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_;
  std::string address_;
};

TEST(EchoClient, ARequestEndsWithItsCallersContextOrItsTimeout) {
  auto device = StartDevice();
  ASSERT_NE(device, nullptr);
  // Cancelled before the call, so Say returns at its first check and the device sees no request.
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  auto said = Client(device->address(), 5s).Say(ended, "hi");
  ASSERT_FALSE(said);
  EXPECT_TRUE(said.error().is(core::ErrCanceled)) << said.error().what();
  EXPECT_TRUE(device->Requests().empty());

  // Waiting for an answer that never comes: the caller's end wakes the wait,
  // and without it the client's own timeout does.
  const SilentListener silent;
  auto [ctx, end] = WithCancel(Context());
  // The hour-long timeout rules out the client's own deadline, so only end() can finish this call
  // within the test. The context is copied into the task.
  Task caller(Context(), [&, ctx = ctx](const Context&) {
    auto r = Client(silent.address(), 1h).Say(ctx, "hi");
    EXPECT_TRUE(!r && r.error().is(core::ErrCanceled)) << (r ? *r : r.error().what());
  });
  // Once connected, the client waits for the answer.
  ASSERT_TRUE(::tarvo::testing::Eventually([&] { return silent.Pending(); }, ::tarvo::testing::kTestWait));
  // The client registers its wake before it connects, so the cancellation is noticed even if it
  // lands before the client has begun to wait.
  end();
  caller.wait();
  // The first connection was never accepted, and the backlog of 4 has room for this one too. The
  // error must be the deadline's, not a cancellation.
  auto timed_out = Client(silent.address(), 100ms).Say(Context(), "hi");
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().is(core::ErrDeadlineExceeded)) << timed_out.error().what();
}

// Reads the settings once with the default timeout and once with "250ms" given as text.
TEST(EchoSettings, TheAddressIsRequiredAndTheTimeoutHasADefault) {
  auto read = SettingsSpec().ReadChecked({{"address", "127.0.0.1:7"}}, logging::Nop());
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(read->address, "127.0.0.1:7");
  EXPECT_EQ(read->timeout, 5s);
  EXPECT_EQ(SettingsSpec().ReadChecked({{"address", "127.0.0.1:7"}, {"timeout", "250ms"}}, logging::Nop())->timeout,
            250ms);
  // A missing, an empty and a wrongly typed address are each refused.
  for (const nlohmann::json& settings : {nlohmann::json::object(), nlohmann::json{{"address", ""}},
                                         nlohmann::json{{"address", 7}}}) {
    SCOPED_TRACE(settings.dump());
    EXPECT_FALSE(SettingsSpec().ReadChecked(settings, logging::Nop()));
  }
}

}  // namespace
}  // namespace tarvo::echo
