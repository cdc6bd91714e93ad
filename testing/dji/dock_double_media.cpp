/*
 * Plays the dock in a media upload, in steps the test drives in turn: ask for the storage
 * configuration, put a file into the bucket with it, then publish an event naming the object. The
 * steps share no state, so the test carries the reply's data into the upload and the same key into
 * the ReportedFile. Failing to publish, to get a reply or to start curl is an error, while an HTTP
 * refusal comes back as a status number.
 */
#include "testing/dji/dock_double_media.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "testing/dji/run_curl.h"

namespace tarvo::dji::testing {

namespace {

// Every byte of the key but the unreserved ones and "/" as %XX, as a URL path
// carries it.
std::string EncodePath(const std::string& key) {
  std::string out;
  for (char ch : key) {
    // Plain char may be signed, and a byte such as C3 would then be formatted as a negative
    // number. Through unsigned char a UTF-8 "é" becomes "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Result<nlohmann::json> RequestStorageConfig(DockDouble& dock, const nlohmann::json& data) {
  auto tid = dock.PublishRequest("storage_config_get", data);
  if (!tid) {
    return Fail(std::move(tid.error()));
  }
  // The tid ties the reply to this request, so replies to other requests on the topic are passed
  // over.
  auto reply = dock.WaitFor("/requests_reply", [&](const Received& r) { return r.Json().value("tid", "") == *tid; },
                            std::chrono::seconds(30));
  if (!reply) {
    return Fail("no reply to storage_config_get");
  }
  return reply->Json().value("data", nlohmann::json());
}

Result<int> UploadWithCurl(const nlohmann::json& out, const std::string& key, const std::string& path) {
  const nlohmann::json creds = out.value("credentials", nlohmann::json::object());
  // The body goes to /dev/null, which leaves the status code as the whole standard output. -g
  // keeps curl from expanding brackets and braces in the URL.
  std::vector<std::string> argv = {"curl",
                                   "-s",
                                   "-g",
                                   "-o",
                                   "/dev/null",
                                   "-w",
                                   "%{http_code}",
                                   "--aws-sigv4",
                                   "aws:amz:" + out.value("region", "") + ":s3",
                                   "--user",
                                   creds.value("access_key_id", "") + ":" + creds.value("access_key_secret", ""),
                                   "-H",
                                   "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  if (const std::string token = creds.value("security_token", ""); !token.empty()) {
    argv.insert(argv.end(), {"-H", "x-amz-security-token: " + token});
  }
  argv.insert(argv.end(), {"-T", path, out.value("endpoint", "") + "/" + out.value("bucket", "") + "/" + EncodePath(key)});
  auto run = RunCurl(argv);
  if (!run) {
    return Fail(std::move(run.error()));
  }
  // When no HTTP response arrived curl prints 000, so the result is 0 and not an error.
  return std::atoi(run->c_str());
}

nlohmann::json FileUploadData(const ReportedFile& f) {
  return {{"file",
           {{"object_key", f.ObjectKey},
            {"path", ""},
            {"name", f.Name},
            {"ext", {{"flight_id", f.FlightId}, {"drone_model_key", "0-91-0"}, {"is_original", true}}},
            {"metadata",
             {{"shoot_position", {{"lat", f.Latitude}, {"lng", f.Longitude}}},
              {"absolute_altitude", f.Altitude},
              {"relative_altitude", 0},
              {"gimbal_yaw_degree", 0},
              {"created_time", "2026-12-19T10:00:00+00:00"}}}}},
          {"flight_task", {{"flight_type", 1}, {"expected_file_count", f.Expected}, {"uploaded_file_count", f.Uploaded}}},
          {"result", 0},
          {"progress", 100}};
}

Status ReportFile(DockDouble& dock, const ReportedFile& file) {
  auto tid = dock.PublishEvent("file_upload_callback", FileUploadData(file));
  if (!tid) {
    return Fail(std::move(tid.error()));
  }
  return Ok();
}

}  // namespace tarvo::dji::testing
