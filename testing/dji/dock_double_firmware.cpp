/*
 * Builds an "ota_create" script whose AfterReply step downloads and checks the files one after
 * another. The progress events follow that step, so a test that has seen one can read the complete
 * OtaRecord. The events are fixed beforehand and don't depend on how the downloads went.
 */
#include "testing/dji/dock_double_firmware.h"

#include <httplib.h>

#include <utility>

#include "testing/dji/cloud_store.h"

namespace tarvo::dji::testing {

namespace {

using nlohmann::json;

// Each early return gives a record with HttpStatus 0 and Verified false, so a file that couldn't
// be fetched is still listed, apart from one the server refused.
OtaDownload Download(const json& device) {
  OtaDownload d;
  d.Sn = device.value("sn", "");
  d.Url = device.value("file_url", "");
  // Only plain addresses of the loopback store: "http://host:port/path".
  const std::string prefix = "http://";
  if (d.Url.rfind(prefix, 0) != 0) {
    return d;
  }
  const auto slash = d.Url.find('/', prefix.size());
  if (slash == std::string::npos) {
    return d;
  }
  httplib::Client client(d.Url.substr(0, slash));
  auto res = client.Get(d.Url.substr(slash));
  if (!res) {
    return d;
  }
  d.HttpStatus = res->status;
  d.Bytes = res->body.size();
  const json size = device.value("file_size", json());
  // A missing or non-integer "file_size" leaves the file unverified, and so does a missing "md5",
  // which reads as empty and equals no digest.
  d.Verified = res->status == 200 && size.is_number_integer() && size.get<std::uint64_t>() == res->body.size() &&
               device.value("md5", "") == Md5Hex(res->body);
  return d;
}

}  // namespace

ServiceScript OtaCreateScript(std::shared_ptr<OtaRecord> record, std::vector<json> events, int result) {
  return ServiceScript{
      .Result = result,
      .ProgressEvents = std::move(events),
      .EventMethod = "ota_progress",
      .AfterReply =
          [record = std::move(record)](const json& data) {
            if (!data.is_object() || !data.contains("devices") || !data["devices"].is_array()) {
              return;
            }
            for (const json& device : data["devices"]) {
              record->Add(Download(device));
            }
          },
  };
}

json OtaProgressData(int result, const std::string& status, int percent, int step, int rate) {
  return {{"result", result},
          {"output", {{"status", status}, {"progress", {{"percent", percent}, {"current_step", step}}},
                      {"ext", {{"rate", rate}}}}}};
}

}  // namespace tarvo::dji::testing
