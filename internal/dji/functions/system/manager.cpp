#include "internal/dji/functions/system/manager.h"

#include <vector>
#include <string>
#include <memory>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "internal/dji/functions/system/debug.h"
#include "internal/dji/functions/system/properties.h"
#include "internal/dji/messaging/v1/types/types.h"
#include "internal/dji/shared/manager_tasks.h"
#include "internal/dji/shared/setting/setting.h"
#include "internal/dji/shared/whole_number.h"
#include "internal/shared/integration/operation.h"
#include "internal/shared/schema/json_type.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::dji::system {

void to_json(nlohmann::json& j, const Config& c) {
  j = nlohmann::json{{"chargerMode", c.ChargerMode ? nlohmann::json(static_cast<std::int64_t>(*c.ChargerMode))
                                                   : nlohmann::json(nullptr)},
                     {"aircraftModelHint", c.AircraftModelHint.Key()}};
}

namespace {

// "chargerMode" is 1 or 2 after its fraction is cut off; "aircraftModelHint"
// a model's name. Each is left unset otherwise.
const settings::Spec<Config>& SectionSpec() {
  static const settings::Spec<Config> spec{
      settings::Value<Config, std::optional<system::ChargerMode>>(
          "chargerMode", &Config::ChargerMode,
          [](const nlohmann::json& v, std::optional<system::ChargerMode>& out) -> std::optional<std::string> {
            if (!v.is_number()) {
              return "not a number";
            }
            const double truncated = std::trunc(v.get<double>());
            if (truncated != 1 && truncated != 2) {
              return "neither 1 nor 2";
            }
            out = static_cast<system::ChargerMode>(static_cast<std::int64_t>(truncated));
            return std::nullopt;
          })
          .Shape(schema::JsonNum())
          .Describe("The charger mode the dock is kept at: 1 or 2; unset: as the dock has it.")
          .OnMissing(settings::Policy::kSilent)
          .NullIsAValue()  // a null is a value of the wrong type, as any other
          .LogInvalid({logging::Severity::kWarn, "invalid 'chargerMode' type specified in agent settings; ignoring", ""})
          .LogInvalidWhen(settings::ValueKind::kNumber,
                          {logging::Severity::kWarn, "invalid 'chargerMode' value specified in agent settings; ignoring",
                           ""}),
      settings::Value<Config, system::AircraftModel>(
          "aircraftModelHint", &Config::AircraftModelHint,
          [](const nlohmann::json& v, system::AircraftModel& out) -> std::optional<std::string> {
            if (!v.is_string()) {
              return "not a text";
            }
            auto model = ParseAircraftModel(v.get<std::string>());
            if (!model) {
              return std::string(model.error().what());
            }
            out = *model;
            return std::nullopt;
          })
          .Shape(schema::JsonString())
          .Describe("The aircraft's model name; unset: detected once the aircraft is on.")
          .LogRejected({logging::Severity::kInfo,
                       "invalid/missing 'aircraftModelHint' specified in agent settings; will detect model when "
                       "aircraft is on",
                       ""})
          .LogInvalidWhen(settings::ValueKind::kString,
                          {logging::Severity::kWarn,
                           "failed to parse 'aircraftModelHint' value specified in agent settings; will detect when "
                           "aircraft is on",
                           "aircraftModelHint"},
                          "err"),
  };
  return spec;
}

}  // namespace

Config Configure(shared::Component& cmpt, const nlohmann::json& settings) {
  const logging::Logger log = cmpt.GetLogger("system");
  Config cfg;
  const nlohmann::json* section = nullptr;
  if (settings.is_object()) {
    if (auto it = settings.find("system"); it != settings.end() && it->is_object()) {
      section = &*it;
    }
  }
  if (section == nullptr) {
    log.info("no 'system' settings specified in agent settings; using defaults",
             {{"cfg", logging::RawJson{nlohmann::json(cfg).dump()}}});
    return cfg;
  }
  cfg = SectionSpec().DecodeOnto(*section, std::move(cfg), log).value;
  log.trace("parsed system configuration", {{"cfg", logging::RawJson{nlohmann::json(cfg).dump()}}});
  return cfg;
}

