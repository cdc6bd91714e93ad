// The system manager: the dock and its aircraft as devices. It holds their
// state (the property set and the device topology), publishes their serial
// numbers every second under "system/info/{dock,aircraft}/sn", keeps the
// configured charger mode on the dock, offers the dock's actions as 25
// platform services run inside the dock's debug mode, and keeps an
// agent-side lock mode that refuses the actions that open the dock or send
// the aircraft out ("system/lock/isOn" every second). The other DJI
// managers read the dock through the one Manager.
//
// Threads: Start runs its six parts as tasks of its own and returns after
// all of them; an action runs in the task of the call that asked for it;
// the serial-number and lock-mode telemetry follow scheduler tickers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/functions/system/enums.h"
#include "internal/dji/functions/system/models.h"
#include "internal/dji/functions/system/readers.h"
#include "internal/dji/functions/system/status.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/progress.h"
#include "internal/dji/shared/property/convert.h"
#include "internal/dji/shared/property/property.h"

namespace tarvo::dji::system {

// The manager's settings.
struct Config {
  // Present only when the settings give 1 or 2.
  std::optional<system::ChargerMode> ChargerMode;
  // A model key; empty when none or an unknown one is configured.
  system::AircraftModel AircraftModelHint;
};

void to_json(nlohmann::json& j, const Config& c);

// Reads the "system" section of the component's settings; every missing or
// bad value is logged and left at its default.
Config Configure(shared::Component& cmpt, const nlohmann::json& settings);

// The refusals of lock mode.
inline constexpr const char* kLockedOpenCover = "cannot open cover and turn on aircraft while lock mode is on";
inline constexpr const char* kLockedForceOpenCover = "cannot open cover while lock mode is on";
inline constexpr const char* kLockedOpenPutter = "cannot open putter while lock mode is on";
inline constexpr const char* kLockedSpotlightOn = "cannot turn spotlight on while lock mode is on";
inline constexpr const char* kLockedStartAlarm = "cannot start alarm while lock mode is on";

// Operations in the byte order of their names. The getters give the
// current value, or its default before the dock reports one.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual std::int64_t ActivationTime() = 0;
  virtual system::AirconState AirconState() = 0;
  virtual std::int64_t AirconSwitchDuration() = 0;
  virtual std::vector<AircraftBattery> AircraftBatteries() = 0;
  virtual system::AircraftBatteryHeatState AircraftBatteryHeatState() = 0;
  virtual system::AircraftInfo AircraftInfo() = 0;
  virtual bool AircraftIsConnected() = 0;
  virtual bool AircraftIsDocked() = 0;
  virtual bool AircraftIsOn() = 0;
  virtual bool AircraftIsPaired() = 0;
  virtual system::AircraftModel AircraftModel() = 0;
  virtual std::vector<AircraftPayload> AircraftPayloads() = 0;
  // The dock's report of the aircraft's serial number, else the router's.
  virtual Result<std::string> AircraftSn() = 0;
  virtual bool AlarmState() = 0;
  virtual std::int64_t ChargerCapacity() = 0;
  virtual system::ChargerMode ChargerMode() = 0;
  virtual Status ChargerModeSubscribe(const std::string& id, property::Callback callback) = 0;
  virtual Status ChargerModeUnsubscribe(const std::string& id) = 0;
  virtual bool ChargerState() = 0;
  virtual Status CloseCover(const Context& ctx, const shared::ProgressQueue& progress) = 0;
  virtual Status ClosePutter(const Context& ctx, const shared::ProgressQueue& progress) = 0;
  virtual OpenCloseState CoverState() = 0;
  virtual system::DockInfo DockInfo() = 0;
  // The dock's serial number as the router knows it.
  virtual Result<std::string> DockSn() = 0;
  virtual ModeCode DockState() = 0;
  virtual bool EStopState() = 0;
  virtual Status EnterBatteryMaintenanceMode(const Context& ctx) = 0;
  // Holds the dock in debug mode until ExitDebugMode.
  virtual Status EnterDebugMode(const Context& ctx) = 0;
  virtual Status EnterLockMode(const Context& ctx) = 0;
  virtual Status ExitBatteryMaintenanceMode(const Context& ctx) = 0;
  // Ends the hold; the dock stays in debug mode while actions still run.
  virtual Status ExitDebugMode(const Context& ctx) = 0;
  virtual Status ExitLockMode(const Context& ctx) = 0;
  virtual std::int64_t FirstPowerOnTime() = 0;
  virtual Status FormatAircraftStorage(const Context& ctx, const shared::ProgressQueue& progress) = 0;
  virtual Status FormatDockStorage(const Context& ctx, const shared::ProgressQueue& progress) = 0;
  virtual bool IsDebugModeOn() = 0;
  // Asked by every action that lock mode refuses, and before a flight.
  virtual bool IsLockModeOn() = 0;
  virtual bool IsQuietModeOn() = 0;
  virtual system::LocalizationFixingState LocalizationFixingState() = 0;
  virtual std::int64_t LocalizationGpsNum() = 0;
  virtual bool LocalizationIsCalibrated() = 0;
  virtual bool LocalizationIsRtkFixed() = 0;
  virtual system::LocalizationQuality LocalizationQuality() = 0;
  virtual std::int64_t LocalizationRtkNum() = 0;
  virtual system::NetworkMode NetworkMode() = 0;
  virtual system::NetworkQuality NetworkQuality() = 0;
  virtual std::int64_t NetworkRate() = 0;
  virtual std::int64_t NetworkRemainFileUpload() = 0;
  // Powers the aircraft on, then opens the cover.
  virtual Status OpenCover(const Context& ctx, const shared::ProgressQueue& progress) = 0;
  virtual Status OpenPutter(const Context& ctx, const shared::ProgressQueue& progress) = 0;
  virtual property::Position Position() = 0;
  virtual bool PowerBackupState() = 0;
  virtual double PowerBackupTemperature() = 0;
  virtual std::int64_t PowerBackupVoltage() = 0;
  virtual double PowerSupplyVoltage() = 0;
  virtual double PowerWorkingCurrent() = 0;
  virtual double PowerWorkingVoltage() = 0;
  virtual OpenCloseState PutterState() = 0;
  virtual Status RebootDock(const Context& ctx, const shared::ProgressQueue& progress) = 0;
  virtual Status SetAirconMode(const Context& ctx, AirconAction mode) = 0;
  // Makes the mode the one kept on the dock and pushes it now.
  virtual Status SetChargerMode(const Context& ctx, system::ChargerMode mode) = 0;
  virtual bool SpotlightState() = 0;
  // Runs the manager until ctx ends; never fails.
  virtual Status Start(const Context& ctx) = 0;
  virtual Status StartAlarm(const Context& ctx) = 0;
  virtual Status StartCharging(const Context& ctx, const shared::ProgressQueue& progress) = 0;
  virtual Status StopAlarm(const Context& ctx) = 0;
  virtual Status StopCharging(const Context& ctx, const shared::ProgressQueue& progress) = 0;
  virtual std::int64_t StorageAircraftFree() = 0;
  virtual std::int64_t StorageAircraftTotal() = 0;
  virtual std::int64_t StorageAircraftUsed() = 0;
  virtual std::int64_t StorageDockFree() = 0;
  virtual std::int64_t StorageDockTotal() = 0;
  virtual std::int64_t StorageDockUsed() = 0;
  virtual Status SubscribeAircraftModel(const std::string& id, property::Callback callback) = 0;
  virtual Status TurnAircraftOff(const Context& ctx, const shared::ProgressQueue& progress) = 0;
  virtual Status TurnAircraftOn(const Context& ctx, const shared::ProgressQueue& progress) = 0;
  virtual Status TurnSpotlightOff(const Context& ctx) = 0;
  virtual Status TurnSpotlightOn(const Context& ctx) = 0;
  virtual Status UnsubscribeAircraftModel(const std::string& id) = 0;
};

// Never fails.
std::shared_ptr<Manager> New(const Config& config, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<router::Router> router);

}  // namespace tarvo::dji::system
