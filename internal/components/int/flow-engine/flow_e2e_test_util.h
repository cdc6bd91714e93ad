// Shared steps of the whole-agent flow tests: pushing flow definitions to
// the engine and reading what the stand-in platform received.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"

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
  std::vector<marmalade::v1::TelemetryMessage> out;
  for (const auto& m : agent.platform().Received<marmalade::v1::TelemetryMessage>(stream)) {
    if (m.source().substr(0, m.source().find('?')) == source) {
      out.push_back(m);
    }
  }
  return out;
}

}  // namespace tarvo::kinds::flow_engine::testutil
