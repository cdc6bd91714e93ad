// The command gateway on the agent, pushed as a group document like any
// component: another agent's command receiver and executor run commands of
// its "commands-v2" group for an independent caller, and grpc-js receivers
// and callers and a connect-node gRPC-Web caller relay through it on
// loopback.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"
#include "testing/agent_harness.h"
#include "testing/gateway/agent_site.h"
#include "testing/gateway/identity_provider.h"
#include "testing/gateway/node_peer.h"
#include "testing/gateway/relay_checks.h"
#include "testing/kinds/echo/definition.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "tusker/tusker.v1.grpc.pb.h"

namespace tarvo::kinds::command_gateway {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::gateway::GrpcPeersInstalled;
using tarvo::testing::gateway::ReservedPort;
using tarvo::testing::gateway::StartAgent;
using tarvo::testing::gateway::NodeModules;
using tarvo::testing::gateway::NodePeer;
namespace pb = ::tusker::v1;

json GatewayItem(const std::string& name, int port, json extra = json::object()) {
  return testing::gateway::GatewayItem("command-gateway", name, port, std::move(extra));
}

std::string NodeCommand(const std::string& target, const std::string& mode, const json& args) {
  return fmt::format("NODE_PATH='{}' node '{}' '{}' '{}' '{}' '{}'", NodeModules("grpc-peers"),
                     TARVO_GATEWAY_COMMAND_PEER, TARVO_TUSKER_PROTO_DIR, target, mode, args.dump());
}

// What a call saw: "kind status" per response ("ack RECEIVED", "return
// > hello", "result COMPLETE_SUCCESS"), each under the call's txid.
std::vector<std::string> Seen(const json& call) {
  std::vector<std::string> out;
  for (const auto& r : call["responses"]) {
    const std::string kind = r["kind"];
    out.push_back(kind + " " + (kind == "return" ? r["payload"].get<std::string>() : r["status"].get<std::string>()));
  }
  return out;
}

// One agent runs two command gateways; another agent's command receiver
// registers with the first, and a grpc-js caller runs the robot's command
// through the second at every response level.
TEST(CommandGatewayE2E, AnAgentsCommandsRunForACallerOfAnotherGatewayAtEveryLevel) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  const ReservedPort one_held;
  const int one = one_held.port();
  const ReservedPort two_held;
  const int two = two_held.port();
  ASSERT_TRUE(one != 0 && two != 0 && one != two);
  auto site = StartAgent("robot-site");
  auto robot = StartAgent("robot-cmd", {.kinds = {echo::Definition()}});
  ASSERT_TRUE(site && robot);
  ASSERT_TRUE(site->PushSettings({GatewayItem("gw1", one, {{"authenticate", false}}),
                                  GatewayItem("gw2", two, {{"authenticate", false}})})
                  .has_value());
  ASSERT_TRUE(site->WaitForState("command-gateway:gw1", "running"));
  ASSERT_TRUE(site->WaitForState("command-gateway:gw2", "running"));
  ASSERT_TRUE(robot
                  ->PushSettings({{{"id", "echo"}, {"enabled", true}, {"settings", {{"prefix", "> "}}}},
                                  {{"id", "command-receiver"},
                                   {"enabled", true},
                                   {"settings", {{"name", "cmd"}, {"address", "127.0.0.1:" + std::to_string(one)}}}}})
                  .has_value());
  ASSERT_TRUE(robot->WaitForState("echo:echo", "running"));
  ASSERT_TRUE(robot->WaitForState("command-receiver:cmd", "running"));
  ASSERT_TRUE(robot
                  ->PushGroup("commands-v2",
                              {{"say",
                                {{"id", "say"},
                                 {"schemaVersion", 1},
                                 {"type", "callService"},
                                 {"settings", {{"target", "/echo/echo"}, {"payloadTemplate", "`${$params.text}`"}}},
                                 {"parameters", {{"text", {{"type", "string"}}}}}}}},
                              "1")
                  .has_value());

