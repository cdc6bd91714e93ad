// The set-up the host kind's end-to-end tests share: the robot double
// answering as a robot, the agent settings that run the host against it
// beside the platform's receivers, and the wait until the host is ready and
// the platform's service stream is open.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/auth.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "bosdyn/api/time_sync.pb.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "testing/agent_harness.h"
#include "testing/kinds/spot-host/definition.h"
#include "testing/spot/robot_double.h"

namespace tarvo::kinds::spot_host::testutil {

// The robot double as a robot of release 3.minor: every login gets a fresh
// token valid for a day, and time syncs answer OK, echoing the request's header, with the
// given clock skew.
inline void AnswerAsRobot(::tarvo::testing::RobotDouble& robot, int minor = 0,
                          std::chrono::nanoseconds skew = std::chrono::nanoseconds::zero()) {
  using ::tarvo::testing::RobotDouble;
  robot.Handle("/bosdyn.api.AuthService/GetAuthToken", [&robot](const RobotDouble::Call&) {
    bosdyn::api::GetAuthTokenResponse login;
    login.set_status(bosdyn::api::GetAuthTokenResponse::STATUS_OK);
    login.set_token(robot.IssueToken(std::chrono::hours(24)));
    return RobotDouble::Reply::Of(login);
  });
  bosdyn::api::RobotIdResponse id;
  auto* version = id.mutable_robot_id()->mutable_software_release()->mutable_version();
  version->set_major_version(3);
  version->set_minor_version(minor);
  robot.Answer("/bosdyn.api.RobotIdService/GetRobotId", id);
  robot.Handle("/bosdyn.api.TimeSyncService/TimeSyncUpdate", [skew](const RobotDouble::Call& call) {
    bosdyn::api::TimeSyncUpdateRequest request;
    (void)call.Request(request);
    bosdyn::api::TimeSyncUpdateResponse response;
    *response.mutable_header()->mutable_request_header() = request.header();
    response.mutable_state()->set_status(bosdyn::api::TimeSyncState::STATUS_OK);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(skew);
    auto* estimate = response.mutable_state()->mutable_best_estimate()->mutable_clock_skew();
    estimate->set_seconds(seconds.count());
    estimate->set_nanos(static_cast<std::int32_t>((skew - seconds).count()));
    response.set_clock_identifier("clk");
    return RobotDouble::Reply::Of(response);
  });
}

// Starts the robot double into robot, answering as AnswerAsRobot does. Call
// it inside ASSERT_NO_FATAL_FAILURE.
inline void StartRobot(std::unique_ptr<::tarvo::testing::RobotDouble>& robot, int minor = 0,
                       std::chrono::nanoseconds skew = std::chrono::nanoseconds::zero()) {
  auto started = ::tarvo::testing::RobotDouble::Start();
  ASSERT_TRUE(started.has_value()) << started.error().what();
  robot = std::move(*started);
  AnswerAsRobot(*robot, minor, skew);
}

// The host's entry in the agent settings: the robot's address (the
// double's own, or a relay's in front of it), the double's root, the test
// login and the clients to host, with settings merged in.
inline nlohmann::json HostEntry(std::string address, const ::tarvo::testing::RobotDouble& robot,
                                nlohmann::json clients, nlohmann::json settings = nlohmann::json::object(),
                                bool enabled = true) {
  settings["address"] = std::move(address);
  settings["rootCA"] = robot.root_pem();
  settings["username"] = "operator";
  settings["password"] = "secret-pw";
  settings["clients"] = std::move(clients);
  return {{"id", kKind}, {"enabled", enabled}, {"settings", std::move(settings)}};
}
inline nlohmann::json HostEntry(const ::tarvo::testing::RobotDouble& robot, nlohmann::json clients,
                                nlohmann::json settings = nlohmann::json::object(), bool enabled = true) {
  return HostEntry(robot.address(), robot, std::move(clients), std::move(settings), enabled);
}

// The service receiver "rx", on which the platform double calls services.
inline nlohmann::json ReceiverEntry() {
  return {{"id", "service-receiver"}, {"enabled", true}, {"settings", {{"name", "rx"}}}};
}

// The telemetry sender, which takes the platform double's subscriptions.
inline nlohmann::json TelemetrySenderEntry(::tarvo::testing::AgentHarness& agent) {
  return {{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent.platform().grpc_address()}}}};
}

// Waits until the host has become ready (the ready-th time) and the service
// receiver's stream is open and has heard the platform once. Call it inside
// ASSERT_NO_FATAL_FAILURE.
inline void WaitForHostAndReceiver(::tarvo::testing::AgentHarness& agent, std::size_t ready = 1) {
  namespace rx = ::tarvo::kinds::service_receiver::testutil;
  ASSERT_TRUE(agent.WaitForState("spot-host:spot-host", "running"));
  ASSERT_TRUE(agent.WaitForLogged({"spot is ready"}, ready));
  ASSERT_TRUE(agent.WaitForState("service-receiver:rx", "running"));
  ASSERT_TRUE(agent.platform().WaitForOpenStreams(rx::kRegister, 1, ::tarvo::testing::kTestWait));
  ASSERT_TRUE(agent.platform().Push(rx::kRegister, rx::Heartbeat()).has_value());
}

// Starts the agent with the host kind into agent. Call it inside
// ASSERT_NO_FATAL_FAILURE.
inline void StartHostAgent(std::unique_ptr<::tarvo::testing::AgentHarness>& agent) {
  auto started = ::tarvo::testing::AgentHarness::Start({.kinds = {Definition()}, .timing = {}});
  ASSERT_TRUE(started.has_value()) << started.error().what();
  agent = std::move(*started);
}

// Pushes items as the settings "1", then waits as WaitForHostAndReceiver.
// Call it inside ASSERT_NO_FATAL_FAILURE.
inline void PushHostSettings(::tarvo::testing::AgentHarness& agent, const nlohmann::json& items) {
  ASSERT_TRUE(agent.PushSettings(items, "1").has_value());
  ASSERT_NO_FATAL_FAILURE(WaitForHostAndReceiver(agent));
}

// Waits until the telemetry sender runs and its stream to the platform is
// open. Call it inside ASSERT_NO_FATAL_FAILURE.
inline void WaitForTelemetrySender(::tarvo::testing::AgentHarness& agent) {
  ASSERT_TRUE(agent.WaitForState("telemetry-sender:telemetry-sender", "running"));
  ASSERT_TRUE(agent.platform().WaitForOpenStreams("/marmalade.v1.TelemetryGateway/RegisterSender", 1,
                                                  ::tarvo::testing::kTestWait));
}

}  // namespace tarvo::kinds::spot_host::testutil
