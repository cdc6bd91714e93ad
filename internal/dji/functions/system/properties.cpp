#include "internal/dji/functions/system/properties.h"

#include <chrono>
#include <optional>
#include <utility>

#include "internal/dji/shared/property/owner.h"

namespace tarvo::dji::system {

namespace {

using namespace std::chrono_literals;
using property::PropertyR;
using property::Source;
using property::Value;
using property::ValueOr;

using PropertyPtr = std::shared_ptr<PropertyR>;

constexpr auto kEcho = 1s;

class PropertiesImp final : public Properties {
 public:
  PropertiesImp(const logging::Logger& log, std::shared_ptr<shared::Component> cmpt,
                std::shared_ptr<router::Router> router, const system::AircraftModel& hint)
      : log_(log), cmpt_(std::move(cmpt)), router_(std::move(router)) {
    auto New = [this](const char* topic) { return property::New(log_, cmpt_, router_, topic); };
    auto Add = [this](PropertyPtr p) {
      all_.push_back(p);
      return p;
    };
    // The capacity and battery readers ask whether the aircraft is docked;
    // they hold the flag's property, never this record.
    auto docked_for = [](PropertyPtr docked) {
      return [docked = std::move(docked)](const nlohmann::json* data, Source source) {
        return DockedFor(data, source, [&] { return ValueOr(docked, false); });
      };
    };

    activationTime_ = Add(New("system/stats/activationTime")
                              .Telemetry("", nullptr)
                              .ReadSimple(Source::kDock, {"activation_time"})
                              .AsInt()
                              .FromInt()
                              .BuildReadOnly());
    firstPowerOnTime_ = Add(New("system/stats/firstPowerOnTime")
                                .Telemetry("", nullptr)
                                .ReadSimple(Source::kDock, {"first_power_on"})
                                .AsInt()
                                .FromInt()
                                .BuildReadOnly());
    aircraftIsDocked_ = Add(New("system/aircraft/isDocked")
                                .Telemetry("", nullptr)
                                .ReadSimple(Source::kDock, {"drone_in_dock"})
                                .AsBoolFromOnOff()
                                .BuildReadOnly());
    aircraftIsConnected_ = Add(New("system/aircraft/isConnected")
                                   .Telemetry("", nullptr)
                                   .ReadSimple(Source::kDock, {"sub_device", "device_online_status"})
                                   .AsBoolFromOnOff()
                                   .BuildReadOnly());
    aircraftIsPaired_ = Add(New("system/aircraft/isPaired")
                                .Telemetry("", nullptr)
                                .ReadSimple(Source::kDock, {"sub_device", "device_paired"})
                                .AsBoolFromOnOff()
                                .BuildReadOnly());
    aircraftBatteryHeatState_ =
        Add(New("system/aircraft/batteryHeatState")
                .Telemetry("", nullptr)
                .Telemetry("desc", AircraftBatteryHeatStateDescription)
                .ReadSimple(Source::kDock, {"drone_battery_maintenance_info", "heat_state"})
                .AsEnum(system::AircraftBatteryHeatState::kUnknown)
                .FromInt(aircraftBatteryHeatStateEnums)
                .BuildReadOnly());
    aircraftBatteries_ = Add(New("system/aircraft/batteries")
                                 .Telemetry("", nullptr)
                                 .BuildReadOnlyCustom(
                                     [docked = docked_for(aircraftIsDocked_)](
                                         const Value& current, const nlohmann::json* data, Source source) {
                                       return ReadAircraftBatteries(current, data, source, docked(data, source));
                                     },
                                     Value::Of(std::vector<AircraftBattery>{})));
    aircraftPayloads_ = Add(New("system/aircraft/payloads")
                                .Telemetry("", nullptr)
                                .Echo(kEcho)
                                .BuildReadOnlyCustom(ReadAircraftPayloads, Value::Of(std::vector<AircraftPayload>{})));
    coverState_ = Add(New("system/cover/state")
                          .Telemetry("", nullptr)
                          .Telemetry("desc", OpenCloseStateDescription)
                          .ReadSimple(Source::kDock, {"cover_state"})
                          .AsEnum(OpenCloseState::kUnknown)
                          .FromInt(openCloseStateEnums)
                          .BuildReadOnly());
    putterState_ = Add(New("system/putter/state")
                           .Telemetry("", nullptr)
                           .Telemetry("desc", OpenCloseStateDescription)
                           .ReadSimple(Source::kDock, {"putter_state"})
                           .AsEnum(OpenCloseState::kUnknown)
                           .FromInt(openCloseStateEnums)
                           .BuildReadOnly());
    spotlightState_ = Add(New("system/spotlight/isOn")
                              .Telemetry("", nullptr)
                              .ReadSimple(Source::kDock, {"supplement_light_state"})
                              .AsBoolFromOnOff()
                              .BuildReadOnly());
    chargerState_ = Add(New("system/charger/isOn")
                            .Telemetry("", nullptr)
                            .ReadSimple(Source::kDock, {"drone_charge_state", "state"})
                            .AsBoolFromOnOff()
                            .BuildReadOnly());
    chargerMode_ = Add(New("system/charger/mode")
                           .Telemetry("", nullptr)
                           .Telemetry("desc", ChargerModeDescription)
                           .ReadSimple(Source::kDock, {"battery_store_mode"})
                           .AsEnum(system::ChargerMode::kUnknown)
                           .FromInt(chargerModeEnums)
                           .BuildReadOnly());
    chargerCapacity_ = Add(New("system/charger/capacity")
                               .Telemetry("", nullptr)
                               .BuildReadOnlyCustom(
                                   [docked = docked_for(aircraftIsDocked_)](
                                       const Value& current, const nlohmann::json* data, Source source) {
                                     return ReadChargerCapacity(current, data, source, docked(data, source));
                                   },
                                   Value::Of(std::int64_t{0})));
    alarmState_ = Add(New("system/alarm/isOn")
                          .Telemetry("", nullptr)
                          .ReadSimple(Source::kDock, {"alarm_state"})
                          .AsBoolFromOnOff()
                          .BuildReadOnly());
    eStopState_ = Add(New("system/eStop/isOn")
                          .Telemetry("", nullptr)
                          .ReadSimple(Source::kDock, {"emergency_stop_state"})
                          .AsBoolFromOnOff()
                          .BuildReadOnly());
    powerSupplyVoltage_ = Add(New("system/power/supplyVoltage")
                                  .Telemetry("", nullptr)
                                  .ReadSimple(Source::kDock, {"electric_supply_voltage"})
                                  .AsInt()
                                  .FromInt()
                                  .BuildReadOnly());
    powerWorkingVoltage_ = Add(New("system/power/workingVoltage")
                                   .Telemetry("", nullptr)
                                   .ReadSimple(Source::kDock, {"working_voltage"})
                                   .AsInt()
                                   .FromInt()
                                   .BuildReadOnly());
    powerWorkingCurrent_ = Add(New("system/power/workingCurrent")
                                   .Telemetry("", nullptr)
                                   .ReadSimple(Source::kDock, {"working_current"})
                                   .AsInt()
                                   .FromInt()
                                   .BuildReadOnly());
    powerBackupState_ = Add(New("system/power/backup/isOn")
                                .Telemetry("", nullptr)
                                .ReadSimple(Source::kDock, {"backup_battery", "switch"})
                                .AsBoolFromOnOff()
                                .BuildReadOnly());
    powerBackupVoltage_ = Add(New("system/power/backup/voltage")
                                  .Telemetry("", nullptr)
                                  .ReadSimple(Source::kDock, {"backup_battery", "voltage"})
                                  .AsInt()
                                  .FromInt()
                                  .BuildReadOnly());
    powerBackupTemperature_ = Add(New("system/power/backup/temperature")
                                      .Telemetry("", nullptr)
                                      .ReadSimple(Source::kDock, {"backup_battery", "temperature"})
                                      .AsFloat()
                                      .FromFloat()
                                      .BuildReadOnly());
    networkMode_ = Add(New("system/network/mode")
                           .Telemetry("", nullptr)
                           .Telemetry("desc", NetworkModeDescription)
                           .ReadSimple(Source::kDock, {"network_state", "type"})
                           .AsEnum(system::NetworkMode::kUnknown)
                           .FromInt(networkModeEnums)
                           .BuildReadOnly());
    networkQuality_ = Add(New("system/network/quality")
                              .Telemetry("", nullptr)
                              .Telemetry("desc", NetworkQualityDescription)
                              .ReadSimple(Source::kDock, {"network_state", "quality"})
                              .AsEnum(system::NetworkQuality::kUnknown)
                              .FromInt(networkQualityEnums)
                              .BuildReadOnly());
    networkRate_ = Add(New("system/network/rate")
                           .Telemetry("", nullptr)
                           .ReadSimple(Source::kDock, {"network_state", "rate"})
                           .AsInt()
                           .FromInt()
                           .BuildReadOnly());
    networkRemainFileUpload_ = Add(New("system/network/remainFileUpload")
                                       .Telemetry("", nullptr)
                                       .ReadSimple(Source::kDock, {"media_file_detail", "remain_upload"})
                                       .AsInt()
                                       .FromInt()
                                       .BuildReadOnly());
    storageAircraftTotal_ = Add(New("system/storage/aircraft/total")
                                    .Telemetry("", nullptr)
                                    .Echo(kEcho)
                                    .ReadSimple(Source::kAircraft, {"storage", "total"})
                                    .AsInt()
                                    .FromInt()
                                    .BuildReadOnly());
    storageAircraftUsed_ = Add(New("system/storage/aircraft/used")
                                   .Telemetry("", nullptr)
                                   .Echo(kEcho)
                                   .ReadSimple(Source::kAircraft, {"storage", "used"})
                                   .AsInt()
                                   .FromInt()
                                   .BuildReadOnly());
    storageAircraftFree_ = Add(New("system/storage/aircraft/free")
                                   .Telemetry("", nullptr)
                                   .Echo(kEcho)
                                   .BuildReadOnlyCustom(ReadStorageAircraftFree, Value::Of(std::int64_t{0})));
    storageDockTotal_ = Add(New("system/storage/dock/total")
                                .Telemetry("", nullptr)
                                .ReadSimple(Source::kDock, {"storage", "total"})
                                .AsInt()
                                .FromInt()
                                .BuildReadOnly());
    storageDockUsed_ = Add(New("system/storage/dock/used")
                               .Telemetry("", nullptr)
                               .ReadSimple(Source::kDock, {"storage", "used"})
                               .AsInt()
                               .FromInt()
                               .BuildReadOnly());
    storageDockFree_ = Add(New("system/storage/dock/free")
                               .Telemetry("", nullptr)
                               .BuildReadOnlyCustom(ReadStorageDockFree, Value::Of(std::int64_t{0})));
    airconState_ = Add(New("system/aircon/state")
                           .Telemetry("", nullptr)
                           .Telemetry("desc", AirconStateDescription)
                           .ReadSimple(Source::kDock, {"air_conditioner", "air_conditioner_state"})
                           .AsEnum(system::AirconState::kUnknown)
                           .FromInt(airconStateEnums)
                           .BuildReadOnly());
    airconSwitchDuration_ = Add(New("system/aircon/switchDuration")
                                    .Telemetry("", nullptr)
                                    .ReadSimple(Source::kDock, {"air_conditioner", "switch_time"})
                                    .AsInt()
                                    .FromInt()
                                    .BuildReadOnly());
    // Published by the manager's serial-number telemetry, not here.
    aircraftSerialNumber_ = Add(New("system/info/aircraft/sn")
                                    .ReadSimple(Source::kDock, {"sub_device", "device_sn"})
                                    .AsString()
                                    .FromString()
                                    .BuildReadOnly());
    localizationIsCalibrated_ = Add(New("system/localization/isCalibrated")
                                        .Telemetry("", nullptr)
                                        .ReadSimple(Source::kDock, {"position_state", "is_calibration"})
                                        .AsBoolFromOnOff()
                                        .BuildReadOnly());
    localizationFixingState_ = Add(New("system/localization/fixing")
                                       .Telemetry("", nullptr)
                                       .Telemetry("desc", LocalizationFixingStateDescription)
                                       .ReadSimple(Source::kDock, {"position_state", "is_fixed"})
                                       .AsEnum(system::LocalizationFixingState::kUnknown)
                                       .FromInt(LocalizationFixingStateEnums())
                                       .BuildReadOnly());
    localizationQuality_ = Add(New("system/localization/quality")
                                   .Telemetry("", nullptr)
                                   .Telemetry("desc", LocalizationQualityDescription)
                                   .ReadSimple(Source::kDock, {"position_state", "quality"})
                                   .AsEnum(system::LocalizationQuality::kUnknown)
                                   .FromInt(LocalizationQualityEnums())
                                   .BuildReadOnly());
    localizationIsRtkFixed_ = Add(New("system/localization/isRtkFixed")
                                      .Telemetry("", nullptr)
                                      .BuildReadOnlyCustom(ReadIsRtkFixed, Value::Of(false)));
    localizationGpsNum_ = Add(New("system/localization/gpsNum")
                                  .Telemetry("", nullptr)
                                  .ReadSimple(Source::kDock, {"position_state", "gps_number"})
                                  .AsInt()
                                  .FromInt()
                                  .BuildReadOnly());
    localizationRtkNum_ = Add(New("system/localization/rtkNum")
                                  .Telemetry("", nullptr)
                                  .ReadSimple(Source::kDock, {"position_state", "rtk_number"})
                                  .AsInt()
                                  .FromInt()
                                  .BuildReadOnly());
    position_ = Add(New("system/position")
                        .Telemetry("", nullptr)
                        .BuildReadOnlyCustom(ReadPosition, Value::Of(property::Position{})));
    dockState_ = Add(New("system")
                         .Telemetry("dockState", nullptr)
                         .Telemetry("dockState/desc", ModeCodeDescription)
                         .Telemetry("debug/isOn", IsDebugModeOnDescription)
                         .ReadSimple(Source::kDock, {"mode_code"})
                         .AsEnum(ModeCode::kUnknown)
                         .FromInt(modeCodeEnums)
                         .BuildReadOnly());
    quietMode_ = Add(New("system/quietMode")
                         .Telemetry("isOn", nullptr)
                         .Echo(kEcho)
                         .ReadSimple(Source::kDock, {"silent_mode"})
                         .AsBoolFromOnOff()
                         .Toggle(std::nullopt, std::nullopt, "", "")
                         .Build());
    aircraftModelKey_ = Add(New("system/info")
                                .Telemetry("aircraft/model/key", AircraftModelKeyDescription)
                                .Telemetry("aircraft/model/name", AircraftModelNameDescription)
                                .Telemetry("dock/model/key", DockModelKeyDescription)
                                .Telemetry("dock/model/name", DockModelNameDescription)
                                .BuildReadOnlyCustom(ReadAircraftModelKey, Value::Of(hint)));
  }

