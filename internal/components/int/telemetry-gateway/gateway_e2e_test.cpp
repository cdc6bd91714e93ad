// The telemetry gateway on the agent, pushed as a group document like any
// component: agents of this tree send and receive through it (a robot's
// telemetry sender, a viewer's telemetry receiver), and grpc-js senders and
// receivers with tokens of the test's identity provider register with it;
// crowds of them that leave are let go of, a scripted one meets the
// gateway's refusals, and a stop ends every stream.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "internal/components/int/telemetry-receiver/receiver.h"
#include "internal/components/int/telemetry-receiver/receiver_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.grpc.pb.h"
#include "testing/agent_harness.h"
#include "testing/gateway/agent_site.h"
#include "testing/gateway/identity_provider.h"
#include "testing/gateway/node_peer.h"
#include "testing/kinds/feed/definition.h"
#include "testing/marmalade/requests.h"
#include "testing/support/child_agent.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::telemetry_gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using tarvo::testing::gateway::GrpcPeersInstalled;
using tarvo::testing::gateway::NodeModules;
using tarvo::testing::gateway::NodePeer;
using tarvo::testing::gateway::ReservedPort;
using tarvo::testing::gateway::StartAgent;
using tarvo::testing::marmalade::SubscribeRequest;
using tarvo::testing::marmalade::SubscriberID;
namespace pbv1 = ::marmalade::v1;

// gRPC's own pools grow and shrink with the calls: they are not counted.
const testing::ThreadFilter kCounted = [](std::string_view name) { return !testing::IsGrpcPoolThread(name); };

json GatewayItem(int port, json extra = json::object()) {
  return testing::gateway::GatewayItem("telemetry-gateway", "gw", port, std::move(extra));
}

using telemetry_receiver::testutil::Inbox;

// The hexadecimal nanoseconds of a gateway stamp.
std::uint64_t Stamp(const std::string& hex) { return std::stoull(hex, nullptr, 16); }

class TelemetryGatewayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(port_.port(), 0);
    site_ = StartAgent("robot-site");
    ASSERT_NE(site_, nullptr);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_.port()); }

  ReservedPort port_;
  std::unique_ptr<AgentHarness> site_;
};

// The feed's subscribed sources on the robot.
std::vector<std::string> Subscribers(AgentHarness& robot) {
  auto responses = robot.Call("feed", "subscribers", "{}");
  if (!responses || responses->empty()) {
    return {};
  }
  return json::parse(responses->front().Payload).value("subscribers", std::vector<std::string>{});
}

