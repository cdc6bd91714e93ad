// The device log manager: the system logs of the dock and of its aircraft,
// one per boot. The platform lists them ("logs/list"), has the dock pack the
// chosen ones into archives and upload them into the object store
// ("logs/upload/start"), and cancels that ("logs/upload/cancel"). The dock
// reports every archive in "fileupload_progress" events; the latest report is
// the upload state, published on "logs/upload" with each event and every
// second. Each archive the dock reports finished for the first time is
// downloaded into the target directory and removed from the bucket.
//
// Threads: the services run in the tasks of their calls; the progress events
// are handled one at a time in arrival order, on the router's queue for the
// manager's subscription; collections run on one worker the manager owns, so
// a slow download holds back neither publication nor a later event. The
// one-second publication is a ticker of the scheduler.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/object-storage/objectstorage.h"
#include "internal/dji/shared/component.h"

namespace tarvo::schema {
class JsonObject;
}

namespace tarvo::dji::logs {

using TimePoint = std::chrono::system_clock::time_point;

// The "logs" section of the DJI component's settings; read-only once made.
struct Config {
  std::string BucketName = "dock-media";
  std::string ObjectPrefix;  // without leading or trailing "/"
  std::string TargetDir;
};

// Never fails: every missing or unusable key keeps its default (the prefix
// of the project id, the callsign and "logs"; "data/logs" under the cache
// directory of the registered paths).
Config Configure(const Context& ctx, shared::Component& component, const nlohmann::json& settings);

// "dock", "aircraft", or "unknown" for a progress entry of another module.
using Device = std::string;
inline constexpr std::string_view kDock = "dock";
inline constexpr std::string_view kAircraft = "aircraft";
inline constexpr std::string_view kUnknownDevice = "unknown";
// The DJI module code: "3" for the dock, "0" for the aircraft, "" otherwise.
std::string Module(const Device& device);

// One log of one device. JSON: "bootIndex", "size", "endTime", "startTime".
struct Log {
  std::int64_t BootIndex = 0;
  std::int64_t Size = 0;
  TimePoint EndTime{};
  TimePoint StartTime{};
  friend bool operator==(const Log&, const Log&) = default;
};

// The logs of both devices. JSON: "dock", "aircraft", each an array.
struct List {
  std::vector<Log> Dock;
  std::vector<Log> Aircraft;
  friend bool operator==(const List&, const List&) = default;
};
void to_json(nlohmann::json& j, const Log& l);
void to_json(nlohmann::json& j, const List& l);
// The answer's form: "dock", then "aircraft", each log's members in the
// order of Log's (a JSON tree would sort them).
nlohmann::ordered_json OrderedForm(const List& l);

// A selection of logs. A time bound at or before the Unix epoch is no bound.
struct Filter {
  TimePoint AfterTime{};
  TimePoint BeforeTime{};
  std::vector<std::int64_t> BootIndexes;
};

// True when the log passes the filter (none: every log does): its boot index
// is listed (or none is), and its time span touches the window, both ends
// included.
bool matchFilter(const Log& log, const Filter* filter);
List filterList(const List& list, const Filter* filter);

// The "fileupload_list" reply's output as a List; the first device entry
// with a result other than 0, or of another module than "3" or "0", fails
// the whole listing.
Result<List> parseListReply(const std::string& output);

// The agent's state of one archive upload.
using UploadStatus = std::string;
// The DJI status code of a status ("unknown" for any text outside the table).
std::string Code(const UploadStatus& status);
bool IsSuccess(const UploadStatus& status);
bool IsFailure(const UploadStatus& status);
bool IsInProgress(const UploadStatus& status);
// The status of a DJI status code; "unknown" for any other text.
UploadStatus parseUploadStatus(std::string_view code);

// The state of one archive upload. JSON: "device", "size", "status",
// "progress", "transferRate", "finishTime".
struct File {
  std::string Device;  // a Device
  std::int64_t Size = 0;
  UploadStatus Status;
  std::int64_t Progress = 0;
  std::int64_t UploadRate = 0;
  TimePoint FinishTime{};
  friend bool operator==(const File&, const File&) = default;
};
void to_json(nlohmann::json& j, const File& f);

// Every archive of the dock's last report, by object key.
using Upload = std::map<std::string, File>;
// The published form: an object by key whose records keep the order of
// File's JSON members (a JSON tree would sort them).
nlohmann::ordered_json UploadJSON(const Upload& upload);

// The upload state of a "fileupload_progress" event's data. The progress is
// the percent over all steps, (current_step × 100 + progress − 100) ÷
// total_step truncated toward zero; 0 when the dock reports no steps.
Result<Upload> parseEventProgress(const std::string& data);

// The archive's name: the agent clock's UTC stamp of 14 digits, "_", the
// device and ".tar.gz"; and its key under the prefix ("" gives the name).
std::string ArchiveName(TimePoint now, const Device& device);
std::string ArchiveKey(const std::string& prefix, const std::string& name);
// The last element of a key that lies under the prefix and names an archive
// of the form ArchiveName makes; nothing for any other key.
std::optional<std::string> CollectableName(const std::string& prefix, std::string_view key);

// Downloads the object into the directory under the name (a hidden
// temporary of its own in that directory, renamed onto an older file of the
// name) and removes it from the bucket. After a failure no temporary is left.
Status syncToDir(const Context& ctx, objectstorage::Client& client, const std::string& bucket, const std::string& key,
                 const std::string& dir, const std::string& name);

// A service request's filter, as the platform sends it (RFC 3339 texts).
struct filterRequest {
  std::string AfterTime;
  std::string BeforeTime;
  std::vector<std::int64_t> BootIndexes;
};
// "logs/list" and "logs/upload/start".
struct fullRequest {
  std::vector<Device> Devices;
  filterRequest Filter;
};
// "logs/upload/cancel".
struct deviceRequest {
  std::vector<Device> Devices;
};
// Decoders of the request payloads: member names in any letter case, unknown
// members ignored, null or absent members zero.
Result<fullRequest> decodeFullRequest(std::string_view payload);
Result<deviceRequest> decodeDeviceRequest(std::string_view payload);
// The request schemas of "logs/list" and "logs/upload/start", and of
// "logs/upload/cancel".
const schema::JsonObject& fullRequestSchema();
const schema::JsonObject& deviceRequestSchema();
// The devices and the filter of a request; an empty time is no bound.
Result<std::pair<std::vector<Device>, Filter>> parseFullRequest(const fullRequest& request);
// An RFC 3339 date and time, with "Z" or a numeric zone and an optional
// fraction of a second.
Result<TimePoint> ParseRFC3339(std::string_view text);
// RFC 3339 in UTC, with the fraction of a second only when there is one.
std::string FormatUTC(TimePoint t, bool fraction);

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Status CancelUpload(const Context& ctx, const std::vector<Device>& devices) = 0;
  virtual Upload GetUpload() = 0;
  virtual Result<List> ListLogs(const Context& ctx, const std::vector<Device>& devices, const Filter* filter) = 0;
  // Runs until ctx ends. Fails, before anything is offered, when the target
  // directory cannot be made or the bucket cannot be opened.
  virtual Status Start(const Context& ctx) = 0;
  virtual Status StartUpload(const Context& ctx, const List* list) = 0;
};

// Starts nothing and cannot fail.
std::unique_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                             std::shared_ptr<objectstorage::Client> client, Config cfg);

}  // namespace tarvo::dji::logs
