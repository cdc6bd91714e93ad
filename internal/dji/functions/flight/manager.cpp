/*
 * Gives the flight functions their JSON forms, their status words and their configuration, and
 * runs the manager's long-lived tasks. Configure turns the "flight" section into a Config, which
 * the manager's constructor passes on to the settings it builds over the aircraft properties.
 * Start then runs properties, settings, services and telemetry side by side until the context
 * ends. A service call is decoded into its parameter struct first and only then run against the
 * manager, while progress reports travel the other way, through OrderedForm into JSON. The tasks
 * share the manager's members, so the manager must outlive Start.
 */
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/core/task.h"
#include "internal/dji/functions/json_fields.h"
#include "internal/dji/functions/flight/manager_imp.h"
#include "internal/dji/shared/manager_tasks.h"
#include "internal/dji/shared/periodic_sender.h"
#include "internal/dji/shared/setting/setting.h"
#include "internal/shared/integration/operation.h"
#include "internal/shared/integration/operation_json.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::dji::flight {

using nlohmann::json;

const ErrorKind ErrMinimumHeight("invalid height; must be at least 20.0 meters");
const ErrorKind ErrEmptyFlyToId("empty fly-to id");
const ErrorKind ErrEmptyTarget("empty target point");

namespace {

constexpr const char* kIsFlyingTopic = "flight/isFlying";

using fields::Read;

// The enum travels through a 64-bit integer seeded with its current number, so whenever Read
// leaves v alone the enum keeps the value it had. The cast back does no range check: a number
// without an enumerator is stored as it is.
template <class E>
void ReadEnum(const json& j, const char* key, E& out) {
  std::int64_t v = static_cast<std::int64_t>(out);
  Read(j, key, v);
  out = static_cast<E>(v);
}

// Throws the decoder's error with the message unless j is an object; then
// starts p afresh.
template <class T>
void ResetFromObject(const json& j, const char* message, T& p) {
  // The check comes before the reset, so a throw leaves p as the caller had it. 302 is the id
  // nlohmann itself gives to type mismatches, so callers see the same kind of error as from a
  // failed get.
  if (!j.is_object()) {
    throw json::type_error::create(302, message, &j);
  }
  // Without the fresh T, a key absent from j could keep the value of an earlier decode into the
  // same object.
  p = T{};
}

nlohmann::ordered_json Points(const std::vector<Waypoint>& list) {
  // Starting from array() makes an empty list come out as [] and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& p : list) {
    out.push_back({{"latitude", p.Latitude}, {"longitude", p.Longitude}, {"height", p.Height}});
  }
  return out;
}

// A take-off's or a fly-to's progress record under its identifier's key.
template <class P>
nlohmann::ordered_json ProgressJson(const char* id_key, const std::string& id, const P& p) {
  // Works for both progress types because they share these member names; renaming one in a single
  // type breaks the build. ordered_json keeps the keys in the order written here, so the
  // identifier comes first.
  return nlohmann::ordered_json{{id_key, id},
          {"status", p.Status},
          {"resultCode", p.ResultCode},
          {"resultMsg", p.ResultMsg},
          {"waypointIndex", p.WaypointIdx},
          {"waypointDistance", p.WaypointDistance},
          {"waypointDuration", p.WaypointDuration},
          {"waypointList", Points(p.WaypointList)}};
}

// Goes through Config's to_json below, so a field missing there is missing in the log as well. An
// unset limit is logged as {"limitDistance":null}.
logging::RawJson CfgField(const Config& cfg) { return logging::RawJson{json(cfg).dump()}; }