namespace {

using namespace std::chrono_literals;
using shared::ProgressQueue;

constexpr auto kActionTimeout = 300s;
constexpr auto kTelemetryPeriod = 1s;
// A charger-mode push is one debug action of three requests of up to 30 s
// each: entering debug mode, the switch, leaving debug mode.
constexpr auto kChargerModePushLimit = 100s;

constexpr const char* kDockSnTopic = "system/info/dock/sn";
constexpr const char* kAircraftSnTopic = "system/info/aircraft/sn";
constexpr const char* kLockModeTopic = "system/lock/isOn";

types::ServiceType Method(std::string_view name) { return types::ServiceTypeFromString(name); }

// Calls send every period on a task started for each call, the first time
// one period from now, until ctx ends; then ended, on a task of its own.
// armed runs once the first period has begun (a topic defined there is sent
// one period after it appears).
void EveryPeriod(std::optional<core::PeriodicTask>& sends, const Context& ctx, std::string_view name,
                 std::chrono::steady_clock::duration period, const std::function<void()>& armed,
                 std::function<void()> send, std::function<void()> ended) {
  sends.emplace(ctx, name, period, [send = std::move(send)](const Context&) { send(); },
                core::PeriodicTask::Options{.end = std::move(ended)});
  armed();
}

// A service parameter: a JSON number with an integral value.
template <class E>
Result<E> DecodeIntegral(std::string_view payload) {
  const nlohmann::json j = canonical_json::ParseOrDiscarded(payload);
  if (j.is_number_integer()) {
    if (auto whole = shared::WholeNumber<std::int64_t>(j)) {
      return static_cast<E>(*whole);
    }
  }
  if (j.is_number_float()) {
    const double v = j.get<double>();
    if (std::isfinite(v) && std::trunc(v) == v && std::abs(v) < 9.0e15) {
      return static_cast<E>(static_cast<std::int64_t>(v));
    }
  }
  return Fail(Error(fmt::format("cannot read {} as an integer number", j.is_discarded() ? "invalid JSON"
                                                                                         : j.type_name())),
              "failed to unmarshal request");
}

class ManagerImp final : public Manager, public std::enable_shared_from_this<ManagerImp> {
 public:
  ManagerImp(const Config& cfg, std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router)
      : log_(cmpt->GetLogger("system")),
        cfg_(cfg),
        cmpt_(std::move(cmpt)),
        router_(std::move(router)),
        status_(newStatus(cmpt_, router_, kTelemetryPeriod)),
        properties_(newProperties(log_, cmpt_, router_, cfg_.AircraftModelHint)),
        debug_(log_, router_) {}

  // Called once, right after construction: the setter reaches the manager
  // through a weak reference, so a push still running never outlives it.
  void newSettings() {
    std::weak_ptr<ManagerImp> weak = weak_from_this();
    auto props = properties_;
    chargerMode_ = setting::NewSimple<system::ChargerMode>(
        log_, "chargerMode",
        [weak](const Context& ctx, const system::ChargerMode& mode) -> Status {
          auto self = weak.lock();
          if (!self) {
            return Fail("system manager is gone");
          }
          return self->setChargerModeInternal(ctx, mode);
        },
        [props](const std::string& id, property::Callback cb) { return props->ChargerModeSubscribe(id, std::move(cb)); },
        [props](const std::string& id) { return props->ChargerModeUnsubscribe(id); }, cfg_.ChargerMode,
        std::chrono::steady_clock::duration::zero(), setting::Options{.ReportPushTimeout = kChargerModePushLimit});
    all_.push_back(chargerMode_);
  }

