/*
 * Asks for flight areas by pairing a request with its reply through the tid, and downloads a file
 * by splitting curl's output into body and status.
 */
#include "testing/dji/dock_double_areas.h"

#include <chrono>
#include <string>
#include <vector>

#include "testing/dji/run_curl.h"

namespace tarvo::dji::testing {

Result<nlohmann::json> RequestFlightAreas(DockDouble& dock, std::chrono::milliseconds within) {
  auto tid = dock.PublishRequest("flight_areas_get", nlohmann::json::object());
  if (!tid) {
    return Fail(std::move(tid.error()));
  }
  // WaitFor looks at every message since the start, so matching the topic alone could return the
  // reply to an earlier request.
  auto reply = dock.WaitFor("/requests_reply", [&](const Received& r) { return r.Json().value("tid", "") == *tid; },
                            within);
  if (!reply) {
    return Fail("no reply to flight_areas_get");
  }
  return reply->Json().value("data", nlohmann::json());
}

Result<std::string> DownloadWithCurl(const std::string& url) {
  // The status goes last, after the body, on a line of its own.
  const std::vector<std::string> argv = {"curl", "-s", "-g", "-w", "\n%{http_code}", url};
  auto run = RunCurl(argv);
  if (!run) {
    return Fail(std::move(run.error()));
  }
  const std::string& text = *run;
  // The last newline is the one curl's -w format adds; the body may hold others. "a\nb\n200" gives
  // the body "a\nb" and the status "200".
  const auto nl = text.rfind('\n');
  if (nl == std::string::npos) {
    return Fail("curl gave no status");
  }
  const std::string status = text.substr(nl + 1);
  if (status != "200") {
    return Fail("download answered {}", status);
  }
  return text.substr(0, nl);
}

}  // namespace tarvo::dji::testing
