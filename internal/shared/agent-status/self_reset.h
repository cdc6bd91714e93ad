// The component reset a status component's service runs for a call, and the
// text report of the self-test suites.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/selftest/selftest.h"
#include "internal/shared/servicehelpers/servicehelpers.h"

namespace tarvo::agent_status {

// Resets the instance name through the resetter of component's registry for
// the service call call. The caller's own instance, or the instance whose
// stream carries the call, cannot be reset on the call (stopping it waits
// for its calls, this one included, or ends the stream that takes the
// answer): then answer() runs first and the reset runs on a thread of its
// own, reaped by the process, once the carrier has sent the answer; the
// result is empty. When the system refuses that thread, answer() does not
// run and the refusal is returned. Otherwise the reset runs on the call and its outcome is
// returned for the caller to answer.
std::optional<Status> ResetForCall(const Context& call, const Context& component, const std::string& name,
                                   const logging::Logger& log, const std::function<void()>& answer);

// The self-test request {"format", "tests"}; an error when it is not a JSON
// object (the caller logs it and runs with neither).
struct SelfTestRequest {
  std::string format;
  std::vector<std::string> tests;
};
Result<SelfTestRequest> ReadSelfTestRequest(std::string_view payload);

// Runs the named suites (all for none) with the registry of component for
// the call, progress "running self-test..." then "completed %d checks..."
// on helper, and gives the results by suite (a later record of a suite
// replaces the earlier). The result payload of them: for the format "text"
// in any case the text report as a JSON string, else the object of suites
// in key order.
std::map<std::string, std::vector<selftest::TestResult>> RunSelfTests(const Context& call, const Context& component,
                                                                      const std::vector<std::string>& tests,
                                                                      servicehelpers::ServiceResponseHelper& helper);
std::string SelfTestPayload(const std::string& format,
                            const std::map<std::string, std::vector<selftest::TestResult>>& results);

// One block per suite (its name, a line feed, then "%s %-40s %s" of
// "[PASS]"/"[FAIL]", the name and the details per result, joined by line
// feeds), blocks sorted and joined by line feeds, no final line feed.
std::string selfTestResultsToString(const std::map<std::string, std::vector<selftest::TestResult>>& results);

}  // namespace tarvo::agent_status
