// The fixture of the "mavlink" kind's end-to-end tests: the agent on the
// harness, pushed instances with the telemetry sender, free loopback ports
// for the agent's servers and what reached the platform.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/components/int/mavlink/component.h"
#include "quoits/quoits.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/mavlink/udp_loopback.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::mavlink {

using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::kTestWait;

inline constexpr const char* kRegisterSender = "/marmalade.v1.TelemetryGateway/RegisterSender";
inline constexpr const char* kControlStream = "/quoits.v1.RobotControl/ConnectRobotWithAckStream";
inline constexpr const char* kKeyHex = "0123456789abcdef00112233445566778899aabbccddeeff0f1e2d3c4b5a6978";

// The key's bytes as the settings give them.
inline json KeyArray(std::string_view hex) {
  json out = json::array();
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// A loopback port nothing listens on at the moment (the agent's servers are
// given an address to listen on, not port 0).
// The threads of the component's node, links and event task (the harness's
// other components start theirs as they please).
inline bool MavlinkThread(std::string_view name) { return name.starts_with("mav"); }

inline int FreePort(int type) { return ::tarvo::testing::FreeLoopbackPort(type); }

// The frames of the vehicle's log with the message id.
inline std::vector<json> WithId(const std::vector<json>& frames, int id) {
  std::vector<json> out;
  std::copy_if(frames.begin(), frames.end(), std::back_inserter(out), [&](const json& f) { return f["id"] == id; });
  return out;
}

class MavlinkE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto agent = AgentHarness::Start({.kinds = {}, .timing = {}});
    ASSERT_TRUE(agent.has_value()) << agent.error().what();
    agent_ = std::move(*agent);
    agent_->RegisterIdentity("token-1");
  }

  // Pushes the instances (each {"name"?, settings...}) with the telemetry
  // sender.
  Status Push(const std::vector<json>& instances) {
    json components = json::array();
    for (const auto& settings : instances) {
      components.push_back({{"id", kKind}, {"enabled", true}, {"settings", settings}});
    }
    components.push_back({{"id", "telemetry-sender"},
                          {"enabled", true},
                          {"settings", {{"address", agent_->platform().grpc_address()}}}});
    if (with_control_) {
      components.push_back({{"id", "control-receiver"}, {"enabled", true}, {"settings", {{"name", "ctl"}}}});
    }
    return agent_->PushSettings(components, std::to_string(++version_));
  }

  // Sends a control message to the instance's topic over the platform's
  // control stream (with_control_ set before the push) and gives every
  // acknowledgement of tx once the final one has come.
  std::vector<::quoits::v1::ControlAck> Control(const std::string& topic, const std::string& payload,
                                                const std::string& tx, const std::string& instance = kKind) {
    ::quoits::v1::ControlMessage message;
    message.set_destination(std::string(AgentHarness::kCallsign) + "." + AgentHarness::kProject + "/" + instance +
                            "/" + topic);
    message.set_txid(tx);
    message.set_payload(payload);
    if (!agent_->platform().Push(kControlStream, message).has_value()) {
      ADD_FAILURE() << "control stream not open";
      return {};
    }
    std::vector<::quoits::v1::ControlAck> acks;
    (void)::tarvo::testing::Eventually(
        [&] {
          acks.clear();
          for (const auto& ack : agent_->platform().Received<::quoits::v1::ControlAck>(kControlStream)) {
            if (ack.txid() == tx) {
              acks.push_back(ack);
            }
          }
          return !acks.empty() && acks.back().stage() == "final";
        },
        kTestWait);
    return acks;
  }
  void PushRunning(const json& settings) {
    ASSERT_TRUE(Push({settings}).has_value());
    const std::string name = settings.value("name", std::string(kKind));
    ASSERT_TRUE(agent_->WaitForState(std::string(kKind) + ":" + name, "running"));
    ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegisterSender, 1, kTestWait));
  }

  std::string TempDir() { return dependency::Get<types::Paths>(agent_->context())->Temp(); }

  // Telemetry messages of the topic that reached the platform.
  std::vector<marmalade::v1::TelemetryMessage> Received(const std::string& topic, const std::string& instance = kKind) {
    return ::tarvo::testing::ReceivedFrom(agent_->platform(), ::tarvo::testing::kTelemetryStream,
                                          "/" + instance + "/" + topic);
  }

  ::tarvo::testing::TempDir dir_;
  std::unique_ptr<AgentHarness> agent_;
  int version_ = 0;
  bool with_control_ = false;  // push the control receiver too
};

}  // namespace tarvo::kinds::mavlink
