/*
 * Keeps whether the dock is to simulate and, optionally, where: a flag and three coordinates
 * behind one reader-writer lock. Enable and Disable change them, called directly or through the
 * two platform services, and then tick a periodic sender that publishes the flag. ServiceParams
 * turns the state into what the dock is told, filling each coordinate that was not given from the
 * position source. Configure reads and checks the start values before New takes them, and Start
 * keeps the telemetry and the services up until its context ends.
 */
#include "internal/dji/functions/simulation/simulation.h"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/dji/shared/periodic_sender.h"
#include "internal/shared/integration/operation.h"
#include "internal/shared/integration/operation_json.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::dji::simulation {

namespace {

using nlohmann::json;

constexpr const char* kTopic = "simulation/isEnabled";
constexpr const char* kEnableService = "simulation/enable";
constexpr const char* kDisableService = "simulation/disable";

// An absent value is written as null, so the key is still there; from_json reads null back as "not
// given".
json Optional(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

// Both ends count as inside: 90 passes a bound of 90 and 90.1 does not. NaN fails both comparisons
// and is refused too.
bool InRange(double v, double bound) { return v >= -bound && v <= bound; }

logging::RawJson CfgField(const Config& cfg) { return logging::RawJson{json(cfg).dump()}; }

// The flag and the coordinates change together under the lock, so a reader never sees the flag of
// one change with the place of another.
class ManagerImp final : public Manager, public std::enable_shared_from_this<ManagerImp> {
 public:
  // The logger is taken from `cmpt` before the pointer is moved into cmpt_. That holds because
  // log_ is declared ahead of cmpt_; swapping the two members would call through an empty pointer.
  // The start values are taken as they are, their ranges having been checked in Configure.
  ManagerImp(const Config& cfg, std::shared_ptr<shared::Component> cmpt, PositionSource position,
             std::chrono::steady_clock::duration period)
      : log_(cmpt->GetLogger("simulation")),
        cmpt_(std::move(cmpt)),
        position_(std::move(position)),
        isEnabled_(cfg.AutoStartEnabled),
        latitude_(cfg.AutoStartLatitude),
        longitude_(cfg.AutoStartLongitude),
        altitude_(cfg.AutoStartAltitude) {
    // Uses cmpt_, as the parameter has been moved from by now. The callback takes the reader lock
    // through IsEnabled, so the sender must not be ticked with the writer lock held.
    sender_ = shared::NewPeriodicSender<bool>(
        cmpt_, kTopic, [this] { return IsEnabled(); }, period);
  }

  void Disable() override {
    log_.debug("exiting simulation mode...");
    {
      const core::WriterLock lock(isEnabledLock_);
      latitude_.reset();
      longitude_.reset();
      altitude_.reset();
      isEnabled_ = false;
    }
    // Outside the block above, so the lock is free when the sender asks for the new flag; ticking
    // makes the change known without waiting for the next period.
    sender_->Tick();
    log_.debug("simulation mode exited...");
  }

  // Replaces the whole place and does not merge: after an altitude of 100, enabling with latitude
  // 45 and longitude 7 alone leaves no altitude override. Without parameters all three are the
  // dock's. A refused call changes nothing and ticks nothing, so a running simulation goes on as
  // it was.
  Status Enable(const std::optional<EnableParams>& params) override {
    log_.debug("entering simulation mode...",
               {{"params", logging::RawJson{params ? json(*params).dump() : std::string("null")}}});
    {
      const core::WriterLock lock(isEnabledLock_);
      if (!params) {
        latitude_.reset();
        longitude_.reset();
        altitude_.reset();
      } else {
        // The checks all come before the first assignment, which is what keeps a refusal free of
        // side effects. Ranges are tested before the pairing, so a lone latitude of 95 is reported
        // as out of range and not as lacking a longitude.
        if (params->Latitude && !InRange(*params->Latitude, 90)) {
          return Fail("invalid latitude; must be between -90 and 90");
        }
        if (params->Longitude && !InRange(*params->Longitude, 180)) {
          return Fail("invalid longitude; must be between -180 and 180");
        }
        // Latitude and longitude come as a pair, since half a place mixed with the dock's other
        // half would be a third place. The altitude has no range and may be given alone.
        if (params->Longitude && !params->Latitude) {
          return Fail("latitude is required when longitude is provided");
        }
        if (params->Latitude && !params->Longitude) {
          return Fail("longitude is required when latitude is provided");
        }
        latitude_ = params->Latitude;
        longitude_ = params->Longitude;
        altitude_ = params->Altitude;
      }
      isEnabled_ = true;
    }
    sender_->Tick();
    log_.debug("simulation mode entered");
    return Ok();
  }

  bool IsEnabled() override {
    const core::ReaderLock lock(isEnabledLock_);
    return isEnabled_;
  }

  // With latitude 45, longitude 7 and no altitude this gives 1, 45, 7 and the dock's altitude,
  // asking the dock once. The position source runs under the reader lock, so it must not call
  // Enable or Disable.
  simulation::ServiceParams ServiceParams() override {
    const core::ReaderLock lock(isEnabledLock_);
    if (!isEnabled_) {
      return {};
    }
    // The dock is asked once for each part that is not overridden, so each
    // part is its latest report at this moment.
    return {.IsEnabled = 1,
            .Latitude = latitude_ ? *latitude_ : position_().Latitude,
            .Longitude = longitude_ ? *longitude_ : position_().Longitude,
            .Altitude = altitude_ ? *altitude_ : position_().Altitude};
  }

  // Blocks until ctx ends. A sender that does not start is only logged: the services are still
  // offered, and the result is Ok.
  Status Start(const Context& ctx) override {
    log_.debug("starting simulation manager...");
    TaskGroup tasks(ctx);
    if (auto s = sender_->Start(ctx); !s) {
      log_.error("failed to start telemetry sender", {{"err", s.error()}});
    }
    tasks.spawn("simulation-services", [this](const Context& c) { AdvertiseServices(c); });
    log_.debug("simulation manager started");
    ctx.wait();
    log_.debug("stopping simulation manager...");
    // Returns once AdvertiseServices has removed the services. They call into this object, so they
    // have to be gone before Start gives control back.
    tasks.wait();
    sender_->Wait();
    log_.debug("simulation manager stopped");
    return Ok();
  }

 private:
  void AdvertiseServices(const Context& ctx) {
    // No property is marked as required here; which combinations are usable is decided in Enable.
    auto request = std::make_shared<const schema::JsonObject>(schema::JsonObject()
                                                                  .WithProperty("latitude", schema::JsonNum())
                                                                  .WithProperty("longitude", schema::JsonNum())
                                                                  .WithProperty("altitude", schema::JsonNum()));
    using integration::OperationCall;
    // `this` is the owner under which both services are registered, and RemoveAll below finds them
    // by it.
    cmpt_->AddService(this, kEnableService, false, request, nullptr,
                      integration::OperationService(log_, "enter simulation mode", [this](const OperationCall& op) {
                        // Parameters that do not decode end the call here, so the mode stays
                        // untouched.
                        auto params = op.Param(integration::DecodeJson<EnableParams>);
                        if (!params) {
                          return;
                        }
                        op.Run([&](const Context&) { return Enable(*params); });
                      }));
    cmpt_->AddService(this, kDisableService, false, nullptr, nullptr,
                      integration::OperationService(log_, "exit simulation mode", [this](const OperationCall& op) {
                        // Disable has no result and cannot be refused, so the operation reports Ok
                        // itself.
                        op.Run([&](const Context&) {
                          Disable();
                          return Ok();
                        });
                      }));
    ctx.wait();
    cmpt_->RemoveAll(this);
  }

  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const PositionSource position_;
  std::shared_ptr<shared::PeriodicSender> sender_;
  // Guards the four members below; the ones above are set in the constructor and not reassigned.
  core::SharedMutex isEnabledLock_;
  bool isEnabled_ TARVO_GUARDED_BY(isEnabledLock_);
  // Empty means "not overridden", in which case ServiceParams asks for the dock's own value.
  std::optional<double> latitude_ TARVO_GUARDED_BY(isEnabledLock_);
  std::optional<double> longitude_ TARVO_GUARDED_BY(isEnabledLock_);
  std::optional<double> altitude_ TARVO_GUARDED_BY(isEnabledLock_);
};

}  // namespace

void to_json(json& j, const Config& c) {
  j = json::object();
  j["autoStartEnabled"] = c.AutoStartEnabled;
  j["autoStartLatitude"] = Optional(c.AutoStartLatitude);
  j["autoStartLongitude"] = Optional(c.AutoStartLongitude);
  j["autoStartAltitude"] = Optional(c.AutoStartAltitude);
}

void to_json(json& j, const EnableParams& p) {
  j = json::object();
  j["latitude"] = Optional(p.Latitude);
  j["longitude"] = Optional(p.Longitude);
  j["altitude"] = Optional(p.Altitude);
}

// Checks types only; ranges and pairing are left to Enable. For example
// {"latitude":45,"longitude":null} decodes to a latitude without a longitude, which Enable then
// refuses.
void from_json(const json& j, EnableParams& p) {
  if (!j.is_object()) {
    // 302 is the library's own number for a type error, so callers can treat this like the error
    // that get<double>() throws below.
    throw json::type_error::create(302, "simulation parameters must be an object", &j);
  }
  // A member of another type than a number is a decoding error, as null
  // and absent are "not given".
  auto read = [&](const char* key) -> std::optional<double> {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) {
      return std::nullopt;
    }
    return it->get<double>();
  };
  p.Latitude = read("latitude");
  p.Longitude = read("longitude");
  p.Altitude = read("altitude");
}

