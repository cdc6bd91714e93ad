// The dock's and the aircraft's state as the system manager keeps it: 45
// values, each one property of the property model, fed by the dock's and
// the aircraft's OSD and state messages and published under "system/...".
// An enumeration is published as its number with its text on the same topic
// followed by "/desc"; the aircraft model as its key and name and its
// dock's key and name. "system/quietMode/on" and "system/quietMode/off"
// switch the dock's quiet mode.
//
// Threads: none of its own. startProperties begins every property, waits
// for its context and ends them, all from the calling task; readings arrive
// on the router's dispatcher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/functions/system/enums.h"
#include "internal/dji/functions/system/models.h"
#include "internal/dji/functions/system/readers.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/property/property.h"

namespace tarvo::dji::system {

// Each getter gives the current value, or its default before the first
// accepted reading.
class Properties {
 public:
  virtual ~Properties() = default;
  virtual std::int64_t ActivationTime() = 0;
  virtual system::AirconState AirconState() = 0;
  virtual std::int64_t AirconSwitchDuration() = 0;
  virtual std::vector<AircraftBattery> AircraftBatteries() = 0;
  virtual system::AircraftBatteryHeatState AircraftBatteryHeatState() = 0;
  virtual bool AircraftIsConnected() = 0;
  virtual bool AircraftIsDocked() = 0;
  virtual bool AircraftIsPaired() = 0;
  virtual system::AircraftModel AircraftModel() = 0;
  virtual std::vector<AircraftPayload> AircraftPayloads() = 0;
  virtual bool AlarmState() = 0;
  virtual std::int64_t ChargerCapacity() = 0;
  virtual system::ChargerMode ChargerMode() = 0;
  // Each later accepted charger mode goes to the callback; the current one
  // does not. A second callback under the same id is refused.
  virtual Status ChargerModeSubscribe(const std::string& id, property::Callback callback) = 0;
  virtual Status ChargerModeUnsubscribe(const std::string& id) = 0;
  virtual bool ChargerState() = 0;
  virtual OpenCloseState CoverState() = 0;
  virtual ModeCode DockState() = 0;
  virtual bool EStopState() = 0;
  virtual std::int64_t FirstPowerOnTime() = 0;
  // The dock is in remote debugging.
  virtual bool IsDebugModeOn() = 0;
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
  virtual property::Position Position() = 0;
  virtual bool PowerBackupState() = 0;
  virtual double PowerBackupTemperature() = 0;
  virtual std::int64_t PowerBackupVoltage() = 0;
  // The three power readings are kept and published as the dock's integers.
  virtual double PowerSupplyVoltage() = 0;
  virtual double PowerWorkingCurrent() = 0;
  virtual double PowerWorkingVoltage() = 0;
  virtual OpenCloseState PutterState() = 0;
  virtual bool SpotlightState() = 0;
  virtual std::int64_t StorageAircraftFree() = 0;
  virtual std::int64_t StorageAircraftTotal() = 0;
  virtual std::int64_t StorageAircraftUsed() = 0;
  virtual std::int64_t StorageDockFree() = 0;
  virtual std::int64_t StorageDockTotal() = 0;
  virtual std::int64_t StorageDockUsed() = 0;
  // As ChargerModeSubscribe, for the aircraft model.
  virtual Status SubscribeAircraftModel(const std::string& id, property::Callback callback) = 0;
  virtual Status UnsubscribeAircraftModel(const std::string& id) = 0;
  // The aircraft's serial number as the dock reports it; empty until then.
  virtual std::string aircraftSnInternal() = 0;
  // Runs every property until ctx ends, then removes their topics and
  // services and their subscriptions.
  virtual void startProperties(const Context& ctx) = 0;
};

// The 45 properties; hint (a model key or empty) is the aircraft model until
// the dock reports one.
std::shared_ptr<Properties> newProperties(const logging::Logger& log, std::shared_ptr<shared::Component> cmpt,
                                          std::shared_ptr<router::Router> router, const system::AircraftModel& hint);

}  // namespace tarvo::dji::system
