// The site of the gateways' end-to-end tests: agents of the harness, each
// with its own callsign and a robot identity, the group document item of a
// gateway and the stream of a robot of this test.
//
//   ReservedPort port;
//   auto site = StartAgent("robot-site");
//   site->PushSettings({GatewayItem("control-gateway", "gw", port.port(), {{"authenticate", false}})});
#pragma once

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "testing/agent_harness.h"
#include "testing/gateway/node_peer.h"

namespace tarvo::testing::gateway {

// An agent with the callsign and an identity holder (any token: the
// gateways' peers on loopback do not check it); null, with the failure
// recorded, when it does not start.
inline std::unique_ptr<AgentHarness> StartAgent(const std::string& callsign, AgentHarness::Options options = {}) {
  auto started = AgentHarness::Start(std::move(options), "", callsign);
  EXPECT_TRUE(started.has_value()) << started.error().what();
  if (!started) {
    return nullptr;
  }
  (*started)->RegisterIdentity("token-of-" + callsign);
  return std::move(*started);
}

// The item of the "agent-settings" document that runs a gateway of the kind
// as name on 127.0.0.1:port, with further settings.
inline nlohmann::json GatewayItem(const std::string& kind, const std::string& name, int port,
                                  nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json settings = {{"name", name}, {"address", "127.0.0.1:" + std::to_string(port)}};
  settings.update(extra);
  return {{"id", kind}, {"enabled", true}, {"settings", settings}};
}

// Settings of a gateway without the token check whose gRPC-Web endpoint is
// on 127.0.0.1:web.
inline nlohmann::json OpenWebSettings(int web) {
  return {{"authenticate", false}, {"webGateway", true}, {"webAddress", "127.0.0.1:" + std::to_string(web)}};
}

// A call of the robot callsign of project p1 that waits for its connection
// (a gateway that has just started) and lasts at most 30 s.
inline void IdentifyRobot(grpc::ClientContext& call, const std::string& callsign = "r1") {
  call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  call.set_wait_for_ready(true);
  call.AddMetadata("r-p", "p1");
  call.AddMetadata("r-cs", callsign);
}

}  // namespace tarvo::testing::gateway