void to_json(json& j, const ServiceParams& p) {
  j = json::object();
  j["is_enable"] = p.IsEnabled;
  j["latitude"] = p.Latitude;
  j["longitude"] = p.Longitude;
  j["altitude"] = p.Altitude;
}

namespace {

// A place of the auto start: a number, within [-bound, bound] where a bound
// is given; a value that is no number counts as none.
settings::ValueSetting<Config, std::optional<double>> Place(const char* key, std::optional<double> Config::*member,
                                                            std::optional<double> bound, std::string refusal) {
  // The reader answers with a text to refuse a value and with nothing otherwise; only where it
  // writes `out` does the setting get a value.
  return settings::Value<Config, std::optional<double>>(
             key, member,
             [bound, refusal = std::move(refusal)](const json& v,
                                                   std::optional<double>& out) -> std::optional<std::string> {
               // Accepted without writing `out`, so a latitude given as the text "45" leaves the
               // member unset, just as if the key were absent.
               if (!v.is_number()) {
                 return std::nullopt;
               }
               // The text becomes the reason of the problem that Configure looks up and returns.
               // The altitude has no bound, so its refusal is never used.
               if (bound && !InRange(v.get<double>(), *bound)) {
                 return refusal;
               }
               out = v.get<double>();
               return std::nullopt;
             })
      .Shape(schema::JsonNum())
      .OnMissing(settings::Policy::kSilent)
      .Unlogged();  // a value out of range refuses the settings in Configure
}

// Built once, on the first call, and shared by later ones.
const settings::Spec<Config>& SectionSpec() {
  static const settings::Spec<Config> spec{
      settings::Bool("autoStartEnabled", &Config::AutoStartEnabled)
          .Describe("Whether the simulation starts with the component.")
          .LogRejected({logging::Severity::kInfo, "invalid/missing 'autoStartEnabled' specified in agent settings; using default",
                       ""})
          .LogKept("autoStartEnabled"),
      Place("autoStartLatitude", &Config::AutoStartLatitude, 90,
            "invalid autoStartLatitude; must be between -90 and 90")
          .Describe("The latitude the simulation starts at; unset: the dock's."),
      Place("autoStartLongitude", &Config::AutoStartLongitude, 180,
            "invalid autoStartLongitude; must be between -180 and 180")
          .Describe("The longitude the simulation starts at; unset: the dock's."),
      Place("autoStartAltitude", &Config::AutoStartAltitude, std::nullopt, "")
          .Describe("The altitude the simulation starts at; unset: the dock's."),
  };
  return spec;
}

}  // namespace

