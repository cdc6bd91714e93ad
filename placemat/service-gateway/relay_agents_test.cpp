// The relay between two whole agents of this tree: one agent's
// "service-receiver" offers the "echo" test kind's service through the
// relay, another agent's "service-sender" calls it there.
#include <grpcpp/security/credentials.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/services.h"
#include "placemat/service-gateway/relay.h"
#include "testing/agent_harness.h"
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

TEST(RelayAgentsTest, OneAgentsSenderCallsAnotherAgentsServiceThroughTheRelay) {
  Relay relay;
  auto served = AgentHarness::Start({.kinds = {kinds::echo::Definition()}, .timing = {}}, "", "robot-served");
  ASSERT_TRUE(served.has_value()) << served.error().what();
  auto calling = AgentHarness::Start({.kinds = {}, .timing = {}}, "", "robot-calling");
  ASSERT_TRUE(calling.has_value()) << calling.error().what();
  (*served)->RegisterIdentity("t-served");
  (*calling)->RegisterIdentity("t-calling");
  ASSERT_TRUE((*served)
                  ->PushSettings({{{"id", "echo"}, {"enabled", true}, {"settings", {{"prefix", "> "}}}},
                                  {{"id", "service-receiver"},
                                   {"enabled", true},
                                   {"settings", {{"name", "rx"}, {"address", relay.address()}}}}})
                  .has_value());
  ASSERT_TRUE((*calling)
                  ->PushSettings({{{"id", "service-sender"},
                                   {"enabled", true},
                                   {"settings", {{"name", "tx"}, {"address", relay.address()}}}}})
                  .has_value());
  ASSERT_TRUE((*served)->WaitForState("service-receiver:rx", "running"));
  ASSERT_TRUE((*calling)->WaitForState("service-sender:tx", "running"));

  auto caller = types::NewCaller((*calling)->context());
  auto [ctx, end] = WithTimeout((*calling)->context(), tarvo::testing::kTestWait);
  // Once the receiver has registered and the sender's stream is healthy.
  Result<types::CallableResponse> small = Fail("not called");
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    small = caller->CallAndHandleResponses(ctx, EchoRequest("robot-served", "hi"));
    return small.has_value();
  })) << small.error().what();
  EXPECT_EQ(small->Payload, "> hi");

  // A payload of several chunks each way comes back whole.
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + i % 26);
  }
  Result<types::CallableResponse> whole = caller->CallAndHandleResponses(ctx, EchoRequest("robot-served", big));
  ASSERT_TRUE(whole.has_value()) << whole.error().what();
  EXPECT_EQ(whole->Payload.size(), big.size() + 2);
  EXPECT_TRUE(whole->Payload == "> " + big);
  end();
}

}  // namespace
}  // namespace tarvo::placemat::service_gateway
