// The health-management (HMS) manager: the dock's and the aircraft's current
// alarms, each with its message key and readable English text, published as
// "hms/dock" and "hms/aircraft" every second and at once after each accepted
// event of its side.
//
// An event's list replaces its side's list whole. Each distinct alarm is
// rendered once, when its list is accepted, on the manager's own task: the
// text is kept with the stored alarm and a serialisation only writes it.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::hms {

// The value types' faults; an event holding one is refused whole.
extern const ErrorKind ErrUnknownLevel;   // "unknown HMS level DJI enum value"
extern const ErrorKind ErrUnknownModule;  // "unknown HMS module DJI enum value"
extern const ErrorKind ErrBoolOutOfBounds;  // "boolean DJI enum value out of bounds"

struct HmsArgs {
  std::int64_t ComponentIndex = 0;
  std::int64_t SensorIndex = 0;
  auto operator<=>(const HmsArgs&) const = default;
};

// One alarm as the dock reports it.
struct HmsAlarm {
  std::string Level;   // "info", "warn" or "error"
  std::string Module;  // "flight", "device", "media" or "HMS"
  bool InTheSky = false;
  std::string Code;        // as received, e.g. "0x16100083"
  std::string DeviceType;  // domain, type and subtype joined by hyphens
  bool Imminent = false;
  HmsArgs Args;
  auto operator<=>(const HmsAlarm&) const = default;
};
using HmsList = std::vector<HmsAlarm>;

// An alarm as it is kept and sent: with its message key and its text, null
// when the catalogue has no entry for the key.
struct KeptAlarm {
  HmsAlarm Alarm;
  std::string CopyKey;
  std::optional<std::string> Message;
};
// The outbound form: "level", "module", "inTheSky", "code", "deviceType",
// "imminent", "args" ({"componentIndex", "sensorIndex"}), "copyKey" and
// "message".
void to_json(nlohmann::json& j, const KeptAlarm& a);
// A telemetry array of alarms in the outbound form, keys in the order above
// on the wire.
std::shared_ptr<const tarvo::types::PayloadObject> OutboundList(const std::vector<KeptAlarm>& alarms);

// Message key to template.
using MessageTable = std::map<std::string, std::string, std::less<>>;
// The catalogue compiled into the program.
const MessageTable& BuiltInMessages();
// True when that is the small stand-in of the source tree rather than a
// deployment's own (the CMake option TARVO_HMS_CATALOGUE names one).
bool BuiltInIsStandIn();
// A catalogue in its file form: a key, a tab and the template per line;
// empty lines and lines beginning with "#" are skipped.
Result<MessageTable> ParseMessageTable(std::string_view text);

// The "data" of an "hms" event: {"list": [alarm, ...]}; no "list" (or null)
// is an empty list.
Result<HmsList> ParseHmsList(std::string_view data);
// "fpv_tip_" for a device type of the aircraft domain ("0-..."), otherwise
// "dock_tip_"; then the code; then "_in_the_sky" when it was airborne.
std::string CopyKey(const HmsAlarm& alarm);
// The same alarms the same number of times, in any order.
bool SameAlarms(const HmsList& a, const HmsList& b);

class Manager {
 public:
  virtual ~Manager() = default;
  // Copies of the current lists; empty, never absent, without alarms.
  virtual std::vector<KeptAlarm> ListAircraftAlarms() = 0;
  virtual std::vector<KeptAlarm> ListDockAlarms() = 0;
  // Sends both topics and handles the events until ctx ends; then removes
  // the topics and the subscriptions. Never fails.
  virtual Status Start(const Context& ctx) = 0;
};

// With the catalogue compiled in, or with the given one.
std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router);
std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                             MessageTable messages);

}  // namespace tarvo::dji::hms
