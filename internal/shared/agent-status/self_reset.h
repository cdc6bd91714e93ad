// The component reset a status component's service runs for a call, and the
// text report of the self-test suites.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/selftest/selftest.h"

namespace tarvo::agent_status {

// Resets the instance name through the resetter of component's registry for
// the service call call. The caller's own instance, or the instance whose
// stream carries the call, cannot be reset on the call (stopping it waits
// for its calls, this one included, or ends the stream that takes the
// answer): then answer() runs first and the reset runs on a thread of its
// own, reaped by the process, once the carrier has sent the answer; the
// result is empty. Otherwise the reset runs on the call and its outcome is
// returned for the caller to answer.
std::optional<Status> ResetForCall(const Context& call, const Context& component, const std::string& name,
                                   const logging::Logger& log, const std::function<void()>& answer);

// One block per suite (its name, a line feed, then "%s %-40s %s" of
// "[PASS]"/"[FAIL]", the name and the details per result, joined by line
// feeds), blocks sorted and joined by line feeds, no final line feed.
std::string selfTestResultsToString(const std::map<std::string, std::vector<selftest::TestResult>>& results);

}  // namespace tarvo::agent_status
