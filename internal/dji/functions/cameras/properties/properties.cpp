#include "internal/dji/functions/cameras/properties/properties.h"

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "internal/dji/shared/property/owner.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::dji::cameras::properties {

namespace {

using namespace std::chrono_literals;
using property::ErrTypeConversion;
using property::ErrUnexpectedSource;
using property::ErrValueNotFound;
using property::PropertyR;
using property::PropertyRW;
using property::Source;
using property::ValueOr;

using PropertyPtr = std::shared_ptr<PropertyR>;
using WritablePtr = std::shared_ptr<PropertyRW>;

constexpr auto kEcho = 1s;

// A key of the aircraft's data object that names a payload: three decimal
// numbers joined by hyphens, anywhere in the key.
const RE2& PayloadKeyPattern() {
  static const RE2 kPattern("[0-9]{1,3}\\-[0-9]{1,3}\\-[0-9]{1,3}");
  return kPattern;
}

Result<Value> ReadPayloadPropertyKey(const Value&, const nlohmann::json* data, Source source) {
  if (source != Source::kAircraft || data == nullptr || !data->is_object()) {
    return Fail(ErrValueNotFound);
  }
  std::vector<std::string> found;
  for (const auto& [key, _] : data->items()) {
    if (RE2::PartialMatch(key, PayloadKeyPattern())) {
      found.push_back(key);
    }
  }
  if (found.empty()) {
    return Fail(ErrValueNotFound);
  }
  if (found.size() > 1) {
    std::string keys;
    for (const auto& k : found) {
      keys += (keys.empty() ? "" : ",") + k;
    }
    return Fail("found several possible payload keys in message : {}", keys);
  }
  return Value::Of(found.front());
}

// The object under the payload key, or ErrValueNotFound.
Result<const nlohmann::json*> PayloadObject(const nlohmann::json* data, Source source, const std::string& key) {
  if (source != Source::kAircraft) {
    return Fail(ErrUnexpectedSource);
  }
  if (data == nullptr || !data->is_object()) {
    return Fail(ErrValueNotFound);
  }
  auto it = data->find(key);
  if (it == data->end() || !it->is_object()) {
    return Fail(ErrValueNotFound);
  }
  return &*it;
}

Result<Value> ReadLensStorage(const nlohmann::json* data, Source source, const char* field) {
  if (source != Source::kAircraft) {
    return Fail(ErrUnexpectedSource);
  }
  auto found = property::GetValueFromMap(data, {"cameras", "0", field});
  if (!found) {
    return Fail(std::move(found.error()));
  }
  const nlohmann::json& list = **found;
  if (!list.is_array()) {
    return Fail(ErrTypeConversion);
  }
  std::vector<Lens> lenses;
  lenses.reserve(list.size());
  for (const auto& item : list) {
    if (!item.is_string()) {
      return Fail(ErrTypeConversion);
    }
    lenses.push_back(LensFromStr(item.get<std::string>()));
  }
  return Value::Of(std::move(lenses));
}

// A slot that the new capacity lists takes its element whole; any other
// keeps what it knew, switched off.
LiveCapacityElem MergeCapacity(const LiveCapacityElem& old, const LiveCapacityElem& now) {
  if (now.IsOn) {
    return now;
  }
  LiveCapacityElem kept = old;
  kept.IsOn = false;
  return kept;
}

// A slot with a new stream id takes its element whole; any other keeps its
// id, quality and lens, stopped and without an error.
LiveStatusElem MergeStatus(const LiveStatusElem& old, const LiveStatusElem& now) {
  if (!now.StreamId.empty()) {
    return now;
  }
  LiveStatusElem kept = old;
  kept.StreamIsEnabled = false;
  kept.StreamError = 0;
  return kept;
}

Result<Value> ReadLiveCapacity(const Value& current, const nlohmann::json* data, Source source) {
  if (source != Source::kDock || data == nullptr || !data->is_object()) {
    return Fail(ErrValueNotFound);
  }
  auto it = data->find("live_capacity");
  if (it == data->end() || !it->is_object()) {
    return Fail(ErrValueNotFound);
  }
  auto parsed = ParseLiveCapacity(*it);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  const LiveCapacity old = current.Get<LiveCapacity>().value_or(LiveCapacity{});
  return Value::Of(LiveCapacity{.Dock = MergeCapacity(old.Dock, parsed->Dock),
                                .Fpv = MergeCapacity(old.Fpv, parsed->Fpv),
                                .Payload = MergeCapacity(old.Payload, parsed->Payload)});
}

Result<Value> ReadLiveStatus(const Value& current, const nlohmann::json* data, Source source) {
  if (source != Source::kDock || data == nullptr || !data->is_object()) {
    return Fail(ErrValueNotFound);
  }
  auto it = data->find("live_status");
  if (it == data->end() || !it->is_array()) {
    return Fail(ErrValueNotFound);
  }
  auto parsed = ParseLiveStatus(*it);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  const LiveStatus old = current.Get<LiveStatus>().value_or(LiveStatus{});
  return Value::Of(LiveStatus{.Dock = MergeStatus(old.Dock, parsed->Dock),
                              .Fpv = MergeStatus(old.Fpv, parsed->Fpv),
                              .Payload = MergeStatus(old.Payload, parsed->Payload)});
}

class PropertiesImp final : public PropertiesInternal {
 public:
  PropertiesImp(const logging::Logger& log, std::shared_ptr<shared::Component> cmpt,
                std::shared_ptr<router::Router> router, const std::string& devices, const std::string& streams,
                const std::string& controls)
      : log_(log), cmpt_(std::move(cmpt)), router_(std::move(router)) {
    auto New = [this](const std::string& topic) { return property::New(log_, cmpt_, router_, topic); };
    auto Control = [&](const char* sub) { return New(controls + sub); };
    auto Add = [this](auto p) {
      all_.push_back(p);
      return p;
    };
    // The payload values are read, and written, under the key of the moment.
    // A reading may still run on the router's queue after this record is
    // gone, so the readers hold the key's property, never this record.
    auto Payload = [this](const char* field) {
      return [key = payloadPropertyKey_, field]() -> std::vector<std::string> {
        return {ValueOr(key, std::string()), field};
      };
    };
    const std::vector<std::string> camera{"cameras", "0"};
    auto Camera = [&camera](std::vector<std::string> rest) {
      std::vector<std::string> path = camera;
      path.insert(path.end(), rest.begin(), rest.end());
      return path;
    };
    const auto number = std::make_shared<const schema::JsonNum>(schema::JsonNum().WithDefault(0));

    liveCapacity_ = Add(New(devices)
                            .Telemetry("dock/isOn", LiveCapacityDockIsOn)
                            .Telemetry("fpv/isOn", LiveCapacityFpvIsOn)
                            .Telemetry("payload/isOn", LiveCapacityPayloadIsOn)
                            .Echo(kEcho)
                            .BuildReadOnlyCustom(ReadLiveCapacity, Value::Of(properties::LiveCapacity{})));
    {
      using Conv = Result<Value> (*)(const Value&);
      struct Out {
        const char* name;
        Conv conv;
      };
      const std::vector<std::pair<const char*, std::vector<Out>>> slots = {
          {"dock",
           {{"isEnabled", LiveStatusDockStreamIsEnabled}, {"error", LiveStatusDockStreamError},
            {"error/desc", LiveStatusDockStreamErrorDesc}, {"id", LiveStatusDockStreamId},
            {"quality", LiveStatusDockStreamQuality}, {"quality/desc", LiveStatusDockStreamQualityDesc},
            {"lens", LiveStatusDockStreamLens}, {"lens/desc", LiveStatusDockStreamLensDesc}}},
          {"fpv",
           {{"isEnabled", LiveStatusFpvStreamIsEnabled}, {"error", LiveStatusFpvStreamError},
            {"error/desc", LiveStatusFpvStreamErrorDesc}, {"id", LiveStatusFpvStreamId},
            {"quality", LiveStatusFpvStreamQuality}, {"quality/desc", LiveStatusFpvStreamQualityDesc},
            {"lens", LiveStatusFpvStreamLens}, {"lens/desc", LiveStatusFpvStreamLensDesc}}},
          {"payload",
           {{"isEnabled", LiveStatusPayloadStreamIsEnabled}, {"error", LiveStatusPayloadStreamError},
            {"error/desc", LiveStatusPayloadStreamErrorDesc}, {"id", LiveStatusPayloadStreamId},
            {"quality", LiveStatusPayloadStreamQuality}, {"quality/desc", LiveStatusPayloadStreamQualityDesc},
            {"lens", LiveStatusPayloadStreamLens}, {"lens/desc", LiveStatusPayloadStreamLensDesc}}},
      };
      std::vector<std::pair<std::string, Conv>> flat;
      for (const auto& [slot, outs] : slots) {
        for (const auto& out : outs) {
          flat.emplace_back(std::string(slot) + "/" + out.name, out.conv);
        }
      }
      property::BuilderTelemetry t = New(streams).Telemetry(flat.front().first, flat.front().second);
      for (std::size_t i = 1; i < flat.size(); ++i) {
        t = t.Telemetry(flat[i].first, flat[i].second);
      }
      liveStatus_ = Add(t.Echo(kEcho).BuildReadOnlyCustom(ReadLiveStatus, Value::Of(properties::LiveStatus{})));
    }
    payloadPropertyKey_ = Add(New(controls + "/payloadKey")
                                  .BuildReadOnlyCustom(ReadPayloadPropertyKey, Value::Of(std::string())));
    mode_ = Add(Control("/mode")
                    .Telemetry("", nullptr)
                    .Telemetry("desc", ModeDescription)
                    .ReadSimple(Source::kAircraft, Camera({"camera_mode"}))
                    .AsEnum(properties::Mode::kUnknown)
                    .FromInt(modeEnums)
                    .BuildReadOnly());
    zoomColor_ = Add(Control("/zoom/color")
                         .Telemetry("", nullptr)
                         .ReadSimple(Source::kAircraft, Camera({"zoom_factor"}))
                         .AsFloat()
                         .FromFloat()
                         .BuildReadOnly());
    zoomThermal_ = Add(Control("/zoom/thermal")
                           .Telemetry("", nullptr)
                           .ReadSimple(Source::kAircraft, Camera({"ir_zoom_factor"}))
                           .AsFloat()
                           .FromFloat()
                           .BuildReadOnly());
    orientation_ = Add(Control("/orientation")
                           .Telemetry("", nullptr)
                           .BuildReadOnlyCustom(
                               [key = payloadPropertyKey_](const Value&, const nlohmann::json* data,
                                                           Source source) -> Result<Value> {
                                 auto object = PayloadObject(data, source, ValueOr(key, std::string()));
                                 if (!object) {
                                   return Fail(std::move(object.error()));
                                 }
                                 const nlohmann::json& o = **object;
                                 const auto yaw = o.find("gimbal_yaw");
                                 const auto pitch = o.find("gimbal_pitch");
                                 const auto roll = o.find("gimbal_roll");
                                 if (yaw == o.end() || pitch == o.end() || roll == o.end() || !yaw->is_number() ||
                                     !pitch->is_number() || !roll->is_number()) {
                                   return Fail(ErrValueNotFound);
                                 }
                                 return Value::Of(property::Orientation{.Yaw = yaw->get<double>(),
                                                                        .Pitch = pitch->get<double>(),
                                                                        .Roll = roll->get<double>()});
                               },
                               Value::Of(property::Orientation{})));
    thermalPalette_ = Add(Control("/thermal/palette")
                              .Telemetry("", nullptr)
                              .Telemetry("desc", ThermalPaletteDescription)
                              .ReadSimpleDynamic(Source::kAircraft, Payload("thermal_current_palette_style"))
                              .AsEnum(properties::ThermalPalette::kUnknown)
                              .FromInt(thermalPaletteEnums)
                              .Set(number)
                              .Reset(Value::Of(properties::ThermalPalette::kWhiteHot))
                              .Build());
    thermalGain_ = Add(Control("/thermal/gain")
                           .Telemetry("", nullptr)
                           .ReadSimpleDynamic(Source::kAircraft, Payload("thermal_gain_mode"))
                           .AsEnum(properties::ThermalGain::kUnknown)
                           .FromInt(thermalGainEnums)
                           .Set(number)
                           .Reset(Value::Of(properties::ThermalGain::kLow))
                           .Build());
    thermalRangeIsOn_ = Add(Control("/thermal/range/isOn")
                                .Telemetry("", nullptr)
                                .ReadSimpleDynamic(Source::kAircraft, Payload("thermal_isotherm_state"))
                                .AsBoolFromOnOff()
                                .Toggle(std::nullopt, std::nullopt, "", "")
                                .Build());
    thermalRangeMin_ = Add(Control("/thermal/range/min")
                               .Telemetry("", nullptr)
                               .ReadSimpleDynamic(Source::kAircraft, Payload("thermal_isotherm_lower_limit"))
                               .AsInt()
                               .FromInt()
                               .Set(number)
                               .Reset(Value::Of(std::int64_t{-20}))
                               .Build());
    thermalRangeMax_ = Add(Control("/thermal/range/max")
                               .Telemetry("", nullptr)
                               .ReadSimpleDynamic(Source::kAircraft, Payload("thermal_isotherm_upper_limit"))
                               .AsInt()
                               .FromInt()
                               .Set(number)
                               .Reset(Value::Of(std::int64_t{150}))
                               .Build());
    thermalMeasureMin_ = Add(Control("/thermal/measure/min")
                                 .Telemetry("", nullptr)
                                 .ReadSimpleDynamic(Source::kAircraft, Payload("thermal_global_temperature_min"))
                                 .AsFloat()
                                 .FromFloat()
                                 .BuildReadOnly());
    thermalMeasureMax_ = Add(Control("/thermal/measure/max")
                                 .Telemetry("", nullptr)
                                 .ReadSimpleDynamic(Source::kAircraft, Payload("thermal_global_temperature_max"))
                                 .AsFloat()
                                 .FromFloat()
                                 .BuildReadOnly());
    splitScreenIsOn_ = Add(Control("/splitScreen/isOn")
                               .Telemetry("", nullptr)
                               .ReadSimple(Source::kAircraft, Camera({"screen_split_enable"}))
                               .AsBool()
                               .FromBool()
                               .BuildReadOnly());
    photoIsShooting_ = Add(Control("/photo/isShooting")
                               .Telemetry("", nullptr)
                               .ReadSimple(Source::kAircraft, Camera({"photo_state"}))
                               .AsBoolFromOnOff()
                               .BuildReadOnly());
    photoLenses_ = Add(Control("/photo/lens")
                           .Telemetry("", nullptr)
                           .Telemetry("desc", LensArrayDescription)
                           .BuildReadOnlyCustom(
                               [](const Value&, const nlohmann::json* data, Source source) {
                                 return ReadLensStorage(data, source, "photo_storage_settings");
                               },
                               Value::Of(std::vector<Lens>{})));
    videoLenses_ = Add(Control("/video/lens")
                           .Telemetry("", nullptr)
                           .Telemetry("desc", LensArrayDescription)
                           .BuildReadOnlyCustom(
                               [](const Value&, const nlohmann::json* data, Source source) {
                                 return ReadLensStorage(data, source, "video_storage_settings");
                               },
                               Value::Of(std::vector<Lens>{})));
    photoCapacity_ = Add(Control("/photo/capacity")
                             .Telemetry("", nullptr)
                             .ReadSimple(Source::kAircraft, Camera({"remain_photo_num"}))
                             .AsInt()
                             .FromInt()
                             .BuildReadOnly());
    videoIsRecording_ = Add(Control("/video/isRecording")
                                .Telemetry("", nullptr)
                                .ReadSimple(Source::kAircraft, Camera({"recording_state"}))
                                .AsBoolFromOnOff()
                                .BuildReadOnly());
    videoDuration_ = Add(Control("/video/duration")
                             .Telemetry("", nullptr)
                             .ReadSimple(Source::kAircraft, Camera({"record_time"}))
                             .AsInt()
                             .FromInt()
                             .BuildReadOnly());
    videoCapacity_ = Add(Control("/video/capacity")
                             .Telemetry("", nullptr)
                             .ReadSimple(Source::kAircraft, Camera({"remain_record_duration"}))
                             .AsInt()
                             .FromInt()
                             .BuildReadOnly());
    rangeFinderState_ = Add(Control("/rangeFinder/state")
                                .Telemetry("", nullptr)
                                .Telemetry("desc", RangeFinderStateDescription)
                                .ReadSimpleDynamic(Source::kAircraft, Payload("measure_target_error_state"))
                                .AsEnum(properties::RangeFinderState::kUnknown)
                                .FromInt(rangeFinderStateEnums)
                                .BuildReadOnly());
    rangeFinderTarget_ = Add(Control("/rangeFinder/target")
                                 .Telemetry("", nullptr)
                                 .BuildReadOnlyCustom(
                                     [key = payloadPropertyKey_](const Value&, const nlohmann::json* data,
                                                                 Source source) -> Result<Value> {
                                       auto object = PayloadObject(data, source, ValueOr(key, std::string()));
                                       if (!object) {
                                         return Fail(std::move(object.error()));
                                       }
                                       auto target = ParseRangeFinderTarget(**object);
                                       if (!target) {
                                         return Fail(std::move(target.error()));
                                       }
                                       return Value::Of(*target);
                                     },
                                     Value::Of(Position{})));
    rangeFinderDistance_ = Add(Control("/rangeFinder/distance")
                                   .Telemetry("", nullptr)
                                   .ReadSimpleDynamic(Source::kAircraft, Payload("measure_target_distance"))
                                   .AsFloat()
                                   .FromFloat()
                                   .BuildReadOnly());
    auto LiveView = [&](const char* sub, const char* side) {
      return Add(Control(sub)
                     .Telemetry("", nullptr)
                     .ReadSimple(Source::kAircraft, Camera({"liveview_world_region", side}))
                     .AsFloat()
                     .FromFloat()
                     .BuildReadOnly());
    };
    liveViewLeft_ = LiveView("/liveView/left", "left");
    liveViewTop_ = LiveView("/liveView/top", "top");
    liveViewRight_ = LiveView("/liveView/right", "right");
    liveViewBottom_ = LiveView("/liveView/bottom", "bottom");
  }