  // The state getters and subscriptions of the property set.
  std::int64_t ActivationTime() override { return properties_->ActivationTime(); }
  system::AirconState AirconState() override { return properties_->AirconState(); }
  std::int64_t AirconSwitchDuration() override { return properties_->AirconSwitchDuration(); }
  std::vector<AircraftBattery> AircraftBatteries() override { return properties_->AircraftBatteries(); }
  system::AircraftBatteryHeatState AircraftBatteryHeatState() override {
    return properties_->AircraftBatteryHeatState();
  }
  bool AircraftIsConnected() override { return properties_->AircraftIsConnected(); }
  bool AircraftIsDocked() override { return properties_->AircraftIsDocked(); }
  bool AircraftIsPaired() override { return properties_->AircraftIsPaired(); }
  system::AircraftModel AircraftModel() override { return properties_->AircraftModel(); }
  std::vector<AircraftPayload> AircraftPayloads() override { return properties_->AircraftPayloads(); }
  bool AlarmState() override { return properties_->AlarmState(); }
  std::int64_t ChargerCapacity() override { return properties_->ChargerCapacity(); }
  system::ChargerMode ChargerMode() override { return properties_->ChargerMode(); }
  Status ChargerModeSubscribe(const std::string& id, property::Callback callback) override {
    return properties_->ChargerModeSubscribe(id, std::move(callback));
  }
  Status ChargerModeUnsubscribe(const std::string& id) override { return properties_->ChargerModeUnsubscribe(id); }
  bool ChargerState() override { return properties_->ChargerState(); }
  OpenCloseState CoverState() override { return properties_->CoverState(); }
  ModeCode DockState() override { return properties_->DockState(); }
  bool EStopState() override { return properties_->EStopState(); }
  std::int64_t FirstPowerOnTime() override { return properties_->FirstPowerOnTime(); }
  bool IsDebugModeOn() override { return properties_->IsDebugModeOn(); }
  bool IsQuietModeOn() override { return properties_->IsQuietModeOn(); }
  system::LocalizationFixingState LocalizationFixingState() override {
    return properties_->LocalizationFixingState();
  }
  std::int64_t LocalizationGpsNum() override { return properties_->LocalizationGpsNum(); }
  bool LocalizationIsCalibrated() override { return properties_->LocalizationIsCalibrated(); }
  bool LocalizationIsRtkFixed() override { return properties_->LocalizationIsRtkFixed(); }
  system::LocalizationQuality LocalizationQuality() override { return properties_->LocalizationQuality(); }
  std::int64_t LocalizationRtkNum() override { return properties_->LocalizationRtkNum(); }
  system::NetworkMode NetworkMode() override { return properties_->NetworkMode(); }
  system::NetworkQuality NetworkQuality() override { return properties_->NetworkQuality(); }
  std::int64_t NetworkRate() override { return properties_->NetworkRate(); }
  std::int64_t NetworkRemainFileUpload() override { return properties_->NetworkRemainFileUpload(); }
  property::Position Position() override { return properties_->Position(); }
  bool PowerBackupState() override { return properties_->PowerBackupState(); }
  double PowerBackupTemperature() override { return properties_->PowerBackupTemperature(); }
  std::int64_t PowerBackupVoltage() override { return properties_->PowerBackupVoltage(); }
  double PowerSupplyVoltage() override { return properties_->PowerSupplyVoltage(); }
  double PowerWorkingCurrent() override { return properties_->PowerWorkingCurrent(); }
  double PowerWorkingVoltage() override { return properties_->PowerWorkingVoltage(); }
  OpenCloseState PutterState() override { return properties_->PutterState(); }
  bool SpotlightState() override { return properties_->SpotlightState(); }
  std::int64_t StorageAircraftFree() override { return properties_->StorageAircraftFree(); }
  std::int64_t StorageAircraftTotal() override { return properties_->StorageAircraftTotal(); }
  std::int64_t StorageAircraftUsed() override { return properties_->StorageAircraftUsed(); }
  std::int64_t StorageDockFree() override { return properties_->StorageDockFree(); }
  std::int64_t StorageDockTotal() override { return properties_->StorageDockTotal(); }
  std::int64_t StorageDockUsed() override { return properties_->StorageDockUsed(); }
  Status SubscribeAircraftModel(const std::string& id, property::Callback callback) override {
    return properties_->SubscribeAircraftModel(id, std::move(callback));
  }
  Status UnsubscribeAircraftModel(const std::string& id) override {
    return properties_->UnsubscribeAircraftModel(id);
  }

  // The device topology.
  system::AircraftInfo AircraftInfo() override { return status_->AircraftInfo(); }
  bool AircraftIsOn() override { return status_->AircraftIsOn(); }
  system::DockInfo DockInfo() override { return status_->DockInfo(); }

  // Serial numbers.
  Result<std::string> DockSn() override { return router_->GetDockSn(); }
  Result<std::string> AircraftSn() override {
    if (std::string sn = properties_->aircraftSnInternal(); !sn.empty()) {
      return sn;
    }
    return router_->GetAircraftSn();
  }

  // The charger mode kept on the dock.
  Status SetChargerMode(const Context& ctx, system::ChargerMode mode) override { return chargerMode_->Set(ctx, mode); }

