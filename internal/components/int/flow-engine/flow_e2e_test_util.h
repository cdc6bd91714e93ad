// Shared steps of the whole-agent flow tests: pushing flow definitions to
// the engine, subscribing the platform to the topics of a run before the
// run defines them and the platform's calls of the engine's services. Subscribing to defined topics, reading what reached the
// platform and finding the engine are the agent harness kit's
// (testing/agent_harness_test_util.h).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/error.h"
#include "internal/flow/instance/test_packages.h"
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

// What the engine's lines about the flow a request names hold: its
// "instance", else its "id".
inline std::string FlowMark(const std::string& payload) {
  const auto request = nlohmann::json::parse(payload, nullptr, false);
  std::string mark;
  if (request.is_object()) {
    mark = request.value("instance", "");
    if (mark.empty()) {
      mark = request.value("id", "");
    }
  }
  return mark;
}

// The platform calls the engine's service on the service stream: every
// summary of the call once it has ended. A flow that starts loads every
// native package first, which takes the machine's share of it, so the call
// is waited for while the engine goes on logging lines about the flow the
// request names.
inline std::vector<std::string> PlatformCallsOfAFlow(::tarvo::testing::AgentHarness& agent, const std::string& tx,
                                                     const std::string& kind, const std::string& service,
                                                     const std::string& payload) {
  namespace rx = ::tarvo::kinds::service_receiver::testutil;
  const std::string mark = FlowMark(payload);
  EXPECT_TRUE(rx::PushPlatformCall(agent, tx, kind, service, payload));
  EXPECT_TRUE(::tarvo::testing::EventuallyWhileProgressing(
      [&] { return rx::PlatformCallEnded(rx::PlatformCallSummaries(agent, tx)); },
      [&] { return agent.Logged({mark}); }))
      << tx;
  return rx::PlatformCallSummaries(agent, tx);
}

// Calls the engine's service as AgentHarness::Call does (every response once
// the callee has closed the call), waiting for the end as PlatformCallsOfAFlow
// does, while the engine goes on logging lines about the flow the request
// names. The call's context ends with that wait, so its deadline sets no
// limit of its own.
inline ::tarvo::Result<std::vector<::tarvo::types::CallableResponse>> CallOfAFlow(
    ::tarvo::testing::AgentHarness& agent, const std::string& kind, const std::string& service,
    const std::string& payload) {
  constexpr std::chrono::hours kUntilTheWaitEnds{1};
  auto call = agent.StartCall(kind, service, payload, kUntilTheWaitEnds);
  if (!call) {
    return ::tarvo::Fail(call.error());
  }
  const std::string mark = FlowMark(payload);
  std::vector<::tarvo::types::CallableResponse> responses;
  const bool ended = ::tarvo::testing::EventuallyWhileProgressing(
      [&] {
        // Closed first: every response was queued before the close.
        const bool closed = call->queue->closed();
        while (auto response = call->queue->try_receive()) {
          responses.push_back(std::move(*response));
        }
        return closed;
      },
      [&] { return agent.Logged({mark}); });
  call->end();
  if (!ended) {
    return ::tarvo::Fail("the call of {}/{} stopped making progress", kind, service);
  }
  return responses;
}

// CallOfAFlow of a start whose run publishes on sources
// ("/<instance>/<topic>", subscribed ahead) from its first moments: a
// subscription pushed before its topic is defined takes on the
// subscription manager's next pass after the definition, which a quick run
// can outlast, so the run is held in its load (the gate of the test
// packages, which the fixture adds), once its topics are defined, until each
// source has its subscriber.
inline ::tarvo::Result<std::vector<::tarvo::types::CallableResponse>> CallOfAFlowOnceSubscribed(
    ::tarvo::testing::AgentHarness& agent, const std::string& kind, const std::string& service,
    const std::string& payload, const std::vector<std::string>& sources) {
  const int held = ::tarvo::flow::testpackages::loadsHeld.load();
  std::optional<::tarvo::Result<std::vector<::tarvo::types::CallableResponse>>> r;
  {
    ::tarvo::flow::testpackages::loadGate.Close();
    std::jthread start([&] { r = CallOfAFlow(agent, kind, service, payload); });
    // Opened before the start is joined, however this scope ends.
    struct Reopen {
      ~Reopen() { ::tarvo::flow::testpackages::loadGate.Open(); }
    } reopen;
    EXPECT_TRUE(::tarvo::testing::Eventually([&] { return ::tarvo::flow::testpackages::loadsHeld.load() > held; },
                                             ::tarvo::testing::kTestWait));
    EXPECT_TRUE(::tarvo::testing::WaitForSubscribers(agent.context(), sources));
  }
  return std::move(*r);
}

}  // namespace tarvo::kinds::flow_engine::testutil
