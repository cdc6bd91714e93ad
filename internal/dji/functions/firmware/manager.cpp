/*
 * Publishes the firmware state of a DJI dock and its aircraft and starts their upgrades. Start
 * keeps eight read-only properties and six services up until its context ends, and passes the
 * dock's upgrade progress on as telemetry meanwhile. The automatic service and the two deprecated
 * ones go through StartUpgradeAuto, which turns requested versions into devices with a serial
 * number and a store file and hands them to StartUpgradeAdvanced. That method checks every device
 * before it makes one OTA create call. Support checks and upgrades take the aircraft model from
 * the same System and derive the dock model from it.
 */
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/weak.h"
#include "corelib/randomid/randomid.h"
#include "corelib/strings/strings.h"
#include "internal/dji/functions/firmware/firmware.h"
#include "internal/dji/shared/json_member.h"
#include "internal/dji/shared/property/owner.h"
#include "internal/dji/shared/while_alive.h"
#include "internal/shared/integration/operation.h"
#include "internal/shared/integration/operation_json.h"
#include "internal/shared/telemetryhelpers/ordered_payload.h"

namespace tarvo::dji::firmware {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using property::BeginAll;
using property::EndAll;
using property::OnOffState;
using property::PropertyR;
using property::Source;
using property::Value;
using PropertyPtr = std::shared_ptr<PropertyR>;

// Shared by all eight properties built in PropertiesImp, so a change here alters the echo of every
// one of them.
constexpr auto kEcho = 1s;

// The topic is defined, sent on and removed through this one constant in
// advertiseProgressTelemetry.
constexpr const char* kProgressTopic = "firmware/upgrade/progress";
constexpr const char* kDockSupportedService = "firmware/dock/getSupportedVersion";
constexpr const char* kAircraftSupportedService = "firmware/aircraft/getSupportedVersion";
constexpr const char* kAutoService = "firmware/upgrade/start";
constexpr const char* kAdvancedService = "firmware/upgrade/start/advanced";
constexpr const char* kDockUpgradeService = "firmware/dock/upgrade/start";
constexpr const char* kAircraftUpgradeService = "firmware/aircraft/upgrade/start";
// initAircraft appends a fresh UUID, so two automatic upgrades running at once hold separate
// subscriptions and neither removes the other's.
constexpr const char* kModelSubscriberPrefix = "firmware-upgrade-auto_";

using shared::FoldedMember;
using shared::ReadFolded;

// A value that holds no string reads as the empty string, so the version getters cannot tell "not
// known yet" from "empty".
std::string Text(const Value& v) { return v.Get<std::string>().value_or(""); }
// The fallback answers when the value holds no bool; the callers choose it so that an unknown
// state reads as the normal one.
bool Flag(const Value& v, bool fallback) { return v.Get<bool>().value_or(fallback); }

// The "isSupported" output: the version checked against the supported
// version of the device model of the moment.
using ModelOf = std::function<std::unique_ptr<system::DeviceModel>()>;

property::Converter deviceIsSupportedFormatter(ModelOf model) {
  // The model function is stored, not its result: it runs at each conversion, so a version that
  // arrives after another aircraft was detected is checked against the new model.
  return [model = std::move(model)](const Value& v) -> Result<Value> {
    const std::string* version = v.As<std::string>();
    if (version == nullptr) {
      return Fail(property::ErrTypeConversion);
    }
    // The temporary unique_ptr lives until the end of this full expression, so the model reference
    // stays valid for the whole IsSupported call.
    return Value::Of(IsSupported(*model(), *version));
  };
}

property::Converter dockIsSupportedFormatter(std::function<system::AircraftModel()> aircraft) {
  // The dock model is worked out from the aircraft model, so the dock's answer also depends on
  // which aircraft is known.
  return deviceIsSupportedFormatter(
      [aircraft = std::move(aircraft)] { return std::make_unique<system::DockModel>(aircraft().DockModel()); });
}

property::Converter aircraftIsSupportedFormatter(std::function<system::AircraftModel()> aircraft) {
  return deviceIsSupportedFormatter(
      [aircraft = std::move(aircraft)] { return std::make_unique<system::AircraftModel>(aircraft()); });
}

// Builds the firmware properties and answers the getters from their current values. The base is
// virtual so that a class reaching Properties by a second virtual path still has a single copy of
// it.
class PropertiesImp : public virtual Properties {
 public:
  PropertiesImp(const logging::Logger& log, std::shared_ptr<shared::Component> cmpt,
                std::shared_ptr<router::Router> router, const std::function<system::AircraftModel()>& model)
      : log_(log), cmpt_(std::move(cmpt)), router_(std::move(router)) {
    // Uses the members and not the constructor's parameters, because cmpt and router have been
    // moved from by the time the body runs.
    auto New = [this](const char* topic) { return property::New(log_, cmpt_, router_, topic); };
    // Every property has to pass through here: one left out of all_ would be neither begun nor
    // ended with the others, though its getter would still compile.
    auto Add = [this](PropertyPtr p) {
      all_.push_back(p);
      return p;
    };
    // DJI's 0 is a consistent set of firmware, 1 an inconsistent one.
    auto consistency = [](Source source) {
      // The reading goes from a JSON integer to an on/off state to a bool. The order of kOff and
      // kOn in the last step carries the inversion described above; swapping them would report a
      // consistent set as inconsistent.
      return property::internal::SingleKeyReader(
          source, [] { return dock::CompatibleStatusPropertyName; },
          property::BoolFromEnum<OnOffState>(
              property::EnumFromInt<OnOffState>(property::IntFromJSON, property::OnOffStateEnums), OnOffState::kOff,
              OnOffState::kOn));
    };
    // Dock first, then aircraft: this order, with the order of the four Add calls below, is the
    // order of all_.
    for (const Source source : {Source::kDock, Source::kAircraft}) {
      const bool dock = source == Source::kDock;
      const std::string base = dock ? "firmware/dock" : "firmware/aircraft";
      // One property feeds two telemetries: the version as it is and, through the formatter,
      // whether that version is supported. Both therefore come from the same reading.
      auto version = Add(New(base.c_str())
                             .Telemetry("version", nullptr)
                             .Telemetry("isSupported", dock ? dockIsSupportedFormatter(model)
                                                            : aircraftIsSupportedFormatter(model))
                             .Echo(kEcho)
                             .ReadSimple(source, dock::FirmwareVersionPropertyName)
                             .AsString()
                             .FromString()
                             .BuildReadOnly());
      // Built with true, the value that DockIsConsistent and AircraftIsConsistent also fall back
      // on, so telemetry and getters agree while nothing is known.
      auto consistent = Add(New((base + "/isConsistent").c_str())
                                .Telemetry("", nullptr)
                                .Echo(kEcho)
                                .BuildReadOnlyCustom(consistency(source), Value::Of(true)));
      // The same on/off status goes out under two names; both have no converter and so carry the
      // same value.
      auto installing = Add(New(base.c_str())
                                .Telemetry("upgrade/isUpgrading", nullptr)
                                .Telemetry("isInstalling", nullptr)
                                .Echo(kEcho)
                                .ReadSimple(source, dock::FirmwareUpgradeStatusPropertyName)
                                .AsBoolFromOnOff()
                                .BuildReadOnly());
      auto wpmz = Add(New((base + "/wpmz").c_str())
                          .Telemetry("", nullptr)
                          .Echo(kEcho)
                          .ReadSimple(source, dock::WPMZVersionPropertyName)
                          .AsString()
                          .FromString()
                          .BuildReadOnly());
      (dock ? dockVersion_ : aircraftVersion_) = version;
      (dock ? dockIsConsistent_ : aircraftIsConsistent_) = consistent;
      (dock ? dockIsInstalling_ : aircraftIsInstalling_) = installing;
      (dock ? dockWPMZ_ : aircraftWPMZ_) = wpmz;
    }
  }

