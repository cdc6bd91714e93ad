// Shared steps of the whole-agent flow tests: pushing flow definitions to
// the engine; reading what the stand-in platform received and waiting for
// its subscriptions are the agent harness kit's, named here for the flow
// engine's harness.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"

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

// The telemetry messages of the platform's stream whose source, without its
// query, is source.
inline std::vector<marmalade::v1::TelemetryMessage> ReceivedFrom(::tarvo::testing::AgentHarness& agent,
                                                                 const std::string& stream,
                                                                 const std::string& source) {
  return ::tarvo::testing::ReceivedFrom(agent.platform(), stream, source);
}

// Waits until the component of each source ("/<root>/<topic>", the root
// being the component's) has taken the platform's subscription of it.
inline bool WaitForSubscribers(::tarvo::testing::AgentHarness& agent, const std::vector<std::string>& sources) {
  return ::tarvo::testing::WaitForSubscribers(agent.context(), sources);
}

}  // namespace tarvo::kinds::flow_engine::testutil