  // The slots' device values.
  std::string DockCameraIndexInternal() override { return Capacity().Dock.CameraIndex; }
  std::optional<std::vector<Lens>> DockLensAvailableInternal() override { return Capacity().Dock.LensAvailable; }
  std::string DockParentSnInternal() override { return Capacity().Dock.ParentSn; }
  std::string DockVideoIndexInternal() override { return Capacity().Dock.VideoIndex; }
  std::string FpvCameraIndexInternal() override { return Capacity().Fpv.CameraIndex; }
  std::optional<std::vector<Lens>> FpvLensAvailableInternal() override { return Capacity().Fpv.LensAvailable; }
  std::string FpvParentSnInternal() override { return Capacity().Fpv.ParentSn; }
  std::string FpvVideoIndexInternal() override { return Capacity().Fpv.VideoIndex; }
  std::string PayloadCameraIndexInternal() override {
    std::string index = Capacity().Payload.CameraIndex;
    return index.empty() ? PayloadKey() : index;
  }
  std::optional<std::vector<Lens>> PayloadLensAvailableInternal() override {
    return Capacity().Payload.LensAvailable;
  }
  std::string PayloadParentSnInternal() override { return Capacity().Payload.ParentSn; }
  std::string PayloadVideoIndexInternal() override { return Capacity().Payload.VideoIndex; }