  // Unknown counts as consistent, while the installing getters below count unknown as not
  // installing: missing data raises no alarm on either side.
  bool AircraftIsConsistent() override { return Flag(aircraftIsConsistent_->Get(), true); }
  bool AircraftIsInstalling() override { return Flag(aircraftIsInstalling_->Get(), false); }
  std::string AircraftVersion() override { return Text(aircraftVersion_->Get()); }
  std::string AircraftWPMZ() override { return Text(aircraftWPMZ_->Get()); }
  bool DockIsConsistent() override { return Flag(dockIsConsistent_->Get(), true); }
  bool DockIsInstalling() override { return Flag(dockIsInstalling_->Get(), false); }
  std::string DockVersion() override { return Text(dockVersion_->Get()); }
  std::string DockWPMZ() override { return Text(dockWPMZ_->Get()); }

  // Blocks until ctx ends. ManagerImp::Start does not use it but calls the two halves itself,
  // because it has services to define and remove between them.
  void startProperties(const Context& ctx) override {
    beginProperties();
    ctx.wait();
    endProperties();
  }
  // Begin and end work on the same list, which does not change after construction, so exactly what
  // was begun is ended.
  void beginProperties() override { BeginAll(all_); }
  void endProperties() override { EndAll(all_); }

 protected:
  // Protected because ManagerImp logs and defines its services and telemetry through the same log_
  // and cmpt_.
  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;

