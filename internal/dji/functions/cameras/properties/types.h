// The camera values of a docked system and their DJI forms: the camera mode,
// the live-stream quality, the thermal palette and gain, the laser range
// finder, the camera lens, and the two records of the dock's live video:
// which cameras it can stream from (LiveCapacity) and which streams run
// (LiveStatus), each split into the three camera slots payload, fpv and dock.
//
// Enumerations start at 1; 0 is held until a first value is read and reads as
// "unknown". Nothing here keeps state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "internal/dji/shared/property/convert.h"
#include "internal/dji/shared/property/value.h"

namespace tarvo::dji::cameras::properties {

using property::Position;
using property::Value;

enum class Mode : std::int64_t { kUnknown = 0, kPhoto = 1, kVideo = 2, kSmartLowLight = 3, kPanorama = 4, kBusy = 5 };
enum class StreamQuality : std::int64_t {
  kUnknown = 0,
  kAuto = 1,
  kLow = 2,
  kStandard = 3,
  kHigh = 4,
  kUltraHigh = 5,
};
enum class ThermalPalette : std::int64_t {
  kUnknown = 0,
  kWhiteHot = 1,
  kBlackHot = 2,
  kRedHot = 3,
  kGreenHot = 4,
  kRainbow = 5,
  kIronbow = 6,
  kIceFire = 7,
  kColor1 = 8,
  kColor2 = 9,
  kRain = 10,
};
enum class ThermalGain : std::int64_t { kUnknown = 0, kLow = 1, kHigh = 2, kAuto = 3 };
enum class RangeFinderState : std::int64_t { kUnknown = 0, kNormal = 1, kTooClose = 2, kTooFar = 3, kNoSignal = 4 };
// Any other value is a lens without a name ("unknown").
enum class Lens : std::int64_t { kUnknown = 0, kCurrent = 1, kWide = 2, kZoom = 3, kIr = 4 };

// The DJI integer of each value.
extern const property::IntEnumTable<Mode> modeEnums;
extern const property::IntEnumTable<ThermalPalette> thermalPaletteEnums;
extern const property::IntEnumTable<ThermalGain> thermalGainEnums;
extern const property::IntEnumTable<RangeFinderState> rangeFinderStateEnums;
extern const property::IntEnumTable<StreamQuality> streamQualityEnums;

std::string String(StreamQuality q);
// The DJI "video_quality"; -1 and "failed to convert stream quality enum to
// int: enum value out of bound" for a quality without one.
Result<std::int64_t> Code(StreamQuality q);

std::string String(Lens l);
// "normal" for the current lens.
std::string DjiCodeStream(Lens l);
// "vision" for the wide lens of the aircraft models that name it so.
std::string DjiCodeStorage(Lens l, const std::string& aircraft_model_key);
// Exact, case included; 0 for any other text.
Lens LensFromStr(const std::string& text);

struct LiveCapacityElem {
  bool IsOn = false;
  std::string ParentSn;
  std::string CameraIndex;
  std::string VideoIndex;
  // Absent for a camera without videos and a slot that never held one.
  std::optional<std::vector<Lens>> LensAvailable;
  friend bool operator==(const LiveCapacityElem&, const LiveCapacityElem&) = default;
};

struct LiveCapacity {
  LiveCapacityElem Dock;
  LiveCapacityElem Fpv;
  LiveCapacityElem Payload;
  friend bool operator==(const LiveCapacity&, const LiveCapacity&) = default;
};

struct LiveStatusElem {
  bool StreamIsEnabled = false;
  std::int64_t StreamError = 0;  // a DJI result code
  std::string StreamId;
  properties::StreamQuality StreamQuality = properties::StreamQuality::kUnknown;
  Lens StreamLens = Lens::kUnknown;
  friend bool operator==(const LiveStatusElem&, const LiveStatusElem&) = default;
};

struct LiveStatus {
  LiveStatusElem Dock;
  LiveStatusElem Fpv;
  LiveStatusElem Payload;
  friend bool operator==(const LiveStatus&, const LiveStatus&) = default;
};

void to_json(nlohmann::json& j, const LiveCapacityElem& e);
void to_json(nlohmann::json& j, const LiveCapacity& c);
void to_json(nlohmann::json& j, const LiveStatusElem& e);
void to_json(nlohmann::json& j, const LiveStatus& s);

// The DJI "live_capacity" object and "live_status" list.
Result<LiveCapacity> ParseLiveCapacity(const nlohmann::json& object);
Result<LiveStatus> ParseLiveStatus(const nlohmann::json& list);
// "measure_target_longitude", "measure_target_latitude", "measure_target_altitude".
Result<Position> ParseRangeFinderTarget(const nlohmann::json& object);
// A video id of the FPV camera.
bool isFpvStreamId(const std::string& video_id);

// Telemetry converters; "type conversion failed" for a value of another type.
Result<Value> ModeDescription(const Value& v);
Result<Value> ThermalPaletteDescription(const Value& v);
Result<Value> RangeFinderStateDescription(const Value& v);
Result<Value> LensArrayDescription(const Value& v);
Result<Value> LiveCapacityDockIsOn(const Value& v);
Result<Value> LiveCapacityFpvIsOn(const Value& v);
Result<Value> LiveCapacityPayloadIsOn(const Value& v);

// One field of one slot of a LiveStatus: the enabled flag, the result code
// and its text, the id, the quality and its text, the lens and its text.
Result<Value> LiveStatusDockStreamIsEnabled(const Value& v);
Result<Value> LiveStatusDockStreamError(const Value& v);
Result<Value> LiveStatusDockStreamErrorDesc(const Value& v);
Result<Value> LiveStatusDockStreamId(const Value& v);
Result<Value> LiveStatusDockStreamQuality(const Value& v);
Result<Value> LiveStatusDockStreamQualityDesc(const Value& v);
Result<Value> LiveStatusDockStreamLens(const Value& v);
Result<Value> LiveStatusDockStreamLensDesc(const Value& v);
Result<Value> LiveStatusFpvStreamIsEnabled(const Value& v);
Result<Value> LiveStatusFpvStreamError(const Value& v);
Result<Value> LiveStatusFpvStreamErrorDesc(const Value& v);
Result<Value> LiveStatusFpvStreamId(const Value& v);
Result<Value> LiveStatusFpvStreamQuality(const Value& v);
Result<Value> LiveStatusFpvStreamQualityDesc(const Value& v);
Result<Value> LiveStatusFpvStreamLens(const Value& v);
Result<Value> LiveStatusFpvStreamLensDesc(const Value& v);
Result<Value> LiveStatusPayloadStreamIsEnabled(const Value& v);
Result<Value> LiveStatusPayloadStreamError(const Value& v);
Result<Value> LiveStatusPayloadStreamErrorDesc(const Value& v);
Result<Value> LiveStatusPayloadStreamId(const Value& v);
Result<Value> LiveStatusPayloadStreamQuality(const Value& v);
Result<Value> LiveStatusPayloadStreamQualityDesc(const Value& v);
Result<Value> LiveStatusPayloadStreamLens(const Value& v);
Result<Value> LiveStatusPayloadStreamLensDesc(const Value& v);

}  // namespace tarvo::dji::cameras::properties
