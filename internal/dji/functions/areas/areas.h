// The custom flight areas manager: keeps the geofence file of each flight in
// object storage, named by the MD5 of its bytes, and which file belongs to
// which flight. It answers the dock's "flight_areas_get" with a presigned
// address, SHA-256 checksum and size of the current flight's file, and
// republishes the dock's deploy progress and area alarms under "areas/".
//
// Keys in the bucket, each behind ObjectPrefix + "/" when there is one:
//   areas/<md5>.json               the file, byte for byte
//   areasMappings/<flightId>.json  {"flightId", "customFlightAreasMD5"}
#pragma once

#include <chrono>
#include <cstdint>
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

namespace tarvo::dji::areas {

inline constexpr std::int64_t kDefaultUrlExpirySeconds = 3600;
// The longest lifetime a presigned address may have.
inline constexpr std::int64_t kMaxUrlExpirySeconds = 604800;

struct Config {
  std::string BucketName = "dock-areas";
  std::string ObjectPrefix;  // no leading or trailing "/"; empty: none
  int ObjectExpiryDays = 30;
  std::int64_t UrlExpirySeconds = kDefaultUrlExpirySeconds;
};
void to_json(nlohmann::json& j, const Config& c);

// The areas of a flight as callers hand them over: by md5, by content or
// both. JSON {"md5", "data"} with the content as text; "data" is left out
// when empty.
struct File {
  std::string MD5;
  std::string Data;
};
void to_json(nlohmann::json& j, const File& f);
void from_json(const nlohmann::json& j, File& f);

// One stored file as the dock gets it.
struct Areas {
  std::string MD5;     // "md5"
  std::string SHA256;  // "checksum"
  std::string Url;     // "url"
  std::int64_t Size = 0;  // "size"
};
void to_json(nlohmann::json& j, const Areas& a);

// A file of the "flight_areas_get" answer.
struct FileInfo {
  std::string Name;  // "geofence_<md5>.json"
  std::string Url;
  std::string Checksum;
  std::int64_t Size = 0;
};

struct DeployProgress {
  std::string Status;
  std::string Reason;
};
void to_json(nlohmann::json& j, const DeployProgress& p);
// The published form: "status", then "reason" (a JSON tree would sort them).
nlohmann::ordered_json OrderedForm(const DeployProgress& p);

struct AreaAlarm {
  std::string AreaID;
  double Distance = 0;
  bool IsInside = false;
};
void to_json(nlohmann::json& j, const AreaAlarm& a);

class Manager {
 public:
  virtual ~Manager() = default;
  // Whether the full key (no prefix added) names an object of the bucket.
  virtual Result<bool> FileExists(const Context& ctx, const std::string& objectKey) = 0;
  virtual Result<Areas> GetAreas(const Context& ctx, const std::string& flightId) = 0;
  virtual Result<std::string> GetAreasFile(const Context& ctx, const std::string& md5) = 0;
  virtual Result<Areas> GetAreasUrl(const Context& ctx, const std::string& md5) = 0;
  // The areas of the current flight; without one, of the flight whose
  // mapping was stored last.
  virtual Result<Areas> GetCurrentAreas(const Context& ctx) = 0;
  virtual std::string GetCurrentFlightId() = 0;
  // The flight whose mapping was modified last; empty when there is none.
  virtual Result<std::string> LookupLatestFlightIdWithAreas(const Context& ctx) = 0;
  // Stores the data (when given), checks a given md5 against it, fills in
  // the md5 when none was given, and maps the flight to the file.
  virtual Status ProcessAndSetAreas(const Context& ctx, const std::string& flightId, File* file) = 0;
  // Maps the flight to the file's md5 and makes it the current flight.
  virtual Status SetAreas(const Context& ctx, const std::string& flightId, const File* file) = 0;
  // Answers the dock and publishes its events until ctx ends.
  virtual Status Start(const Context& ctx) = 0;
  // Stores the bytes under their md5, which it returns.
  virtual Result<std::string> StoreAreas(const Context& ctx, const std::string& data) = 0;
};

struct Options {
  // The limit of the store calls of one dock request.
  std::chrono::steady_clock::duration RequestTimeout{std::chrono::seconds(30)};
};

// The robot's project id, "/" and its callsign.
std::string DefaultObjectPrefix(shared::Component& cmpt);
Config Configure(shared::Component& cmpt, const nlohmann::json& settings);

std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                             std::shared_ptr<objectstorage::Client> client, const nlohmann::json& settings,
                             Options options = {});

// True for 32 lower-case hexadecimal digits.
bool ValidMD5(std::string_view md5);
// True for 1 to 128 bytes without "/", white space or control characters.
bool ValidFlightId(std::string_view flightId);

// {"result":0,"output":{"files":[...]}}.
Result<std::string> ParseFlightAreasReply(const std::vector<FileInfo>& files);
Result<DeployProgress> ParseDeployProgress(std::string_view data);
Result<std::vector<AreaAlarm>> ParseAreaAlarms(std::string_view data);

// The flight of a mapping key: the mapping directory (behind the prefix)
// and a trailing ".json" removed.
std::string FlightIdFromMappingObjectKey(std::string_view key, std::string_view prefix);

}  // namespace tarvo::dji::areas
