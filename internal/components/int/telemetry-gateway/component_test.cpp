// The telemetry gateway as a component: its settings, the token check in
// front of both services, and a start that keeps nothing of the last one.
#include "internal/components/int/telemetry-gateway/component.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "internal/shared/gateway/frame.h"
#include "testing/gateway/identity_provider.h"
#include "testing/gateway/method_walk.h"
#include "testing/marmalade/requests.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::telemetry_gateway {
namespace {

using namespace std::chrono_literals;
namespace pbv1 = ::marmalade::v1;
namespace pbv2 = ::telemetry::v2;
using Metadata = std::vector<std::pair<std::string, std::string>>;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

types::v1::ComponentConfig Config(nlohmann::json settings) {
  types::v1::ComponentConfig config;
  config.ID = kKind;
  config.Settings = std::make_shared<const nlohmann::json>(std::move(settings));
  return config;
}

// The member order matters: the component's initializer uses the log output, and members are
// destroyed in reverse, so the component goes before the output and the identity provider it was
// configured with.
struct Gateway {
  testing::gateway::IdentityProvider idp;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<GatewayComponent> gw = std::make_unique<GatewayComponent>(
      gateway::FrameOptions{.root_log = logging::Root().with_output(out).with_level(logging::Severity::kTrace)});

  // Keys in the argument replace defaults of the same name or are added to them. Port 0 lets the
  // system choose a free port, so GrpcPort() has a usable value only after the start.
  void Start(nlohmann::json more = nlohmann::json::object()) {
    nlohmann::json settings = {{"address", "127.0.0.1:0"}, {"authAddress", idp.url()}};
    settings.update(more);
    ASSERT_TRUE(gw->SetConfig(Config(std::move(settings))));
    ASSERT_TRUE(gw->Start(Context::Background()));
    ASSERT_EQ(gw->State(), types::v1::ComponentStarted);
    ASSERT_TRUE(gw->token_check()->Client()->WaitFirst(Context::Background()));
  }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(gw->GrpcPort()), grpc::InsecureChannelCredentials());
  }
  // The token is made for the same callsign that the r-cs header names. Authorization stays the
  // first entry, because a test below swaps the token by index.
  Metadata Robot(const std::string& callsign = "r1") {
    return {{"authorization", idp.RobotToken("p1", callsign)}, {"r-p", "p1"}, {"r-cs", callsign}, {"r-v", "dev"}};
  }
};

// The deadline ends a Read or Finish that would otherwise block forever, and at twice kTestWait it
// outlasts a single Eventually wait. A ClientContext serves one call and must outlive it, so each
// call gets its own and the test keeps the pointer.
std::unique_ptr<grpc::ClientContext> Identified(const Metadata& md) {
  auto call = std::make_unique<grpc::ClientContext>();
  call->set_deadline(std::chrono::system_clock::now() + 2 * kTestWait);
  for (const auto& [k, v] : md) {
    call->AddMetadata(k, v);
  }
  return call;
}

TEST(TelemetryGateway, SettingsAndKind) {
  Gateway gw;
  EXPECT_TRUE(gw.gw->IsReceiver());
  // A missing address and one that is a number instead of a string give the same error.
  for (const nlohmann::json& settings : {nlohmann::json::object(), nlohmann::json{{"address", 7000}}}) {
    auto configured = gw.gw->SetConfig(Config(settings));
    ASSERT_FALSE(configured);
    EXPECT_EQ(configured.error().what(), "address must be set for the telemetry gateway component");
  }
  EXPECT_EQ(gw.gw->pieces(), nullptr);
}