// Ties configured values to the aircraft properties. It holds the properties weakly, so it does
// not keep them alive; the owner, here managerImp, has to do that for as long as settings are to
// be applied.
class settingsImp final : public Settings {
 public:
  settingsImp(const logging::Logger& log, const Config& cfg, const std::shared_ptr<properties::Properties>& props)
      : log_(log) {
    // The three callbacks below capture this weak pointer and lock it for each call, which keeps
    // the properties alive just for that call. Capturing props itself would make the setting a
    // second owner.
    std::weak_ptr<properties::Properties> weak = props;
    distanceLimitHorizontalIsOn_ = setting::NewSimple<bool>(
        log_, "distanceLimitHorizontalIsOn",
        [weak](const Context& ctx, const bool& on) -> Status {
          auto p = weak.lock();
          if (!p) {
            return Fail("the aircraft properties are gone");
          }
          return p->SetDistanceLimitHorizontalIsOn(ctx, on);
        },
        [weak](const std::string& id, property::Callback cb) -> Status {
          auto p = weak.lock();
          if (!p) {
            return Fail("the aircraft properties are gone");
          }
          return p->DistanceLimitHorizontalIsOnSubscribe(id, std::move(cb));
        },
        [weak](const std::string& id) -> Status {
          auto p = weak.lock();
          // With the properties gone their subscriptions are gone too, so unsubscribing counts as
          // done, whereas setting and subscribing fail.
          return p ? p->DistanceLimitHorizontalIsOnUnsubscribe(id) : Ok();
        },
        cfg.DistanceLimitHorizontalIsOn, std::chrono::steady_clock::duration::zero());
    // StartSettings walks all_ only; a new setting that is not added here could still be set but
    // would not be started.
    all_.push_back(distanceLimitHorizontalIsOn_);
  }

  Status SetDistanceLimitHorizontalIsOn(const Context& ctx, bool on) override {
    return distanceLimitHorizontalIsOn_->Set(ctx, on);
  }

  void StartSettings(const Context& ctx) override {
    // One task per setting, joined by wait(), so the call blocks until the last of them has ended.
    // The lambda copies the shared pointer s, because the loop's reference is gone by the time a
    // task runs.
    TaskGroup tasks(ctx);
    for (const auto& s : all_) {
      tasks.spawn("flight-setting", [s](const Context& c) { s->Start(c); });
    }
    tasks.wait();
  }

 private:
  const logging::Logger log_;
  std::vector<std::shared_ptr<setting::SettingBase>> all_;
  std::shared_ptr<setting::SettingSimple<bool>> distanceLimitHorizontalIsOn_;
};

}  // namespace

void to_json(json& j, const Config& c) {
  j = json::object();
  // Null keeps "not configured" apart from a configured false.
  j["limitDistance"] = c.DistanceLimitHorizontalIsOn ? json(*c.DistanceLimitHorizontalIsOn) : json(nullptr);
}

// This form is meant for showing, not for reading back: from_json cannot recover the flight areas
// from it, as their content is left out. An empty prefix drops its key, while an unset
// disableAreasRefresh is written as null.
void to_json(json& j, const TakeOffParams& p) {
  j = json::object();
  j["flightId"] = p.FlightId;
  if (!p.FlightIdPrefix.empty()) {
    j["flightIdPrefix"] = p.FlightIdPrefix;
  }
  j["height"] = p.Height;
  j["maxSpeed"] = p.MaxSpeed;
  j["rthHeight"] = p.RthHeight;
  j["rcLostStrategy"] = static_cast<std::int64_t>(p.RcLostStrategy);
  j["rcLostExitAction"] = static_cast<std::int64_t>(p.RcLostExitAction);
  j["disableAreasRefresh"] = p.DisableAreasRefresh ? json(*p.DisableAreasRefresh) : json(nullptr);
  if (p.CustomFlightAreas) {
    // The areas' content can be large; the log shows its md5 and size only.
    j["customFlightAreas"] = {{"md5", p.CustomFlightAreas->MD5}, {"dataSize", p.CustomFlightAreas->Data.size()}};
  }
}

void from_json(const json& j, TakeOffParams& p) {
  // Has to come first, as it wipes p; anything read before it would be lost.
  ResetFromObject(j, "take-off parameters must be an object", p);
  Read(j, "flightId", p.FlightId);
  Read(j, "flightIdPrefix", p.FlightIdPrefix);
  Read(j, "height", p.Height);
  Read(j, "maxSpeed", p.MaxSpeed);
  Read(j, "rthHeight", p.RthHeight);
  ReadEnum(j, "rcLostStrategy", p.RcLostStrategy);
  ReadEnum(j, "rcLostExitAction", p.RcLostExitAction);
  // A missing key and an explicit null both leave the optional unset, so later code can tell "not
  // given" from false. A value of another type makes get<bool> throw.
  if (auto it = j.find("disableAreasRefresh"); it != j.end() && !it->is_null()) {
    p.DisableAreasRefresh = it->get<bool>();
  }
  if (auto it = j.find("customFlightAreas"); it != j.end() && !it->is_null()) {
    p.CustomFlightAreas = it->get<areas::File>();
  }
}