 private:
  // In the order of the dock's four, then the aircraft's four.
  std::vector<PropertyPtr> all_;
  PropertyPtr dockVersion_, dockIsConsistent_, dockIsInstalling_, dockWPMZ_;
  PropertyPtr aircraftVersion_, aircraftIsConsistent_, aircraftIsInstalling_, aircraftWPMZ_;
};

// The payload as JSON: null is the empty T, a value of another type than
// want is refused with refusal, any other is what read makes of it; every
// failure reads "failed to unmarshal request: ...".
template <class T, class Read>
Result<T> DecodeRequest(std::string_view payload, json::value_t want, const char* refusal, const Read& read) {
  auto tree = canonical_json::Parse(payload);
  if (!tree) {
    return Fail(std::move(tree.error()), "failed to unmarshal request");
  }
  // read may throw: from_json for a Device raises a type error for an element such as 5, and
  // nlohmann's own conversions throw too. The catch below turns these into a Result, so callers
  // have one way of failing to handle.
  try {
    const json& j = *tree;
    if (j.is_null()) {
      // Null is not an error at this stage. It becomes an empty optional or an empty vector, which
      // StartUpgradeAuto refuses with "request is nil" and parseDevices with "devices is empty".
      return T();
    }
    // Checked before read runs, so that a wrong top-level type gets the caller's own wording
    // instead of a library message.
    if (j.type() != want) {
      return Fail(Error(refusal), "failed to unmarshal request");
    }
    return T(read(j));
  } catch (const json::exception& e) {
    return Fail(Error(e.what()), "failed to unmarshal request");
  }
}

// Decodes the automatic upgrade's request; JSON null is none.
Result<std::optional<RequestAuto>> DecodeRequestAuto(std::string_view payload) {
  return DecodeRequest<std::optional<RequestAuto>>(payload, json::value_t::object, "request is not an object",
                                                   [](const json& j) {
                                                     RequestAuto r;
                                                     ReadFolded(j, "dock", r.Dock);
                                                     ReadFolded(j, "aircraft", r.Aircraft);
                                                     ReadFolded(j, "allowBeta", r.AllowBeta);
                                                     return r;
                                                   });
}

// Decodes the advanced upgrade's devices; JSON null is no device.
Result<std::vector<Device>> DecodeDevices(std::string_view payload) {
  // Each element goes through from_json for Device below. An array such as [null] decodes to one
  // blank device, which parseDevice later refuses because its serial number is empty.
  return DecodeRequest<std::vector<Device>>(payload, json::value_t::array, "request is not an array",
                                            [](const json& j) { return j.get<std::vector<Device>>(); });
}

// Adds the services, the upgrade logic and the progress telemetry to the properties. Service
// handlers reach it through weak_, so the object must stay at one address for its whole life.
class ManagerImp final : public PropertiesImp, public Manager {
 public:
  // The base is initialised first, so the lambda copies sys before sys_ moves it away. The copy is
  // needed: the isSupported converters keep their own share of the System.
  ManagerImp(const logging::Logger& log, std::shared_ptr<shared::Component> cmpt,
             std::shared_ptr<router::Router> router, std::shared_ptr<dock::Client> ota,
             std::shared_ptr<registry::Registry> reg, std::shared_ptr<System> sys, Options options)
      : PropertiesImp(log, std::move(cmpt), std::move(router), [sys] { return sys->AircraftModel(); }),
        dji_(std::move(ota)),
        sys_(std::move(sys)),
        reg_(std::move(reg)),
        options_(options) {}
  // A service call under way ends before the manager goes.
  ~ManagerImp() override { weak_.Invalidate(); }
  // A copy would share the property objects of the original while its service callbacks still
  // pointed at the original.
  ManagerImp(const ManagerImp&) = delete;
  ManagerImp& operator=(const ManagerImp&) = delete;

  // Worked out anew at each call from the current model and the last version read, not taken from
  // the published isSupported telemetry.
  bool AircraftIsSupported() override { return IsSupported(sys_->AircraftModel(), AircraftVersion()); }
  std::string AircraftSupportedVersion() override { return SupportedVersion(sys_->AircraftModel()); }
  bool DockIsSupported() override { return IsSupported(sys_->AircraftModel().DockModel(), DockVersion()); }
  std::string DockSupportedVersion() override { return SupportedVersion(sys_->AircraftModel().DockModel()); }

  // Blocks for the whole run and returns Ok at the end; a failure to listen for progress is logged
  // and does not end it. Properties are begun before the services exist and ended after they are
  // gone, so a service is not offered while the properties are down.
  Status Start(const Context& ctx) override {
    log_.debug("starting manager...");
    beginProperties();
    defineSupportedVersionServices();
    defineUpgradeServices();
    defineUpgradeDeprecatedServices();
    log_.debug("manager started");
    // This call holds the thread while progress is being listened to.
    advertiseProgressTelemetry(ctx);
    // Matters when listening ended early with an error: without this wait the services would be
    // removed at once although ctx is still live.
    ctx.wait();
    log_.debug("stopping manager...");
    // Removal runs in the exact reverse of the order of definition. A service added to one of the
    // define methods needs its line here as well.
    cmpt_->RemoveService(kAircraftUpgradeService);
    cmpt_->RemoveService(kDockUpgradeService);
    cmpt_->RemoveService(kAdvancedService);
    cmpt_->RemoveService(kAutoService);
    cmpt_->RemoveService(kAircraftSupportedService);
    cmpt_->RemoveService(kDockSupportedService);
    endProperties();
    log_.debug("manager stopped");
    return Ok();
  }

