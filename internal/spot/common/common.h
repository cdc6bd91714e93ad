// The small helpers every Spot client shares: the request header stamped on
// every Spot API request, the check of the common error code of a response
// header, a one-shot timeout signal for blocking wait loops, the defaulting
// of a docking-station id, the comparison of robot software versions, the
// error of an overridden command and the robot facts stored with missions.
//
// The helpers keep no state of their own; each call stands alone and may be
// made from any thread. The Spot API messages are only declared here: callers
// include the generated headers they use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace bosdyn::api {
class RequestHeader;
class ResponseHeader;
class RobotId;
class SoftwareVersion;
}  // namespace bosdyn::api

namespace tarvo::spot {

// The client name every request header carries.
inline constexpr std::string_view kClientName = "tarvo-agent";

// A new request header: request_timestamp is the agent clock's current time
// (not the raw host time), client_name is kClientName. Make a fresh one for
// every request message, immediately before it is sent.
bosdyn::api::RequestHeader MakeHeader();

// Ok when the header's error code is CODE_OK. A missing header, or one
// without an error record, counts as CODE_UNSPECIFIED. Any other code fails
// with "status code not ok; status: " and the code's name.
Status VerifyResponseHeaderErrorCode(const bosdyn::api::ResponseHeader* header);

// A signal on which nothing is ever sent: it is closed once the duration has
// elapsed (a zero or negative one: at once), which wakes every receiver, now
// and later. When ctx ends first, it stays open for good. It runs on the
// process's timer (no thread per call) and is returned at once.
using TimeoutSignal = std::shared_ptr<core::Channel<std::monostate>>;
TimeoutSignal TriggerOnTimeout(const Context& ctx, std::chrono::nanoseconds duration);

// A dock id: 0 means "not given".
using DockId = std::uint32_t;
// Looks the dock up in the robot's stored map.
using DockIdFinder = std::function<Result<DockId>()>;

// The unsigned 32-bit id of a JSON number, truncated toward zero: a negative
// number gives 0, one above the 32-bit range 4294967295. Anything but a
// number gives nothing.
std::optional<DockId> DockIdFromJSON(const nlohmann::json& value);

// The dock id of a service call: the request's "dockingStationId" when it is
// a JSON number other than 0 (DockIdFromJSON), else the default when it is
// not 0, else what the finder finds (its failure is logged and returned as
// "error finding dock id in graphnav graph to overwrite empty request value:
// <cause>"). params is the decoded request object; anything that is not an
// object counts as having no "dockingStationId".
Result<DockId> ExtractDockID(const nlohmann::json& params, DockId default_dock_id, const DockIdFinder& finder,
                             const logging::Logger& log);

// The same precedence for a dock id that is already a number: a dock id other
// than 0, else the default, else the finder ("error finding dock id in
// graphnav graph: <cause>" on failure).
Result<DockId> OverwriteEmptyDockID(DockId dock_id, DockId default_dock_id, const DockIdFinder& finder,
                                    const logging::Logger& log);

// "major.minor.patch"; a missing version gives "0.0.0".
std::string SpotVersionToString(const bosdyn::api::SoftwareVersion* version);
// True when the version is equal to or later than the minimum, comparing
// major, then minor, then patch as numbers (3.10.0 meets 3.9.0). A missing
// record counts as 0.0.0.
bool MeetsMinimumVersion(const bosdyn::api::SoftwareVersion* version, const bosdyn::api::SoftwareVersion* minimum);

// Another command took the robot over. Recognise it with error.is().
extern const ErrorKind ErrCommandOverridden;

// The robot facts the mission client stores with each mission.
struct SpotModel {
  bool IsEnterprise = false;       // "enterprise_model"
  bool IsArmAttached = false;      // "arm_attached"
  bool IsSpotCamAttached = false;  // "spot_cam_attached"
  // "robot_id", in the Spot JSON form of spot_json.h; null when absent.
  std::shared_ptr<const bosdyn::api::RobotId> RobotID;
};

// {"enterprise_model", "arm_attached", "spot_cam_attached", "robot_id"} in
// that order, every member always written.
Result<std::string> MarshalSpotModel(const SpotModel& model);
// The model of MarshalSpotModel's text; the text null gives a model with every
// flag false and no robot id. Fails on anything but an object or null, and
// on members of the wrong type.
Result<SpotModel> UnmarshalSpotModel(std::string_view text);

}  // namespace tarvo::spot
