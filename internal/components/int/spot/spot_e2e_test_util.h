// The set-up the component's end-to-end tests on the agent harness share:
// the component's entry in the agent settings for the robot double, the
// platform's receivers beside it, the waits until the component is ready and
// the platform's streams are open, and the platform's calls of the
// component's services.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/robot_state.pb.h"
#include "corelib-shared/v2/types/component.h"
#include "internal/components/component-manager/factory/factory.h"
#include "internal/components/int/service-receiver/platform_calls_test_util.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_commands.h"
#include "testing/spot/robot_double_robot_state.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::spot::testutil {

// Serves the robot's state from the command model (its motors and its pose)
// instead of the robot-state model, for tests that power and move the robot.
inline void ServeStateOfCommands(::tarvo::testing::RobotDouble& robot,
                                 std::shared_ptr<::tarvo::testing::CommandModel> commands) {
  using ::tarvo::testing::RobotDouble;
  robot.Handle(::tarvo::testing::kGetRobotState, [commands](const RobotDouble::Call&) {
    bosdyn::api::RobotStateResponse response;
    (void)response.mutable_robot_state()->ParseFromString(commands->RobotState());
    return RobotDouble::Reply::Of(response);
  });
}

// The component's entry: the robot double's address, the test login and the
// extra settings.
inline nlohmann::json SpotEntry(const ::tarvo::testing::RobotDouble& robot,
                                nlohmann::json extra = nlohmann::json::object(), bool enabled = true) {
  return {{"id", kKind}, {"enabled", enabled}, {"settings", SettingsFor(robot, std::move(extra))}};
}

// The service receiver "rx", on which the platform double calls services.
inline nlohmann::json ReceiverEntry() {
  return {{"id", "service-receiver"}, {"enabled", true}, {"settings", {{"name", "rx"}}}};
}

// The telemetry sender, which takes the platform double's subscriptions.
inline nlohmann::json TelemetrySenderEntry(::tarvo::testing::AgentHarness& agent) {
  return {{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent.platform().grpc_address()}}}};
}

// Starts the agent with the extra kinds into agent, the robot double's root
// trusted by the component, and registers the robot's identity. Call it
// inside ASSERT_NO_FATAL_FAILURE; ResetAgent undoes it.
inline void StartAgent(std::unique_ptr<::tarvo::testing::AgentHarness>& agent,
                       const ::tarvo::testing::RobotDouble& robot,
                       std::vector<factory::DefinitionPtr> kinds = {}) {
  SetRobotRootForTests(robot.root_pem());
  auto started = ::tarvo::testing::AgentHarness::Start({.kinds = std::move(kinds), .timing = {}});
  ASSERT_TRUE(started.has_value()) << started.error().what();
  agent = std::move(*started);
  agent->RegisterIdentity("token-1");
}

// Stops the agent and forgets the robot double's root.
inline void ResetAgent(std::unique_ptr<::tarvo::testing::AgentHarness>& agent) {
  agent.reset();
  SetRobotRootForTests("");
}

// Waits until the instance runs and the component has become ready the
// ready-th time. Call it inside ASSERT_NO_FATAL_FAILURE.
inline void WaitForSpotReady(::tarvo::testing::AgentHarness& agent, std::size_t ready = 1) {
  ASSERT_TRUE(agent.WaitForState("spot:spot", "running"));
  ASSERT_TRUE(agent.WaitForLogged({"spot is ready"}, ready, kSpotStartWait));
}

// Waits until the component has become ready (the ready-th time) and the
// service receiver's stream is open and has heard the platform once. Call it
// inside ASSERT_NO_FATAL_FAILURE.
inline void WaitForSpotAndReceiver(::tarvo::testing::AgentHarness& agent, std::size_t ready = 1) {
  namespace rx = ::tarvo::kinds::service_receiver::testutil;
  ASSERT_NO_FATAL_FAILURE(WaitForSpotReady(agent, ready));
  ASSERT_TRUE(agent.WaitForState("service-receiver:rx", "running"));
  ASSERT_TRUE(agent.platform().WaitForOpenStreams(rx::kRegister, 1, ::tarvo::testing::kTestWait));
  ASSERT_TRUE(rx::KeepServiceStreamAlive(agent));
}

// Pushes items as the settings "1", then waits as WaitForSpotAndReceiver.
// Call it inside ASSERT_NO_FATAL_FAILURE.
inline void PushSpotSettings(::tarvo::testing::AgentHarness& agent, const nlohmann::json& items) {
  ASSERT_TRUE(agent.PushSettings(items, "1").has_value());
  ASSERT_NO_FATAL_FAILURE(WaitForSpotAndReceiver(agent));
}