  // The last step of every upgrade, automatic or advanced. All devices are parsed before the call,
  // so one bad entry stops the whole batch and nothing reaches the dock.
  Status StartUpgradeAdvanced(const Context& ctx, const std::vector<Device>& devices) override {
    auto parsed = parseDevices(devices);
    if (!parsed) {
      return Fail(std::move(parsed.error()), "failed to parse request");
    }
    if (auto s = dji_->CallOTACreate(ctx, *parsed); !s) {
      return Fail(std::move(s.error()), "failed to call OTA create");
    }
    return Ok();
  }

  // The cheap checks come first, so a request that cannot succeed is refused before the aircraft
  // is turned on or the store is asked.
  Status StartUpgradeAuto(const Context& ctx, const std::optional<RequestAuto>& request) override {
    // Logged ahead of the checks, so refused requests show up too; an absent one is written as
    // null.
    log_.info("starting auto firmware upgrade",
              {{"request", logging::RawJson{request ? json(*request).dump() : std::string("null")}}});
    if (!request) {
      return Fail("request is nil");
    }
    if (request->Dock.empty() && request->Aircraft.empty()) {
      return Fail("request is empty");
    }
    // Either device's beta version is enough to refuse the whole request, even when the other one
    // is stable.
    if (!request->AllowBeta && (IsBeta(request->Aircraft) || IsBeta(request->Dock))) {
      return Fail("beta firmware is not allowed");
    }
    // An explicit version becomes part of the store's object name and of the
    // address handed to the dock.
    for (const std::string* version : {&request->Dock, &request->Aircraft}) {
      // "stable" is exempt because it is a keyword, not a version: appendDevice replaces it with
      // the supported version of the model. An empty string means that this device is not to be
      // upgraded.
      if (!version->empty() && *version != "stable" && !registry::ValidVersion(*version)) {
        return Fail(Error(registry::ErrInvalidVersion));
      }
    }
    // Needed even when only the dock is upgraded, since the dock model is derived from the
    // aircraft model.
    auto model = initAircraft(ctx, *request);
    if (!model) {
      return Fail(std::move(model.error()), "failed to initialize aircraft");
    }
    auto devices = buildRequestAuto(ctx, *request, *model);
    if (!devices) {
      return Fail(std::move(devices.error()), "failed to build upgrade request");
    }
    log_.debug("built firmware upgrade request", {{"request", logging::RawJson{json(*devices).dump()}}});
    return StartUpgradeAdvanced(ctx, *devices);
  }

 private:
  // A service call on the manager while it lives.
  template <class Handler>
  integration::ServiceCallback service(const char* desc, Handler handler) {
    // Handlers receive the manager as a parameter instead of capturing this; whether there still
    // is a manager is settled through the weak pointer when the call comes in.
    return integration::OperationService(log_, desc, shared::WhileAlive(weak_.GetWeak(), std::move(handler)));
  }

  // Returns the aircraft model and turns the aircraft on where needed. With a known model, a
  // dock-only request returns at once and one naming the aircraft turns it on first. With an
  // unknown model the aircraft is turned on in both cases, and the method waits for the model to
  // be detected.
  Result<system::AircraftModel> initAircraft(const Context& ctx, const RequestAuto& request) {
    system::AircraftModel model = sys_->AircraftModel();
    if (!model.Key().empty()) {
      if (request.Aircraft.empty()) {
        return model;
      }
      log_.debug("turning aircraft on before upgrade");
      if (auto s = sys_->TurnAircraftOn(ctx, nullptr); !s) {
        return Fail(std::move(s.error()), "failed to turn aircraft on");
      }
      return model;
    }
    log_.debug("turning aircraft on and waiting for model detection before upgrade");
    auto uuid = randomid::NewUUID();
    if (!uuid) {
      return Fail(std::move(uuid.error()), "failed to subscribe to aircraft model");
    }
    const std::string id = kModelSubscriberPrefix + *uuid;
    // Room for one model is enough: the first one detected fills the slot and try_send drops later
    // ones without blocking the notifier. The callback shares ownership, so the channel stays
    // valid even if the callback outlives this call.
    auto detected = std::make_shared<Channel<system::AircraftModel>>(1);
    // Set up before subscribing, so every return below removes the subscription, including the
    // early ones. It holds references to id and the System; id is declared earlier and so is
    // destroyed later.
    struct Unsubscribe {
      System& sys;
      const std::string& id;
      ~Unsubscribe() { (void)sys.UnsubscribeAircraftModel(id); }
    } unsubscribe{*sys_, id};
    // Captures the channel and a copy of the logger but not this, so the callback does not depend
    // on the manager's lifetime.
    auto subscribed = sys_->SubscribeAircraftModel(id, [detected, log = log_](const Value& v) {
      const auto* m = v.As<system::AircraftModel>();
      if (m == nullptr) {
        log.warn("received invalid value for aircraft model", {{"value", logging::RawJson{v.ToJson().dump()}}});
        return;
      }
      // An empty key stands for no known model. Passing it on would use up the only slot and end
      // the wait with a useless result.
      if (m->Key().empty()) {
        return;
      }
      log.debug("aircraft model detected", {{"model", m->Name()}});
      (void)detected->try_send(*m);
    });
    if (!subscribed) {
      return Fail(std::move(subscribed.error()), "failed to subscribe to aircraft model");
    }
    // The subscription hands on only later values: a model detected since
    // the first read is taken from the manager itself.
    if (system::AircraftModel again = sys_->AircraftModel(); !again.Key().empty()) {
      (void)detected->try_send(again);
    }
    // Comes after subscribing on purpose: a model detected because the aircraft came on would
    // otherwise be reported before anyone listened.
    if (auto s = sys_->TurnAircraftOn(ctx, nullptr); !s) {
      return Fail(std::move(s.error()), "failed to turn aircraft on");
    }
    // The limit covers only the wait for the model, not the time spent turning the aircraft on.
    // The end of ctx also ends the wait.
    auto [wait, cancel] = WithTimeout(ctx, options_.ModelWait);
    auto got = detected->receive(wait);
    cancel();
    if (got) {
      return *got;
    }
    // The receive fails both on timeout and when the caller gives up. Testing ctx, not wait, tells
    // them apart, because wait has ended in both cases.
    if (ctx.done()) {
      return Fail(ctx.status().error());
    }
    return Fail("timed out waiting for aircraft model");
  }

