#include "internal/components/int/control-sender/sender.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/control-router-out/router.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/shared/embedded-types/init.h"
#include "quoits/quoits.pb.h"
#include "testing/platform_double.h"
#include "testing/support/log_entries.h"

namespace tarvo::kinds::control_sender {
namespace {

namespace pb = ::quoits::v1;

constexpr const char* kMethod = "/quoits.v1.RobotControl/ControlRobotCallWithAckStream";

// A started sender for the robot p-alpha/rover7 and the outward router,
// against the double.
struct Env : service_receiver::testutil::RobotContext {
  Env() {
    auto started = testing::PlatformDouble::Start();
    EXPECT_TRUE(started.has_value());
    platform = std::move(*started);
    BuildRobot(platform->grpc_address());
    sender_ctx = dependency::Inherit(ctx);
    registry::Register(sender_ctx, types::NewComponentName(kKind, "ctl-out"));
    sender->SetLog(log);
    embedded_types::InitEmbeddedTypes(*sender, sender_ctx);
    registry::Register(sender_ctx, std::shared_ptr<types::ControlSender>(sender));
    router->SetLog(log);
    EXPECT_TRUE(router->SetConfig({}).has_value());
    EXPECT_TRUE(router->Start(ctx).has_value());
  }
  ~Env() {
    (void)router->Stop();
    cancel();
    platform->Stop();
  }
  Status Start() {
    types::v1::ComponentConfig config;
    config.Settings = std::make_shared<const nlohmann::json>(nlohmann::json{{"name", "ctl-out"}});
    if (auto set = sender->SetConfig(config); !set) {
      return set;
    }
    return sender->Start(sender_ctx);
  }
  std::size_t Logged(std::string_view msg) const { return LogCount(msg); }

  std::unique_ptr<testing::PlatformDouble> platform;
  Context sender_ctx;
  std::shared_ptr<Sender> sender = std::make_shared<Sender>();
  std::shared_ptr<control_router_out::Router> router = std::make_shared<control_router_out::Router>();
};

pb::ControlAck WireAck(std::string stage, bool success, std::string message) {
  pb::ControlAck ack;
  ack.set_stage(std::move(stage));
  ack.set_success(success);
  ack.set_message(std::move(message));
  ack.set_txid("gw-1");
  return ack;
}

types::TarvoURI To(std::string project, std::string callsign, std::string component = "arm") {
  types::TarvoURI uri;
  uri.Path = {.Project = std::move(project), .Callsign = std::move(callsign), .Component = std::move(component),
              .Topic = "move"};
  return uri;
}

TEST(ControlSenderTest, AMessageToAnotherRobotIsRelayedThroughTheRouterWithItsAcks) {
  Env env;
  ASSERT_TRUE(env.Start().has_value());
  const auto endpoints = env.sender->GetEndpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  EXPECT_EQ(endpoints[0].Path.Project, "p-alpha");
  EXPECT_EQ(endpoints[0].Path.Callsign, "");
  for (const auto& ack : {WireAck("queued", true, "q"), WireAck("final", true, "done")}) {
    ASSERT_TRUE(env.platform->Push(kMethod, ack).has_value());
  }
  std::vector<types::ControlAck> acks;
  env.router->RouteOutward(types::NewControlMessage("{}", {{"k", "v"}}, To("p-alpha", "rover8"), "tx-local"),
                           [&](const types::ControlAck* ack) -> Status {
                             acks.push_back(*ack);
                             return Ok();
                           });
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0], (types::ControlAck{"gw-1", "q", true, "queued"}));
  EXPECT_EQ(acks[1], (types::ControlAck{"gw-1", "done", true, "final"}));
  const auto sent = env.platform->Received<pb::ControlMessage>(kMethod);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].destination(), "/arm/move");
  EXPECT_EQ(sent[0].txid(), "") << "the transaction id stays on this robot";
  const auto calls = env.platform->Calls(kMethod);
  EXPECT_EQ(calls[0].Metadata("r-cs"), "rover8");
  EXPECT_EQ(calls[0].Metadata("r-p"), "p-alpha");
  EXPECT_FALSE(calls[0].Metadata("authorization").has_value()) << "the token goes only over TLS";
}

TEST(ControlSenderTest, AFailedStreamIsTheSendersErrorAndTheRouterAnswersFinal) {
  Env env;
  ASSERT_TRUE(env.Start().has_value());
  ASSERT_TRUE(env.platform->FailNext(kMethod, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway down")));
  std::vector<types::ControlAck> acks;
  env.router->RouteOutward(types::NewControlMessage("{}", {}, To("p-alpha", "rover8"), "tx-2"),
                           [&](const types::ControlAck* ack) -> Status {
                             acks.push_back(*ack);
                             return Ok();
                           });
  ASSERT_EQ(acks.size(), 1u) << "the stream's error is not an acknowledgement";
  EXPECT_EQ(acks[0].Message, "control message with ack could not be routed to " + To("p-alpha", "rover8").ToCanonical());
  EXPECT_FALSE(acks[0].Success);
  EXPECT_EQ(env.Logged("received error in send control callback"), 1u);
  EXPECT_EQ(env.Logged("unable to send control message"), 1u);
}

TEST(ControlSenderTest, RefusesWhatItCannotSend) {
  Env env;
  auto before = env.sender->Send(types::NewControlMessage("{}", {}, To("p-alpha", "rover8"), ""));
  EXPECT_FALSE(before.has_value()) << "no client before Start";
  EXPECT_TRUE(env.sender->GetEndpoints().empty());
  ASSERT_TRUE(env.Start().has_value());
  auto no_component = env.sender->Send(types::NewControlMessage("{}", {}, To("p-alpha", "rover8", ""), ""));
  ASSERT_FALSE(no_component.has_value());
  EXPECT_EQ(no_component.error().what(), "local address requires component element");
  EXPECT_EQ(env.Logged("unable to construct quoits message from control message recevied"), 1u);
  EXPECT_TRUE(env.platform->Calls(kMethod).empty());
  EXPECT_EQ(env.sender->SetConfig({}).error().what(), "attempted to load configuration while started");
}

// "name" and "address" are applied only when given as texts; anything else
// leaves what the sender had, and an empty name gives back the kind's.
TEST(ControlSenderTest, NameAndAddressSettingsApplyOnlyWhenGivenAsTexts) {
  struct Step {
    nlohmann::json settings;
    std::string error;  // "" for success
    std::string name;
    std::string host;
  };
  const std::vector<Step> steps = {
      {{{"name", "ctl-a"}, {"address", "gw1:8080"}}, "", "ctl-a", "gw1:8080"},
      {{{"name", 7}, {"address", nullptr}}, "", "ctl-a", "gw1:8080"},
      {nlohmann::json::object(), "", "ctl-a", "gw1:8080"},
      {nlohmann::json::array({1}), "", "ctl-a", "gw1:8080"},
      {{{"address", "a:b:c"}, {"name", "ctl-b"}}, "failed to parse address", "ctl-b", "gw1:8080"},
      {{{"name", ""}, {"address", "https://gw2.example:9443/x"}}, "", kKind, "gw2.example:9443"},
  };
  Sender sender;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.settings.dump());
    types::v1::ComponentConfig config;
    config.Settings = std::make_shared<const nlohmann::json>(step.settings);
    const auto set = sender.SetConfig(config);
    EXPECT_EQ(set.has_value() ? "" : set.error().what(), step.error);
    EXPECT_EQ(sender.InstanceName(), step.name);
    EXPECT_EQ(sender.Address().Host, step.host);
  }
}

}  // namespace
}  // namespace tarvo::kinds::control_sender