  bool DockIsOn() override { return Capacity().Dock.IsOn; }
  bool FpvIsOn() override { return Capacity().Fpv.IsOn; }
  bool PayloadIsOn() override { return Capacity().Payload.IsOn; }

  std::int64_t DockStreamError() override { return Streams().Dock.StreamError; }
  std::string DockStreamId() override { return Streams().Dock.StreamId; }
  bool DockStreamIsEnabled() override { return Streams().Dock.StreamIsEnabled; }
  Lens DockStreamLens() override { return Streams().Dock.StreamLens; }
  StreamQuality DockStreamQuality() override { return Streams().Dock.StreamQuality; }
  std::int64_t FpvStreamError() override { return Streams().Fpv.StreamError; }
  std::string FpvStreamId() override { return Streams().Fpv.StreamId; }
  bool FpvStreamIsEnabled() override { return Streams().Fpv.StreamIsEnabled; }
  Lens FpvStreamLens() override { return Streams().Fpv.StreamLens; }
  StreamQuality FpvStreamQuality() override { return Streams().Fpv.StreamQuality; }
  std::int64_t PayloadStreamError() override { return Streams().Payload.StreamError; }
  std::string PayloadStreamId() override { return Streams().Payload.StreamId; }
  bool PayloadStreamIsEnabled() override { return Streams().Payload.StreamIsEnabled; }
  Lens PayloadStreamLens() override { return Streams().Payload.StreamLens; }
  StreamQuality PayloadStreamQuality() override { return Streams().Payload.StreamQuality; }