// One component object is started, stopped and started again. The first run holds a sender, a
// receiver and a subscription, so the empty counts and routes after the second start show that
// none of them carried over.
TEST(TelemetryGateway, CallsPassTheTokenCheckAndARestartKeepsNoRegistrationOrSubscription) {
  Gateway gw;
  gw.Start();
  auto v1 = pbv1::TelemetryGateway::NewStub(gw.Channel());
  auto v2 = pbv2::TelemetrySender::NewStub(gw.Channel());
  {
    // Identity headers alone, with no authorization entry, count as unauthenticated. The sender
    // count is read after Finish, when the refusal is complete.
    auto call = Identified({{"r-p", "p1"}, {"r-cs", "r1"}});
    auto refused = v2->RegisterSender(call.get(), {});
    EXPECT_EQ(refused->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(gw.gw->pieces()->senders.Count(), 0u);
  }
  auto senderCall = Identified(gw.Robot());
  auto sender = v1->RegisterSender(senderCall.get(), {});
  // Opening the stream does not mean the server has registered it yet, so the test waits for the
  // count before it asks for one of this sender's sources.
  ASSERT_TRUE(Eventually([&] { return gw.gw->pieces()->senders.Count() == 1; }, kTestWait));
  auto receiverCall = Identified(gw.Robot("viewer"));
  auto receiver = v1->RegisterReceiver(receiverCall.get(), {});
  pbv1::TelemetryMessage subscribed;
  // The first message on a receiver's stream carries the subscriber id, which the telemetry
  // request has to name.
  ASSERT_TRUE(receiver->Read(&subscribed));
  const std::string id = testing::marmalade::SubscriberID(subscribed);
  const pbv1::TelemetryRequest request = testing::marmalade::SubscribeRequest(id, "r1", "/echo/ticks");
  pbv1::TelemetryRequestAck ack;
  auto requestCall = Identified(gw.Robot("viewer"));
  ASSERT_TRUE(v1->RequestTelemetry(requestCall.get(), request, &ack).ok());
  pbv1::ConfigMessage config;
  // The viewer's request went out on a call of its own, yet its effect arrives on the robot's
  // stream: a config message asking the sender to subscribe.
  ASSERT_TRUE(sender->Read(&config));
  EXPECT_EQ(config.requestedactions(0).operation(), "subscribe");

  // The stop ends both streams; the next start knows neither.
  ASSERT_TRUE(gw.gw->Stop());
  EXPECT_EQ(gw.gw->pieces(), nullptr);
  // What was written before the stop may still be read; then the streams end.
  while (sender->Read(&config)) {
  }
  while (receiver->Read(&subscribed)) {
  }
  EXPECT_FALSE(sender->Finish().ok());
  EXPECT_FALSE(receiver->Finish().ok());
  ASSERT_TRUE(gw.gw->Start(Context::Background()));
  // Holding this pointer lets the checks below look at the same object, the one built by the
  // second start.
  const auto pieces = gw.gw->pieces();
  ASSERT_NE(pieces, nullptr);
  EXPECT_EQ(pieces->senders.Count(), 0u);
  EXPECT_EQ(pieces->receivers.Count(), 0u);
  EXPECT_TRUE(pieces->routes.GetRoutedSources("p1", "r1").empty());
  // A new channel is needed because the restart binds port 0 again and may get a different port.
  auto again = pbv1::TelemetryGateway::NewStub(gw.Channel());
  auto againCall = Identified(gw.Robot());
  auto registered = again->RegisterSender(againCall.get(), {});
  EXPECT_TRUE(Eventually([&] { return pieces->senders.Count() == 1; }, kTestWait));
  // A registration stream stays open until one side ends it, so the call is cancelled first;
  // otherwise Finish would wait for the deadline.
  againCall->TryCancel();
  (void)registered->Finish();
}

// A sender is the robot itself: behind the token check it registers, over
// either version, only with that robot's own token. A user's token of its
// project is refused and logged without the token, unless the setting lets
// other tokens in as before; a receiver (a viewer) takes a user's token.
TEST(TelemetryGateway, ASenderRegistersOnlyWithItsRobotsOwnToken) {
  struct Case {
    const char* name;
    bool allowOthers;
    bool own;
  };
  // The first case registers through its own token and the third through the setting. The second
  // has neither, so false or false gives a refusal.
  for (const Case& c : {Case{"the robot's own", false, true}, Case{"a user's", false, false},
                        Case{"a user's, allowed by the setting", true, false}}) {
    SCOPED_TRACE(c.name);
    Gateway gw;
    gw.Start({{"allowUserTokensForRobots", c.allowOthers}});
    const std::string user = gw.idp.Sign(gw.idp.UserClaims({{"p1"}}));
    // A sender of each version, each under a callsign of its own.
    const auto as = [&](const std::string& callsign) {
      // Only the token changes. The headers still claim the robot's callsign, so a refusal comes
      // from the kind of token and not from a missing identity.
      Metadata md = gw.Robot(callsign);
      if (!c.own) {
        md[0].second = user;
      }
      return md;
    };
    const bool registers = c.own || c.allowOthers;
    auto v1Call = Identified(as("r1"));
    auto v1 = pbv1::TelemetryGateway::NewStub(gw.Channel())->RegisterSender(v1Call.get(), {});
    auto v2Call = Identified(as("r2"));
    auto v2 = pbv2::TelemetrySender::NewStub(gw.Channel())->RegisterSender(v2Call.get(), {});
    // Searches the log anew at each call, so it must be called after the registrations have been
    // decided.
    const auto refusals = [&] {
      return ::tarvo::testing::LogEntriesWith(*gw.out, "refused a robot connection without the robot's own token");
    };
    if (registers) {
      // Both versions register in the same senders registry, and the callsigns differ, so a count
      // of 2 means that v1 and v2 both got in.
      ASSERT_TRUE(Eventually([&] { return gw.gw->pieces()->senders.Count() == 2; }, kTestWait));
      EXPECT_TRUE(refusals().empty());
      v1Call->TryCancel();
      v2Call->TryCancel();
      (void)v1->Finish();
      (void)v2->Finish();
    } else {
      // Both calls are finished before the count and the log are checked, so neither refusal is
      // still under way.
      const grpc::Status first = v1->Finish();
      const grpc::Status second = v2->Finish();
      for (const grpc::Status& refused : {first, second}) {
        // The token is valid but of the wrong kind, hence permission denied here, unlike the
        // unauthenticated status of a call with no token.
        EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED);
        EXPECT_EQ(refused.error_message(), gateway::kRobotTokenRequired);
      }
      EXPECT_EQ(gw.gw->pieces()->senders.Count(), 0u);
      const auto lines = refusals();
      ASSERT_EQ(lines.size(), 2u);
      std::set<std::string> callsigns;
      for (const auto& line : lines) {
        callsigns.insert(line.value("callsign", ""));
        EXPECT_EQ(line["token"], "user");
        // The whole entry is searched in its dumped form, so the token may not appear in any
        // field, not just the one named token.
        EXPECT_EQ(line.dump().find(user), std::string::npos);
      }
      // A set is compared because the two calls may be logged in either order. With exactly two
      // lines, it also shows that each callsign was refused once.
      EXPECT_EQ(callsigns, (std::set<std::string>{"r1", "r2"}));
    }
    // The receiver uses the user's token in all three cases, which shows that the sender rule and
    // its setting do not affect receivers.
    auto viewerCall = Identified({{"authorization", user}, {"r-p", "p1"}, {"r-cs", "viewer"}, {"r-v", "dev"}});
    auto viewer = pbv1::TelemetryGateway::NewStub(gw.Channel())->RegisterReceiver(viewerCall.get(), {});
    pbv1::TelemetryMessage subscribed;
    // A successful read means the registration was accepted, since a refused stream ends without a
    // message.
    EXPECT_TRUE(viewer->Read(&subscribed));
    viewerCall->TryCancel();
    (void)viewer->Finish();
    ASSERT_TRUE(gw.gw->Stop());
  }
}

