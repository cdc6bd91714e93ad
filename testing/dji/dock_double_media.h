// The dock double's side of media upload: it asks the agent where to upload
// ("storage_config_get"), uploads files into the bucket it is told with curl
// and the keys it is handed (curl signs the requests itself, with no code
// shared with the agent's client), and reports each file with
// "file_upload_callback".
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "testing/dji/dock_double.h"

namespace tarvo::dji::testing {

// The agent's reply to "storage_config_get" with the data: the reply's
// "data".
Result<nlohmann::json> RequestStorageConfig(DockDouble& dock, const nlohmann::json& data);

// Uploads the local file under the key with the reply's endpoint, bucket,
// region and credentials; returns curl's HTTP status.
Result<int> UploadWithCurl(const nlohmann::json& storage_output, const std::string& key, const std::string& path);

// One file of a flight, as the dock reports it.
struct ReportedFile {
  std::string ObjectKey;
  std::string Name;
  std::string FlightId;
  int Expected = 0;
  int Uploaded = 0;
  double Latitude = 0;
  double Longitude = 0;
  double Altitude = 0;
};

nlohmann::json FileUploadData(const ReportedFile& file);
Status ReportFile(DockDouble& dock, const ReportedFile& file);

}  // namespace tarvo::dji::testing