  std::int64_t ActivationTime() override { return ValueOr<std::int64_t>(activationTime_, 0); }
  system::AirconState AirconState() override {
    return ValueOr(airconState_, system::AirconState::kUnknown);
  }
  std::int64_t AirconSwitchDuration() override { return ValueOr<std::int64_t>(airconSwitchDuration_, 0); }
  std::vector<AircraftBattery> AircraftBatteries() override {
    return ValueOr(aircraftBatteries_, std::vector<AircraftBattery>{});
  }
  system::AircraftBatteryHeatState AircraftBatteryHeatState() override {
    return ValueOr(aircraftBatteryHeatState_, system::AircraftBatteryHeatState::kUnknown);
  }
  bool AircraftIsConnected() override { return ValueOr(aircraftIsConnected_, false); }
  bool AircraftIsDocked() override { return ValueOr(aircraftIsDocked_, false); }
  bool AircraftIsPaired() override { return ValueOr(aircraftIsPaired_, false); }
  system::AircraftModel AircraftModel() override { return ValueOr(aircraftModelKey_, system::AircraftModel()); }
  std::vector<AircraftPayload> AircraftPayloads() override {
    return ValueOr(aircraftPayloads_, std::vector<AircraftPayload>{});
  }
  bool AlarmState() override { return ValueOr(alarmState_, false); }
  std::int64_t ChargerCapacity() override { return ValueOr<std::int64_t>(chargerCapacity_, 0); }
  system::ChargerMode ChargerMode() override { return ValueOr(chargerMode_, system::ChargerMode::kUnknown); }
  Status ChargerModeSubscribe(const std::string& id, property::Callback callback) override {
    return chargerMode_->Subscribe(id, std::move(callback), /*skip_current=*/true);
  }
  Status ChargerModeUnsubscribe(const std::string& id) override { return chargerMode_->Unsubscribe(id); }
  bool ChargerState() override { return ValueOr(chargerState_, false); }
  OpenCloseState CoverState() override { return ValueOr(coverState_, OpenCloseState::kUnknown); }
  ModeCode DockState() override { return ValueOr(dockState_, ModeCode::kUnknown); }
  bool EStopState() override { return ValueOr(eStopState_, false); }
  std::int64_t FirstPowerOnTime() override { return ValueOr<std::int64_t>(firstPowerOnTime_, 0); }
  bool IsDebugModeOn() override { return DockState() == ModeCode::kRemoteDebugging; }
  bool IsQuietModeOn() override { return ValueOr(quietMode_, false); }
  system::LocalizationFixingState LocalizationFixingState() override {
    return ValueOr(localizationFixingState_, system::LocalizationFixingState::kUnknown);
  }
  std::int64_t LocalizationGpsNum() override { return ValueOr<std::int64_t>(localizationGpsNum_, 0); }
  bool LocalizationIsCalibrated() override { return ValueOr(localizationIsCalibrated_, false); }
  bool LocalizationIsRtkFixed() override { return ValueOr(localizationIsRtkFixed_, false); }
  system::LocalizationQuality LocalizationQuality() override {
    return ValueOr(localizationQuality_, system::LocalizationQuality::kUnknown);
  }
  std::int64_t LocalizationRtkNum() override { return ValueOr<std::int64_t>(localizationRtkNum_, 0); }
  system::NetworkMode NetworkMode() override { return ValueOr(networkMode_, system::NetworkMode::kUnknown); }
  system::NetworkQuality NetworkQuality() override {
    return ValueOr(networkQuality_, system::NetworkQuality::kUnknown);
  }
  std::int64_t NetworkRate() override { return ValueOr<std::int64_t>(networkRate_, 0); }
  std::int64_t NetworkRemainFileUpload() override { return ValueOr<std::int64_t>(networkRemainFileUpload_, 0); }
  property::Position Position() override { return ValueOr(position_, property::Position{}); }
  bool PowerBackupState() override { return ValueOr(powerBackupState_, false); }
  double PowerBackupTemperature() override { return ValueOr(powerBackupTemperature_, 0.0); }
  std::int64_t PowerBackupVoltage() override { return ValueOr<std::int64_t>(powerBackupVoltage_, 0); }
  double PowerSupplyVoltage() override {
    return static_cast<double>(ValueOr<std::int64_t>(powerSupplyVoltage_, 0));
  }
  double PowerWorkingCurrent() override {
    return static_cast<double>(ValueOr<std::int64_t>(powerWorkingCurrent_, 0));
  }
  double PowerWorkingVoltage() override {
    return static_cast<double>(ValueOr<std::int64_t>(powerWorkingVoltage_, 0));
  }
  OpenCloseState PutterState() override { return ValueOr(putterState_, OpenCloseState::kUnknown); }
  bool SpotlightState() override { return ValueOr(spotlightState_, false); }
  std::int64_t StorageAircraftFree() override { return ValueOr<std::int64_t>(storageAircraftFree_, 0); }
  std::int64_t StorageAircraftTotal() override { return ValueOr<std::int64_t>(storageAircraftTotal_, 0); }
  std::int64_t StorageAircraftUsed() override { return ValueOr<std::int64_t>(storageAircraftUsed_, 0); }
  std::int64_t StorageDockFree() override { return ValueOr<std::int64_t>(storageDockFree_, 0); }
  std::int64_t StorageDockTotal() override { return ValueOr<std::int64_t>(storageDockTotal_, 0); }
  std::int64_t StorageDockUsed() override { return ValueOr<std::int64_t>(storageDockUsed_, 0); }
  Status SubscribeAircraftModel(const std::string& id, property::Callback callback) override {
    return aircraftModelKey_->Subscribe(id, std::move(callback), /*skip_current=*/true);
  }
  Status UnsubscribeAircraftModel(const std::string& id) override { return aircraftModelKey_->Unsubscribe(id); }
  std::string aircraftSnInternal() override { return ValueOr(aircraftSerialNumber_, std::string()); }

