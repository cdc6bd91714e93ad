// The platform's calls of a component's services in end-to-end tests on the
// agent harness: the platform double sends each call on the service
// receiver's stream with a source header naming the harness's robot and the
// component, and the test reads the summaries of what the receiver sent
// back about the call (see Summary in receiver_test_util.h).
//
// The harness must run a "service-receiver" whose stream to the double is
// open (and kept alive, KeepServiceStreamAlive, when the test may take long),
// and the robot's identity must be registered.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::service_receiver::testutil {

// Keeps the receiver's stream alive as the platform does: a heartbeat at
// once (the stream's first message, which makes it healthy) and then one
// every 2 s of the agent clock while nothing else waits to go down it, so
// that a test running slowly between its calls never meets the receiver's
// 10 s watchdog on the platform's silence.
inline bool KeepServiceStreamAlive(::tarvo::testing::AgentHarness& agent) {
  return agent.platform().KeepAlive(kRegister, Heartbeat(), std::chrono::seconds(2)).has_value();
}

// Sends the call down the service stream at the level ALL and returns at
// once.
inline bool PushPlatformCall(::tarvo::testing::AgentHarness& agent, const std::string& tx,
                             const std::string& component, const std::string& service, const std::string& payload) {
  using ::tarvo::testing::AgentHarness;
  auto header = Header(service, pb::ALL);
  header.mutable_source()->mutable_path()->set_project(AgentHarness::kProject);
  header.mutable_source()->mutable_path()->set_callsign(AgentHarness::kCallsign);
  header.mutable_source()->mutable_path()->set_component(component);
  return agent.platform().Push(kRegister, Request(tx, header, payload)).has_value();
}

// Asks the receiver to cancel the call, as the platform does.
inline bool CancelPlatformCall(::tarvo::testing::AgentHarness& agent, const std::string& tx) {
  return agent.platform().Push(kRegister, Cancellation(tx)).has_value();
}

// The summaries the receiver has sent about the call so far, in order.
inline std::vector<std::string> PlatformCallSummaries(::tarvo::testing::AgentHarness& agent, const std::string& tx) {
  std::vector<pb::ResponseChannelMessage> sent;
  for (auto& m : agent.platform().Received<pb::ResponseChannelMessage>(kRegister)) {
    if (!m.has_heartbeat()) {
      sent.push_back(std::move(m));
    }
  }
  return Summaries(sent, tx);
}

// Whether the call has ended with its final result ("result …").
inline bool PlatformCallEnded(const std::vector<std::string>& summaries) {
  return !summaries.empty() && summaries.back().starts_with("result ");
}

// Every summary of the call ("ack …", "return …", "result …"), read once its
// result has arrived or the wait is over.
inline std::vector<std::string> PlatformCalls(::tarvo::testing::AgentHarness& agent, const std::string& tx,
                                              const std::string& component, const std::string& service,
                                              const std::string& payload,
                                              std::chrono::milliseconds within = std::chrono::seconds(5)) {
  EXPECT_TRUE(PushPlatformCall(agent, tx, component, service, payload));
  EXPECT_TRUE(::tarvo::testing::Eventually([&] { return PlatformCallEnded(PlatformCallSummaries(agent, tx)); }, within))
      << tx;
  return PlatformCallSummaries(agent, tx);
}

// The call's last summary and the payload it returned, if any.
inline std::pair<std::string, std::string> PlatformCall(::tarvo::testing::AgentHarness& agent, const std::string& tx,
                                                        const std::string& component, const std::string& service,
                                                        const std::string& payload,
                                                        std::chrono::milliseconds within = std::chrono::seconds(5)) {
  std::pair<std::string, std::string> out;
  for (const auto& s : PlatformCalls(agent, tx, component, service, payload, within)) {
    if (s.starts_with("return ")) {
      out.second = s.substr(7);
    }
    out.first = s;
  }
  return out;
}

}  // namespace tarvo::kinds::service_receiver::testutil