  // Dock actions.
  Status RebootDock(const Context& ctx, const ProgressQueue& progress) override {
    return Run(ctx, progress, {Step(Method("device_reboot"))});
  }
  Status TurnAircraftOn(const Context& ctx, const ProgressQueue& progress) override {
    return Run(ctx, progress, {Step(Method("drone_open"))});
  }
  Status TurnAircraftOff(const Context& ctx, const ProgressQueue& progress) override {
    return Run(ctx, progress, {Step(Method("drone_close"))});
  }
  Status OpenCover(const Context& ctx, const ProgressQueue& progress) override {
    if (IsLockModeOn()) {
      return Fail(kLockedOpenCover);
    }
    return Run(ctx, progress, {Step(Method("drone_open")), Step(Method("cover_open"))});
  }
  Status ForceOpenCover(const Context& ctx, const ProgressQueue& progress) {
    if (IsLockModeOn()) {
      return Fail(kLockedForceOpenCover);
    }
    return Run(ctx, progress, {Step(Method("cover_open"))});
  }
  Status CloseCover(const Context& ctx, const ProgressQueue& progress) override {
    return Run(ctx, progress, {Step(Method("cover_close"))});
  }
  Status ForceCloseCover(const Context& ctx, const ProgressQueue& progress) {
    return Run(ctx, progress, {Step(Method("cover_force_close"))});
  }
  Status OpenPutter(const Context& ctx, const ProgressQueue& progress) override {
    if (IsLockModeOn()) {
      return Fail(kLockedOpenPutter);
    }
    return Run(ctx, progress, {Step(Method("putter_open"))});
  }
  Status ClosePutter(const Context& ctx, const ProgressQueue& progress) override {
    return Run(ctx, progress, {Step(Method("putter_close"))});
  }
  Status StartCharging(const Context& ctx, const ProgressQueue& progress) override {
    return Run(ctx, progress, {Step(Method("charge_open"))});
  }
  Status StopCharging(const Context& ctx, const ProgressQueue& progress) override {
    return Run(ctx, progress, {Step(Method("charge_close"))});
  }
  Status TurnSpotlightOn(const Context& ctx) override {
    if (IsLockModeOn()) {
      return Fail(kLockedSpotlightOn);
    }
    return Run(ctx, nullptr, {Step(Method("supplement_light_open"))});
  }
  Status TurnSpotlightOff(const Context& ctx) override {
    return Run(ctx, nullptr, {Step(Method("supplement_light_close"))});
  }
  Status StartAlarm(const Context& ctx) override {
    if (IsLockModeOn()) {
      return Fail(kLockedStartAlarm);
    }
    return Run(ctx, nullptr, {Step(Method("alarm_state_switch"), ToggleAction::kOn)});
  }
  Status StopAlarm(const Context& ctx) override {
    return Run(ctx, nullptr, {Step(Method("alarm_state_switch"), ToggleAction::kOff)});
  }
  Status SetAirconMode(const Context& ctx, AirconAction mode) override {
    return Run(ctx, nullptr, {Step(Method("air_conditioner_mode_switch"), mode)});
  }
  Status FormatDockStorage(const Context& ctx, const ProgressQueue& progress) override {
    return Run(ctx, progress, {Step(Method("device_format"))});
  }
  Status FormatAircraftStorage(const Context& ctx, const ProgressQueue& progress) override {
    return Run(ctx, progress, {Step(Method("drone_format"))});
  }
  Status EnterBatteryMaintenanceMode(const Context& ctx) override {
    return Run(ctx, nullptr, {Step(Method("battery_maintenance_switch"), ToggleAction::kOn)});
  }
  Status ExitBatteryMaintenanceMode(const Context& ctx) override {
    return Run(ctx, nullptr, {Step(Method("battery_maintenance_switch"), ToggleAction::kOff)});
  }

  // Debug mode by hand.
  Status EnterDebugMode(const Context& ctx) override { return debug_.EnterDebugMode(ctx); }
  Status ExitDebugMode(const Context& ctx) override { return debug_.ExitDebugMode(ctx); }

  // Lock mode: the agent's own flag; the dock is not told.
  Status EnterLockMode(const Context&) override {
    log_.debug("entering lock mode...");
    {
      const core::WriterLock lock(inLockModeLock_);
      inLockMode_ = true;
    }
    log_.debug("lock mode entered");
    return Ok();
  }
  Status ExitLockMode(const Context&) override {
    log_.debug("exiting lock mode...");
    {
      const core::WriterLock lock(inLockModeLock_);
      inLockMode_ = false;
    }
    log_.debug("lock mode exited");
    return Ok();
  }
  bool IsLockModeOn() override {
    const core::ReaderLock lock(inLockModeLock_);
    return inLockMode_;
  }