  const json args = {{"project", AgentHarness::kProject},
                     {"user", ""},
                     {"robots", json::object()},
                     {"callsign", "robot-cmd"},
                     {"caller_target", "127.0.0.1:" + std::to_string(two)},
                     {"uri",
                      {{"path",
                        {{"project", AgentHarness::kProject},
                         {"callsign", "robot-cmd"},
                         {"component", "command-executor"},
                         {"topic", "say"}}}}},
                     {"parameters", {{"text", "hello"}}}};
  NodePeer peer(NodeCommand("127.0.0.1:" + std::to_string(one), "levels", args));
  std::map<std::string, json> levels;
  for (const auto& line : peer.Rest()) {
    ASSERT_TRUE(line.is_object()) << peer.output();
    levels[line["level"]] = line;
  }
  ASSERT_EQ(peer.Close(), 0) << peer.output();
  const std::map<std::string, std::vector<std::string>> want = {
      // The gateway's own acknowledgement first, then the robot's.
      {"ALL", {"ack RECEIVED", "ack RECEIVED", "return > hello", "result COMPLETE_SUCCESS"}},
      {"RETURN_AND_RESULT", {"return > hello", "result COMPLETE_SUCCESS"}},
      {"RESULT_ONLY", {"result COMPLETE_SUCCESS"}},
      {"NONE", {}},
  };
  for (const auto& [level, seen] : want) {
    ASSERT_TRUE(levels.contains(level)) << peer.output();
    EXPECT_EQ(levels[level]["code"], 0) << levels[level].dump();
    EXPECT_EQ(Seen(levels[level]), seen) << level << ": " << levels[level].dump();
    for (const auto& r : levels[level]["responses"]) {
      EXPECT_EQ(r["txid"], "level-" + level);
    }
  }
  EXPECT_EQ(levels["ALL"]["responses"][0]["stage"], "CLOUD_GATEWAY");
}

// Who reaches whom, behind the token check: receivers are filed under their
// robot's (project, callsign), not the two joined with "_"; and only a
// robot's own token registers its receiver, unless the gateway's setting
// allows other tokens.
TEST(CommandGatewayE2E, AReceiverIsReachedOnlyInItsProjectAndRegistersOnlyWithItsOwnToken) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  testing::gateway::TenancySite tenancy("command-gateway");
  ASSERT_TRUE(tenancy.site);
  const json args = tenancy.Args();
  const auto run = [&](int port) {
    return testing::gateway::RunTenancy(NodeCommand("127.0.0.1:" + std::to_string(port), "tenancy", args));
  };

  const auto [strict, strict_out] = run(tenancy.strict.port());
  ASSERT_EQ(strict.count("own-project"), 1u) << strict_out;
  const json& own = strict.at("own-project")[0]["call"];
  EXPECT_EQ(own["code"], 0) << own.dump();
  EXPECT_EQ(Seen(own), (std::vector<std::string>{"result COMPLETE_SUCCESS"})) << own.dump();
  // Project "a_b", callsign "c": no receiver, and nothing reached "b_c" of "a".
  const json& cross = strict.at("cross-project")[0];
  EXPECT_EQ(cross["call"]["code"], grpc::StatusCode::NOT_FOUND) << cross.dump();
  EXPECT_EQ(Seen(cross["call"]), (std::vector<std::string>{"ack RECEIVED", "result REJECTED_NO_RECEIVER"}))
      << cross.dump();
  EXPECT_EQ(cross["delivered"], 0) << cross.dump();

  auto impostors = testing::gateway::ByName(strict.at("impostor"));
  ASSERT_EQ(impostors.size(), 2u) << strict_out;
  EXPECT_EQ(impostors["user"]["outcome"]["code"], grpc::StatusCode::PERMISSION_DENIED) << impostors["user"].dump();
  EXPECT_EQ(impostors["user"]["outcome"]["details"], "a robot connects only with its own robot token");
  EXPECT_EQ(impostors["user"]["answeredBy"], "real") << impostors["user"].dump();
  EXPECT_EQ(impostors["user"]["impostorCommands"], 0);
  EXPECT_EQ(impostors["other-robot"]["outcome"]["code"], grpc::StatusCode::UNAUTHENTICATED)
      << impostors["other-robot"].dump();
  EXPECT_EQ(impostors["other-robot"]["outcome"]["details"], "callsign claimed in header is invalid");
  EXPECT_EQ(strict.at("real-receiver")[0]["ended"]["code"], "open") << "the real receiver kept its registration";

  // With the setting on, a user's token registers in a robot's place as before.
  const auto [open, open_out] = run(tenancy.open.port());
  auto allowed = testing::gateway::ByName(open.at("impostor"));
  ASSERT_EQ(allowed.count("user"), 1u) << open_out;
  EXPECT_EQ(allowed["user"]["outcome"]["code"], "open") << allowed["user"].dump();
  EXPECT_EQ(allowed["user"]["answeredBy"], "impostor") << allowed["user"].dump();
}