  // The dock's entry comes before the aircraft's, and an empty version gives no entry. Dock
  // "stable" with Aircraft "" yields one device; StartUpgradeAuto has already refused the case
  // where both are empty.
  Result<std::vector<Device>> buildRequestAuto(const Context& ctx, const RequestAuto& request,
                                               const system::AircraftModel& aircraft) {
    const system::DockModel dock = aircraft.DockModel();
    std::vector<Device> devices;
    // The serial number is passed as a function so that it is asked for only if the device takes
    // part; a missing aircraft serial cannot fail a dock-only upgrade.
    if (auto s = appendDevice(ctx, devices, request.Dock, [this] { return sys_->DockSn(); }, dock); !s) {
      return Fail(std::move(s.error()), "failed to get dock device info");
    }
    if (auto s = appendDevice(ctx, devices, request.Aircraft, [this] { return sys_->AircraftSn(); }, aircraft); !s) {
      return Fail(std::move(s.error()), "failed to get aircraft device info");
    }
    return devices;
  }

  Status appendDevice(const Context& ctx, std::vector<Device>& devices, const std::string& requested,
                      const std::function<Result<std::string>()>& sn, const system::DeviceModel& model) {
    if (requested.empty()) {
      return Ok();
    }
    auto serial = sn();
    if (!serial) {
      return Fail(std::move(serial.error()), "failed to get device serial number");
    }
    // From here on only the resolved version is used, for the store lookup and for the device
    // entry alike, so the two cannot differ.
    const std::string version = requested == "stable" ? SupportedVersion(model) : requested;
    auto file = reg_->GetFile(ctx, model, version);
    if (!file) {
      return Fail(std::move(file.error()), "failed to get firmware file info");
    }
    auto uuid = randomid::NewUUID();
    if (!uuid) {
      return Fail(std::move(uuid.error()), "failed to get firmware file info");
    }
    // Replaces the name the registry gave with a fresh one, so each upgrade request names its
    // files differently.
    file->Name = *uuid + ".zip";
    // Consistency is fixed to false here, so parseDevice picks the normal upgrade type; only the
    // advanced service can ask for the other one.
    devices.push_back(Device{.SerialNumber = *serial, .Version = version, .Consistency = false, .File = *file});
    return Ok();
  }

  // Both services differ only in the data of their row, so the handler is written once and reaches
  // the right getter through a member pointer.
  void defineSupportedVersionServices() {
    struct Row {
      const char* name;
      const char* desc;
      std::string (ManagerImp::*lookup)();
      const char* none;
    };
    for (const Row& row : {Row{kDockSupportedService, "get dock supported version", &ManagerImp::DockSupportedVersion,
                               "no dock supported version found"},
                           Row{kAircraftSupportedService, "get aircraft supported version",
                               &ManagerImp::AircraftSupportedVersion, "no aircraft supported version found"}}) {
      // The row is copied into the handler because the list it comes from is gone after the loop.
      // Its text pointers stay valid, as they point to literals and constants.
      auto cb = service(row.desc, [row](ManagerImp& self, const integration::OperationCall& op) {
        op.Run(
            [&](const Context&) -> Result<std::string> {
              std::string version = (self.*row.lookup)();
              // An empty version means that none is known for the model; the caller gets a failure
              // with the row's text instead of an empty string.
              if (version.empty()) {
                return Fail("{}", row.none);
              }
              return version;
            },
            integration::EncodeJson<std::string>);
      });
      // No request schema, since the call takes no input; the string schema describes the answer.
      cmpt_->DefineService(row.name, false, nullptr, std::make_shared<schema::JsonString>(), std::move(cb));
    }
  }