// Every method of both telemetry services, over gRPC (grpc-js) and gRPC-Web
// (connect-node, and the hand-framed client for the streaming requests), is
// refused without a valid token.
TEST(TelemetryGateway, EveryMethodOfItsServicesRefusesABadTokenOverBothTransports) {
  Gateway g;
  ASSERT_TRUE(g.gw->SetConfig(Config({{"address", "127.0.0.1:0"},
                                      {"authAddress", g.idp.url()},
                                      {"webGateway", true},
                                      {"webAddress", "127.0.0.1:0"}})));
  ASSERT_TRUE(g.gw->Start(Context::Background()));
  ASSERT_TRUE(g.gw->token_check()->Client()->WaitFirst(Context::Background()));
  // Web port 0 in the settings asks for a free port; a nonzero value here shows that the web
  // listener has one, so the second transport is really exercised.
  ASSERT_NE(g.gw->WebPort(), 0);
  EXPECT_EQ(g.gw->ServiceNames().size(), 2u);
  // The service names come from the running component, not from a list kept here. A service added
  // to it changes the count above, and its proto file then belongs in this list too.
  testing::gateway::ExpectEveryMethodRefused({.grpc_port = g.gw->GrpcPort(),
                                              .web_port = g.gw->WebPort(),
                                              .services = g.gw->ServiceNames(),
                                              .proto_dirs = {TARVO_PROTOSHELF_DIR},
                                              .proto_files = {"telemetry/v1/telemetry.proto", "telemetry/v2/sender.proto"}},
                                             testing::gateway::BadTokens(g.idp));
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_gateway
