// The relay between two whole agents of this tree: one agent's
// "service-receiver" offers the "echo" test kind's service through the
// relay, another agent's "service-sender" calls it there.
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/services.h"
#include "placemat/service-gateway/relay.h"
#include "testing/agent_harness.h"
#include "testing/support/cpu_hog.h"
#include "testing/kinds/echo/definition.h"
#include "testing/kinds/echo/services.h"

namespace tarvo::placemat::service_gateway {
namespace {

using tarvo::testing::AgentHarness;

// The relay's two services on a loopback server of the test's.
struct Relay {
  std::pair<Context, CancelFunc> base = WithCancel(Context::Background());
  std::shared_ptr<Tables> tables = std::make_shared<Tables>();
  std::unique_ptr<ReceiverService> receivers;
  std::unique_ptr<CallerService> callers;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  Relay() {
    const RelayOptions options{.tables = tables,
                               .storage = std::make_shared<storage::NoopStorage>(),
                               .log = logging::Nop(),
                               .stage = pb::DEVICE_GATEWAY,
                               .base = base.first,
                               .admit = {},
                               .tracing = std::make_shared<tracer::DefaultTraceable>()};
    receivers = std::make_unique<ReceiverService>(options);
    callers = std::make_unique<CallerService>(options);
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(receivers.get());
    builder.RegisterService(callers.get());
    server = builder.BuildAndStart();
  }
  ~Relay() {
    base.second();
    server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    server->Wait();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
};

std::shared_ptr<types::CallableRequest> EchoRequest(const std::string& callsign, std::string payload) {
  auto endpoint = std::make_shared<types::TarvoURI>();
  endpoint->Path = {.Project = AgentHarness::kProject,
                    .Callsign = callsign,
                    .Component = "echo",
                    .Topic = kinds::echo::kEchoService};
  return std::make_shared<types::DefaultCallableRequest>(endpoint, std::move(payload), "",
                                                         std::map<std::string, std::string>{}, time::Now());
}

// A payload of several chunks each way.
std::string BigPayload() {
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  return big;
}

// The relay, an agent whose "service-receiver" offers the echo service on
// it and one whose "service-sender" calls it there, once the first call has
// gone through.
class RelayAgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start({.kinds = {kinds::echo::Definition()}, .timing = {}}, "", "robot-served");
    ASSERT_TRUE(started.has_value()) << started.error().what();
    served = std::move(*started);
    started = AgentHarness::Start({.kinds = {}, .timing = {}}, "", "robot-calling");
    ASSERT_TRUE(started.has_value()) << started.error().what();
    calling = std::move(*started);
    served->RegisterIdentity("t-served");
    calling->RegisterIdentity("t-calling");
    ASSERT_TRUE(served
                    ->PushSettings({{{"id", "echo"}, {"enabled", true}, {"settings", {{"prefix", "> "}}}},
                                    {{"id", "service-receiver"},
                                     {"enabled", true},
                                     {"settings", {{"name", "rx"}, {"address", relay.address()}}}}})
                    .has_value());
    ASSERT_TRUE(calling
                    ->PushSettings({{{"id", "service-sender"},
                                     {"enabled", true},
                                     {"settings", {{"name", "tx"}, {"address", relay.address()}}}}})
                    .has_value());
    ASSERT_TRUE(served->WaitForState("service-receiver:rx", "running"));
    ASSERT_TRUE(calling->WaitForState("service-sender:tx", "running"));
    caller = types::NewCaller(calling->context());
    // Once the receiver has registered and the sender's stream is healthy.
    Result<types::CallableResponse> small = Fail("not called");
    ASSERT_TRUE(tarvo::testing::Eventually([&] {
      small = Echo("hi");
      return small.has_value();
    })) << small.error().what();
    EXPECT_EQ(small->Payload, "> hi");
  }

  // One call of the echo service, on a context of its own.
  Result<types::CallableResponse> Echo(std::string payload) {
    auto [ctx, end] = WithTimeout(calling->context(), tarvo::testing::kTestWait);
    Result<types::CallableResponse> answer =
        caller->CallAndHandleResponses(ctx, EchoRequest("robot-served", std::move(payload)));
    end();
    return answer;
  }

  Relay relay;
  std::unique_ptr<AgentHarness> served;
  std::unique_ptr<AgentHarness> calling;
  std::shared_ptr<types::Caller> caller;
};

TEST_F(RelayAgentsTest, OneAgentsSenderCallsAnotherAgentsServiceThroughTheRelay) {
  const std::string big = BigPayload();
  Result<types::CallableResponse> whole = Echo(big);
  ASSERT_TRUE(whole.has_value()) << whole.error().what();
  EXPECT_EQ(whole->Payload.size(), big.size() + 2);
  EXPECT_TRUE(whole->Payload == "> " + big);
}

// On a busy machine (the test's threads on two processors that spinning
// threads keep full), calls between the two healthy agents all go through:
// each hand-over's limit counts only its taker's own wait, never the
// machine's, and a call is never refused for the last one's unread result.
TEST_F(RelayAgentsTest, CallsGoThroughOnABusyMachine) {
  const std::string big = BigPayload();
  constexpr int kRounds = 50;
  tarvo::testing::CpuHog hog({.processors = 2, .spinners_per_processor = 8, .limit = std::chrono::seconds(90)});
  ASSERT_FALSE(hog.processors().empty());
  const auto started = std::chrono::steady_clock::now();
  int rounds = 0;
  std::vector<std::string> failed;
  for (; rounds < kRounds && std::chrono::steady_clock::now() - started < std::chrono::seconds(60); ++rounds) {
    Result<types::CallableResponse> small = Echo("hi");
    if (!small || small->Payload != "> hi") {
      failed.push_back(fmt::format("round {}, small: {}", rounds, small ? small->Payload : small.error().what()));
    }
    Result<types::CallableResponse> whole = Echo(big);
    if (!whole || whole->Payload != "> " + big) {
      failed.push_back(fmt::format("round {}, big: {}", rounds, whole ? "another payload" : whole.error().what()));
    }
  }
  std::cout << rounds << " rounds on a busy machine in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
            << " ms" << std::endl;
  EXPECT_EQ(rounds, kRounds);
  EXPECT_TRUE(failed.empty()) << failed.size() << " calls failed, the first: " << failed.front();
}

}  // namespace
}  // namespace tarvo::placemat::service_gateway