  Status DockStreamLensSubscribe(const std::string& id, property::Callback callback) override {
    return StreamLensSubscribe(id, std::move(callback), &properties::LiveStatus::Dock);
  }
  Status FpvStreamLensSubscribe(const std::string& id, property::Callback callback) override {
    return StreamLensSubscribe(id, std::move(callback), &properties::LiveStatus::Fpv);
  }
  Status PayloadStreamLensSubscribe(const std::string& id, property::Callback callback) override {
    return StreamLensSubscribe(id, std::move(callback), &properties::LiveStatus::Payload);
  }
  Status DockStreamLensUnsubscribe(const std::string& id) override { return liveStatus_->Unsubscribe(id); }
  Status FpvStreamLensUnsubscribe(const std::string& id) override { return liveStatus_->Unsubscribe(id); }
  Status PayloadStreamLensUnsubscribe(const std::string& id) override { return liveStatus_->Unsubscribe(id); }

  properties::LiveCapacity LiveCapacity() override { return Capacity(); }
  Status LiveCapacitySubscribe(const std::string& id, property::Callback callback) override {
    return liveCapacity_->Subscribe(id, std::move(callback), /*skip_current=*/true);
  }
  Status LiveCapacityUnsubscribe(const std::string& id) override { return liveCapacity_->Unsubscribe(id); }
  properties::LiveStatus LiveStatus() override { return Streams(); }
  Status LiveStatusSubscribe(const std::string& id, property::Callback callback) override {
    return liveStatus_->Subscribe(id, std::move(callback), /*skip_current=*/true);
  }
  Status LiveStatusUnsubscribe(const std::string& id) override { return liveStatus_->Unsubscribe(id); }

