// Shared steps of the whole-agent flow tests: pushing flow definitions to
// the engine and reading what the stand-in platform received.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/shared/embedded-types/sourcer.h"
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

// Waits until the component of each source ("/<root>/<topic>", the root
// being the component's) has taken the platform's subscription of it, so
// that what the component publishes from then on reaches the platform.
inline bool WaitForSubscribers(::tarvo::testing::AgentHarness& agent, const std::vector<std::string>& sources) {
  const auto taken = [&](const std::string& source) {
    const auto slash = source.find('/', 1);
    const std::string root = source.substr(1, slash - 1);
    const std::string topic = slash == std::string::npos ? "" : source.substr(slash + 1);
    bool found = false;
    dependency::group::GetAll<types::Sourcer>(agent.context())([&](const std::shared_ptr<types::Sourcer>& s) {
      if (s->Root() != root) {
        return true;
      }
      const auto sourcer = std::dynamic_pointer_cast<embedded_types::DefaultSourcer>(s);
      found = sourcer != nullptr && sourcer->CheckForTopicSubscribers(topic);
      return false;
    });
    return found;
  };
  return ::tarvo::testing::Eventually([&] {
    for (const auto& source : sources) {
      if (!taken(source)) {
        return false;
      }
    }
    return true;
  }, ::tarvo::testing::kTestWait);
}

}  // namespace tarvo::kinds::flow_engine::testutil
