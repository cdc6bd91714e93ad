/*
 * Keeps the latest list of airsense alerts reported by the dock and publishes it through a
 * periodic sender. An event goes through ParseAlerts into alerts_, replacing the whole list, and
 * then ticks the sender, whose callback reads the list back and shapes it with OutboundAlerts.
 * Start subscribes, blocks until its context ends and then undoes the subscription. The list is
 * shared between event handling, the sender and ListAlerts callers, and alertsLock_ guards it.
 */
#include "internal/dji/functions/airsense/airsense.h"

#include <chrono>
#include <utility>

#include "corelib/core/mutex.h"
#include "corelib/randomid/randomid.h"
#include "internal/dji/functions/json_fields.h"
#include "internal/dji/shared/periodic_sender.h"
#include "internal/shared/telemetryhelpers/ordered_payload.h"

namespace tarvo::dji::airsense {

const ErrorKind ErrUnknownAltitudeType("unknown altitude_type DJI enum value");
const ErrorKind ErrUnknownVerticalTrend("unknown vertical_trend DJI enum value");

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using fields::EnumText;
using fields::Integer;
using fields::Member;
using fields::Real;
using fields::Text;

// Some members change name on the way in: relative_altitude fills VerticalDistance and vert_trend
// fills VerticalTrend.
Result<AirsenseAlert> ParseAlert(const json& j) {
  if (!j.is_object()) {
    return Fail("an alert is not an object: {}", j.dump());
  }
  AirsenseAlert a;
  auto altitude_type = [](const json& v) { return EnumText(v, {"wgs84", "amsl"}, ErrUnknownAltitudeType); };
  auto trend = [](const json& v) { return EnumText(v, {"constant", "increase", "decrease"}, ErrUnknownVerticalTrend); };
  // The list is built in full before the loop starts, so every member is read even after one
  // fails, and the error returned is the first in the order written here.
  for (Status s : {Member(j, "icao", a.ICAO, Text), Member(j, "warning_level", a.WarningLevel, Integer),
                   Member(j, "latitude", a.Latitude, Real), Member(j, "longitude", a.Longitude, Real),
                   Member(j, "altitude", a.Altitude, Real), Member(j, "altitude_type", a.AltitudeType, altitude_type),
                   Member(j, "heading", a.Heading, Real), Member(j, "relative_altitude", a.VerticalDistance, Real),
                   Member(j, "vert_trend", a.VerticalTrend, trend),
                   Member(j, "distance", a.HorizontalDistance, Real)}) {
    if (!s) {
      return Fail(std::move(s.error()));
    }
  }
  return a;
}

class ManagerImp final : public Manager {
 public:
  ManagerImp(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router)
      : cmpt_(std::move(cmpt)), router_(std::move(router)), log_(cmpt_->GetLogger("airsense")) {
    // The callback fetches the list anew for each payload, and it works on ListAlerts' copy, so
    // the lock is not held while the JSON is built.
    sender_ = shared::NewPeriodicSender<std::shared_ptr<const tarvo::types::PayloadObject>>(
        cmpt_, "airsense", [this] { return OutboundAlerts(ListAlerts()); }, 1s);
  }

  std::vector<AirsenseAlert> ListAlerts() override {
    const core::ReaderLock lock(alertsLock_);
    return alerts_;
  }

  // Blocks its caller for as long as the manager runs. The sender gets the same context, so its
  // Wait below follows the same cancellation.
  Status Start(const Context& ctx) override {
    log_.debug("starting manager...");
    (void)sender_->Start(ctx);
    // Kept in a local because unsubscribing needs the same id; if no UUID can be made, the fixed
    // name serves instead.
    const std::string id = randomid::NewUUID().value_or("airsense");
    // Only the dock's events: the aircraft's topics carry none of this kind.
    (void)router_->SubscribeDockEvent(types::EventType::kAirsenseWarning, id,
                                      [this](const messages::RawJson& data) { Handle(data); });
    log_.debug("manager started");
    ctx.wait();
    log_.debug("stopping manager...");
    sender_->Wait();
    (void)router_->UnsubscribeDockEvent(types::EventType::kAirsenseWarning, id);
    log_.debug("manager stopped");
    return Ok();
  }

 private:
  // An event that does not parse is logged and leaves the previous list in place.
  void Handle(const messages::RawJson& data) {
    log_.trace("handling airsense event...");
    auto alerts = ParseAlerts(data);
    if (!alerts) {
      log_.error("failed to unmarshal airsense event", {{"data", data}, {"err", alerts.error()}});
      return;
    }
    {
      const core::WriterLock lock(alertsLock_);
      alerts_ = std::move(*alerts);
    }
    // Called after the writer lock is released, because the sender's callback takes the reader
    // lock and would block if it ran on this thread.
    sender_->Tick();
    log_.debug("airsense event handled");
  }

  // Must stay declared before log_, whose initializer calls through it; members are initialized in
  // declaration order.
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  const logging::Logger log_;
  core::SharedMutex alertsLock_;
  std::vector<AirsenseAlert> alerts_ TARVO_GUARDED_BY(alertsLock_);
  std::shared_ptr<shared::PeriodicSender> sender_;
};

}  // namespace

namespace {

// The alert's members, in the order the published list writes them.
template <class J>
J AlertObject(const AirsenseAlert& a) {
  // With ordered_json the members keep the order written here, while plain json sorts them by
  // name.
  J j = J::object();
  j["icao"] = a.ICAO;
  j["level"] = a.WarningLevel;
  j["latitude"] = a.Latitude;
  j["longitude"] = a.Longitude;
  j["altitude"] = a.Altitude;
  j["altitudeType"] = a.AltitudeType;
  j["heading"] = a.Heading;
  j["verticalDistance"] = a.VerticalDistance;
  j["verticalTrend"] = a.VerticalTrend;
  j["horizontalDistance"] = a.HorizontalDistance;
  return j;
}

}  // namespace

void to_json(json& j, const AirsenseAlert& a) { j = AlertObject<json>(a); }

std::shared_ptr<const tarvo::types::PayloadObject> OutboundAlerts(const std::vector<AirsenseAlert>& alerts) {
  using ordered = nlohmann::ordered_json;
  // Starts as an explicit array so that no alerts are published as [] and not as null.
  ordered list = ordered::array();
  for (const AirsenseAlert& a : alerts) {
    list.push_back(AlertObject<ordered>(a));
  }
  return telemetryhelpers::NewOrderedPayload(std::move(list));
}

// A null event reads as an empty list and so clears the alerts. One bad element fails the whole
// event, so a caller does not get a partial list.
Result<std::vector<AirsenseAlert>> ParseAlerts(std::string_view data) {
  // With exceptions off, malformed text comes back as a discarded value, which has to be checked
  // before the value is used.
  const json j = json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) {
    return Fail("invalid JSON");
  }
  std::vector<AirsenseAlert> alerts;
  if (j.is_null()) {
    return alerts;
  }
  if (!j.is_array()) {
    return Fail("the event data is not an array: {}", j.dump());
  }
  alerts.reserve(j.size());
  for (const auto& element : j) {
    auto alert = ParseAlert(element);
    if (!alert) {
      return Fail(std::move(alert.error()));
    }
    alerts.push_back(std::move(*alert));
  }
  return alerts;
}

std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router) {
  return std::make_shared<ManagerImp>(std::move(cmpt), std::move(router));
}

}  // namespace tarvo::dji::airsense