  double LiveViewBottom() override { return ValueOr(liveViewBottom_, 0.0); }
  double LiveViewLeft() override { return ValueOr(liveViewLeft_, 0.0); }
  double LiveViewRight() override { return ValueOr(liveViewRight_, 0.0); }
  double LiveViewTop() override { return ValueOr(liveViewTop_, 0.0); }
  properties::Mode Mode() override { return ValueOr(mode_, properties::Mode::kUnknown); }
  property::Orientation Orientation() override { return ValueOr(orientation_, property::Orientation{}); }
  std::int64_t PhotoCapacity() override { return ValueOr<std::int64_t>(photoCapacity_, 0); }
  bool PhotoIsShooting() override { return ValueOr(photoIsShooting_, false); }
  std::vector<Lens> PhotoLenses() override { return ValueOr(photoLenses_, std::vector<Lens>{}); }
  Status PhotoLensesSubscribe(const std::string& id, property::Callback callback) override {
    return photoLenses_->Subscribe(id, std::move(callback), /*skip_current=*/true);
  }
  Status PhotoLensesUnsubscribe(const std::string& id) override { return photoLenses_->Unsubscribe(id); }
  double RangeFinderDistance() override { return ValueOr(rangeFinderDistance_, 0.0); }
  properties::RangeFinderState RangeFinderState() override {
    return ValueOr(rangeFinderState_, properties::RangeFinderState::kUnknown);
  }
  property::Position RangeFinderTarget() override { return ValueOr(rangeFinderTarget_, Position{}); }

