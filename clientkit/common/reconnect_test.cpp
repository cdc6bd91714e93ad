// How soon a dialled link is back after an outage: gRPC's reconnect back-off
// must not grow beyond the agent's retry ceiling beneath the agent's own
// retries.
#include <gtest/gtest.h>

#include <grpcpp/grpcpp.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "clientkit/common/dialer.h"
#include "testing/tcp_relay.h"

namespace tarvo::clientkit::common {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The link is cut for longer than the back-off needs to reach the ceiling
// (and longer than gRPC's own back-off would need to pass it: its sixth wait
// is 16.8 s ± 20 %). While it is cut, a client keeps asking for the
// connection, as the agent's streams do; every attempt reaches the relay,
// which resets it. No two attempts are further apart than the ceiling, and
// once the link is restored the channel is ready again within it.
TEST(DialerReconnectTest, AfterALongOutageTheLinkIsBackWithinTheRetryCeiling) {
  int port = 0;
  // A server needs one service to start; the link is all this test uses.
  grpc::CallbackGenericService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto relay = testing::TcpRelay::Start(port);
  ASSERT_TRUE(relay.has_value()) << relay.error().what();

  auto channel = NewInsecureDialer((*relay)->address())->Dial();
  ASSERT_TRUE(channel.has_value()) << channel.error().what();
  ASSERT_TRUE((*channel)->WaitForConnected(std::chrono::system_clock::now() + 10s));

  constexpr auto kOutage = 35s;
  constexpr auto kMargin = 1500ms;
  std::vector<Clock::time_point> attempts;
  (*relay)->Cut();
  const auto cut = Clock::now();
  std::size_t seen = (*relay)->Accepted();
  const auto poll = [&] {
    (void)(*channel)->GetState(/*try_to_connect=*/true);
    if (const std::size_t now = (*relay)->Accepted(); now != seen) {
      seen = now;
      attempts.push_back(Clock::now());
    }
  };
  while (Clock::now() - cut < kOutage) {
    poll();
    std::this_thread::sleep_for(20ms);
  }
  (*relay)->Restore();
  const auto restored = Clock::now();
  bool ready = false;
  while (!ready && Clock::now() - restored < kReconnectCeiling + 2 * kMargin) {
    poll();
    ready = (*channel)->GetState(false) == GRPC_CHANNEL_READY;
    std::this_thread::sleep_for(20ms);
  }
  const auto back = Clock::now() - restored;
  ASSERT_TRUE(ready) << "not ready " << std::chrono::duration_cast<std::chrono::milliseconds>(back).count()
                     << " ms after the link was restored";
  EXPECT_LE(back, kReconnectCeiling + kMargin);

  // The attempts during the outage, then the one that got through.
  ASSERT_GE(attempts.size(), 5u);
  auto gap = attempts.front() - cut;
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    gap = std::max(gap, attempts[i] - attempts[i - 1]);
  }
  EXPECT_LE(gap, kReconnectCeiling + kMargin)
      << "longest wait between attempts " << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()
      << " ms";
  channel->reset();
  server->Shutdown(std::chrono::system_clock::now() + 1s);
}

}  // namespace
}  // namespace tarvo::clientkit::common