// Fails only for an auto start with an unusable place; no section, or one that is no object, gives
// the defaults. The pairing is checked here as well as in Enable, because the start values reach
// the manager without passing through Enable.
Result<Config> Configure(shared::Component& cmpt, const json& settings) {
  const logging::Logger log = cmpt.GetLogger("simulation");
  Config cfg;
  auto section = settings.is_object() ? settings.find("simulation") : settings.end();
  if (!settings.is_object() || section == settings.end() || !section->is_object()) {
    log.info("no 'simulation' settings specified in agent settings; using defaults", {{"cfg", CfgField(cfg)}});
    return cfg;
  }
  // `decoded` is kept after its value is moved out, as its problems are still needed below.
  auto decoded = SectionSpec().DecodeOnto(*section, std::move(cfg), log);
  cfg = std::move(decoded.value);
  // Discards the place together with its problems: an autoStartLatitude of 95 does not refuse the
  // settings while the auto start is off.
  if (!cfg.AutoStartEnabled) {
    // The place is read only for an auto start.
    cfg = Config{};
  } else {
    for (const char* key : {"autoStartLatitude", "autoStartLongitude"}) {
      // A missing key is no error at this point; the pairing below decides whether it matters.
      // With both out of range, the latitude's reason is the one returned.
      if (const settings::Problem* p = decoded.problem(key); p != nullptr && !p->missing) {
        return Fail("{}", p->reason);
      }
    }
    // Neither given means the dock's place, and one alone is refused. Since a value that is no
    // number counts as none, a latitude "45" with a longitude of 7 ends as a missing latitude.
    if (!cfg.AutoStartLatitude && !cfg.AutoStartLongitude) {
      log.info("no 'autoStartLatitude' or 'autoStartLongitude' specified in agent settings; will be using Dock location");
    } else if (!cfg.AutoStartLatitude) {
      return Fail("missing autoStartLatitude; latitude is required when longitude is provided");
    } else if (!cfg.AutoStartLongitude) {
      return Fail("missing autoStartLongitude; longitude is required when latitude is provided");
    }
    if (!cfg.AutoStartAltitude) {
      log.info("no 'autoStartAltitude' specified in agent settings; will be using Dock altitude");
    }
  }
  log.trace("parsed simulation configuration", {{"cfg", CfgField(cfg)}});
  return cfg;
}

// With an auto start the manager is enabled from construction on, so IsEnabled is already true
// before Start runs.
std::shared_ptr<Manager> New(const Config& cfg, std::shared_ptr<shared::Component> cmpt, PositionSource position,
                             std::chrono::steady_clock::duration period) {
  return std::make_shared<ManagerImp>(cfg, std::move(cmpt), std::move(position), period);
}

std::shared_ptr<Manager> New(const Config& cfg, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<system::Manager> sys, std::chrono::steady_clock::duration period) {
  // The function shares ownership of the system manager, keeping it alive as long as this manager.
  // Without one, coordinates that are not overridden come from a default Position.
  PositionSource position = [sys = std::move(sys)] { return sys ? sys->Position() : property::Position{}; };
  // The argument is a PositionSource now, so this picks the overload above and does not call
  // itself.
  return New(cfg, std::move(cmpt), std::move(position), period);
}

}  // namespace tarvo::dji::simulation