  Status SetThermalGain(const Context& ctx, properties::ThermalGain gain) override {
    return thermalGain_->Set(ctx, Value::Of(gain));
  }
  Status SetThermalPalette(const Context& ctx, properties::ThermalPalette palette) override {
    return thermalPalette_->Set(ctx, Value::Of(palette));
  }
  Status SetThermalRangeIsOn(const Context& ctx, bool on) override { return thermalRangeIsOn_->Set(ctx, Value::Of(on)); }
  Status SetThermalRangeMax(const Context& ctx, std::int64_t max) override {
    return thermalRangeMax_->Set(ctx, Value::Of(max));
  }
  Status SetThermalRangeMin(const Context& ctx, std::int64_t min) override {
    return thermalRangeMin_->Set(ctx, Value::Of(min));
  }

  bool SplitScreenIsOn() override { return ValueOr(splitScreenIsOn_, false); }

  void StartPropertiesInternal(const Context& ctx) override {
    property::RunAll(ctx, all_);
  }

  properties::ThermalGain ThermalGain() override { return ValueOr(thermalGain_, properties::ThermalGain::kUnknown); }
  double ThermalMeasureMax() override { return ValueOr(thermalMeasureMax_, 0.0); }
  double ThermalMeasureMin() override { return ValueOr(thermalMeasureMin_, 0.0); }
  properties::ThermalPalette ThermalPalette() override {
    return ValueOr(thermalPalette_, properties::ThermalPalette::kUnknown);
  }
  bool ThermalRangeIsOn() override { return ValueOr(thermalRangeIsOn_, false); }
  std::int64_t ThermalRangeMax() override { return ValueOr<std::int64_t>(thermalRangeMax_, 0); }
  std::int64_t ThermalRangeMin() override { return ValueOr<std::int64_t>(thermalRangeMin_, 0); }
  std::int64_t VideoCapacity() override { return ValueOr<std::int64_t>(videoCapacity_, 0); }
  std::int64_t VideoDuration() override { return ValueOr<std::int64_t>(videoDuration_, 0); }
  bool VideoIsRecording() override { return ValueOr(videoIsRecording_, false); }
  std::vector<Lens> VideoLenses() override { return ValueOr(videoLenses_, std::vector<Lens>{}); }
  Status VideoLensesSubscribe(const std::string& id, property::Callback callback) override {
    return videoLenses_->Subscribe(id, std::move(callback), /*skip_current=*/true);
  }
  Status VideoLensesUnsubscribe(const std::string& id) override { return videoLenses_->Unsubscribe(id); }
  double ZoomColor() override { return ValueOr(zoomColor_, 0.0); }
  double ZoomThermal() override { return ValueOr(zoomThermal_, 0.0); }