// A client holding 1,000 receiver registrations (10 connections of 100)
// costs the gateway no thread per stream: the threads of the whole process
// grow by a few, not by thousands; all come back once the receivers have
// left.
TEST(CommandGatewayE2E, AThousandReceiverStreamsHoldNoThreadEach) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  const ReservedPort port_held;
  ASSERT_NE(port_held.port(), 0);
  auto site = StartAgent("robot-site");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->PushSettings({GatewayItem("gw", port_held.port(), {{"authenticate", false}})}).has_value());
  ASSERT_TRUE(site->WaitForState("command-gateway:gw", "running"));
  testing::gateway::ExpectThousandStreamsHoldNoThreadEach(
      [&](const json& args) { return NodeCommand("127.0.0.1:" + std::to_string(port_held.port()), "hold", args); },
      "receivers", "receiver");
}

// grpc-js receivers and callers behind the token check, through the edge
// cases; the time-outs wait for the manual clock.
TEST(CommandGatewayE2E, GrpcJsReceiversAndCallersThroughTheEdgeCases) {
  ASSERT_TRUE(GrpcPeersInstalled()) << "run scripts/install-deps";
  core::ScopedManualClock clock;
  testing::gateway::IdentityProvider idp;
  const ReservedPort port_held;
  const int port = port_held.port();
  ASSERT_NE(port, 0);
  auto site = StartAgent("robot-site");
  ASSERT_TRUE(site);
  ASSERT_TRUE(site->PushSettings({GatewayItem("gw", port, {{"authAddress", idp.url()}})}).has_value());
  ASSERT_TRUE(site->WaitForState("command-gateway:gw", "running"));
  json robots = json::object();
  for (const char* cs : {"c1", "c2", "c3"}) {
    robots[cs] = idp.RobotToken("p1", cs);
  }
  // Deadlines are on the agent clock, which the manual clock drives.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(time::Now().time_since_epoch()).count();
  testing::TempDir dir;
  const std::string go = dir.path() + "/go";
  const json args = {{"project", "p1"},
                     {"user", idp.Sign(idp.UserClaims({{"p1"}}))},
                     {"robots", robots},
                     {"now", now_ms},
                     {"go_file", go}};
  NodePeer peer(NodeCommand("127.0.0.1:" + std::to_string(port), "edges", args));
  std::map<std::string, json> cases;
  while (auto line = peer.Next()) {
    ASSERT_TRUE(line->is_object()) << peer.output();
    const std::string event = line->value("event", "");
    if (event == "beating") {
      // Each heartbeat (every 5 s) brings an acknowledgement, which opens
      // the window (10 s) again; the clock moves on once the caller has it,
      // until the execution deadline (22 s on, on the agent clock) ends the
      // call. The clock then stays, so the next case's timers start from
      // where it stands.
      ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 10s));
      bool ended = false;
      for (int step = 0; step < 12 && !ended; ++step) {
        clock.Advance(5s);
        auto next = peer.Next();
        ASSERT_TRUE(next && next->is_object()) << peer.output();
        if (next->value("event", "") != "progress") {
          cases[(*next)["case"]] = *next;
          ended = true;
        }
      }
      ASSERT_TRUE(ended) << peer.output();
      std::ofstream(go).put('\n');  // the clock stays from here on
    } else if (event == "silent") {
      ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 10s));
      clock.Advance(10s);
    } else if (event.empty()) {
      cases[(*line)["case"]] = *line;
    }
  }
  ASSERT_EQ(peer.Close(), 0) << peer.output();

  const json& absent = cases["absent"];
  EXPECT_EQ(absent["code"], grpc::StatusCode::NOT_FOUND) << absent.dump();
  EXPECT_EQ(absent["details"], "Receiver not found. Command receiver ghost not found in projectp1");
  EXPECT_EQ(Seen(absent), (std::vector<std::string>{"ack RECEIVED", "result REJECTED_NO_RECEIVER"}));
  ASSERT_EQ(absent["responses"].size(), 2u);
  EXPECT_EQ(absent["responses"][0]["txid"].get<std::string>().size(), 32u) << "a fresh transaction id";
  EXPECT_EQ(absent["responses"][0]["txid"], absent["responses"][1]["txid"]);

  // Junk before the answer (no content, an unknown transaction) is dropped
  // and the stream goes on.
  EXPECT_EQ(cases["junk-first"]["call"]["code"], 0) << cases["junk-first"].dump();
  EXPECT_EQ(Seen(cases["junk-first"]["call"]), (std::vector<std::string>{"result COMPLETE_SUCCESS"}));

  EXPECT_EQ(cases["none"]["call"]["code"], 0) << cases["none"].dump();
  EXPECT_EQ(cases["none"]["call"]["responses"], json::array());
  EXPECT_EQ(cases["none"]["forwarded"], json::array({"none-tx"}));

  EXPECT_EQ(cases["deadline-zero"]["call"]["code"], grpc::StatusCode::DEADLINE_EXCEEDED) << cases["deadline-zero"].dump();
  EXPECT_EQ(cases["deadline-zero"]["call"]["details"], "timed out waiting for command return");
  EXPECT_EQ(Seen(cases["deadline-zero"]["call"]).back(), "result TIMED_OUT");

  const json& second = cases["second-registration"];
  EXPECT_EQ(second["newer"]["code"], 0) << second.dump();
  EXPECT_EQ(second["kept"]["code"], 0) << second.dump();
  ASSERT_EQ(second["kept"]["responses"].size(), 1u) << second.dump();
  EXPECT_EQ(second["kept"]["responses"][0]["message"], "first, late") << "through the first stream";

  // Acknowledgements kept the call open past the window, to its deadline.
  const json& busy = cases["acks-without-result"];
  EXPECT_EQ(busy["call"]["code"], grpc::StatusCode::DEADLINE_EXCEEDED) << busy.dump();
  EXPECT_EQ(busy["call"]["details"], "timed out waiting for command return") << busy.dump();
  auto seen = Seen(busy["call"]);
  ASSERT_GE(seen.size(), 5u) << busy.dump();
  EXPECT_EQ(seen.front(), "ack RECEIVED");
  EXPECT_EQ(seen.back(), "result TIMED_OUT");
  seen.pop_back();
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], "ack PROGRESS") << busy.dump();
  }

  const json& silent = cases["silent"];
  EXPECT_EQ(silent["call"]["code"], grpc::StatusCode::DEADLINE_EXCEEDED) << silent.dump();
  EXPECT_EQ(silent["call"]["details"], "timed out waiting for command return") << silent.dump();
  EXPECT_EQ(Seen(silent["call"]), (std::vector<std::string>{"result TIMED_OUT"})) << silent.dump();
}

