// The platform's calls of the host's services in the end-to-end tests: the
// platform double sends each on the service receiver's stream, and the test
// reads the call's summaries once its result has arrived.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/components/int/service-receiver/platform_calls.h"
#include "testing/agent_harness.h"
#include "testing/kinds/spot-host/definition.h"

namespace tarvo::kinds::spot_host::testutil {

// Every summary of the call ("progress …", "return …", "result …"), read
// once its result has arrived or the wait is over.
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

}  // namespace tarvo::kinds::spot_host::testutil
