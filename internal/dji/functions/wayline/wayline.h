// The wayline manager: runs wayline missions on the dock for the platform.
// A mission's WPML document is packed into a KMZ archive (kmz.h) and kept
// in object storage under the md5 of its bytes; the dock is told to prepare
// and execute the flight and downloads the archive through a presigned
// address. The dock's progress events keep the mission status ("running",
// "paused", "done") and the current flight, reach the platform on
// "wayline/progress" and "wayline/result", and leave the flight's result
// (with where it stopped) in storage, from which a later flight continues.
//
// Keys in the bucket, each behind ObjectPrefix + "/" when there is one:
//   kmz/<md5>.kmz          the mission archive
//   task/<flightId>.json   the flight's start request, without contents
//   result/<flightId>.json the flight's result
//
// Threads: Start runs two tasks (services; telemetry with the 1 s
// publisher). Progress events arrive on the router's ordered queue of the
// manager's listener, one at a time in arrival order; the dock's resource
// requests on the router's queue of their method. Operations run on the
// task of the platform call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/functions/areas/areas.h"
#include "internal/dji/functions/cameras/manager.h"
#include "internal/dji/functions/simulation/simulation.h"
#include "internal/dji/functions/system/manager.h"
#include "internal/dji/functions/wayline/kmz.h"
#include "internal/dji/messaging/v1/jobs/jobs.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/object-storage/objectstorage.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::wayline {

inline constexpr std::int64_t kDefaultUrlExpirySeconds = 3600;
// The longest lifetime a presigned address may have.
inline constexpr std::int64_t kMaxUrlExpirySeconds = 604800;

// The "wayline" settings.
struct Config {
  std::string BucketName = "dock-waylines";
  std::string ObjectPrefix;  // no leading or trailing "/"; empty: none
  int ObjectExpiryDays = 30;
  std::int64_t UrlExpirySeconds = kDefaultUrlExpirySeconds;
};
void to_json(nlohmann::json& j, const Config& c);

// The mission status: "", "running", "paused" or "done".
using MissionStatus = std::string;
inline constexpr const char* kStatusRunning = "running";
inline constexpr const char* kStatusPaused = "paused";
inline constexpr const char* kStatusDone = "done";

struct FlightParams {
  std::int64_t RthHeight = 0;        // "rthHeight"
  std::string RcLostActionType;      // "rcLostActionType"
  bool DisableRcLostAction = false;  // "disableRcLostAction"
  bool DisableRtkPrecision = false;  // "disableRtkPrecision"
  bool DisableAreasRefresh = false;  // "disableAreasRefresh"
};
void to_json(nlohmann::json& j, const FlightParams& p);
void from_json(const nlohmann::json& j, FlightParams& p);

// The dock's "out_of_control_action" of an action: "rth" 0, "hover" 1,
// "land" 2, any other text (case counts) -1.
int RcLostExitActionCode(std::string_view action);

// A file by md5, by content or both; "data" is the content as text, left
// out when empty. An absent or null "data" reads as no content, "" as
// empty content.
struct File {
  std::string MD5;
  std::optional<std::string> Data;
};
void to_json(nlohmann::json& j, const File& f);
void from_json(const nlohmann::json& j, File& f);

struct FileEndpoint {
  std::string URL;          // "url"
  std::string Fingerprint;  // "fingerprint"
};
void to_json(nlohmann::json& j, const FileEndpoint& e);

// Where a mission starts or stopped, in the platform's form.
struct Breakpoint {
  std::int64_t Index = 0;   // "index"
  std::string State;        // "state": "segment" or "waypoint"
  double Progress = 0;      // "progress"
  std::int64_t WaylineId = 0;  // "waylineId"
};
void to_json(nlohmann::json& j, const Breakpoint& b);
void from_json(const nlohmann::json& j, Breakpoint& b);

// The dock's form: the state as 0 (segment) or 1 (waypoint).
struct DjiBreakpoint {
  std::int64_t Index = 0;
  std::int64_t State = 0;
  double Progress = 0;
  std::int64_t WaylineId = 0;
};
void to_json(nlohmann::json& j, const DjiBreakpoint& b);

struct BreakReason {
  std::int64_t Code = 0;
  std::string Msg;
};

