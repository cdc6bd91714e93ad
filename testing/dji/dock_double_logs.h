// The dock double's side of device logs: the "fileupload_list" answer with
// the logs of the dock and of the aircraft, the archives it packs (made by
// the test) uploaded with curl and the keys of "fileupload_start", and the
// "fileupload_progress" reports of each archive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "testing/dji/dock_double.h"

namespace tarvo::dji::testing {

// One log of a device: boot index, size, start and end in Unix seconds.
struct DeviceLog {
  std::int64_t BootIndex = 0;
  std::int64_t Size = 0;
  std::int64_t Start = 0;
  std::int64_t End = 0;
};

// One "files" entry of the "fileupload_list" output; module "3" or "0".
nlohmann::json LogListEntry(const std::string& module, const std::vector<DeviceLog>& logs, int result = 0);

// One archive of a "fileupload_progress" report.
struct ArchiveReport {
  std::string Key;
  std::string Module = "3";
  std::string Status;  // the dock's code: "file_zip", "file_uploading", "ok", ...
  int CurrentStep = 1;
  int TotalStep = 3;
  int Percent = 0;
  std::int64_t Size = 0;
  std::int64_t FinishTimeMs = 0;
  std::int64_t Rate = 0;
};

nlohmann::json LogProgressData(const std::vector<ArchiveReport>& files);
Status ReportLogUpload(DockDouble& dock, const std::vector<ArchiveReport>& files);

// GETs the key with the endpoint, bucket, region and credentials of a
// "fileupload_start" request's data into the local file; curl's HTTP status.
Result<int> FetchWithCurl(const nlohmann::json& start_data, const std::string& key, const std::string& path);

}  // namespace tarvo::dji::testing
