// The AirSense manager: the crewed aircraft about which the dock's ADS-B
// receiver currently warns, published as "airsense" every second and at
// once after each accepted "airsense_warning" event of the dock.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::airsense {

extern const ErrorKind ErrUnknownAltitudeType;  // "unknown altitude_type DJI enum value"
extern const ErrorKind ErrUnknownVerticalTrend;  // "unknown vertical_trend DJI enum value"

// One warning; values pass through unchanged but for the two enumerations.
struct AirsenseAlert {
  std::string ICAO;
  std::int64_t WarningLevel = 0;
  double Latitude = 0;
  double Longitude = 0;
  double Altitude = 0;
  std::string AltitudeType;  // "wgs84" or "amsl"; empty when absent
  double Heading = 0;
  double VerticalDistance = 0;
  std::string VerticalTrend;  // "constant", "increase" or "decrease"; empty when absent
  double HorizontalDistance = 0;
};
// The outbound form: "icao", "level", "latitude", "longitude", "altitude",
// "altitudeType", "heading", "verticalDistance", "verticalTrend",
// "horizontalDistance".
void to_json(nlohmann::json& j, const AirsenseAlert& a);
// A telemetry array of alerts in the outbound form, keys in the order above
// on the wire.
std::shared_ptr<const tarvo::types::PayloadObject> OutboundAlerts(const std::vector<AirsenseAlert>& alerts);

// The event's "data": an array of alerts in DJI's keys.
Result<std::vector<AirsenseAlert>> ParseAlerts(std::string_view data);

class Manager {
 public:
  virtual ~Manager() = default;
  // A copy of the current list; empty, never absent, without alerts.
  virtual std::vector<AirsenseAlert> ListAlerts() = 0;
  // Sends the topic and takes the events until ctx ends. Never fails.
  virtual Status Start(const Context& ctx) = 0;
};

std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router);

}  // namespace tarvo::dji::airsense