// Where the dock says a mission stopped: the breakpoint and why.
struct DjiStopBreakpoint : DjiBreakpoint {
  std::int64_t BreakReason = 0;  // "break_reason"
  double Latitude = 0;
  double Longitude = 0;
  double Height = 0;        // "height"
  double AttitudeHead = 0;  // "attitude_head"
};
void from_json(const nlohmann::json& j, DjiStopBreakpoint& b);

struct StopBreakpoint : Breakpoint {
  double Latitude = 0;
  double Longitude = 0;
  double Altitude = 0;
  wayline::BreakReason BreakReason;  // "breakReason"
  double Yaw = 0;
};
void to_json(nlohmann::json& j, const StopBreakpoint& b);
void from_json(const nlohmann::json& j, StopBreakpoint& b);

// "segment" 0, "waypoint" 1 (exact text); else -1 and
// "invalid breakpoint state: %q".
tarvo::Result<std::int64_t> ToDjiBreakpointState(std::string_view state);
// 0 "segment", 1 "waypoint"; else "unknown" with
// "unknown breakpoint state: %d".
tarvo::Result<std::string> ToBreakpointState(std::int64_t state);
tarvo::Result<std::optional<DjiBreakpoint>> ToDjiBreakpoint(const std::optional<Breakpoint>& b);
tarvo::Result<std::optional<StopBreakpoint>> ToBreakpoint(const std::optional<DjiStopBreakpoint>& b,
                                                          const logging::Logger& log);
// The code and its text; an unknown code is logged and reads
// "Unknown break reason".
BreakReason ToBreakReason(std::int64_t code, const logging::Logger& log);
// The break-reason table: its codes in order, and the text of one code.
const std::vector<std::int64_t>& BreakReasonCodes();
std::optional<std::string_view> BreakReasonText(std::int64_t code);

struct FlightError {
  std::int64_t Code = 0;
  std::string Msg;
  // Ok for code 0; else "DJI returned an error: " + Msg.
  tarvo::Status ToError() const;
};

// A flight's result as the platform sees it and as it is stored.
struct FlightResult {
  std::string FlightId;
  FlightError Error;
  std::int64_t MediaCount = 0;
  std::optional<wayline::StopBreakpoint> StopBreakpoint;
};
void to_json(nlohmann::json& j, const FlightResult& r);
void from_json(const nlohmann::json& j, FlightResult& r);
// The published form ("wayline/result"): the members in the order of the
// fields above, the stop breakpoint's in the order of its own (a JSON tree
// would sort them).
nlohmann::ordered_json OrderedForm(const FlightResult& r);

struct StartFlightRequest {
  std::string FlightId;
  std::string FlightIdPrefix;  // left out when empty
  std::optional<wayline::FlightParams> FlightParams;
  std::optional<File> WpmlFile;
  std::optional<File> CustomFlightAreas;        // left out when absent
  std::optional<Breakpoint> StartBreakpoint;    // left out when absent
  std::vector<std::string> VideoLenses;         // left out when empty
  std::vector<std::string> PhotoLenses;         // left out when empty
};
void to_json(nlohmann::json& j, const StartFlightRequest& r);
void from_json(const nlohmann::json& j, StartFlightRequest& r);
// The stored form: the members in the order of the fields above, each
// record's in its own (a JSON tree would sort them).
nlohmann::ordered_json OrderedForm(const StartFlightRequest& r);

struct ContinueFlightRequest {
  std::string FlightIdNew;
  std::string FlightIdPrevious;
};
void from_json(const nlohmann::json& j, ContinueFlightRequest& r);

struct FlightInfoRequest {
  std::string FlightId;
  bool IncludeWpmlData = false;
  bool IncludeCustomFlightAreas = false;
};
void from_json(const nlohmann::json& j, FlightInfoRequest& r);

struct FlightInfo {
  std::string FlightId;
  std::optional<wayline::FlightParams> FlightParams;
  std::optional<File> WpmlFile;
  std::optional<File> CustomFlightAreas;
  std::optional<Breakpoint> StartBreakpoint;
  std::vector<std::string> VideoLenses;
  std::vector<std::string> PhotoLenses;
  FlightError Error;
  std::int64_t MediaCount = 0;
  std::optional<wayline::StopBreakpoint> StopBreakpoint;
};
void to_json(nlohmann::json& j, const FlightInfo& i);
// The answer's form: the members in the order of the fields above, each
// record's in its own (a JSON tree would sort them).
nlohmann::ordered_json OrderedForm(const FlightInfo& i);

