// Shared steps of the whole-agent flow tests: pushing flow definitions to
// the engine, subscribing the platform to the topics of a run before the
// run defines them and the platform's calls of the engine's services. Subscribing to defined topics, reading what reached the
// platform and finding the engine are the agent harness kit's
// (testing/agent_harness_test_util.h).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/components/int/service-receiver/platform_calls_test_util.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/platform_double.h"

namespace tarvo::kinds::flow_engine::testutil {

// Pushes the flows in the group "cadencia" at version and waits until the
// engine kind's getDefinitions lists as many definitions.
inline void PushFlowGroup(::tarvo::testing::AgentHarness& agent, const std::string& kind, const nlohmann::json& flows,
                          const std::string& version) {
  ASSERT_TRUE(agent.PushGroup("cadencia", {{"flows", flows}}, version).has_value());
  ASSERT_TRUE(::tarvo::testing::Eventually([&] {
    auto defs = agent.Call(kind, "getDefinitions", "");
    return defs.has_value() && !defs->empty() &&
           nlohmann::json::parse(defs->back().Payload, nullptr, false).size() == flows.size();
  }, ::tarvo::testing::kTestWait));
}

// Subscribes the platform to each source ("/<instance>/<topic>", first in
// first out, a minute to live) at once, whether or not it is defined yet, so
// that a run started next has its first messages read; false when the
// platform could not push the subscriptions.
inline bool SubscribeAhead(::tarvo::testing::PlatformDouble& platform, const std::vector<std::string>& sources) {
  std::vector<std::string> queried;
  for (const auto& source : sources) {
    queried.push_back(source + "?dqp=FIFO&ttl=1m");
  }
  return platform.PushTelemetryConfig("subscribe", queried).has_value();
}

// The platform calls the engine's service on the service stream: every
// summary of the call once it has ended. A flow that starts loads every
// native package first, which takes the machine's share of it, so the call
// is waited for while the engine goes on logging lines about the flow the
// request names (its "instance", else its "id").
inline std::vector<std::string> PlatformCallsOfAFlow(::tarvo::testing::AgentHarness& agent, const std::string& tx,
                                                     const std::string& kind, const std::string& service,
                                                     const std::string& payload) {
  namespace rx = ::tarvo::kinds::service_receiver::testutil;
  const auto request = nlohmann::json::parse(payload, nullptr, false);
  std::string mark;
  if (request.is_object()) {
    mark = request.value("instance", "");
    if (mark.empty()) {
      mark = request.value("id", "");
    }
  }
  EXPECT_TRUE(rx::PushPlatformCall(agent, tx, kind, service, payload));
  EXPECT_TRUE(::tarvo::testing::EventuallyWhileProgressing(
      [&] { return rx::PlatformCallEnded(rx::PlatformCallSummaries(agent, tx)); },
      [&] { return agent.Logged({mark}); }))
      << tx;
  return rx::PlatformCallSummaries(agent, tx);
}

}  // namespace tarvo::kinds::flow_engine::testutil