  Status Start(const Context& ctx) override {
    // The every-second sends hold no task between them; they end with ctx
    // and are waited for before the manager has stopped.
    std::optional<core::PeriodicTask> serials;
    std::optional<core::PeriodicTask> lockMode;
    std::unique_ptr<StatusRun> status;
    return shared::RunManagerTasks(
        log_, ctx,
        [&](TaskGroup& tasks) {
          startTelemetry(ctx, serials);
          // A refused subscription leaves the status side out.
          if (auto run = status_->beginStatus(ctx)) {
            status = std::move(*run);
          }
          tasks.spawn("system-props", [this](const Context& c) { properties_->startProperties(c); });
          tasks.spawn("system-settings", [this](const Context& c) { startSettings(c); });
          tasks.spawn("system-services", [this](const Context& c) { startServices(c); });
          startLockModeTelemetry(ctx, lockMode);
        },
        [&] {
          serials.reset();
          if (status) {
            (void)status->End();
          }
          lockMode.reset();
        });
  }

 private:
  Status Run(const Context& ctx, const ProgressQueue& progress, std::vector<debugAction> steps) {
    return debug_.runDebugActions(ctx, progress, kActionTimeout, steps);
  }

  Status setChargerModeInternal(const Context& ctx, system::ChargerMode mode) {
    return debug_.runDebugActions(ctx, nullptr, kActionTimeout, {Step(Method("battery_store_mode_switch"), mode)});
  }

  void startTelemetry(const Context& ctx, std::optional<core::PeriodicTask>& sends) {
    log_.debug("starting telemetry");
    const auto define = [this] {
      cmpt_->DefineTelemetry(kDockSnTopic, false);
      cmpt_->DefineTelemetry(kAircraftSnTopic, false);
    };
    EveryPeriod(
        sends, ctx, "system-sn", kTelemetryPeriod, define,
        [this] {
          // A number not known yet is skipped this second.
          if (auto sn = DockSn()) {
            cmpt_->SendTelemetry(kDockSnTopic, nlohmann::json(*sn));
          }
          if (auto sn = AircraftSn()) {
            cmpt_->SendTelemetry(kAircraftSnTopic, nlohmann::json(*sn));
          }
        },
        [this] {
          cmpt_->RemoveTelemetry(kDockSnTopic);
          cmpt_->RemoveTelemetry(kAircraftSnTopic);
          log_.debug("telemetry stopped");
        });
  }

  void startSettings(const Context& ctx) {
    TaskGroup settings(ctx);
    for (const auto& s : all_) {
      settings.spawn("system-setting", [s](const Context& c) { s->Start(c); });
    }
    settings.wait();
  }

  void startLockModeTelemetry(const Context& ctx, std::optional<core::PeriodicTask>& sends) {
    EveryPeriod(
        sends, ctx, "system-lock", kTelemetryPeriod, [this] { cmpt_->DefineTelemetry(kLockModeTopic, false); },
        [this] { cmpt_->SendTelemetry(kLockModeTopic, nlohmann::json(IsLockModeOn())); },
        [this] { cmpt_->RemoveTelemetry(kLockModeTopic); });
  }

  void startServices(const Context& ctx);