 private:
  std::string PayloadKey() { return ValueOr(payloadPropertyKey_, std::string()); }
  properties::LiveCapacity Capacity() { return ValueOr(liveCapacity_, properties::LiveCapacity{}); }
  properties::LiveStatus Streams() { return ValueOr(liveStatus_, properties::LiveStatus{}); }

  tarvo::Status StreamLensSubscribe(const std::string& id, property::Callback callback,
                                    LiveStatusElem properties::LiveStatus::*slot) {
    return liveStatus_->Subscribe(
        id,
        [callback = std::move(callback), slot](const Value& v) {
          if (const auto* s = v.As<properties::LiveStatus>()) {
            callback(Value::Of((s->*slot).StreamLens));
          }
        },
        /*skip_current=*/true);
  }

  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  // Every property in creation order.
  std::vector<PropertyPtr> all_;

  PropertyPtr liveCapacity_;
  PropertyPtr liveStatus_;
  PropertyPtr payloadPropertyKey_;
  PropertyPtr mode_;
  PropertyPtr zoomColor_;
  PropertyPtr zoomThermal_;
  PropertyPtr orientation_;
  WritablePtr thermalPalette_;
  WritablePtr thermalGain_;
  WritablePtr thermalRangeIsOn_;
  WritablePtr thermalRangeMin_;
  WritablePtr thermalRangeMax_;
  PropertyPtr thermalMeasureMin_;
  PropertyPtr thermalMeasureMax_;
  PropertyPtr splitScreenIsOn_;
  PropertyPtr photoIsShooting_;
  PropertyPtr photoLenses_;
  PropertyPtr videoLenses_;
  PropertyPtr photoCapacity_;
  PropertyPtr videoIsRecording_;
  PropertyPtr videoDuration_;
  PropertyPtr videoCapacity_;
  PropertyPtr rangeFinderState_;
  PropertyPtr rangeFinderTarget_;
  PropertyPtr rangeFinderDistance_;
  PropertyPtr liveViewLeft_;
  PropertyPtr liveViewTop_;
  PropertyPtr liveViewRight_;
  PropertyPtr liveViewBottom_;
};

}  // namespace

std::shared_ptr<PropertiesInternal> New(const logging::Logger& log, std::shared_ptr<shared::Component> cmpt,
                                        std::shared_ptr<router::Router> router, const std::string& devices_prefix,
                                        const std::string& streams_prefix, const std::string& controls_prefix) {
  return std::make_shared<PropertiesImp>(log, std::move(cmpt), std::move(router), devices_prefix, streams_prefix,
                                         controls_prefix);
}

}  // namespace tarvo::dji::cameras::properties