  // An upgrade service: its request as decode reads it, handed to start.
  template <class Decode, class Request>
  void defineUpgradeService(const char* name, const char* desc, std::shared_ptr<const schema::JsonType> schema,
                            Decode decode, Status (ManagerImp::*start)(const Context&, const Request&)) {
    // Request is deduced from start's signature, so decode has to produce that very type: an
    // optional RequestAuto or a vector of Device. These services have a request schema and no
    // answer schema.
    cmpt_->DefineService(
        name, false, std::move(schema), nullptr,
        service(desc, [decode, start](ManagerImp& self, const integration::OperationCall& op) {
          // A request that does not decode ends the call here, so start sees only decoded input.
          auto request = op.Param(decode);
          if (!request) {
            return;
          }
          op.Run([&](const Context& ctx) { return (self.*start)(ctx, *request); });
        }));
  }

  void defineUpgradeServices() {
    // The schema functions return references to static objects; make_shared copies them, so the
    // service owns its own.
    defineUpgradeService(kAutoService, "start auto firmware upgrade",
                         std::make_shared<schema::JsonObject>(requestAutoSchema()), DecodeRequestAuto,
                         &ManagerImp::StartUpgradeAuto);
    defineUpgradeService(kAdvancedService, "start advanced firmware upgrade",
                         std::make_shared<schema::JsonArray<json>>(requestAdvancedSchema()), DecodeDevices,
                         &ManagerImp::StartUpgradeAdvanced);
  }

  // The old services are thin fronts for the automatic one: each asks for "stable" on its own
  // device, leaves the other untouched, and so passes through the same checks and steps.
  void defineUpgradeDeprecatedServices() {
    struct Row {
      const char* name;
      const char* desc;
      bool dock;
    };
    for (const Row& row : {Row{kDockUpgradeService, "upgrade dock firmware", true},
                           Row{kAircraftUpgradeService, "upgrade aircraft firmware", false}}) {
      auto cb = service(row.desc, [row](ManagerImp& self, const integration::OperationCall& op) {
        op.Run([&](const Context& ctx) {
          self.log_.warn(fmt::format("'{}' is deprecated; use '{}' instead", row.name, kAutoService));
          RequestAuto request;
          (row.dock ? request.Dock : request.Aircraft) = "stable";
          return self.StartUpgradeAuto(ctx, request);
        });
      });
      // Marked true, unlike the other services, in keeping with the warning that each call logs.
      cmpt_->DefineService(row.name, true, nullptr, nullptr, std::move(cb));
    }
  }

  // Publishes every progress event of the dock until ctx ends.
  void advertiseProgressTelemetry(const Context& ctx) {
    // Defined before listening begins, so the topic exists when the first event arrives.
    cmpt_->DefineTelemetry(kProgressTopic, false);
    auto s = dji_->ListenOTAProgress(ctx, log_, [this](const dock::OTAProgressEvent& event) {
      auto record = parseProgress(log_, &event);
      if (!record) {
        log_.warn("received empty firmware upgrade progress update");
        return;
      }
      // The error code is looked at before the status: an event with a non-zero code is logged as
      // a failure whatever its status says. With code 0, "success" is logged as completion and any
      // other status as an ordinary update.
      if (record->Error.Code != 0) {
        log_.error("firmware upgrade failed", {{"error", record->Error.Message}, {"code", record->Error.Code}});
      } else if (record->Status == "success") {
        log_.info("firmware upgrade completed successfully");
      } else {
        log_.debug("received firmware upgrade progress update",
                   {{"status", record->Status}, {"step", record->Step}, {"percentage", record->Percentage}});
      }
      // Reached by failed and successful updates alike; the branches above differ only in what
      // they log.
      cmpt_->SendTelemetryObject(kProgressTopic, telemetryhelpers::NewOrderedPayload(OrderedForm(*record)));
    });
    if (!s) {
      log_.error("failed to listen to firmware upgrade progress events", {{"err", s.error()}});
    }
    // Runs whether listening ended normally or with an error, so the topic does not outlast the
    // listener.
    cmpt_->RemoveTelemetry(kProgressTopic);
  }

