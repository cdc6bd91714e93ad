/*
 * Runs a whole agent against the harness's platform and checks that one caller obtained from the
 * agent's context reaches both a local component and another robot. Pushed settings start an echo
 * component and a sender. The local call is followed through to its payload. For the remote one
 * the test plays the gateway, pushing a heartbeat and a receiver list, then looks for the request
 * among the messages the platform received. The order matters: the remote call can be taken only
 * after the stream is open and has received something.
 */
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "corelib-shared/v2/types/services.h"
#include "corelib/auth/auth.h"
#include "internal/components/dependency/registry/registry.h"
#include "protoshelf/placemat/v1/placemat.pb.h"
#include "testing/agent_harness.h"
#include "testing/kinds/echo/definition.h"
#include "testing/kinds/echo/services.h"

namespace tarvo::kinds::service_sender {
namespace {

namespace pb = ::placemat::v1;
using tarvo::testing::AgentHarness;

// Gives the agent a fixed identity with the harness's own callsign and project, so requests
// addressed to those count as local. Expiry and refresh do nothing, so the identity stays the same
// throughout the test.
class HarnessAuther final : public auth::Auther {
 public:
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return std::shared_ptr<auth::RobotIdentity>(id_); }
  void RefreshTokenCB(auth::TokenRefresher) override {}

 private:
  std::shared_ptr<auth::DefaultRobotIdentity> id_ =
      auth::NewRobotIdentity(AgentHarness::kCallsign, AgentHarness::kProject, "", "t", "");
};

std::shared_ptr<types::CallableRequest> HarnessRequest(std::string project, std::string callsign, std::string component,
                                                       std::string service, std::string payload) {
  auto endpoint = std::make_shared<types::TarvoURI>();
  // The service name travels as the path's Topic.
  endpoint->Path = {.Project = std::move(project),
                    .Callsign = std::move(callsign),
                    .Component = std::move(component),
                    .Topic = std::move(service)};
  return std::make_shared<types::DefaultCallableRequest>(endpoint, std::move(payload), "",
                                                         std::map<std::string, std::string>{}, time::Now());
}

// The whole agent: a component's caller reaches a local service through the
// mandatory routers, and another robot through a configured sender.
TEST(ServiceSenderHarnessTest, TheSharedCallerReachesThisRobotAndAnotherThroughTheRouters) {
  constexpr const char* kStream = "/placemat.v1.ServiceCaller/CallServices";
  auto agent = AgentHarness::Start({.kinds = {echo::Definition()}, .timing = {}});
  ASSERT_TRUE(agent.has_value()) << agent.error().what();
  auto& platform = (*agent)->platform();
  registry::Register((*agent)->context(), std::shared_ptr<auth::Auther>(std::make_shared<HarnessAuther>()));
  ASSERT_TRUE((*agent)
                  ->PushSettings({{{"id", "echo"}, {"enabled", true}, {"settings", {{"prefix", "> "}}}},
                                  {{"id", "service-sender"}, {"enabled", true}, {"settings", {{"name", "tx"}}}}})
                  .has_value());
  // The echo settings give no name and the component appears as "echo:echo"; the sender's name
  // "tx" makes it "service-sender:tx".
  ASSERT_TRUE((*agent)->WaitForState("echo:echo", "running"));
  ASSERT_TRUE((*agent)->WaitForState("service-sender:tx", "running"));
  auto caller = types::NewCaller((*agent)->context());

  // Both calls and all their retries share this one time limit.
  auto [ctx, end] = WithTimeout((*agent)->context(), tarvo::testing::kTestWait);
  // The echo kind offers its service once its run has begun.
  Result<types::CallableResponse> local = Fail("not called");
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    local = caller->CallAndHandleResponses(
        ctx, HarnessRequest(AgentHarness::kProject, AgentHarness::kCallsign, "echo", echo::kEchoService, "hi"));
    return local.has_value();
  })) << local.error().what();
  // The configured prefix "> " before the payload "hi" shows that the pushed settings reached the
  // component.
  EXPECT_EQ(local->Payload, "> hi");

  ASSERT_TRUE(platform.WaitForOpenStreams(kStream, 1, tarvo::testing::kTestWait));
  pb::ResponseChannelMessage heartbeat;
  // Calling the mutable accessor is enough to mark the empty heartbeat as present.
  heartbeat.mutable_heartbeat();
  ASSERT_TRUE(platform.Push(kStream, heartbeat).has_value());
  pb::ReceiverRecords records;
  records.add_records()->set_project("p-other");
  records.mutable_records(0)->set_callsign("far-robot");
  ASSERT_TRUE(platform.SetReply("/placemat.v1.ServiceCaller/ListKnownReceivers", records).has_value());
  // The stream is healthy once the heartbeat has arrived.
  Result<types::CallableResponseQueue> remote = Fail("not called");
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    remote = caller->Call(ctx, HarnessRequest("p-other", "far-robot", "arm", "stow", "{}"));
    return remote.has_value();
  })) << remote.error().what();
  // A returned queue doesn't prove that the request was written, so the platform's side is checked
  // too.
  ASSERT_TRUE(platform.WaitForReceived(kStream, 1, tarvo::testing::kTestWait));
  bool found = false;
  for (const auto& message : platform.Received<pb::RequestChannelMessage>(kStream)) {
    for (const auto& request : message.requests().requests()) {
      // The header's source holds the addressed robot's path, not the caller's.
      found = found || (request.header().source().path().callsign() == "far-robot" &&
                        request.header().source().path().component() == "arm");
    }
  }
  EXPECT_TRUE(found);
  // The remote call was never answered; ending its context lets the sender drop it.
  end();
}

}  // namespace
}  // namespace tarvo::kinds::service_sender