  const logging::Logger log_;
  const Config cfg_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  const std::unique_ptr<StatusPart> status_;
  const std::shared_ptr<Properties> properties_;
  std::shared_ptr<setting::SettingSimple<system::ChargerMode>> chargerMode_;
  std::vector<std::shared_ptr<setting::SettingBase>> all_;
  DebugModes debug_;
  core::SharedMutex inLockModeLock_;
  bool inLockMode_ TARVO_GUARDED_BY(inLockModeLock_) = false;
};

void ManagerImp::startServices(const Context& ctx) {
  using integration::OperationCall;
  using Plain = Status (ManagerImp::*)(const Context&);
  using WithProgress = Status (ManagerImp::*)(const Context&, const ProgressQueue&);
  struct Row {
    const char* name;
    bool hidden;
    std::shared_ptr<const schema::JsonType> request;
    shared::ServiceCallback callback;
  };
  // A call still running when the services are removed keeps the manager
  // until it returns.
  const std::shared_ptr<ManagerImp> self = shared_from_this();
  auto progress = [&](const char* desc, WithProgress op) {
    return integration::OperationService(log_, desc, [self, op](const OperationCall& call) {
      call.Run([&](const Context& c, const ProgressQueue& q) { return ((*self).*op)(c, q); });
    });
  };
  auto plain = [&](const char* desc, Plain op) {
    return integration::OperationService(log_, desc, [self, op](const OperationCall& call) {
      call.Run([&](const Context& c) { return ((*self).*op)(c); });
    });
  };
  // A service whose parameter is a whole number of the type E.
  auto integral = [&]<class E>(const char* desc, Status (ManagerImp::*op)(const Context&, E)) {
    return integration::OperationService(log_, desc, [self, op](const OperationCall& call) {
      auto value = call.Param(DecodeIntegral<E>);
      if (!value) {
        return;
      }
      call.Run([&](const Context& c) { return ((*self).*op)(c, *value); });
    });
  };
  const auto number = std::make_shared<const schema::JsonNum>(schema::JsonNum().WithDefault(0));

  const std::vector<Row> rows = {
      {"system/reboot", false, nullptr, progress("reboot dock", &ManagerImp::RebootDock)},
      {"system/aircraft/on", false, nullptr, progress("power aircraft on", &ManagerImp::TurnAircraftOn)},
      {"system/aircraft/off", false, nullptr, progress("power aircraft off", &ManagerImp::TurnAircraftOff)},
      {"system/cover/open", false, nullptr, progress("open cover", &ManagerImp::OpenCover)},
      {"system/cover/open/force", false, nullptr, progress("force open cover", &ManagerImp::ForceOpenCover)},
      {"system/cover/close", false, nullptr, progress("close cover", &ManagerImp::CloseCover)},
      {"system/cover/close/force", true, nullptr, progress("force close cover", &ManagerImp::ForceCloseCover)},
      {"system/putter/open", false, nullptr, progress("open putter", &ManagerImp::OpenPutter)},
      {"system/putter/close", false, nullptr, progress("close putter", &ManagerImp::ClosePutter)},
      {"system/charger/on", false, nullptr, progress("start charging", &ManagerImp::StartCharging)},
      {"system/charger/off", false, nullptr, progress("stop charging", &ManagerImp::StopCharging)},
      {"system/spotlight/on", false, nullptr, plain("turn spotlight on", &ManagerImp::TurnSpotlightOn)},
      {"system/spotlight/off", false, nullptr, plain("turn spotlight off", &ManagerImp::TurnSpotlightOff)},
      {"system/alarm/on", false, nullptr, plain("start alarm", &ManagerImp::StartAlarm)},
      {"system/alarm/off", false, nullptr, plain("stop alarm", &ManagerImp::StopAlarm)},
      {"system/aircon/switchMode", false, number,
       integral("set aircon mode", &ManagerImp::SetAirconMode)},
      {"system/charger/mode/set", false, number,
       integral("set battery storage mode", &ManagerImp::SetChargerMode)},
      {"system/storage/aircraft/format", false, nullptr,
       progress("format aircraft storage", &ManagerImp::FormatAircraftStorage)},
      {"system/storage/dock/format", false, nullptr, progress("format dock storage", &ManagerImp::FormatDockStorage)},
      {"/maintenance/battery/state/on", false, nullptr,
       plain("enter battery maintenance mode", &ManagerImp::EnterBatteryMaintenanceMode)},
      {"/maintenance/battery/state/off", false, nullptr,
       plain("exit battery maintenance mode", &ManagerImp::ExitBatteryMaintenanceMode)},
      {"system/debug/on", false, nullptr, plain("enter debug mode", &ManagerImp::EnterDebugMode)},
      {"system/debug/off", false, nullptr, plain("exit debug mode", &ManagerImp::ExitDebugMode)},
      {"system/lock/on", false, nullptr, plain("enter lock mode", &ManagerImp::EnterLockMode)},
      {"system/lock/off", false, nullptr, plain("exit lock mode", &ManagerImp::ExitLockMode)},
  };
  // The table owns its services while the task runs.
  for (const Row& row : rows) {
    cmpt_->AddService(&rows, row.name, row.hidden, row.request, nullptr, row.callback);
  }
  ctx.wait();
  cmpt_->RemoveAll(&rows);
}

}  // namespace

std::shared_ptr<Manager> New(const Config& config, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<router::Router> router) {
  auto m = std::make_shared<ManagerImp>(config, std::move(cmpt), std::move(router));
  m->newSettings();
  return m;
}

}  // namespace tarvo::dji::system
