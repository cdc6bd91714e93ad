// The control gateway on the agent, pushed as a group document like any
// component: robots and callers of this tree (another agent's control
// receiver and control sender) and independent ones (grpc-js robots and
// callers, a connect-node gRPC-Web caller) relay through it on loopback.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/manual_clock.h"
#include "internal/components/dependency/registry/registry.h"
#include "quoits/quoits.pb.h"
#include "quoits/quoits.grpc.pb.h"
#include "testing/agent_harness.h"
#include "testing/gateway/agent_site.h"
#include "testing/gateway/identity_provider.h"
#include "testing/gateway/node_peer.h"
#include "testing/gateway/relay_checks.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::control_gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::gateway::GrpcPeersInstalled;
using tarvo::testing::gateway::ReservedPort;
using tarvo::testing::gateway::StartAgent;
using tarvo::testing::gateway::NodeModules;
using tarvo::testing::gateway::NodePeer;
namespace pb = ::quoits::v1;

constexpr const char* kProject = AgentHarness::kProject;

// A controllable "arm" that acknowledges every message twice: "moving",
// then "final".
class Arm final : public types::Controllable {
 public:
  Status HandleControl(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) override {
    handled++;
    types::ControlAck moving{message->TxID(), "moving " + message->Payload(), true, "moving"};
    if (auto sent = ack(&moving); !sent) {
      return sent;
    }
    types::ControlAck done{message->TxID(), "moved", true, "final"};
    return ack(&done);
  }
  std::string Root() override { return "arm"; }
  std::atomic<int> handled = 0;
};

std::string NodeCommand(const std::string& script, const std::string& target, const std::string& mode,
                        const json& args) {
  return fmt::format("NODE_PATH='{}' node '{}' '{}' '{}' '{}' '{}'", NodeModules("grpc-peers"), script,
                     TARVO_QUOITS_PROTO_DIR, target, mode, args.dump());
}

json GatewayItem(int port, json extra = json::object()) {
  return testing::gateway::GatewayItem("control-gateway", "gw", port, std::move(extra));
}

std::vector<std::string> Stages(const json& acks) {
  std::vector<std::string> out;
  for (const auto& a : acks) {
    out.push_back(a["stage"].get<std::string>() + "#" + std::to_string(a["seq"].get<int>()));
  }
  return out;
}

// One agent runs the gateway and its control sender as the caller; another
// agent's control receiver is the robot, its controllable answering.
TEST(ControlGatewayE2E, AgentsOfThisTreeRelayThroughTheGatewayWithTheirAcksInOrder) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  const ReservedPort port_held;
  const int port = port_held.port();
  ASSERT_NE(port, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto site = StartAgent("robot-site");
  auto robot = StartAgent("robot-arm");
  ASSERT_TRUE(site && robot);
  ASSERT_TRUE(site->PushSettings({GatewayItem(port, {{"authenticate", false}}),
                                  {{"id", "control-sender"},
                                   {"enabled", true},
                                   {"settings", {{"name", "ctl-out"}, {"address", address}}}}})
                  .has_value());
  ASSERT_TRUE(site->WaitForState("control-gateway:gw", "running"));
  ASSERT_TRUE(site->WaitForState("control-sender:ctl-out", "running"));

  Context arm_ctx = dependency::Inherit(robot->context());
  registry::Register(arm_ctx, types::NewComponentName("arm", "arm"));
  auto arm = std::make_shared<Arm>();
  registry::Register(arm_ctx, std::shared_ptr<types::Controllable>(arm));
  ASSERT_TRUE(robot
                  ->PushSettings({{{"id", "control-receiver"},
                                   {"enabled", true},
                                   {"settings", {{"name", "ctl"}, {"address", address}}}}})
                  .has_value());
  ASSERT_TRUE(robot->WaitForState("control-receiver:ctl", "running"));

  // The site agent's control sender: asked again until the robot's stream
  // is filed at the gateway (until then the gateway answers NotFound).
  std::shared_ptr<types::ControlSender> sender;
  dependency::group::GetAll<types::ControlSender>(site->context())([&](const std::shared_ptr<types::ControlSender>& s) {
    sender = s;
    return false;
  });
  ASSERT_NE(sender, nullptr);
  types::TarvoURI to;
  to.Path = {.Project = kProject, .Callsign = "robot-arm", .Component = "arm", .Topic = "move"};
  std::vector<std::string> stages;
  ASSERT_TRUE(Eventually([&] {
    stages.clear();
    (void)sender->SendWithAck(types::NewControlMessage("left", {}, to, ""), [&](const types::ControlAck* ack) {
      stages.push_back(ack->Stage + ":" + ack->Message);
      return Ok();
    });
    return !stages.empty();
  }));
  EXPECT_EQ(stages, (std::vector<std::string>{"server:control message successfully received by server",
                                              "moving:moving left", "final:moved"}));

  // The same robot for a grpc-js caller: the numbers the gateway gives.
  NodePeer caller(NodeCommand(TARVO_GATEWAY_CONTROL_PEER, address, "call",
                              {{"project", kProject},
                               {"user", ""},
                               {"callsign", "robot-arm"},
                               {"destination", std::string("robot-arm.") + kProject + "/arm/move"},
                               {"robots", json::object()}}));
  auto line = caller.Next();
  ASSERT_TRUE(line && line->is_object()) << caller.output();
  EXPECT_EQ((*line)["code"], 0) << line->dump();
  EXPECT_EQ(Stages((*line)["acks"]), (std::vector<std::string>{"server#0", "moving#1", "final#2"})) << line->dump();
  const std::string txid = (*line)["acks"][0]["txid"];
  EXPECT_EQ(txid.size(), 32u) << "a fresh transaction id in place of the caller's";
  for (const auto& a : (*line)["acks"]) {
    EXPECT_EQ(a["txid"], txid);
  }
  EXPECT_EQ(caller.Close(), 0);
  EXPECT_EQ(arm->handled, 2);
  arm_ctx = Context();
}