void to_json(json& j, const FlyToParams& p) {
  j = {{"flyToId", p.FlyToId},
       {"latitude", p.Latitude},
       {"longitude", p.Longitude},
       {"height", p.Height},
       {"maxSpeed", p.MaxSpeed}};
}

// Reads the same five keys that to_json writes, so these parameters survive a round trip, unlike
// those of a take-off.
void from_json(const json& j, FlyToParams& p) {
  ResetFromObject(j, "fly-to parameters must be an object", p);
  Read(j, "flyToId", p.FlyToId);
  Read(j, "latitude", p.Latitude);
  Read(j, "longitude", p.Longitude);
  Read(j, "height", p.Height);
  Read(j, "maxSpeed", p.MaxSpeed);
}

nlohmann::ordered_json OrderedForm(const TakeOffProgress& p) { return ProgressJson("flightId", p.FlightId, p); }

nlohmann::ordered_json OrderedForm(const Progress& p) { return ProgressJson("flyToId", p.FlyToId, p); }

// Plain json sorts its keys by name, so the order from OrderedForm is lost here: "flightId" is
// then followed by "resultCode" and not by "status". Callers that care about the order should use
// OrderedForm directly.
void to_json(json& j, const TakeOffProgress& p) { j = json(OrderedForm(p)); }

void to_json(json& j, const Progress& p) { j = json(OrderedForm(p)); }

// Maps the dock's status word to the service's own. "wayline_ok" is still progress for a take-off,
// which succeeds only with "task_finish"; for a fly-to the same word already means success, hence
// two functions. An unlisted word stays visible: "paused" becomes "unknown (paused)".
std::string TakeOffStatus(const std::string& dji) {
  if (dji == "task_finish") {
    return "success";
  }
  if (dji == "wayline_cancel") {
    return "canceled";
  }
  if (dji == "wayline_failed") {
    return "failed";
  }
  if (dji == "takeoff_prepare" || dji == "landing_prepare" || dji == "task_ready" || dji == "wayline_progress" ||
      dji == "wayline_ok") {
    return "progress";
  }
  return fmt::format("unknown ({})", dji);
}

// The preparation words known to TakeOffStatus have no meaning here, so "task_ready" gives
// "unknown (task_ready)".
std::string FlyToStatus(const std::string& dji) {
  if (dji == "wayline_ok") {
    return "success";
  }
  if (dji == "wayline_progress") {
    return "progress";
  }
  if (dji == "wayline_failed") {
    return "failed";
  }
  if (dji == "wayline_cancel") {
    return "canceled";
  }
  return fmt::format("unknown ({})", dji);
}

// A given id wins and is returned unchanged, with the prefix ignored. Otherwise the prefix "dock"
// at the time shown below gives "dock-20240102030405". The stamp counts whole seconds, so the same
// prefix within one second gives the same id. With both empty there is nothing to build from and
// the call fails.
Result<std::string> GenerateFlightId(const std::string& id, const std::string& prefix) {
  if (!id.empty()) {
    return id;
  }
  if (prefix.empty()) {
    return Fail("flightId or flightIdPrefix must be specified");
  }
  // "2024-01-02T03:04:05..." to "20240102030405".
  const std::string stamp = time::FormatRFC3339(time::Now());
  std::string digits;
  // The first 19 characters are exactly the date and time to the second; stopping there keeps the
  // digits of a fraction or a zone offset out, so 14 digits remain.
  for (std::size_t i = 0; i < stamp.size() && i < 19; ++i) {
    if (stamp[i] >= '0' && stamp[i] <= '9') {
      digits.push_back(stamp[i]);
    }
  }
  return prefix + "-" + digits;
}