TEST_F(TelemetryGatewayE2E, AnAgentsTopicReachesAnotherAgentStampedAndStopsAndStartsWithItsReceivers) {
  ASSERT_TRUE(site_->PushSettings({GatewayItem(port_.port(), {{"authenticate", false}})}).has_value());
  ASSERT_TRUE(site_->WaitForState("telemetry-gateway:gw", "running"));
  auto robot = StartAgent("robot-tx", {.kinds = {feed::Definition()}});
  auto viewer = StartAgent("robot-rx");
  ASSERT_TRUE(robot && viewer);
  ASSERT_TRUE(robot
                  ->PushSettings({{{"id", "feed"}, {"enabled", true}, {"settings", {{"topics", {"data"}}}}},
                                  {{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", Address()}}}}})
                  .has_value());
  ASSERT_TRUE(robot->WaitForState("telemetry-sender:telemetry-sender", "running"));
  ASSERT_TRUE(viewer
                  ->PushSettings({{{"id", "telemetry-receiver"}, {"enabled", true}, {"settings", {{"address", Address()}}}}})
                  .has_value());
  ASSERT_TRUE(viewer->WaitForState("telemetry-receiver:telemetry-receiver", "running"));
  ASSERT_TRUE(viewer->WaitForState("telemetry-router-in:telemetry-router-in", "running"));

  const Context& vctx = viewer->context();
  // The receiver refuses subscriptions until its own start is over, a
  // moment after the manager calls it running.
  ASSERT_TRUE(Eventually([&] {
    bool started = false;
    dependency::group::GetAll<types::TelemetryReceiver>(vctx)([&](const std::shared_ptr<types::TelemetryReceiver>& found) {
      auto receiver = std::dynamic_pointer_cast<telemetry_receiver::Receiver>(found);
      started = receiver != nullptr && receiver->State() == types::v1::ComponentStarted;
      return !started;
    });
    return started;
  }));
  auto uri = dependency::Get<types::TarvoURIBuilder>(vctx)->FromCanonical(
      fmt::format("robot-tx.{}/feed/data", AgentHarness::kProject));
  ASSERT_TRUE(uri.has_value());
  auto subscribeOnce = [&](Inbox& inbox) {
    auto [subCtx, end] = WithCancel(vctx);
    // The subscription answers at its first message, so the feed publishes
    // until one has arrived.
    auto subscribed = std::async(std::launch::async, [&, subCtx = subCtx] {
      return dependency::Get<types::InwardTelemetryRouter>(vctx)->Subscribe(subCtx, "viewer", *uri, inbox.Callback());
    });
    EXPECT_TRUE(Eventually([&] { return Subscribers(*robot).size() == 1; }, kTestWait));
    for (int n = 1; n < 200 && inbox.Messages().empty(); ++n) {
      (void)robot->Call("feed", "publish", json{{"topic", "data"}, {"n", n}}.dump());
      (void)Eventually([&] { return !inbox.Messages().empty(); }, 50ms);
    }
    EXPECT_EQ(subscribed.wait_for(kTestWait), std::future_status::ready);
    EXPECT_TRUE(subscribed.get());
    return std::make_pair(subCtx, end);
  };

  Inbox inbox;
  auto [subCtx, end] = subscribeOnce(inbox);
  ASSERT_FALSE(inbox.Messages().empty());
  const auto meta = inbox.Messages().front()->Meta();
  ASSERT_TRUE(meta.contains("t.gw.in") && meta.contains("t.gw.out"));
  EXPECT_LE(Stamp(meta.at("t.gw.in")), Stamp(meta.at("t.gw.out")));

  // The viewer's going stops the robot's topic; a new subscriber starts it.
  end();
  dependency::Get<types::InwardTelemetryRouter>(vctx)->UnsubscribeAll("viewer");
  ASSERT_TRUE(Eventually([&] { return Subscribers(*robot).empty(); }, kTestWait));
  Inbox again;
  auto [againCtx, endAgain] = subscribeOnce(again);
  EXPECT_FALSE(again.Messages().empty());
  // The inward router keeps a subscription until it is unsubscribed.
  endAgain();
  dependency::Get<types::InwardTelemetryRouter>(vctx)->UnsubscribeAll("viewer");
}

// An independent grpc-js peer of the gateway with a token of the test's
// identity provider.
std::string PeerCommand(const std::string& target, const std::string& mode, const json& args) {
  return fmt::format("NODE_PATH='{}' node '{}' '{}' '{}' {} '{}'", NodeModules("grpc-peers"), TARVO_TELEMETRY_PEER,
                     TARVO_TELEMETRY_PROTO_DIR, target, mode, args.dump());
}

TEST_F(TelemetryGatewayE2E, GrpcJsPeersWithTokensRegisterAndAStopEndsEveryStreamAndLeavesNothing) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  testing::gateway::IdentityProvider idp;
  ASSERT_TRUE(site_->PushSettings({GatewayItem(port_.port(), {{"authAddress", idp.url()}})}).has_value());
  ASSERT_TRUE(site_->WaitForState("telemetry-gateway:gw", "running"));

  // The gateway takes tokens once it has its key set.
  auto stub = pbv1::TelemetryGateway::NewStub(grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials()));
  ASSERT_TRUE(Eventually(
      [&] {
        grpc::ClientContext call;
        testing::gateway::IdentifyRobot(call, "probe");
        call.AddMetadata("authorization", idp.RobotToken("p1", "probe"));
        pbv1::TelemetryRequestAck ack;
        return stub->RequestTelemetry(&call, {}, &ack).error_code() == grpc::StatusCode::INVALID_ARGUMENT;
      },
      kTestWait));
  // A sender without a token is refused before any service code.
  NodePeer anonymous(PeerCommand(Address(), "sender", {{"version", "v1"}, {"callsign", "r1"}}));
  auto refused = anonymous.Next();
  ASSERT_TRUE(refused.has_value()) << anonymous.output();
  EXPECT_EQ(refused->value("code", -1), 16) << anonymous.output();

  const auto baseline = testing::ProcessResources::Now(kCounted);
  // 20 receivers and a v1 and a v2 sender of their own callsigns.
  NodePeer receivers(PeerCommand(Address(), "receivers",
                                 {{"count", 20}, {"callsign", "viewer"}, {"token", idp.RobotToken("p1", "viewer")}}));
  std::vector<std::unique_ptr<NodePeer>> senders;
  for (const char* version : {"v1", "v2"}) {
    senders.push_back(std::make_unique<NodePeer>(PeerCommand(
        Address(), "sender",
        {{"version", version},
         {"callsign", std::string("r-") + version},
         // An agent this old is sent a keep-alive as soon as it is registered.
         {"agent", "0.0.1"},
         {"token", idp.RobotToken("p1", std::string("r-") + version)}})));
  }
  for (auto& sender : senders) {
    auto registered = sender->Next();
    ASSERT_TRUE(registered.has_value()) << sender->output();
    EXPECT_EQ(registered->value("event", ""), "config") << sender->output();
  }
  int subscribed = 0;
  while (subscribed < 20) {
    auto line = receivers.Next();
    ASSERT_TRUE(line.has_value()) << receivers.output();
    subscribed += line->value("event", "") == "subscribed" ? 1 : 0;
  }
  // A v2 registration of a callsign that a v1 sender holds is refused.
  NodePeer twin(
      PeerCommand(Address(), "sender", {{"version", "v2"}, {"callsign", "r-v1"}, {"token", idp.RobotToken("p1", "r-v1")}}));
  std::optional<json> twinEnd;
  while (auto line = twin.Next()) {
    if (line->value("event", "") == "ended") {
      twinEnd = line;
      break;
    }
  }
  ASSERT_TRUE(twinEnd.has_value()) << twin.output();
  EXPECT_EQ(twinEnd->value("code", -1), 6) << twin.output();

  // The stop ends every stream, the one refused a moment ago included.
  ASSERT_TRUE(site_->PushSettings(json::array(), "2").has_value());
  ASSERT_TRUE(site_->WaitForGone("telemetry-gateway:gw"));
  int ended = 0;
  while (auto line = receivers.Next()) {
    ended += line->value("event", "") == "ended" ? 1 : 0;
  }
  EXPECT_EQ(ended, 20) << receivers.output();
  for (auto& sender : senders) {
    std::optional<json> last;
    while (auto line = sender->Next()) {
      last = line;
    }
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->value("event", ""), "ended") << sender->output();
  }
  EXPECT_EQ(receivers.Close(), 0);
  EXPECT_TRUE(testing::BackToBaseline(baseline, testing::kTestWait, {}, kCounted));
}

// A viewer's request.
grpc::Status Ask(pbv1::TelemetryGateway::Stub& stub, const pbv1::TelemetryRequest& request) {
  grpc::ClientContext call;
  testing::gateway::IdentifyRobot(call, "viewer");
  pbv1::TelemetryRequestAck ack;
  return stub.RequestTelemetry(&call, request, &ack);
}

// Whether the gateway has let go of a receiver: its subscriber id is refused
// as unregistered.
bool ReceiverGone(pbv1::TelemetryGateway::Stub& stub, const std::string& id) {
  return Ask(stub, SubscribeRequest(id, "r1", "/echo/ticks")).error_code() == grpc::StatusCode::FAILED_PRECONDITION;
}

// Whether the gateway has let go of a sender: its telemetry is refused as
// unregistered.
bool SenderGone(pbv1::TelemetryGateway::Stub& stub, const std::string& callsign) {
  pbv1::TelemetryMessage msg;
  msg.set_source("/echo/ticks");
  grpc::ClientContext call;
  testing::gateway::IdentifyRobot(call, callsign);
  pbv1::TelemetryMessageAck ack;
  return stub.SendTelemetryMessage(&call, msg, &ack).error_code() == grpc::StatusCode::FAILED_PRECONDITION;
}

// Clients that leave are let go of by the running gateway, whose threads
// and descriptors come back to what they were: the next crowd registers the
// same callsigns again.
TEST_F(TelemetryGatewayE2E, TwentySendersAndReceiversThatLeaveAgainAndAgainLeaveNothingBehind) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  ASSERT_TRUE(site_->PushSettings({GatewayItem(port_.port(), {{"authenticate", false}})}).has_value());
  ASSERT_TRUE(site_->WaitForState("telemetry-gateway:gw", "running"));
  auto stub = pbv1::TelemetryGateway::NewStub(grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials()));
  constexpr int kCrowd = 20;
  const auto round = [&] {
    NodePeer crowd(PeerCommand(Address(), "crowd", {{"count", kCrowd}}));
    auto joined = crowd.Next();
    ASSERT_TRUE(joined.has_value()) << crowd.output();
    ASSERT_EQ(joined->value("event", ""), "joined") << crowd.output();
    const auto ids = joined->value("ids", std::vector<std::string>{});
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kCrowd)) << crowd.output();
    (void)crowd.Rest();
    ASSERT_EQ(crowd.Close(), 0) << crowd.output();
    for (const auto& id : ids) {
      EXPECT_TRUE(Eventually([&] { return ReceiverGone(*stub, id); }, kTestWait)) << id;
    }
    for (int i = 0; i < kCrowd; ++i) {
      EXPECT_TRUE(Eventually([&] { return SenderGone(*stub, fmt::format("crowd-{}", i)); }, kTestWait)) << i;
    }
  };
  round();  // the gateway's lazily made parts
  const auto baseline = testing::ProcessResources::Now(kCounted);
  for (int i = 0; i < 3 && !HasFatalFailure(); ++i) {
    round();
  }
  EXPECT_TRUE(testing::BackToBaseline(baseline, testing::kTestWait, {}, kCounted));
}