// grpc-js robots and callers behind the token check, through the edge
// cases; the one call only a time-out ends waits for the manual clock.
TEST(ControlGatewayE2E, GrpcJsRobotsAndCallersThroughTheEdgeCases) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  core::ScopedManualClock clock;
  testing::gateway::IdentityProvider idp;
  const ReservedPort port_held;
  const int port = port_held.port();
  ASSERT_NE(port, 0);
  auto site = StartAgent("robot-site");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->PushSettings({GatewayItem(port, {{"authAddress", idp.url()}})}).has_value());
  ASSERT_TRUE(site->WaitForState("control-gateway:gw", "running"));
  json robots = json::object();
  for (const char* cs : {"r1", "r-legacy-none", "r-legacy-old", "r-new"}) {
    robots[cs] = idp.RobotToken("p1", cs);
  }
  const json args = {{"project", "p1"}, {"user", idp.Sign(idp.UserClaims({{"p1"}}))}, {"robots", robots}};
  NodePeer peer(NodeCommand(TARVO_GATEWAY_CONTROL_PEER, "127.0.0.1:" + std::to_string(port), "edges", args));
  std::map<std::string, std::vector<json>> cases;
  while (auto line = peer.Next()) {
    ASSERT_TRUE(line->is_object()) << peer.output();
    if ((*line).value("event", "") == "armed") {
      // The robot has the message: the caller's 15 s start now.
      ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 15s));
      clock.Advance(15s);
      continue;
    }
    cases[(*line)["case"]].push_back(*line);
  }
  ASSERT_EQ(peer.Close(), 0) << peer.output();

  ASSERT_EQ(cases["absent-unary"].size(), 1u) << peer.output();
  EXPECT_EQ(cases["absent-unary"][0]["code"], grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(cases["absent-unary"][0]["details"], "Robot ghost not found for tenant p1");
  EXPECT_EQ(cases["absent-ack-stream"][0]["code"], grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(cases["absent-ack-stream"][0]["acks"], 0);
  EXPECT_EQ(cases["absent-control-stream"][0]["code"], grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(cases["absent-control-stream"][0]["details"], "robot ghost not found for project p1");

  ASSERT_EQ(cases["twice"].size(), 1u) << peer.output();
  const json& twice = cases["twice"][0];
  EXPECT_EQ(Stages(twice["first"]["acks"]), (std::vector<std::string>{"server#0", "final#1"})) << twice.dump();
  EXPECT_EQ(twice["second"]["code"], 0) << twice.dump();
  // "hb" from the robot is never forwarded: moving and final are 1 and 2.
  EXPECT_EQ(Stages(twice["second"]["acks"]), (std::vector<std::string>{"server#0", "moving#1", "final#2"}))
      << twice.dump();
  EXPECT_EQ(Stages(twice["after"]["acks"]), (std::vector<std::string>{"server#0", "moving#1", "final#2"}))
      << "the first connection's end left the second one filed: " << twice.dump();
  EXPECT_EQ(twice["after"]["acks"][2]["message"], "second");
  EXPECT_EQ(twice["status"]["code"], 0);
  EXPECT_EQ(twice["status"]["robots"], json::array()) << "Status lists nobody, robots or not";

  ASSERT_EQ(cases["legacy"].size(), 2u) << peer.output();
  for (const json& legacy : cases["legacy"]) {
    ASSERT_EQ(legacy["call"]["acks"].size(), 1u) << legacy.dump();
    const json& only = legacy["call"]["acks"][0];
    EXPECT_EQ(only["stage"], "final");
    EXPECT_EQ(only["success"], true);
    EXPECT_EQ(only["message"],
              "control sent successfully but without acknowledgement - you may need to upgrade your agent");
    EXPECT_EQ(legacy["call"]["code"], 0);
    EXPECT_EQ(legacy["unary"], 0);
    EXPECT_EQ(legacy["delivered"], (json::array({"caller-tx", "kept-tx"}))) << legacy.dump();
  }

  ASSERT_EQ(cases["timeout"].size(), 1u) << peer.output();
  const json& timeout = cases["timeout"][0];
  EXPECT_EQ(timeout["call"]["code"], grpc::StatusCode::DEADLINE_EXCEEDED) << timeout.dump();
  EXPECT_TRUE(timeout["call"]["details"].get<std::string>().starts_with("timed out waiting for downstream acks. Bridge UUID: "))
      << timeout.dump();
  EXPECT_EQ(Stages(timeout["call"]["acks"]), (std::vector<std::string>{"server#0", "agent#1"})) << timeout.dump();
  EXPECT_EQ(timeout["call"]["acks"][1]["success"], false);
  EXPECT_EQ(timeout["call"]["acks"][1]["message"], "timed out waiting for ack");
  EXPECT_EQ(timeout["delivered"], json::array({32})) << "the message went out under the gateway's transaction id";
}

// Who reaches whom, behind the token check: bridges are the robots' own
// (project, callsign), not their names joined with "_"; and only a robot's
// own token connects it, unless the gateway's setting allows other tokens.
TEST(ControlGatewayE2E, ARobotIsReachedOnlyInItsProjectAndConnectsOnlyWithItsOwnToken) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  testing::gateway::TenancySite tenancy("control-gateway");
  ASSERT_TRUE(tenancy.site);
  const json args = tenancy.Args();
  const auto run = [&](int port) {
    return testing::gateway::RunTenancy(
        NodeCommand(TARVO_GATEWAY_CONTROL_PEER, "127.0.0.1:" + std::to_string(port), "tenancy", args));
  };

  const auto [strict, strict_out] = run(tenancy.strict.port());
  ASSERT_EQ(strict.count("own-project"), 1u) << strict_out;
  const json& own = strict.at("own-project")[0]["reached"];
  ASSERT_TRUE(own.is_object()) << strict_out;
  EXPECT_EQ(own["acked"]["code"], 0) << own.dump();
  EXPECT_EQ(own["acked"]["acks"].back()["message"], "b_c of a") << own.dump();
  // Project "a_b", callsign "c": no such robot on any of the three calls,
  // and nothing reached robot "b_c" of project "a".
  const json& cross = strict.at("cross-project")[0];
  EXPECT_EQ(cross["reached"]["acked"]["code"], grpc::StatusCode::NOT_FOUND) << cross.dump();
  EXPECT_EQ(cross["reached"]["acked"]["acks"], json::array()) << cross.dump();
  EXPECT_EQ(cross["reached"]["acked"]["details"], "Robot c not found for tenant a_b");
  EXPECT_EQ(cross["reached"]["plain"]["code"], grpc::StatusCode::NOT_FOUND) << cross.dump();
  EXPECT_EQ(cross["reached"]["streamed"]["code"], grpc::StatusCode::NOT_FOUND) << cross.dump();
  EXPECT_EQ(cross["delivered"], 0) << cross.dump();
  EXPECT_EQ(cross["after"], 3) << "a later call of its own reached it: " << cross.dump();

  auto impostors = testing::gateway::ByName(strict.at("impostor"));
  ASSERT_EQ(impostors.size(), 3u) << strict_out;
  for (const char* name : {"user", "user-legacy"}) {
    const json& i = impostors[name];
    EXPECT_EQ(i["outcome"]["code"], grpc::StatusCode::PERMISSION_DENIED) << i.dump();
    EXPECT_EQ(i["outcome"]["details"], "a robot connects only with its own robot token") << i.dump();
    EXPECT_EQ(i["answeredBy"], "real") << i.dump();
    EXPECT_EQ(i["impostorMessages"], 0) << i.dump();
  }
  // Another robot's token is refused by the check itself.
  EXPECT_EQ(impostors["other-robot"]["outcome"]["code"], grpc::StatusCode::UNAUTHENTICATED)
      << impostors["other-robot"].dump();
  EXPECT_EQ(impostors["other-robot"]["outcome"]["details"], "callsign claimed in header is invalid");
  EXPECT_EQ(strict.at("real-robot")[0]["ended"]["code"], "open") << "the real robot kept its connection";

  // With the setting on, a user's token takes a robot's place as before.
  const auto [open, open_out] = run(tenancy.open.port());
  auto allowed = testing::gateway::ByName(open.at("impostor"));
  ASSERT_EQ(allowed.count("user"), 1u) << open_out;
  EXPECT_EQ(allowed["user"]["outcome"]["code"], "open") << allowed["user"].dump();
  EXPECT_EQ(allowed["user"]["answeredBy"], "impostor") << allowed["user"].dump();
  EXPECT_EQ(allowed["other-robot"]["outcome"]["code"], grpc::StatusCode::UNAUTHENTICATED);
}

// A client holding 1,000 robot streams (10 connections of 100) costs the
// gateway no thread per stream: the threads of the whole process grow by
// a few, not by thousands; all come back once the robots have left.
TEST(ControlGatewayE2E, AThousandRobotStreamsHoldNoThreadEach) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  const ReservedPort port_held;
  const int port = port_held.port();
  ASSERT_NE(port, 0);
  auto site = StartAgent("robot-site");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->PushSettings({GatewayItem(port, {{"authenticate", false}})}).has_value());
  ASSERT_TRUE(site->WaitForState("control-gateway:gw", "running"));
  testing::gateway::ExpectThousandStreamsHoldNoThreadEach(
      [&](const json& args) {
        return NodeCommand(TARVO_GATEWAY_CONTROL_PEER, "127.0.0.1:" + std::to_string(port), "hold", args);
      },
      "robots", "robot");
}