  void startProperties(const Context& ctx) override {
    property::RunAll(ctx, all_);
  }

 private:
  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  // Every property in build order.
  std::vector<PropertyPtr> all_;

  PropertyPtr activationTime_;
  PropertyPtr firstPowerOnTime_;
  PropertyPtr coverState_;
  PropertyPtr putterState_;
  PropertyPtr spotlightState_;
  PropertyPtr chargerState_;
  PropertyPtr chargerMode_;
  PropertyPtr chargerCapacity_;
  PropertyPtr alarmState_;
  PropertyPtr eStopState_;
  PropertyPtr powerSupplyVoltage_;
  PropertyPtr powerWorkingVoltage_;
  PropertyPtr powerWorkingCurrent_;
  PropertyPtr powerBackupState_;
  PropertyPtr powerBackupVoltage_;
  PropertyPtr powerBackupTemperature_;
  PropertyPtr networkMode_;
  PropertyPtr networkQuality_;
  PropertyPtr networkRate_;
  PropertyPtr networkRemainFileUpload_;
  PropertyPtr storageAircraftTotal_;
  PropertyPtr storageAircraftUsed_;
  PropertyPtr storageAircraftFree_;
  PropertyPtr storageDockTotal_;
  PropertyPtr storageDockUsed_;
  PropertyPtr storageDockFree_;
  PropertyPtr airconState_;
  PropertyPtr airconSwitchDuration_;
  PropertyPtr aircraftSerialNumber_;
  PropertyPtr aircraftIsDocked_;
  PropertyPtr aircraftIsConnected_;
  PropertyPtr aircraftIsPaired_;
  PropertyPtr aircraftBatteryHeatState_;
  PropertyPtr aircraftBatteries_;
  PropertyPtr aircraftPayloads_;
  PropertyPtr localizationIsCalibrated_;
  PropertyPtr localizationFixingState_;
  PropertyPtr localizationQuality_;
  PropertyPtr localizationIsRtkFixed_;
  PropertyPtr localizationGpsNum_;
  PropertyPtr localizationRtkNum_;
  PropertyPtr position_;
  PropertyPtr dockState_;
  PropertyPtr quietMode_;
  PropertyPtr aircraftModelKey_;
};

}  // namespace

std::shared_ptr<Properties> newProperties(const logging::Logger& log, std::shared_ptr<shared::Component> cmpt,
                                          std::shared_ptr<router::Router> router, const system::AircraftModel& hint) {
  return std::make_shared<PropertiesImp>(log, std::move(cmpt), std::move(router), hint);
}

}  // namespace tarvo::dji::system