// A scripted grpc-js sender of each version against a receiver of the test:
// what the gateway refuses, replaces and drops.
TEST_F(TelemetryGatewayE2E, AScriptedGrpcJsSenderMeetsTheGatewaysRulesOverBothVersions) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  ASSERT_TRUE(site_->PushSettings({GatewayItem(port_.port(), {{"authenticate", false}})}).has_value());
  ASSERT_TRUE(site_->WaitForState("telemetry-gateway:gw", "running"));
  auto stub = pbv1::TelemetryGateway::NewStub(grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials()));
  for (const char* version : {"v1", "v2"}) {
    SCOPED_TRACE(version);
    grpc::ClientContext registration;
    testing::gateway::IdentifyRobot(registration, "viewer");
    auto receiver = stub->RegisterReceiver(&registration, {});
    pbv1::TelemetryMessage msg;
    ASSERT_TRUE(receiver->Read(&msg));
    ASSERT_TRUE(Ask(*stub, SubscribeRequest(SubscriberID(msg), "r1", "/echo/ticks")).ok());

    NodePeer peer(PeerCommand(Address(), "edges", {{"version", version}}));
    std::map<std::string, json> steps;
    for (const auto& line : peer.Rest()) {
      steps[line.value("event", "")] = line;
    }
    ASSERT_EQ(peer.Close(), 0) << peer.output();
    const auto result = [&](const std::string& step) {
      const json& line = steps[step];
      return std::make_pair(line.value("code", -1), line.value("details", ""));
    };
    EXPECT_EQ(result("nocallsign"), std::make_pair(16, std::string("no callsign found in context for key 'r-cs'")));
    EXPECT_EQ(result("second"), std::make_pair(6, std::string("sender already registered: r1 in p1")));
    EXPECT_EQ(result("first").first, 1) << peer.output();
    EXPECT_EQ(result("third").first, 0) << peer.output();
    // A noop is taken from anyone; other telemetry only from a registered
    // sender.
    EXPECT_EQ(result("unregistered").first, 0) << peer.output();
    EXPECT_EQ(steps["unregistered"]["refused"].value("code", -1), 9) << peer.output();
    EXPECT_EQ(steps["unregistered"]["refused"].value("details", ""),
              "sender sent telemetry before it had registered: nobody in p1");
    EXPECT_EQ(result("streamed"), std::make_pair(1, std::string("EOF")));

    // The stamp of its own is replaced, the message created at 0 with a
    // time to live is dropped, and the foreign callsign field gives way to
    // the caller's.
    std::vector<pbv1::TelemetryMessage> got;
    while (got.size() < 2 && receiver->Read(&msg)) {
      if (msg.source() == "/echo/ticks") {
        got.push_back(msg);
      }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(json::parse(got[0].payload()), (json{{"i", 0}}));
    EXPECT_NE(got[0].meta().at("t.gw.in"), "mine");
    EXPECT_EQ(json::parse(got[1].payload()), (json{{"i", 2}}));
    EXPECT_EQ(got[1].callsign(), "r1");
    registration.TryCancel();
    (void)receiver->Finish();
    ASSERT_TRUE(Eventually([&] { return SenderGone(*stub, "r1"); }, kTestWait));
  }
}

