/*
 * Builds the JSON of log lists and upload reports from plain structs, publishes the reports as
 * events, and fetches an uploaded archive with the credentials the agent handed out. The module
 * decides which device an entry belongs to, in lists and reports alike.
 */
#include "testing/dji/dock_double_logs.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/dji/run_curl.h"

namespace tarvo::dji::testing {

nlohmann::json LogListEntry(const std::string& module, const std::vector<DeviceLog>& logs, int result) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& l : logs) {
    list.push_back({{"boot_index", l.BootIndex}, {"size", l.Size}, {"start_time", l.Start}, {"end_time", l.End}});
  }
  // Module "3" is the dock and any other value the aircraft. The serials are the defaults of
  // DockDoubleOptions, so these entries fit a double started with those.
  return {{"device_sn", module == "3" ? "DOCK1" : "AIR1"}, {"module", module}, {"result", result}, {"list", list}};
}

nlohmann::json LogProgressData(const std::vector<ArchiveReport>& files) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& f : files) {
    list.push_back({{"device_sn", f.Module == "3" ? "DOCK1" : "AIR1"},
                    {"fingerprint", ""},
                    {"key", f.Key},
                    {"module", f.Module},
                    {"size", f.Size},
                    {"progress",
                     {{"current_step", f.CurrentStep},
                      {"finish_time", f.FinishTimeMs},
                      {"progress", f.Percent},
                      {"result", 0},
                      {"status", f.Status},
                      {"total_step", f.TotalStep},
                      {"upload_rate", f.Rate}}}});
  }
  // The outer status stays "in_progress" even when every file reports "ok"; the state of each
  // archive is in its own "progress" object.
  return {{"output", {{"ext", {{"files", list}}}, {"status", "in_progress"}}}};
}

Status ReportLogUpload(DockDouble& dock, const std::vector<ArchiveReport>& files) {
  auto tid = dock.PublishEvent("fileupload_progress", LogProgressData(files));
  if (!tid) {
    return Fail(std::move(tid.error()));
  }
  return Ok();
}

Result<int> FetchWithCurl(const nlohmann::json& data, const std::string& key, const std::string& path) {
  const nlohmann::json creds = data.value("credentials", nlohmann::json::object());
  // The body goes to the local file through -o, which leaves the status code as the only output to
  // parse. The -g keeps curl from expanding brackets and braces in the URL.
  std::vector<std::string> argv = {"curl", "-s", "-g", "-o", path, "-w", "%{http_code}", "--aws-sigv4",
                                   "aws:amz:" + data.value("region", "") + ":s3", "--user",
                                   creds.value("access_key_id", "") + ":" + creds.value("access_key_secret", ""),
                                   "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  // Temporary credentials come with a session token that S3 wants beside the signature; permanent
  // ones have none, and then the header is left out.
  if (const std::string token = creds.value("security_token", ""); !token.empty()) {
    argv.insert(argv.end(), {"-H", "x-amz-security-token: " + token});
  }
  argv.push_back(data.value("endpoint", "") + "/" + data.value("bucket", "") + "/" + key);
  auto run = RunCurl(argv);
  if (!run) {
    return Fail(std::move(run.error()));
  }
  // An HTTP error is a value here, not a failure: a missing key returns 404, and the local file
  // then holds the server's error body. Callers have to compare the result with 200.
  return std::atoi(run->c_str());
}

}  // namespace tarvo::dji::testing