// A gRPC-Web caller of another implementation: connect-node calls
// CallCommand as a server stream; the receiver is this test's stream.
TEST(CommandGatewayE2E, AGrpcWebCallerFollowsACommandAsAServerStream) {
  testing::gateway::WebGatewaySite site("command-gateway", TARVO_TUSKER_PROTO_DIR, "tusker.v1.proto");
  ASSERT_TRUE(site.site);
  const int port = site.grpc.port();
  const int web = site.web.port();
  const std::string& modules = site.modules;
  const std::string& descriptors = site.descriptors;

  auto stub = pb::CommandReceiver::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext call;
  testing::gateway::IdentifyRobot(call);
  auto stream = stub->RegisterReceiver(&call);
  std::thread receiver([&] {
    pb::RequestChannelMessage m;
    while (stream->Read(&m)) {
      if (!m.has_commandrequest()) {
        continue;
      }
      pb::ResponseChannelMessage answer;
      answer.mutable_commandresponse()->set_txid(m.commandrequest().txid());
      answer.mutable_commandresponse()->mutable_result()->set_status(pb::COMPLETE_SUCCESS);
      (void)stream->Write(answer);
    }
  });
  NodePeer caller(fmt::format("NODE_PATH='{}' node '{}' '{}' http://127.0.0.1:{} command", modules,
                              TARVO_GATEWAY_CONNECT_RELAY_PEER, descriptors, web));
  auto line = caller.Next();
  EXPECT_EQ(caller.Close(), 0) << caller.output();
  call.TryCancel();
  receiver.join();
  ASSERT_TRUE(line && line->is_object()) << caller.output();
  EXPECT_EQ((*line)["code"], 0) << line->dump();
  ASSERT_EQ((*line)["responses"].size(), 2u) << line->dump();
  EXPECT_EQ((*line)["responses"][0]["kind"], "ack");
  EXPECT_EQ((*line)["responses"][1]["kind"], "result");
  EXPECT_EQ((*line)["responses"][1]["status"], pb::COMPLETE_SUCCESS);
  for (const auto& r : (*line)["responses"]) {
    EXPECT_EQ(r["txid"], "web-tx");
  }
}

}  // namespace
}  // namespace tarvo::kinds::command_gateway