// A grpc-js agent floods a source nobody takes: it is told to stop once;
// a receiver that subscribes and then unsubscribes gets it told once more,
// and a second flood tells it nothing new.
TEST_F(TelemetryGatewayE2E, AFloodOfASourceNobodyTakesIsToldToStopOnceUntilItIsAskedForAgain) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  ASSERT_TRUE(site_->PushSettings({GatewayItem(port_.port(), {{"authenticate", false}})}).has_value());
  ASSERT_TRUE(site_->WaitForState("telemetry-gateway:gw", "running"));
  auto stub = pbv1::TelemetryGateway::NewStub(grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext registration;
  testing::gateway::IdentifyRobot(registration, "viewer");
  auto receiver = stub->RegisterReceiver(&registration, {});
  pbv1::TelemetryMessage first;
  ASSERT_TRUE(receiver->Read(&first));
  const std::string id = SubscriberID(first);
  // The receiver takes what it is sent, so that the gateway keeps it.
  std::thread reading([&] {
    pbv1::TelemetryMessage m;
    while (receiver->Read(&m)) {
    }
  });
  constexpr const char* kSource = "/cam/frames";
  const auto ask = [&](const char* operation) {
    auto request = SubscribeRequest(id, "r1", kSource);
    request.mutable_requestedactions(0)->set_operation(operation);
    const grpc::Status status = Ask(*stub, request);
    EXPECT_TRUE(status.ok()) << operation << ": " << status.error_message();
    return status;
  };

  // A subscription of another robot's keeps the receiver once it has none of r1's.
  ASSERT_TRUE(Ask(*stub, SubscribeRequest(id, "r9", "/keep")).ok());
  NodePeer peer(PeerCommand(Address(), "flood", {{"callsign", "r1"}, {"source", kSource}, {"count", 300}, {"rounds", 2}}));
  std::vector<std::string> told;
  const auto until = [&](const std::string& event) {
    while (auto line = peer.Next()) {
      if (line->value("event", "") == "config") {
        for (const auto& action : (*line)["actions"]) {
          if (action["operation"] != "noop") {
            told.push_back(action["operation"].get<std::string>() + " " + action["sources"].dump());
          }
        }
      }
      if (line->value("event", "") == event) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(until("flooded")) << peer.output();
  // The subscribe is written after every unsubscribe the flood asked for.
  ASSERT_TRUE(ask("subscribe").ok());
  ASSERT_TRUE(ask("unsubscribe").ok());
  ASSERT_TRUE(until("flooded")) << peer.output();
  ASSERT_TRUE(ask("subscribe").ok());
  ASSERT_TRUE(until("ended")) << peer.output();
  EXPECT_EQ(peer.Close(), 0) << peer.output();
  const std::string sources = json::array({kSource}).dump();
  EXPECT_EQ(told, (std::vector<std::string>{"unsubscribe " + sources, "subscribe " + sources,
                                            "unsubscribe " + sources, "subscribe " + sources}))
      << peer.output();
  registration.TryCancel();
  reading.join();
  (void)receiver->Finish();
}

TEST_F(TelemetryGatewayE2E, AGrpcJsSenderStreamsAndPostsToThreeReceiversOfOneGroup) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  ASSERT_TRUE(site_->PushSettings({GatewayItem(port_.port(), {{"authenticate", false}})}).has_value());
  ASSERT_TRUE(site_->WaitForState("telemetry-gateway:gw", "running"));
  NodePeer receivers(PeerCommand(Address(), "receivers", {{"count", 3}}));
  auto stub = pbv1::TelemetryGateway::NewStub(grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials()));
  for (int i = 0; i < 3; ++i) {
    auto line = receivers.Next();
    ASSERT_TRUE(line.has_value() && line->value("event", "") == "subscribed") << receivers.output();
    ASSERT_TRUE(Ask(*stub, SubscribeRequest(line->value("id", ""), "r1", "/echo/ticks?rg=g1")).ok());
  }
  constexpr int kMessages = 6;
  NodePeer sender(PeerCommand(Address(), "stream",
                              {{"version", "v2"},
                               {"callsign", "r1"},
                               {"sources", std::vector<std::string>(kMessages, "/echo/ticks?rg=g1")}}));
  std::vector<json> lines;
  while (auto line = sender.Next()) {
    lines.push_back(*line);
  }
  ASSERT_EQ(sender.Close(), 0) << sender.output();
  ASSERT_GE(lines.size(), 4u) << sender.output();
  // Every message of a stream that ends normally is delivered.
  EXPECT_EQ(lines[0], (json{{"event", "streamed"}, {"code", 1}, {"details", "EOF"}}));
  EXPECT_EQ(lines[1], (json{{"event", "unary"}, {"source", "noop"}, {"code", 0}, {"details", ""}}));
  EXPECT_EQ(lines[2], (json{{"event", "unary"},
                            {"source", "/tarvo/agent/telemetry/heartbeat"},
                            {"code", 10},
                            {"details", "receiver not found for heartbeat: r1 in p1"}}));
  // One member of the group gets each message, once.
  std::set<std::string> payloads;
  int delivered = 0;
  while (delivered < kMessages) {
    auto line = receivers.Next();
    ASSERT_TRUE(line.has_value()) << receivers.output();
    if (line->value("event", "") == "message") {
      ++delivered;
      payloads.insert(line->value("payload", ""));
    }
  }
  EXPECT_EQ(payloads.size(), static_cast<std::size_t>(kMessages));
  // The gateway's stop ends the receivers' streams, and so their peer.
  ASSERT_TRUE(site_->PushSettings(json::array(), "2").has_value());
  ASSERT_TRUE(site_->WaitForGone("telemetry-gateway:gw"));
  (void)receivers.Rest();
  EXPECT_EQ(receivers.Close(), 0);
}

