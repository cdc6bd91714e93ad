/*
 * Turns the JSON that the dock and aircraft send into the camera types, and those types into
 * descriptions, DJI codes and JSON. The two live parsers sort cameras and streams into the dock,
 * FPV and payload slots by the numbers in their index or id, and the small converters at the end
 * then take one field out of a parsed record. A parser returns a whole record or an error, never a
 * part. It knows nothing of earlier messages, so a slot that a message leaves out comes back with
 * default values for the caller to merge.
 */
#include "internal/dji/functions/cameras/properties/types.h"

#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/dji/messaging/v1/jobs/jobs.h"

namespace tarvo::dji::cameras::properties {

using property::ErrEnumOutOfBound;
using property::ErrTypeConversion;
using property::ErrValueNotFound;

// The left side is the code in the message, the right side the platform's value. The two are
// numbered separately, so a code must go through the table and not be cast.
const property::IntEnumTable<Mode> modeEnums = {
    {0, Mode::kPhoto}, {1, Mode::kVideo}, {2, Mode::kSmartLowLight}, {3, Mode::kPanorama}, {-1, Mode::kBusy}};
// The codes have gaps: 4, 7, 9 and 10 have no palette here. Code 8 is ice fire, which the platform
// publishes as 7.
const property::IntEnumTable<ThermalPalette> thermalPaletteEnums = {
    {0, ThermalPalette::kWhiteHot}, {1, ThermalPalette::kBlackHot}, {2, ThermalPalette::kRedHot},
    {3, ThermalPalette::kGreenHot}, {5, ThermalPalette::kRainbow},  {6, ThermalPalette::kIronbow},
    {8, ThermalPalette::kIceFire},  {11, ThermalPalette::kColor1},  {12, ThermalPalette::kColor2},
    {13, ThermalPalette::kRain}};
const property::IntEnumTable<ThermalGain> thermalGainEnums = {
    {0, ThermalGain::kLow}, {1, ThermalGain::kHigh}, {2, ThermalGain::kAuto}};
const property::IntEnumTable<RangeFinderState> rangeFinderStateEnums = {{0, RangeFinderState::kNormal},
                                                                        {1, RangeFinderState::kTooClose},
                                                                        {2, RangeFinderState::kTooFar},
                                                                        {3, RangeFinderState::kNoSignal}};
// Used in both directions: ParseLiveStatus goes from code to quality, and Code searches it
// backwards. Each quality should keep a single code, or Code would return whichever comes first.
const property::IntEnumTable<StreamQuality> streamQualityEnums = {{0, StreamQuality::kAuto},
                                                                  {1, StreamQuality::kLow},
                                                                  {2, StreamQuality::kStandard},
                                                                  {3, StreamQuality::kHigh},
                                                                  {4, StreamQuality::kUltraHigh}};

namespace {

// An enumerator without an entry gives "unknown" instead of an error, so a value added to an enum
// but not to its text map is published as "unknown" without any sign of failure.
template <class E>
std::string TextOf(E value, const std::map<E, const char*>& texts) {
  auto it = texts.find(value);
  return it == texts.end() ? "unknown" : it->second;
}

const std::map<Mode, const char*> kModeTexts = {{Mode::kPhoto, "photo"},
                                                {Mode::kVideo, "video"},
                                                {Mode::kSmartLowLight, "smart low-light photo"},
                                                {Mode::kPanorama, "panorama"},
                                                {Mode::kBusy, "busy"}};
const std::map<StreamQuality, const char*> kQualityTexts = {{StreamQuality::kAuto, "auto"},
                                                            {StreamQuality::kLow, "low definition"},
                                                            {StreamQuality::kStandard, "standard definition"},
                                                            {StreamQuality::kHigh, "high definition"},
                                                            {StreamQuality::kUltraHigh, "ultra high definition"}};
const std::map<ThermalPalette, const char*> kPaletteTexts = {
    {ThermalPalette::kWhiteHot, "white hot"}, {ThermalPalette::kBlackHot, "black hot"},
    {ThermalPalette::kRedHot, "red hot"},     {ThermalPalette::kGreenHot, "green hot"},
    {ThermalPalette::kRainbow, "rainbow"},    {ThermalPalette::kIronbow, "ironbow"},
    {ThermalPalette::kIceFire, "ice fire"},   {ThermalPalette::kColor1, "color 1"},
    {ThermalPalette::kColor2, "color 2"},     {ThermalPalette::kRain, "rain"}};
const std::map<RangeFinderState, const char*> kRangeFinderTexts = {{RangeFinderState::kNormal, "normal"},
                                                                   {RangeFinderState::kTooClose, "too close"},
                                                                   {RangeFinderState::kTooFar, "too far"},
                                                                   {RangeFinderState::kNoSignal, "no signal"}};
const std::map<Lens, const char*> kLensTexts = {
    {Lens::kCurrent, "current"}, {Lens::kWide, "wide"}, {Lens::kZoom, "zoom"}, {Lens::kIr, "ir"}};
// The stream and storage maps differ in one entry: the current lens is "normal" in a stream and
// "current" in the storage settings.
const std::map<Lens, const char*> kLensStreamCodes = {
    {Lens::kCurrent, "normal"}, {Lens::kWide, "wide"}, {Lens::kZoom, "zoom"}, {Lens::kIr, "ir"}};
const std::map<Lens, const char*> kLensStorageCodes = {
    {Lens::kCurrent, "current"}, {Lens::kWide, "wide"}, {Lens::kZoom, "zoom"}, {Lens::kIr, "ir"}};

// Fails only when the value holds another type than E. An enumerator missing from the texts still
// succeeds, with "unknown".
template <class E>
Result<Value> Describe(const Value& v, const std::map<E, const char*>& texts) {
  const E* e = v.As<E>();
  if (e == nullptr) {
    return Fail(ErrTypeConversion);
  }
  return Value::Of(TextOf(*e, texts));
}

// Names the field in the text and carries ErrTypeConversion as the cause, so the log shows where a
// live capacity message broke.
Error Parsing(const char* what) { return Error(std::string("error parsing ") + what, Error(ErrTypeConversion)); }

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Null means the key is absent. A key present with JSON null gives a valid pointer, so callers
// still check the type. The pointer leads into the given object and is good only while that object
// lives unchanged.
const nlohmann::json* Member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// T is named by the caller and fixes the type stored in the result, because a later As must ask
// for exactly that type. The field function gets a record that is known to be there.
template <class T, class F>
Result<Value> FromStatus(const Value& v, F field) {
  const auto* s = v.As<LiveStatus>();
  if (s == nullptr) {
    return Fail(ErrTypeConversion);
  }
  return Value::Of(T(field(*s)));
}

// Like FromStatus, but the stored type is whatever the field function returns, which is bool for
// the converters below.
template <class F>
Result<Value> FromCapacity(const Value& v, F field) {
  const auto* c = v.As<LiveCapacity>();
  if (c == nullptr) {
    return Fail(ErrTypeConversion);
  }
  return Value::Of(field(*c));
}

}  // namespace

std::string String(StreamQuality q) { return TextOf(q, kQualityTexts); }

// Searches the table for the value, so kHigh gives 3. A quality that the table lacks is an error,
// since there is no code that could stand for it.
Result<std::int64_t> Code(StreamQuality q) {
  for (const auto& [code, value] : streamQualityEnums) {
    if (value == q) {
      return code;
    }
  }
  return Fail(Error(ErrEnumOutOfBound), "failed to convert stream quality enum to int");
}

std::string String(Lens l) { return TextOf(l, kLensTexts); }
std::string DjiCodeStream(Lens l) { return TextOf(l, kLensStreamCodes); }

// These four models store the wide lens under the name "vision". For example, kWide gives "vision"
// with "0-91-0" and "wide" with any key not listed; the other lenses do not depend on the model.
std::string DjiCodeStorage(Lens l, const std::string& aircraft_model_key) {
  if (l == Lens::kWide && (aircraft_model_key == "0-91-0" || aircraft_model_key == "0-91-1" ||
                           aircraft_model_key == "0-100-0" || aircraft_model_key == "0-100-1")) {
    return "vision";
  }
  return TextOf(l, kLensStorageCodes);
}

// Reads stream and storage names alike, so "normal" and "current" give the same lens, as do "wide"
// and "vision". Other text gives kUnknown and not an error, so one new lens name does not cost the
// whole message.
Lens LensFromStr(const std::string& text) {
  if (text == "current" || text == "normal") {
    return Lens::kCurrent;
  }
  if (text == "wide" || text == "vision") {
    return Lens::kWide;
  }
  if (text == "zoom") {
    return Lens::kZoom;
  }
  if (text == "ir") {
    return Lens::kIr;
  }
  return Lens::kUnknown;
}

void to_json(nlohmann::json& j, const LiveCapacityElem& e) {
  j = {{"isOn", e.IsOn}, {"parentSn", e.ParentSn}, {"cameraIndex", e.CameraIndex}, {"videoIndex", e.VideoIndex}};
  // Keeps two cases apart: null when no video was reported, and [] when a video was reported but
  // offers no lens besides the current one.
  j["lensAvailable"] = e.LensAvailable ? nlohmann::json(*e.LensAvailable) : nlohmann::json();
}
void to_json(nlohmann::json& j, const LiveCapacity& c) {
  j = {{"dock", c.Dock}, {"fpv", c.Fpv}, {"payload", c.Payload}};
}
void to_json(nlohmann::json& j, const LiveStatusElem& e) {
  j = {{"isEnabled", e.StreamIsEnabled},
       {"error", e.StreamError},
       {"id", e.StreamId},
       {"quality", e.StreamQuality},
       {"lens", e.StreamLens}};
}
void to_json(nlohmann::json& j, const LiveStatus& s) {
  j = {{"dock", s.Dock}, {"fpv", s.Fpv}, {"payload", s.Payload}};
}

// Works in two passes: the first checks every device and camera and collects them in one flat
// list, the second assigns them to slots. Any missing or mistyped field fails the whole message,
// so the caller never gets a record with some cameras silently lost.
Result<LiveCapacity> ParseLiveCapacity(const nlohmann::json& object) {
  // The type is checked before the lookup, so a message that is not an object ends in the same
  // device_list error as one without the key.
  const nlohmann::json* devices = object.is_object() ? Member(object, "device_list") : nullptr;
  if (devices == nullptr || !devices->is_array()) {
    return Fail(Parsing("device_list"));
  }
  std::vector<LiveCapacityElem> cameras;
  for (const auto& device : *devices) {
    if (!device.is_object()) {
      return Fail(Parsing("devices"));
    }
    const nlohmann::json* sn = Member(device, "sn");
    if (sn == nullptr || !sn->is_string()) {
      return Fail(Parsing("sn"));
    }
    const nlohmann::json* camera_list = Member(device, "camera_list");
    if (camera_list == nullptr || !camera_list->is_array()) {
      return Fail(Parsing("camera_list"));
    }
    for (const auto& camera : *camera_list) {
      if (!camera.is_object()) {
        return Fail(Parsing("camera"));
      }
      LiveCapacityElem elem;
      // Being listed is what makes a camera available. A slot that no camera fills keeps the
      // default element.
      elem.IsOn = true;
      // The serial number belongs to the device around the list, so all cameras of one device
      // share it.
      elem.ParentSn = sn->get<std::string>();
      const nlohmann::json* index = Member(camera, "camera_index");
      if (index == nullptr || !index->is_string()) {
        return Fail(Parsing("camera_index"));
      }
      elem.CameraIndex = index->get<std::string>();
      const nlohmann::json* videos = Member(camera, "video_list");
      if (videos == nullptr || !videos->is_array()) {
        return Fail(Parsing("video_list"));
      }
      // Each video overwrites the one before, so the last in the list supplies both the index and
      // the lenses. With an empty list the index stays empty and the lenses stay unset, as for the
      // dock camera in the tests.
      for (const auto& video : *videos) {
        if (!video.is_object()) {
          return Fail(Parsing("video"));
        }
        const nlohmann::json* video_index = Member(video, "video_index");
        if (video_index == nullptr || !video_index->is_string()) {
          return Fail(Parsing("video_index"));
        }
        const nlohmann::json* types = Member(video, "switchable_video_types");
        if (types == nullptr || !types->is_array()) {
          return Fail(Parsing("switchable_video_types"));
        }
        std::vector<Lens> lenses;
        for (const auto& t : *types) {
          if (!t.is_string()) {
            return Fail(Parsing("switchable_video_types"));
          }
          const Lens lens = LensFromStr(t.get<std::string>());
          // The current lens is not a choice to switch to and is left out. Unknown names are kept:
          // "normal", "wide", "x" gives kWide and kUnknown, and "normal" alone gives an empty
          // list.
          if (lens != Lens::kCurrent) {
            lenses.push_back(lens);
          }
        }
        elem.VideoIndex = video_index->get<std::string>();
        elem.LensAvailable = std::move(lenses);
      }
      cameras.push_back(std::move(elem));
    }
  }
  LiveCapacity out;
  // Flags mark a taken slot rather than the index text, so that a camera with an empty index still
  // counts as the payload and a second one is refused.
  bool dock = false;
  bool fpv = false;
  bool payload = false;
  for (auto& camera : cameras) {
    // The match is at the start and includes the last dash: "165-0-7" is a dock camera, while
    // "1165-0-7" would go to the payload slot.
    if (StartsWith(camera.CameraIndex, "165-0-")) {
      if (dock) {
        return Fail("multiple dock cameras found");
      }
      dock = true;
      out.Dock = std::move(camera);
    } else if (StartsWith(camera.CameraIndex, "39-0-") || StartsWith(camera.CameraIndex, "176-0-")) {
      if (fpv) {
        return Fail("multiple fpv cameras found");
      }
      fpv = true;
      out.Fpv = std::move(camera);
    } else {
      // Every index that is neither dock nor FPV lands here, so two such cameras on any devices
      // fail the message; there is one payload slot and no rule for choosing between them.
      if (payload) {
        return Fail("multiple payload (default) cameras found");
      }
      payload = true;
      out.Payload = std::move(camera);
    }
  }
  return out;
}

// In a stream id the camera index follows the serial number, as in "AIR1/39-0-7/normal-0". The
// leading slash ties the match to the start of that part, so "/139-0-7" does not pass.
bool isFpvStreamId(const std::string& video_id) {
  return video_id.find("/39-0-") != std::string::npos || video_id.find("/176-0-") != std::string::npos;
}

// Reads and assigns in a single pass. The first bad element ends it with an error and drops the
// slots already filled, so one unreadable stream holds back the update of all three.
Result<LiveStatus> ParseLiveStatus(const nlohmann::json& list) {
  if (!list.is_array()) {
    return Fail(ErrTypeConversion);
  }
  // Built on the first call and reused by later ones.
  static const property::Converter kQuality =
      property::EnumFromInt<StreamQuality>(property::IntFromJSON, streamQualityEnums);
  LiveStatus out;
  for (const auto& item : list) {
    if (!item.is_object()) {
      return Fail(ErrTypeConversion);
    }
    LiveStatusElem elem;
    const nlohmann::json* error = Member(item, "error_status");
    if (error == nullptr) {
      return Fail(ErrTypeConversion);
    }
    auto code = property::IntFromJSON(Value::Of(*error));
    // The converter's own error is passed on unchanged, because the caller tells an unknown value
    // such as 65535, which stays silent, from a mistyped one, which is logged.
    if (!code) {
      return Fail(std::move(code.error()));
    }
    elem.StreamError = *code->As<std::int64_t>();
    const nlohmann::json* status = Member(item, "status");
    if (status == nullptr) {
      return Fail(ErrTypeConversion);
    }
    // The message gives the status as a number: 1 enables the stream and 0 disables it.
    auto enabled = property::BoolFromJSON(Value::Of(*status));
    if (!enabled) {
      return Fail(std::move(enabled.error()));
    }
    elem.StreamIsEnabled = *enabled->As<bool>();
    const nlohmann::json* id = Member(item, "video_id");
    if (id == nullptr || !id->is_string()) {
      return Fail(ErrTypeConversion);
    }
    elem.StreamId = id->get<std::string>();
    const nlohmann::json* quality = Member(item, "video_quality");
    if (quality == nullptr) {
      return Fail(ErrTypeConversion);
    }
    // A quality outside codes 0 to 4 fails the list, unlike the lens further down, where an
    // unlisted name becomes kUnknown.
    auto q = kQuality(Value::Of(*quality));
    if (!q) {
      return Fail(std::move(q.error()));
    }
    elem.StreamQuality = *q->As<StreamQuality>();
    const nlohmann::json* type = Member(item, "video_type");
    if (type == nullptr || !type->is_string()) {
      return Fail(ErrTypeConversion);
    }
    elem.StreamLens = LensFromStr(type->get<std::string>());

    // A slot is taken once it holds a stream id; elements without one go to
    // the payload slot and the last of them stands.
    if (elem.StreamId.find("/165-0-") != std::string::npos) {
      if (!out.Dock.StreamId.empty()) {
        return Fail("multiple dock streams found");
      }
      out.Dock = std::move(elem);
    } else if (isFpvStreamId(elem.StreamId)) {
      if (!out.Fpv.StreamId.empty()) {
        return Fail("multiple fpv streams found");
      }
      out.Fpv = std::move(elem);
    } else {
      // Order matters for elements without an id: two of them in a row leave the second, and one
      // with an id may then replace it, but after an element with an id any further payload
      // element fails the list.
      if (!out.Payload.StreamId.empty()) {
        return Fail("multiple payload (default) streams found");
      }
      out.Payload = std::move(elem);
    }
  }
  return out;
}

// Longitude decides whether there is a target at all: without it the result is ErrValueNotFound.
// Once it is there, latitude and altitude must be numbers too, and a missing one is
// ErrTypeConversion, so half a position is never returned.
Result<Position> ParseRangeFinderTarget(const nlohmann::json& object) {
  const nlohmann::json* lon = object.is_object() ? Member(object, "measure_target_longitude") : nullptr;
  if (lon == nullptr) {
    return Fail(ErrValueNotFound);
  }
  const nlohmann::json* lat = Member(object, "measure_target_latitude");
  if (!lon->is_number() || lat == nullptr || !lat->is_number()) {
    return Fail(ErrTypeConversion);
  }
  const nlohmann::json* alt = Member(object, "measure_target_altitude");
  if (alt == nullptr || !alt->is_number()) {
    return Fail(ErrTypeConversion);
  }
  return Position{.Latitude = lat->get<double>(), .Longitude = lon->get<double>(), .Altitude = alt->get<double>()};
}

Result<Value> ModeDescription(const Value& v) { return Describe(v, kModeTexts); }
Result<Value> ThermalPaletteDescription(const Value& v) { return Describe(v, kPaletteTexts); }
Result<Value> RangeFinderStateDescription(const Value& v) { return Describe(v, kRangeFinderTexts); }

// Gives one text per lens in the same order, with repeats kept, so that entries of the list and
// its description match by position: zoom, ir and an unlisted lens give ["zoom","ir","unknown"].
Result<Value> LensArrayDescription(const Value& v) {
  const auto* lenses = v.As<std::vector<Lens>>();
  if (lenses == nullptr) {
    return Fail(ErrTypeConversion);
  }
  std::vector<std::string> out;
  out.reserve(lenses->size());
  for (Lens l : *lenses) {
    out.push_back(String(l));
  }
  return Value::Of(std::move(out));
}

// The three isOn converters read the same record, so a single live capacity reading supplies the
// topics of all slots.
Result<Value> LiveCapacityDockIsOn(const Value& v) {
  return FromCapacity(v, [](const LiveCapacity& c) { return c.Dock.IsOn; });
}
Result<Value> LiveCapacityFpvIsOn(const Value& v) {
  return FromCapacity(v, [](const LiveCapacity& c) { return c.Fpv.IsOn; });
}
Result<Value> LiveCapacityPayloadIsOn(const Value& v) {
  return FromCapacity(v, [](const LiveCapacity& c) { return c.Payload.IsOn; });
}

// The eight converters of one slot.
#define TARVO_CAMERAS_STREAM_CONVERTERS(SLOT)                                                              \
  Result<Value> LiveStatus##SLOT##StreamIsEnabled(const Value& v) {                                        \
    return FromStatus<bool>(v, [](const LiveStatus& s) { return s.SLOT.StreamIsEnabled; });                 \
  }                                                                                                        \
  Result<Value> LiveStatus##SLOT##StreamError(const Value& v) {                                            \
    return FromStatus<std::int64_t>(v, [](const LiveStatus& s) { return s.SLOT.StreamError; });             \
  }                                                                                                        \
  Result<Value> LiveStatus##SLOT##StreamErrorDesc(const Value& v) {                                        \
    return FromStatus<std::string>(                                                                        \
        v, [](const LiveStatus& s) { return jobs::ResultString(static_cast<jobs::Result>(s.SLOT.StreamError)); }); \
  }                                                                                                        \
  Result<Value> LiveStatus##SLOT##StreamId(const Value& v) {                                               \
    return FromStatus<std::string>(v, [](const LiveStatus& s) { return s.SLOT.StreamId; });                 \
  }                                                                                                        \
  Result<Value> LiveStatus##SLOT##StreamQuality(const Value& v) {                                          \
    return FromStatus<StreamQuality>(v, [](const LiveStatus& s) { return s.SLOT.StreamQuality; });          \
  }                                                                                                        \
  Result<Value> LiveStatus##SLOT##StreamQualityDesc(const Value& v) {                                      \
    return FromStatus<std::string>(v, [](const LiveStatus& s) { return String(s.SLOT.StreamQuality); });    \
  }                                                                                                        \
  Result<Value> LiveStatus##SLOT##StreamLens(const Value& v) {                                             \
    return FromStatus<Lens>(v, [](const LiveStatus& s) { return s.SLOT.StreamLens; });                      \
  }                                                                                                        \
  Result<Value> LiveStatus##SLOT##StreamLensDesc(const Value& v) {                                         \
    return FromStatus<std::string>(v, [](const LiveStatus& s) { return String(s.SLOT.StreamLens); });       \
  }

// The argument is used twice, as part of the function names and as the member read from
// LiveStatus, so it must be spelled exactly like that member. The names must also match their
// declarations, or the functions defined here are not the ones callers link to.
TARVO_CAMERAS_STREAM_CONVERTERS(Dock)
TARVO_CAMERAS_STREAM_CONVERTERS(Fpv)
TARVO_CAMERAS_STREAM_CONVERTERS(Payload)

#undef TARVO_CAMERAS_STREAM_CONVERTERS

}  // namespace tarvo::dji::cameras::properties