// A gRPC-Web caller of another implementation: connect-node calls the
// acknowledged call as a server stream; the robot is this test's stream.
TEST(ControlGatewayE2E, AGrpcWebCallerGetsTheAcksAsAServerStream) {
  testing::gateway::WebGatewaySite site("control-gateway", TARVO_QUOITS_PROTO_DIR, "quoits.proto");
  ASSERT_TRUE(site.site);
  const int port = site.grpc.port();
  const int web = site.web.port();
  const std::string& modules = site.modules;
  const std::string& descriptors = site.descriptors;

  auto stub = pb::RobotControl::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext call;
  testing::gateway::IdentifyRobot(call);
  auto stream = stub->ConnectRobotWithAckStream(&call);
  std::thread robot([&] {
    pb::ControlMessage m;
    while (stream->Read(&m)) {
      if (m.txid() == "hb") {
        continue;
      }
      pb::ControlAck ack;
      ack.set_txid(m.txid());
      ack.set_stage("final");
      ack.set_success(true);
      ack.set_message("from the robot: " + m.payload());
      (void)stream->Write(ack);
    }
  });
  NodePeer caller(fmt::format("NODE_PATH='{}' node '{}' '{}' http://127.0.0.1:{} control", modules,
                              TARVO_GATEWAY_CONNECT_RELAY_PEER, descriptors, web));
  auto line = caller.Next();
  EXPECT_EQ(caller.Close(), 0) << caller.output();
  call.TryCancel();
  robot.join();
  ASSERT_TRUE(line && line->is_object()) << caller.output();
  EXPECT_EQ((*line)["code"], 0) << line->dump();
  EXPECT_EQ(Stages((*line)["acks"]), (std::vector<std::string>{"server#0", "final#1"})) << line->dump();
  EXPECT_EQ((*line)["acks"][1]["message"], "from the robot: web") << line->dump();
}