// A receiver over gRPC-Web (connect-node's transport): its registration
// stream and its request reach the gateway through the web endpoint, and a
// sender's message reaches it there.
TEST_F(TelemetryGatewayE2E, AGrpcWebReceiverRegistersAsksAndReceives) {
  const std::string modules = NodeModules("gateway-peers");
  ASSERT_TRUE(std::filesystem::exists(modules + "/@connectrpc/connect-node")) << "run scripts/install-deps";
  testing::TempDir dir;
  const std::string descriptors = dir.path() + "/telemetry.desc";
  ASSERT_TRUE(testing::gateway::WriteDescriptorSet(descriptors, TARVO_TELEMETRY_PROTO_DIR, "telemetry/v1/telemetry.proto"));
  const ReservedPort web;
  ASSERT_NE(web.port(), 0);
  ASSERT_TRUE(site_->PushSettings({GatewayItem(port_.port(), testing::gateway::OpenWebSettings(web.port()))}).has_value());
  ASSERT_TRUE(site_->WaitForState("telemetry-gateway:gw", "running"));
  auto stub = pbv1::TelemetryGateway::NewStub(grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext registration;
  testing::gateway::IdentifyRobot(registration, "r1");
  auto sender = stub->RegisterSender(&registration, {});

  NodePeer receiver(fmt::format("NODE_PATH='{}' node '{}' '{}' http://127.0.0.1:{} '{}'", modules,
                                TARVO_TELEMETRY_WEB_PEER, descriptors, web.port(),
                                json{{"callsign", "r1"}, {"source", "/echo/ticks"}, {"count", 1}}.dump()));
  auto subscribed = receiver.Next();
  ASSERT_TRUE(subscribed.has_value()) << receiver.output();
  EXPECT_EQ(subscribed->value("id", "").size(), 32u) << receiver.output();
  EXPECT_EQ(subscribed->value("code", -1), 0) << receiver.output();
  ASSERT_TRUE(receiver.Next().has_value());  // ready
  // The agent without a version is sent a keep-alive first.
  pbv1::ConfigMessage config;
  while (sender->Read(&config) && config.requestedactions(0).operation() == "noop") {
  }
  EXPECT_EQ(config.requestedactions(0).operation(), "subscribe");

  pbv1::TelemetryMessage msg;
  msg.set_source("/echo/ticks");
  msg.set_payload("{\"n\":1}");
  grpc::ClientContext post;
  testing::gateway::IdentifyRobot(post, "r1");
  pbv1::TelemetryMessageAck ack;
  ASSERT_TRUE(stub->SendTelemetryMessage(&post, msg, &ack).ok());
  auto message = receiver.Next();
  ASSERT_TRUE(message.has_value()) << receiver.output();
  EXPECT_EQ(message->value("source", ""), "/echo/ticks");
  EXPECT_EQ(message->value("payload", ""), "{\"n\":1}");
  EXPECT_TRUE((*message)["meta"].contains("t.gw.in") && (*message)["meta"].contains("t.gw.out")) << message->dump();
  (void)receiver.Rest();
  EXPECT_EQ(receiver.Close(), 0) << receiver.output();
  registration.TryCancel();
  (void)sender->Finish();
}

constexpr const char* kChildAddress = "TARVO_TG_CHILD_ADDRESS";

// Not a test of its own: the second agent of ASecondAgentInAChildProcess,
// which publishes its feed while the gateway asks for it, until killed.
TEST(TelemetryGatewayChild, DISABLED_SendsUntilKilled) {
  const char* address = std::getenv(kChildAddress);
  if (address == nullptr) {
    GTEST_SKIP() << "runs only as the child of ASecondAgentInAChildProcess";
  }
  auto robot = StartAgent("robot-child", {.kinds = {feed::Definition()}});
  ASSERT_NE(robot, nullptr);
  ASSERT_TRUE(robot
                  ->PushSettings({{{"id", "feed"}, {"enabled", true}, {"settings", {{"topics", {"data"}}}}},
                                  {{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", address}}}}})
                  .has_value());
  ASSERT_TRUE(robot->WaitForState("feed:feed", "running"));
  // Bounded if the parent never ends it.
  for (int n = 1; n < 3000; ++n) {
    if (!Subscribers(*robot).empty()) {
      (void)robot->Call("feed", "publish", json{{"topic", "data"}, {"n", n}}.dump());
    }
    std::this_thread::sleep_for(20ms);
  }
}

// A second agent, in a process of its own, sends through the gateway to a
// receiver of this test.
TEST_F(TelemetryGatewayE2E, ASecondAgentInAChildProcessSendsThroughTheGateway) {
  ASSERT_TRUE(site_->PushSettings({GatewayItem(port_.port(), {{"authenticate", false}})}).has_value());
  ASSERT_TRUE(site_->WaitForState("telemetry-gateway:gw", "running"));
  testing::TempDir dir;
  std::filesystem::create_directories(dir.file("tmp"));
  testing::ChildAgent child("TelemetryGatewayChild.DISABLED_SendsUntilKilled", dir.path(), {{kChildAddress, Address()}},
                            dir.file("child.log"));
  ASSERT_TRUE(child.started());
  auto stub = pbv1::TelemetryGateway::NewStub(grpc::CreateChannel(Address(), grpc::InsecureChannelCredentials()));
  // A receiver of the agents' project.
  const auto identify = [](grpc::ClientContext& call) {
    call.set_deadline(std::chrono::system_clock::now() + 60s);
    // The instance counts as running a moment before its server listens.
    call.set_wait_for_ready(true);
    call.AddMetadata("r-p", AgentHarness::kProject);
    call.AddMetadata("r-cs", "viewer");
  };
  grpc::ClientContext registration;
  identify(registration);
  auto receiver = stub->RegisterReceiver(&registration, {});
  pbv1::TelemetryMessage msg;
  ASSERT_TRUE(receiver->Read(&msg));
  grpc::ClientContext call;
  identify(call);
  pbv1::TelemetryRequestAck ack;
  ASSERT_TRUE(stub->RequestTelemetry(&call, SubscribeRequest(SubscriberID(msg), "robot-child", "/feed/data"), &ack).ok());
  bool got = false;
  while (!got && receiver->Read(&msg)) {
    got = msg.source() == "/feed/data";
  }
  ASSERT_TRUE(got) << testing::ReadFile(dir.file("child.log"));
  EXPECT_EQ(msg.callsign(), "robot-child");
  EXPECT_TRUE(json::parse(msg.payload()).contains("n")) << msg.payload();
  registration.TryCancel();
  (void)receiver->Finish();
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_gateway
