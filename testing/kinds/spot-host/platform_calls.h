// The platform's calls of the host's services in the end-to-end tests: the
// platform double sends each on the service receiver's stream, and the test
// reads the call's summaries once its result has arrived.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "testing/agent_harness.h"
#include "testing/kinds/spot-host/definition.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::spot_host::testutil {

// Every summary of the call ("progress …", "return …", "result …"), read
// once its result has arrived or the wait is over.
inline std::vector<std::string> PlatformCalls(::tarvo::testing::AgentHarness& agent, const std::string& tx,
                                              const std::string& service, const std::string& payload,
                                              std::chrono::milliseconds within = std::chrono::seconds(5)) {
  namespace rx = ::tarvo::kinds::service_receiver::testutil;
  using ::tarvo::testing::AgentHarness;
  auto header = rx::Header(service, rx::pb::ALL);
  header.mutable_source()->mutable_path()->set_project(AgentHarness::kProject);
  header.mutable_source()->mutable_path()->set_callsign(AgentHarness::kCallsign);
  header.mutable_source()->mutable_path()->set_component(kKind);
  EXPECT_TRUE(agent.platform().Push(rx::kRegister, rx::Request(tx, header, payload)).has_value());
  auto sent = [&] {
    std::vector<rx::pb::ResponseChannelMessage> out;
    for (auto& m : agent.platform().Received<rx::pb::ResponseChannelMessage>(rx::kRegister)) {
      if (!m.has_heartbeat()) {
        out.push_back(std::move(m));
      }
    }
    return rx::Summaries(out, tx);
  };
  EXPECT_TRUE(::tarvo::testing::Eventually(
      [&] {
        auto s = sent();
        return !s.empty() && s.back().starts_with("result ");
      },
      within))
      << tx;
  return sent();
}

// The call's last summary and the payload it returned, if any.
inline std::pair<std::string, std::string> PlatformCall(::tarvo::testing::AgentHarness& agent, const std::string& tx,
                                                        const std::string& service, const std::string& payload) {
  std::pair<std::string, std::string> out;
  for (const auto& s : PlatformCalls(agent, tx, service, payload)) {
    if (s.starts_with("return ")) {
      out.second = s.substr(7);
    }
    out.first = s;
  }
  return out;
}

}  // namespace tarvo::kinds::spot_host::testutil