// Decides from the mode alone, except for the unknown one, where an aircraft not known to be
// docked counts as flying. Returning, landing and taking off count as flying too.
bool IsFlyingIn(properties::AircraftState state, bool docked) {
  using S = properties::AircraftState;
  switch (state) {
    case S::kUnknown:
      return !docked;
    case S::kManualFlight:
    case S::kAutomaticTakeoff:
    case S::kWaylineFlight:
    case S::kPanoramicShooting:
    case S::kIntelligentFollow:
    case S::kAdsbAvoidance:
    case S::kAutomaticReturn:
    case S::kAutomaticLanding:
    case S::kForcedLanding:
    case S::kThreeBladedLanding:
    case S::kAdvancedPilotAssistance:
    case S::kVirtualStick:
    case S::kLiveFlightControls:
    case S::kAirborneRtkFixing:
    case S::kPoi:
      return true;
    // A state not listed above, including a number without an enumerator, counts as not flying, so
    // a new airborne state must be added to the list.
    default:
      return false;
  }
}

namespace {

const settings::Spec<Config>& SectionSpec() {
  // Built once, on the first call, and shared by later ones; the returned reference stays valid
  // until the program exits.
  static const settings::Spec<Config> spec{
      // Unset unless given: the dock's own setting stays as it is.
      settings::Value<Config, std::optional<bool>>("limitDistance", &Config::DistanceLimitHorizontalIsOn,
                                                   [](const json& v, std::optional<bool>& out)
                                                       -> std::optional<std::string> {
                                                     // Only JSON true and false pass. For 1 or "true" the
                                                     // decoder gets the error text and out is left as it
                                                     // was.
                                                     if (!v.is_boolean()) {
                                                       return "not a boolean";
                                                     }
                                                     out = v.get<bool>();
                                                     return std::nullopt;
                                                   })
          .Shape(schema::JsonBool())
          .Describe("Whether the horizontal distance limit is on; unset: as the dock has it.")
          .OnMissing(settings::Policy::kSilent)
          .NullIsAValue()  // an explicit null is a bad value, as any other
          .LogInvalid({logging::Severity::kWarn, "invalid 'limitDistance' specified in agent settings; ignoring", ""}),
  };
  return spec;
}

}  // namespace

Config Configure(shared::Component& cmpt, const json& settings) {
  const logging::Logger log = cmpt.GetLogger("flight");
  Config cfg;
  auto section = settings.is_object() ? settings.find("flight") : settings.end();
  // The order of the tests matters: section may be dereferenced only once it is known not to be
  // the end iterator. Settings such as {"flight": 5} also end here and give the defaults.
  if (!settings.is_object() || section == settings.end() || !section->is_object()) {
    log.info("no 'flight' settings specified in agent settings; using defaults", {{"cfg", CfgField(cfg)}});
    return cfg;
  }
  // Decoding starts from the default cfg, moved in, so a key that is not given keeps its default.
  cfg = SectionSpec().DecodeOnto(*section, std::move(cfg), log).value;
  log.trace("parsed 'flight' configuration", {{"cfg", CfgField(cfg)}});
  return cfg;
}

std::shared_ptr<Settings> NewSettings(const logging::Logger& log, const Config& cfg,
                                      std::shared_ptr<properties::Properties> props) {
  return std::make_shared<settingsImp>(log, cfg, props);
}

// Members are initialised in the order the class declares them, not in the order written here.
// log_ comes before cmpt_ there, so the logger is taken from the parameter before it is moved
// away.
managerImp::managerImp(const Config& cfg, std::shared_ptr<shared::Component> cmpt,
                       std::shared_ptr<router::Router> router, std::shared_ptr<dock::Client> dji,
                       std::shared_ptr<system::Manager> sys, std::shared_ptr<simulation::Manager> simulator,
                       std::shared_ptr<areas::Manager> areas)
    : log_(cmpt->GetLogger("flight")),
      cfg_(cfg),
      cmpt_(std::move(cmpt)),
      dji_(std::move(dji)),
      router_(std::move(router)),
      system_(std::move(sys)),
      simulator_(std::move(simulator)),
      areas_(std::move(areas)) {
  // Both are built in the body because the class declares them before log_, cfg_, cmpt_ and
  // router_; in the initialiser list they would read members not yet constructed. The properties
  // come first, since the settings refer to them.
  properties_ = properties::New(log_, cmpt_, router_, "flight");
  settings_ = NewSettings(log_, cfg_, properties_);
}