// Many robots and calls connect and leave: the process's threads and
// descriptors come back to where they were.
TEST(ControlGatewayE2E, TwentyRobotsAndAHundredCallsLeaveNothingBehind) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  const ReservedPort port_held;
  const int port = port_held.port();
  ASSERT_NE(port, 0);
  auto site = StartAgent("robot-site");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->PushSettings({GatewayItem(port, {{"authenticate", false}})}).has_value());
  ASSERT_TRUE(site->WaitForState("control-gateway:gw", "running"));
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const auto run = [&](int robots, int calls) {
    const std::string out = testing::gateway::RunNode(NodeCommand(
        TARVO_GATEWAY_CONTROL_PEER, target, "load",
        {{"project", "p1"}, {"user", ""}, {"robots", json::object()}, {"robots_n", robots}, {"calls", calls}}));
    const auto lines = testing::gateway::JsonLines(out);
    EXPECT_EQ(lines.size(), 1u) << out;
    return lines.empty() ? json() : lines[0];
  };
  // gRPC's own pools grow and shrink with load: they are not counted.
  const testing::ThreadFilter counted = [](std::string_view name) { return !testing::IsGrpcPoolThread(name); };
  (void)run(2, 2);  // the gateway's lazily made parts
  const auto baseline = testing::ProcessResources::Now(counted);
  const json done = run(20, 100);
  EXPECT_EQ(done["answered"], 100) << done.dump();
  EXPECT_EQ(done["robots"], 20);
  EXPECT_TRUE(testing::BackToBaseline(baseline, testing::kTestWait, {}, counted));
}

}  // namespace
}  // namespace tarvo::kinds::control_gateway