  const std::shared_ptr<dock::Client> dji_;
  const std::shared_ptr<System> sys_;
  const std::shared_ptr<registry::Registry> reg_;
  const Options options_;
  core::WeakFactory<ManagerImp> weak_{this};  // last: invalidated first
};

// Forwards the narrow System interface to the real system manager and keeps a share of it.
// ManagerImp depends only on the interface, which lets NewWithSystem take any other
// implementation.
class SystemAdapter final : public System {
 public:
  explicit SystemAdapter(std::shared_ptr<system::Manager> m) : m_(std::move(m)) {}
  system::AircraftModel AircraftModel() override { return m_->AircraftModel(); }
  Result<std::string> AircraftSn() override { return m_->AircraftSn(); }
  Result<std::string> DockSn() override { return m_->DockSn(); }
  Status SubscribeAircraftModel(const std::string& id, property::Callback callback) override {
    return m_->SubscribeAircraftModel(id, std::move(callback));
  }
  Status TurnAircraftOn(const Context& ctx, const integration::ProgressQueue& progress) override {
    return m_->TurnAircraftOn(ctx, progress);
  }
  Status UnsubscribeAircraftModel(const std::string& id) override { return m_->UnsubscribeAircraftModel(id); }

 private:
  const std::shared_ptr<system::Manager> m_;
};

}  // namespace

void to_json(nlohmann::json& j, const Device& d) {
  j = json{{"sn", d.SerialNumber}, {"version", d.Version}, {"consistency", d.Consistency}};
  // An absent file is written as null, which from_json reads back as absent.
  j["file"] = d.File ? json(*d.File) : json();
}

void from_json(const nlohmann::json& j, Device& d) {
  // Reset first, so nothing of an earlier value survives in fields that the JSON leaves out.
  d = Device{};
  if (j.is_null()) {
    return;
  }
  if (!j.is_object()) {
    // Thrown because nlohmann's from_json has no other way to report failure; DecodeRequest
    // catches it.
    throw json::type_error::create(302, "device is not an object", &j);
  }
  ReadFolded(j, "sn", d.SerialNumber);
  ReadFolded(j, "version", d.Version);
  ReadFolded(j, "consistency", d.Consistency);
  // A missing file and a null one both leave d.File unset, and parseDevice answers "file is nil".
  // An empty object does set it, and the check then fails on the empty url instead.
  if (const json* file = FoldedMember(j, "file"); file != nullptr && !file->is_null()) {
    if (!file->is_object()) {
      throw json::type_error::create(302, "file is not an object", file);
    }
    registry::File f;
    ReadFolded(*file, "url", f.URL);
    ReadFolded(*file, "md5", f.MD5);
    ReadFolded(*file, "size", f.Size);
    ReadFolded(*file, "name", f.Name);
    d.File = f;
  }
}

void to_json(nlohmann::json& j, const RequestAuto& r) {
  j = json{{"dock", r.Dock}, {"aircraft", r.Aircraft}, {"allowBeta", r.AllowBeta}};
}

// ordered_json keeps the order of insertion, so the fields are sent in the order written here;
// reordering them changes the published payload.
nlohmann::ordered_json OrderedForm(const Progress& p) {
  return nlohmann::ordered_json{{"error", {{"code", p.Error.Code}, {"message", p.Error.Message}}},
                                {"status", p.Status},
                                {"percentage", p.Percentage},
                                {"step", p.Step},
                                {"rate", p.Rate}};
}

// Converting to plain json sorts the keys by name: error, percentage, rate, status, step. Code
// that needs the published order has to use OrderedForm directly.
void to_json(nlohmann::json& j, const Progress& p) { j = json(OrderedForm(p)); }

// Built once on the first call and kept until the program ends, so the returned reference stays
// valid; the other two schema functions work the same way.
const schema::JsonObject& deviceSchema() {
  static const schema::JsonObject schema = schema::JsonObject()
                                               .WithProperty("sn", schema::JsonString())
                                               .WithProperty("version", schema::JsonString())
                                               .WithProperty("consistency", schema::JsonBool())
                                               .WithProperty("file", registry::FileSchema());
  return schema;
}

const schema::JsonArray<nlohmann::json>& requestAdvancedSchema() {
  static const schema::JsonArray<json> schema = [] {
    // One device with every field empty.
    std::vector<json> example;
    // The file is set though blank, because an unset one would show as null and hide its url, md5,
    // size and name from the reader of the example.
    example.push_back(json(Device{.File = registry::File{}}));
    return schema::JsonArray<json>().WithItems(deviceSchema()).WithDefault(std::move(example));
  }();
  return schema;
}

// The default offered for both devices is the keyword that appendDevice resolves to the supported
// version.
const schema::JsonObject& requestAutoSchema() {
  static const schema::JsonObject schema = schema::JsonObject()
                                               .WithProperty("dock", schema::JsonString().WithDefault("stable"))
                                               .WithProperty("aircraft", schema::JsonString().WithDefault("stable"));
  return schema;
}

// Runs for every event, successful ones included. An unknown code is logged and still passed on
// with its number, so the caller can act on it.
err parseError(const logging::Logger& log, const dock::Result& result) {
  auto [text, known] = result.Message();
  if (!known) {
    log.warn("unknown error", {{"code", result.Value()}});
  }
  return err{result.Value(), std::move(text)};
}