// A mission progress record, published on "wayline/progress".
struct Progress {
  std::string FlightId;
  jobs::Status Status = jobs::Status::kUnknown;
  jobs::Step Step = 0;
  std::int64_t Percent = 0;
  std::int64_t Waypoint = 0;
  // "%d. %s (%d %%, %d waypoints)".
  std::string Print() const;
  bool IsLast() const { return false; }
  tarvo::Status Error() const { return Ok(); }
};
void to_json(nlohmann::json& j, const Progress& p);
// The published form: "flightId", "status", "step" ("code", "msg"),
// "percent", "waypoint", in this order (a JSON tree would sort them).
nlohmann::ordered_json OrderedForm(const Progress& p);

// The data of a "flighttask_progress" event.
struct EventProgressOutput {
  std::int64_t CurrentWaypointIndex = 0;
  std::int64_t MediaCount = 0;
  std::string TrackId;
  std::string FlightId;
  std::optional<DjiStopBreakpoint> Breakpoint;
  jobs::Status JobStatus = jobs::Status::kUnknown;
  jobs::Step CurrentStep = 0;
  std::int64_t Percent = 0;
};
struct EventProgressData {
  std::optional<EventProgressOutput> Output;
  std::optional<jobs::Result> Result;
  std::optional<wayline::Progress> GetProgress() const;
  // None when "result" is absent; an error when the stop breakpoint does
  // not convert.
  tarvo::Result<std::optional<FlightResult>> GetResult(const logging::Logger& log) const;
};
tarvo::Result<EventProgressData> ParseEventProgressData(std::string_view data);

class Manager {
 public:
  virtual ~Manager() = default;
  virtual tarvo::Status ContinueFlight(const Context& ctx, const ContinueFlightRequest& request) = 0;
  virtual std::string FlightId() = 0;
  // None (and no error) when no start request is stored for the flight.
  virtual tarvo::Result<std::optional<FlightInfo>> GetFlightInfo(const Context& ctx,
                                                                 const FlightInfoRequest& request) = 0;
  virtual tarvo::Status Pause(const Context& ctx) = 0;
  virtual tarvo::Status Resume(const Context& ctx) = 0;
  // Runs until ctx ends; fails only when the bucket cannot be opened.
  virtual tarvo::Status Start(const Context& ctx) = 0;
  virtual tarvo::Status StartFlight(const Context& ctx, StartFlightRequest request) = 0;
  virtual MissionStatus Status() = 0;

  // The mission files in storage.
  virtual tarvo::Result<std::string> StoreKmzFile(const Context& ctx, const std::optional<std::string>& wpml) = 0;
  virtual tarvo::Result<FileEndpoint> GetKmzFileUrl(const Context& ctx, const std::string& md5) = 0;
  virtual tarvo::Result<std::string> GetWpmlFile(const Context& ctx, const std::string& md5) = 0;
  virtual tarvo::Result<StartFlightRequest> GetFlightRequest(const Context& ctx, const std::string& flightId) = 0;
  virtual tarvo::Result<FlightResult> GetFlightResult(const Context& ctx, const std::string& flightId) = 0;
  virtual tarvo::Result<std::string> LookupLatestFlightId(const Context& ctx) = 0;
};

struct Options {
  // The largest WPML document read back from an archive.
  std::size_t MaxWpmlBytes = kDefaultMaxWpmlBytes;
  // The limit of each store call made for a dock event or request.
  std::chrono::steady_clock::duration StoreTimeout{std::chrono::seconds(60)};
};

// The robot's project id, "/" and its callsign.
std::string DefaultObjectPrefix(shared::Component& cmpt);
// Never fails: every bad value keeps its default.
Config Configure(shared::Component& cmpt, const nlohmann::json& settings);

// No I/O. The cameras manager may be null (no lens restrictions).
std::unique_ptr<Manager> New(const Config& cfg, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<router::Router> router, std::shared_ptr<objectstorage::Client> client,
                             std::shared_ptr<simulation::Manager> simulator, std::shared_ptr<system::Manager> sys,
                             std::shared_ptr<cameras::Manager> cameras, std::shared_ptr<areas::Manager> areas,
                             Options options = {});

// The flight of a start-request key: "task/" (behind the prefix) and a
// trailing ".json" removed.
std::string FlightIdFromFlightRequestObjectKey(std::string_view key, std::string_view prefix);

}  // namespace tarvo::dji::wayline