// Without a system manager an unknown state counts as not docked, so the answer is then true.
bool managerImp::IsFlying() {
  const properties::AircraftState state = properties_->AircraftState();
  // The dock's flag is read only when the aircraft's own state is unknown.
  const bool docked = state == properties::AircraftState::kUnknown && system_ && system_->AircraftIsDocked();
  return IsFlyingIn(state, docked);
}

// The tasks may capture a bare this because they are joined before the return. They run
// concurrently, so none may rely on another having started first.
Status managerImp::Start(const Context& ctx) {
  // The tasks end before Start returns.
  return shared::RunManagerTasks(log_, ctx, [this](TaskGroup& tasks) {
    tasks.spawn("flight-properties", [this](const Context& c) { properties_->StartProperties(c); });
    tasks.spawn("flight-settings", [this](const Context& c) { settings_->StartSettings(c); });
    tasks.spawn("flight-services", [this](const Context& c) { startServices(c); });
    tasks.spawn("flight-flyto-tm", [this](const Context& c) { advertiseFlyToProgressTelemetry(c); });
    tasks.spawn("flight-flyto-old", [this](const Context& c) { advertiseFlyToDeprecatedServices(c); });
    tasks.spawn("flight-takeoff-tm", [this](const Context& c) { advertiseTakeOffProgressTelemetry(c); });
    tasks.spawn("flight-telemetry", [this](const Context& c) { startTelemetry(c); });
  });
}

namespace {

// The property names must match the keys that from_json reads. The defaults are literals of the
// schema, while decoding falls back on those of TakeOffParams, so a change in one place does not
// reach the other.
std::shared_ptr<const schema::JsonType> TakeOffSchema() {
  return std::make_shared<const schema::JsonObject>(
      schema::JsonObject()
          .WithProperty("flightId", schema::JsonString().WithDefault(""))
          .WithProperty("height", schema::JsonNum().WithDefault(60))
          .WithProperty("maxSpeed", schema::JsonNum().WithDefault(15))
          .WithProperty("rthHeight", schema::JsonNum().WithDefault(60))
          .WithProperty("rcLostStrategy", schema::JsonNum().WithDefault(2))
          .WithProperty("rcLostExitAction", schema::JsonNum().WithDefault(3))
          .WithProperty("disableAreasRefresh", schema::JsonBool().WithDefault(false))
          .WithProperty("customFlightAreas", schema::JsonObject()
                                                 .WithProperty("md5", schema::JsonString().WithDefault(""))
                                                 .WithProperty("data", schema::JsonString().WithDefault(""))));
}

std::shared_ptr<const schema::JsonType> FlyToSchema() {
  return std::make_shared<const schema::JsonObject>(schema::JsonObject()
                                                        .WithProperty("flyToId", schema::JsonString().WithDefault(""))
                                                        .WithProperty("latitude", schema::JsonNum().WithDefault(0))
                                                        .WithProperty("longitude", schema::JsonNum().WithDefault(0))
                                                        .WithProperty("height", schema::JsonNum().WithDefault(0))
                                                        .WithProperty("maxSpeed", schema::JsonNum().WithDefault(15)));
}

}  // namespace