// Waits until the telemetry sender runs and its stream to the platform is
// open. Call it inside ASSERT_NO_FATAL_FAILURE.
inline void WaitForTelemetrySender(::tarvo::testing::AgentHarness& agent) {
  ASSERT_TRUE(agent.WaitForState("telemetry-sender:telemetry-sender", "running"));
  ASSERT_TRUE(agent.platform().WaitForOpenStreams("/marmalade.v1.TelemetryGateway/RegisterSender", 1,
                                                  ::tarvo::testing::kTestWait));
}

// Waits as WaitForTelemetrySender, then has the platform speak on the stream
// (a no-op), from which on the platform double keeps it alive as the platform
// does. Call it before a wait for the component's start, which may outlast
// the sender's watchdog: a stream the platform leaves silent that long is
// given up and registered anew, and a subscription pushed as it goes is lost.
// Call it inside ASSERT_NO_FATAL_FAILURE.
inline void KeepTelemetryStreamAlive(::tarvo::testing::AgentHarness& agent) {
  ASSERT_NO_FATAL_FAILURE(WaitForTelemetrySender(agent));
  ASSERT_TRUE(agent.platform().PushTelemetryConfig("noop", {}).has_value());
}

// The platform subscribes to the component's topics (first in first out, a
// minute to live) without waiting for them to take. Call it inside
// ASSERT_NO_FATAL_FAILURE.
inline void PushSubscriptions(::tarvo::testing::AgentHarness& agent, const std::vector<std::string>& topics) {
  std::vector<std::string> sources;
  for (const auto& topic : topics) {
    sources.push_back("/" + std::string(kKind) + "/" + topic + "?dqp=FIFO&ttl=1m");
  }
  ASSERT_TRUE(agent.platform().PushTelemetryConfig("subscribe", sources).has_value());
}

// The component as the registry's group of sources holds it; null while
// there is none.
inline std::shared_ptr<C> FindSpot(::tarvo::testing::AgentHarness& agent) {
  return ::tarvo::testing::FindInstance<C>(agent.context(), kKind);
}

// Every summary of the platform's call of a service of the component
// ("progress …", "return …", "result …"), read once its result has arrived
// or the wait is over.
inline std::vector<std::string> PlatformCalls(::tarvo::testing::AgentHarness& agent, const std::string& tx,
                                              const std::string& service, const std::string& payload,
                                              std::chrono::milliseconds within = std::chrono::seconds(5)) {
  return ::tarvo::kinds::service_receiver::testutil::PlatformCalls(agent, tx, kKind, service, payload, within);
}

// The call's last summary and the payload it returned, if any.
inline std::pair<std::string, std::string> PlatformCall(::tarvo::testing::AgentHarness& agent, const std::string& tx,
                                                        const std::string& service, const std::string& payload) {
  return ::tarvo::kinds::service_receiver::testutil::PlatformCall(agent, tx, kKind, service, payload);
}

// The call's summaries as PlatformCalls, or the one summary "<none>" when
// there is none.
inline std::vector<std::string> PlatformCallsOrNone(::tarvo::testing::AgentHarness& agent, const std::string& tx,
                                                    const std::string& service, const std::string& payload,
                                                    std::chrono::milliseconds within) {
  auto calls = PlatformCalls(agent, tx, service, payload, within);
  if (calls.empty()) {
    calls.push_back("<none>");
  }
  return calls;
}

// Stops the instance the settings run (pushes them with "spot" disabled,
// the given version) and waits until its main loop has ended for the runs'th
// time: the component manager does not wait for the component's stop.
inline void StopSpot(::tarvo::testing::AgentHarness& agent, const nlohmann::json& disabled, const std::string& version,
                     std::size_t runs) {
  ASSERT_TRUE(agent.PushSettings(disabled, version).has_value());
  ASSERT_TRUE(agent.WaitForGone("spot:spot") || agent.WaitForState("spot:spot", "stopped"));
  ASSERT_TRUE(agent.WaitForLogged({"successfully stopped main spot loop"}, runs));
}

// Runs run_once once first, for what gRPC and the agent make once per
// process, then three times more, and expects the runs' own threads and the
// process's descriptors back to the first run's (2 of slack each, for what
// settles late).
inline void ExpectRunsGiveBackThreadsAndDescriptors(const std::function<void()>& run_once) {
  using namespace std::chrono_literals;
  run_once();
  ASSERT_FALSE(::testing::Test::HasFailure());
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  const std::size_t own_baseline = OwnThreads();
  for (int i = 0; i < 3; ++i) {
    run_once();
    ASSERT_FALSE(::testing::Test::HasFailure());
  }
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return OwnThreads() <= own_baseline + 2; }, 20s))
      << OwnThreads() << " threads of the runs' own against " << own_baseline;
  EXPECT_TRUE(::tarvo::testing::Eventually(
      [&] { return ::tarvo::testing::ProcessResources::Now().fds <= baseline.fds + 2; }, 20s))
      << ::tarvo::testing::ProcessResources::Now().ToString() << " against " << baseline.ToString();
}

}  // namespace tarvo::kinds::spot::testutil