std::string parseStatus(const logging::Logger& log, const dock::Status& status) {
  // Only two names change: "in_progress" becomes "progress" and "ok" becomes "success".
  // advertiseProgressTelemetry compares with "success", so the two places have to change together.
  static const std::vector<std::pair<std::string, std::string>> kStatus = {
      {"sent", "sent"},         {"in_progress", "progress"}, {"ok", "success"},      {"paused", "paused"},
      {"rejected", "rejected"}, {"failed", "failed"},        {"canceled", "canceled"}, {"timeout", "timeout"}};
  for (const auto& [from, to] : kStatus) {
    if (status.Value() == from) {
      return to;
    }
  }
  log.warn("unknown status", {{"status", status.Value()}});
  // An unlisted status is passed on and not dropped: "foo" is published as "unknown (foo)".
  return fmt::format("unknown ({})", status.Value());
}

std::string parseStep(const logging::Logger& log, const dock::Step& step) {
  switch (step.Value()) {
    case 1:
      return "download";
    case 2:
      return "install";
    default:
      log.warn("unknown step", {{"step", step.Value()}});
      // Step 3, for example, is logged and published as "unknown (3)".
      return fmt::format("unknown ({})", step.Value());
  }
}

std::optional<Progress> parseProgress(const logging::Logger& log, const dock::OTAProgressEvent* event) {
  if (event == nullptr) {
    return std::nullopt;
  }
  Progress p;
  p.Error = parseError(log, event->Result);
  // Without output only the error part is filled in; status and step keep their initial values,
  // and the update is still published.
  if (!event->Output) {
    return p;
  }
  p.Status = parseStatus(log, event->Output->Status);
  // Progress and rate are filled in separately, as an event may carry one without the other.
  if (event->Output->Progress) {
    p.Percentage = event->Output->Progress->Percent;
    p.Step = parseStep(log, event->Output->Progress->CurrentStep);
  }
  if (event->Output->Ext) {
    p.Rate = event->Output->Ext->Rate;
  }
  return p;
}

// Turns a device into the form the dock client takes. The checks run in a fixed order and the
// first one that fails gives the error, so a device with several gaps reports one at a time.
Result<dock::Device> parseDevice(const Device& device) {
  if (device.SerialNumber.empty()) {
    return Fail("serial number is empty");
  }
  // Has to come before the dereference below, since the file is optional.
  if (!device.File) {
    return Fail("file is nil");
  }
  const registry::File& f = *device.File;
  if (f.URL.empty()) {
    return Fail("file url is empty");
  }
  if (f.MD5.empty()) {
    return Fail("file md5 is empty");
  }
  if (f.Size == 0) {
    return Fail("file size is empty");
  }
  if (f.Name.empty()) {
    return Fail("file name is empty");
  }
  return dock::Device{.SerialNumber = device.SerialNumber,
                     .ProductVersion = device.Version,
                     .FileURL = f.URL,
                     .MD5 = f.MD5,
                     .FileSize = f.Size,
                     .FileName = f.Name,
                     .FirmwareUpgradeType = device.Consistency ? dock::FirmwareUpgradeType::Consistency()
                                                               : dock::FirmwareUpgradeType::Normal()};
}

// All or nothing: the first bad device ends the parsing and the entries already parsed are
// dropped. If the second of two devices lacks its md5, the error reads "failed to parse device:
// file md5 is empty".
Result<std::vector<dock::Device>> parseDevices(const std::vector<Device>& devices) {
  if (devices.empty()) {
    return Fail("devices is empty");
  }
  std::vector<dock::Device> out;
  for (const Device& d : devices) {
    auto parsed = parseDevice(d);
    if (!parsed) {
      return Fail(std::move(parsed.error()), "failed to parse device");
    }
    out.push_back(std::move(*parsed));
  }
  return out;
}

std::shared_ptr<System> SystemOf(std::shared_ptr<system::Manager> manager) {
  return std::make_shared<SystemAdapter>(std::move(manager));
}

std::unique_ptr<Manager> NewWithSystem(std::shared_ptr<shared::Component> cmpt,
                                       std::shared_ptr<router::Router> router, std::shared_ptr<dock::Client> ota,
                                       std::shared_ptr<registry::Registry> reg, std::shared_ptr<System> sys,
                                       Options options) {
  // Taken in a statement of its own because cmpt is moved in the next one, where the order in
  // which arguments are evaluated is not fixed.
  auto log = cmpt->GetLogger("firmware");
  return std::make_unique<ManagerImp>(log, std::move(cmpt), std::move(router), std::move(ota), std::move(reg),
                                      std::move(sys), options);
}

// The ordinary way in: wraps the system manager in the adapter and leaves the rest to
// NewWithSystem.
std::unique_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                             std::shared_ptr<dock::Client> ota, std::shared_ptr<registry::Registry> reg,
                             std::shared_ptr<system::Manager> sys, Options options) {
  return NewWithSystem(std::move(cmpt), std::move(router), std::move(ota), std::move(reg),
                       SystemOf(std::move(sys)), options);
}

}  // namespace tarvo::dji::firmware