// Occupies its task for the services' whole life: it defines them, waits for the context to end,
// then removes them in reverse order.
void managerImp::startServices(const Context& ctx) {
  // The position in this list matters, as the definitions below pick their names by index; append
  // new names at the end.
  const std::vector<std::string> names = {"flight/returnToHome", "flight/takeOff/do", "flight/flyTo/do",
                                          "flight/distanceLimit/horizontal/on",
                                          "flight/distanceLimit/horizontal/off"};
  using integration::OperationCall;
  using integration::ProgressQueue;
  cmpt_->DefineService(names[0], false, nullptr, nullptr,
                       service("return to home", [](managerImp& self, const OperationCall& op) {
                         op.Run([&](const Context& c, const ProgressQueue& q) { return self.ReturnToHome(c, q); });
                       }));
  cmpt_->DefineService(names[1], false, TakeOffSchema(), nullptr,
                       service("take off", [](managerImp& self, const OperationCall& op) {
                         auto p = op.Param(integration::DecodeJson<TakeOffParams>);
                         // The parameters are decoded before the operation runs, so a call whose
                         // parameters do not decode never reaches TakeOffDo.
                         if (!p) {
                           return;
                         }
                         op.Run([&](const Context& c, const ProgressQueue& q) { return self.TakeOffDo(c, *p, q); });
                       }));
  // The empty name marks the current service, so its calls log no deprecation warning.
  cmpt_->DefineService(names[2], false, FlyToSchema(), nullptr, FlyToService(""));
  for (const bool on : {true, false}) {
    // on = true takes index 3 and false index 4, matching the list above. Each handler copies its
    // own value of on, since the loop variable ends with the loop.
    cmpt_->DefineService(names[on ? 3 : 4], false, nullptr, nullptr,
                         service(on ? "turn horizontal distance limit on" : "turn horizontal distance limit off",
                                 [on](managerImp& self, const OperationCall& op) {
                                   op.Run([&](const Context& c) {
                                     return self.settings_->SetDistanceLimitHorizontalIsOn(c, on);
                                   });
                                 }));
  }
  ctx.wait();
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    cmpt_->RemoveService(*it);
  }
}

void managerImp::startTelemetry(const Context& ctx) {
  log_.debug("starting telemetry");
  // The callback holds the manager weakly and reports false once it is gone; a bare this would tie
  // the sender's lifetime to the manager's.
  const core::WeakRef<managerImp> weak = weak_.GetWeak();
  auto sender = shared::NewPeriodicSender<bool>(
      cmpt_, kIsFlyingTopic,
      [weak] {
        auto self = weak.lock();
        return self && self->IsFlying();
      },
      std::chrono::seconds(1));
  // A failed start is logged but does not end the task, which stays until the context ends like
  // the others.
  if (auto s = sender->Start(ctx); !s) {
    log_.error("failed to start telemetry", {{"err", s.error()}});
  }
  ctx.wait();
  sender->Wait();
  log_.debug("telemetry stopped");
}

// Builds the callback for the current and the deprecated service alike, so the two differ only in
// the warning. The name is moved into the callback, which may live longer than the caller's
// string. The inner lambda refers to p and name by reference and so must not be kept beyond the
// Run call.
integration::ServiceCallback managerImp::FlyToService(std::string deprecated_name) {
  return service("fly to", [name = std::move(deprecated_name)](managerImp& self, const integration::OperationCall& op) {
    auto p = op.Param(integration::DecodeJson<FlyToParams>);
    if (!p) {
      return;
    }
    op.Run([&](const Context& c, const integration::ProgressQueue& q) {
      if (!name.empty()) {
        // For "flight/flyTo" this says "'flight/flyTo' is deprecated; use 'flight/flyTo/do'
        // instead".
        self.log_.warn(fmt::format("'{}' is deprecated; use '{}/do' instead", name, name));
      }
      return self.FlyToDo(c, *p, q);
    });
  });
}

// Keeps the old name answering with the same schema and handler as "flight/flyTo/do", in a task of
// its own, so dropping the old name means dropping this method and its spawn in Start.
void managerImp::advertiseFlyToDeprecatedServices(const Context& ctx) {
  const std::string name = "flight/flyTo";
  cmpt_->DefineService(name, false, FlyToSchema(), nullptr, FlyToService(name));
  ctx.wait();
  cmpt_->RemoveService(name);
}

std::unique_ptr<Manager> New(const Config& cfg, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<router::Router> router, std::shared_ptr<dock::Client> dji,
                             std::shared_ptr<system::Manager> sys, std::shared_ptr<simulation::Manager> simulator,
                             std::shared_ptr<areas::Manager> areas) {
  return std::make_unique<managerImp>(cfg, std::move(cmpt), std::move(router), std::move(dji), std::move(sys),
                                      std::move(simulator), std::move(areas));
}

}  // namespace tarvo::dji::flight
