/*
 * Turns a JSON settings object and a stored login into a Settings value, or a failure that says
 * which required or malformed part stopped it. Keys with a plain type go through one declarative
 * spec into an intermediate struct, whose fields are then copied over. Nested objects and lists
 * are picked apart by hand with small lookup helpers that answer a null pointer for what is
 * absent. Problems fall into two classes: some end the read with a failure, others fall back to a
 * default, with or without a log line. The target is filled step by step, so after a failure it
 * holds a mix of new and former values and should not be used.
 */
#include "internal/spot/settings.h"

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/duration/duration.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::spot {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
namespace st = ::tarvo::settings;
namespace ts = ::tarvo::spot;

// The keys with a plain type, read through one declaration. Every problem is
// silent: a value of the wrong type keeps the default without a word.
struct Plain {
  std::string name;
  std::string address;
  bool takeControlAtStartUp = false;
  bool autoClearBehaviorFaults = false;
  bool enterpriseModel = true;
  // The initial values from here on are repeated as defaults in PlainSpec, so a change to one has
  // to be made in the other as well.
  milliseconds pubIntervalWorldObjects{200};
  milliseconds pubIntervalLocalGrids{200};
  milliseconds pubIntervalImages{200};
  milliseconds pubIntervalSpotcamData{200};
  milliseconds pollIntervalImageSources{60000};
  milliseconds downloadGraphInterval{10000};
  bool automaticallyRecordMap = false;
  std::string tabletServiceIP;
  std::string dataAcquisitionUploadDirectory;
  bool automaticallyDownloadNewData = false;
  milliseconds downloadNewDataPeriod{60000};
  // This default stands in three places: here, in PlainSpec and in ReadSettings, where it is a
  // float.
  double spotcamPanOffset = 144.0;
  double spotcamTiltOffset = 0.0;
  std::int64_t spotcamDefaultBitrate = 0;
  ts::DockId dockingStationId = 0;
  // Read by ReadSettings from the settings object itself; declared so that
  // the decoding knows them.
  json username;
  json password;
  json estop;
  json tabletServices;
  json automaticDownloadFileAttributes;
  json spotcamCalibrations;
  json dataStreams;
  json metadataStreams;
  json thermalImageTypes;
};

// A period in milliseconds: a JSON number, its fraction dropped; zero or
// less leaves the default (out starts from it).
std::optional<std::string> ReadMilliseconds(const json& value, milliseconds& out) {
  // A returned text means the value was refused; an empty optional means it was accepted, even if
  // out was left alone.
  if (!value.is_number()) {
    return "expected a number";
  }
  const double whole = std::trunc(value.get<double>());
  // The test runs after the fraction is dropped, so 0.9 becomes 0 and keeps the default, while
  // 250.9 gives 250 ms. Written as a negation, it also catches NaN, for which each comparison is
  // false.
  if (!(whole > 0)) {
    return std::nullopt;
  }
  // Beyond about 292 years a count of nanoseconds no longer fits.
  constexpr double kLimit = 9.0e12;
  // The limit of 9.0e12 ms is 9.0e18 ns, just under the largest 64-bit count of about 9.22e18, so
  // a later conversion to nanoseconds cannot overflow. The cap is applied before the cast, since
  // casting a double that is too large for the integer is undefined.
  out = milliseconds(static_cast<std::int64_t>(std::min(whole, kLimit)));
  return std::nullopt;
}

std::optional<std::string> ReadWholeNumber(const json& value, std::int64_t& out) {
  if (!value.is_number()) {
    return "expected a number";
  }
  const double whole = std::trunc(value.get<double>());
  constexpr double kLimit = 9.2e18;
  // The bounds lie inside the 64-bit range of about 9.22e18, so 1e300 becomes 9.2e18 instead of an
  // undefined cast. NaN is handled first because std::clamp would hand it through unchanged.
  out = std::isnan(whole) ? 0 : static_cast<std::int64_t>(std::clamp(whole, -kLimit, kLimit));
  return std::nullopt;
}

// Adapts DockIdFromJSON to the reader signature the spec expects; out is untouched when there is
// no id.
std::optional<std::string> ReadDockId(const json& value, ts::DockId& out) {
  const auto id = ts::DockIdFromJSON(value);
  if (!id) {
    return "expected a number";
  }
  out = *id;
  return std::nullopt;
}

// Switches off the log line for both a missing and an invalid key. It is a template because the
// builders for texts, flags, numbers and custom readers have different types, and each has to come
// back as its own type to fit into the spec.
template <class B>
B Silent(B builder) {
  return std::move(builder).OnMissing(st::Policy::kSilent).OnInvalid(st::Policy::kSilent);
}

// Declares one interval key. The default covers a missing key as well as zero or a negative
// number, because ReadMilliseconds accepts those without writing to the member.
st::ValueSetting<Plain, milliseconds> Period(std::string name, milliseconds Plain::*member, milliseconds def) {
  return Silent(st::Value<Plain, milliseconds>(std::move(name), member, ReadMilliseconds).Default(def));
}

// The spec is built on the first call and shared by later ones; the language makes that
// initialisation thread-safe. A new plain key needs a field in Plain, an entry here and a copy in
// ReadSettings.
const st::Spec<Plain>& PlainSpec() {
  static const st::Spec<Plain> spec{
      Silent(st::String("name", &Plain::name)),
      Silent(st::String("address", &Plain::address)),
      Silent(st::Bool("takeControlAtStartUp", &Plain::takeControlAtStartUp)),
      Silent(st::Bool("autoClearBehaviorFaults", &Plain::autoClearBehaviorFaults)),
      Silent(st::Bool("enterpriseModel", &Plain::enterpriseModel).Default(true)),
      Period("pubIntervalWorldObjects", &Plain::pubIntervalWorldObjects, milliseconds(200)),
      Period("pubIntervalLocalGrids", &Plain::pubIntervalLocalGrids, milliseconds(200)),
      Period("pubIntervalImages", &Plain::pubIntervalImages, milliseconds(200)),
      Period("pubIntervalSpotcamData", &Plain::pubIntervalSpotcamData, milliseconds(200)),
      Period("pollIntervalImageSources", &Plain::pollIntervalImageSources, milliseconds(60000)),
      Period("downloadGraphInterval", &Plain::downloadGraphInterval, milliseconds(10000)),
      Silent(st::Bool("automaticallyRecordMap", &Plain::automaticallyRecordMap)),
      Silent(st::String("tabletServiceIP", &Plain::tabletServiceIP)),
      Silent(st::String("dataAcquisitionUploadDirectory", &Plain::dataAcquisitionUploadDirectory)),
      Silent(st::Bool("automaticallyDownloadNewData", &Plain::automaticallyDownloadNewData)),
      Period("downloadNewDataPeriod", &Plain::downloadNewDataPeriod, milliseconds(60000)),
      Silent(st::Number("spotcamPanOffset", &Plain::spotcamPanOffset).Default(144.0)),
      Silent(st::Number("spotcamTiltOffset", &Plain::spotcamTiltOffset)),
      Silent(st::Value<Plain, std::int64_t>("spotcamDefaultBitrate", &Plain::spotcamDefaultBitrate, ReadWholeNumber)),
      Silent(st::Value<Plain, ts::DockId>("dockingStationId", &Plain::dockingStationId, ReadDockId)),
      Silent(st::Json("username", &Plain::username)),
      Silent(st::Json("password", &Plain::password)),
      Silent(st::Json("estop", &Plain::estop)),
      Silent(st::Json("tabletServices", &Plain::tabletServices)),
      Silent(st::Json("automaticDownloadFileAttributes", &Plain::automaticDownloadFileAttributes)),
      Silent(st::Json("spotcamCalibrations", &Plain::spotcamCalibrations)),
      Silent(st::Json("dataStreams", &Plain::dataStreams)),
      Silent(st::Json("metadataStreams", &Plain::metadataStreams)),
      Silent(st::Json("thermalImageTypes", &Plain::thermalImageTypes)),
  };
  return spec;
}

// Answers null both for a missing key and for a value that is no object, so lookups can be chained
// without a type check. A key set to JSON null is still found and gives a non-null pointer. The
// pointer refers into the object and is valid only as long as that is alive and unchanged.
const json* Member(const json& object, const char* key) {
  if (!object.is_object()) {
    return nullptr;
  }
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type counts as missing, but an empty text is found. The same lifetime as for
// Member applies.
const std::string* Text(const json& object, const char* key) {
  const json* value = Member(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// A number a 32-bit float holds; one beyond its range would become
// infinity, so it is refused with a warning naming the setting.
std::optional<float> FloatOf(double d, const std::string& setting, const logging::Logger& log) {
  // The range is tested while the value is still a double: 1e39 exceeds the float maximum of about
  // 3.4e38 and is refused. The caller picks the fallback, which is why none is returned here.
  if (std::isfinite(d) && std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max())) {
    return static_cast<float>(d);
  }
  log.warn("setting out of the range of a 32-bit float; using its default", {{"setting", setting}});
  return std::nullopt;
}

// A missing key or a non-number gives 0 without a word; a number out of range also gives 0 but is
// logged under its dotted path, such as "spotcamCalibrations.cam.maxZoom".
float Float(const json& object, const char* key, const std::string& path, const logging::Logger& log) {
  const json* value = Member(object, key);
  if (value == nullptr || !value->is_number()) {
    return 0.0F;
  }
  return FloatOf(value->get<double>(), path + "." + key, log).value_or(0.0F);
}

}  // namespace

// Builds the list in the order of the input and stops at the first bad element, so the caller gets
// either the whole list or an error. An empty array gives an empty list.
Result<std::vector<ts::DataStream>> ParseDataStreams(const json& streams, const logging::Logger& log) {
  std::vector<ts::DataStream> parsed;
  std::set<std::string> seen;
  for (const json& element : streams) {
    if (!element.is_object()) {
      return Fail("invalid format for data stream; expected object");
    }
    const std::string* service = Text(element, "serviceName");
    if (service == nullptr) {
      return Fail("no service name specified for data stream");
    }
    // The set lives for one call, so a service may appear once among the data streams and once
    // more among the metadata streams.
    if (!seen.insert(*service).second) {
      return Fail("duplicate stream for same service name not allowed: {}", *service);
    }
    // One second applies when "interval" is missing or is not a text, so a bare number 5 also
    // means one second. A text that does not parse is an error instead.
    std::chrono::nanoseconds interval = std::chrono::seconds(1);
    if (const std::string* text = Text(element, "interval"); text != nullptr) {
      auto read = duration::Parse(*text);
      if (!read) {
        return Fail(read.error(), "error parsing interval");
      }
      interval = *read;
    }
    log.debug("configured data stream", {{"serviceName", *service}, {"pollInterval", duration::Format(interval)}});
    parsed.push_back({*service, interval});
  }
  return parsed;
}

// Required are an address, a full login from one source and tabletServiceIP. Most optional fields
// are reset before they are read, so a reused out does not carry old values over; the name is the
// exception and keeps its former value when the settings give none.
Status ReadSettings(const json& settings, const StoredLogin& stored, const logging::Logger& log, Settings& out) {
  static const json kEmpty = json::object();
  // Settings that are no object are read as an empty one. The empty object is static so that the
  // reference stays valid, and neither branch copies.
  const json& s = settings.is_object() ? settings : kEmpty;
  const auto decoded = PlainSpec().Decode(s, log);
  const Plain& plain = decoded.value;

  // 1-2: the instance name and the robot's address.
  if (!plain.name.empty()) {
    out.name = plain.name;
  }
  if (!decoded.given("address")) {
    return Fail("missing address");
  }
  out.address = plain.address;

  // 3: the stored login wins when it gives both values; otherwise both come
  // from the settings.
  out.username = stored.ID;
  out.password = stored.Key;
  // The two values are replaced as a pair: a stored ID with an empty Key takes both from the
  // settings, so a login is not mixed from two sources.
  if (out.username.empty() || out.password.empty()) {
    log.warn("no Spot credentials found, reverting to username/password in settings");
    const std::string* username = Text(s, "username");
    if (username == nullptr) {
      return Fail("missing username");
    }
    out.username = *username;
    const std::string* password = Text(s, "password");
    if (password == nullptr) {
      return Fail("missing password");
    }
    out.password = *password;
  }

  // 4: the E-Stop endpoint.
  const json* estop = Member(s, "estop");
  const std::string* role = estop != nullptr ? Text(*estop, "role") : nullptr;
  if (role == nullptr) {
    log.warn(
        "no E-Stop role specified in configuration; agent will attempt to assume PDB_rooted role if register "
        "endpoint is requested");
    out.estopEndpointRole.clear();
  } else {
    out.estopEndpointRole = *role;
    log.info("agent E-Stop role specified", {{"role", *role}});
  }
  // Editing is off unless "editConfig" is a JSON true; the text "true" leaves it off.
  out.estopConfigWritingEnabled = false;
  if (const json* edit = estop != nullptr ? Member(*estop, "editConfig") : nullptr; edit != nullptr && edit->is_boolean()) {
    out.estopConfigWritingEnabled = edit->get<bool>();
    if (out.estopConfigWritingEnabled) {
      log.warn("edit estop config permissions provided");
    }
  }

  out.takeControlAtStartUp = plain.takeControlAtStartUp;
  out.autoClearBehaviorFaults = plain.autoClearBehaviorFaults;
  out.enterpriseModel = plain.enterpriseModel;
  out.pubIntervalWorldObjects = plain.pubIntervalWorldObjects;
  out.pubIntervalLocalGrids = plain.pubIntervalLocalGrids;
  out.pubIntervalImages = plain.pubIntervalImages;
  out.pubIntervalSpotcamData = plain.pubIntervalSpotcamData;
  out.pollImageSourcesPeriod = plain.pollIntervalImageSources;
  out.downloadGraphInterval = plain.downloadGraphInterval;
  out.automaticallyRecordMap = plain.automaticallyRecordMap;

  if (!decoded.given("tabletServiceIP")) {
    return Fail("missing tabletServiceIP");
  }
  out.tabletServiceIP = plain.tabletServiceIP;
  // A null pointer stands for an absent key. An explicit JSON null is found by Member, is no
  // object and therefore fails.
  out.tabletServices.reset();
  if (const json* services = Member(s, "tabletServices"); services != nullptr) {
    if (!services->is_object()) {
      return Fail("tabletServices should be an object");
    }
    // Holds its own copy, so the result does not depend on the lifetime of the settings passed in.
    out.tabletServices = std::make_shared<const json>(*services);
  }

  out.dataAcquisitionUploadDirectory = plain.dataAcquisitionUploadDirectory;
  out.automaticallyDownloadNewData = plain.automaticallyDownloadNewData;
  out.downloadNewDataPeriod = plain.downloadNewDataPeriod;

  // 5: the attributes of downloaded files, all texts or none at all.
  out.automaticDownloadFileAttributes.clear();
  if (const json* attributes = Member(s, "automaticDownloadFileAttributes");
      attributes != nullptr && attributes->is_object()) {
    // Collected aside and moved over only if each value is a text: {"site": "A", "floor": 3} logs
    // "floor" and leaves the map empty, but the read goes on.
    std::map<std::string, std::string> copied;
    bool usable = true;
    for (const auto& [key, value] : attributes->items()) {
      if (!value.is_string()) {
        log.error("error extracting automatic download file attributes", {{"key", key}, {"val", value.dump()}});
        usable = false;
        break;
      }
      copied[key] = value.get<std::string>();
    }
    if (usable) {
      out.automaticDownloadFileAttributes = std::move(copied);
    }
  }

  out.spotcamPanOffset = 144.0F;
  out.spotcamTiltOffset = 0.0F;
  if (decoded.given("spotcamPanOffset")) {
    // Narrowed to float here, since the spec decodes a double; 1e39 would log a warning and give
    // 144 again.
    out.spotcamPanOffset = FloatOf(plain.spotcamPanOffset, "spotcamPanOffset", log).value_or(144.0F);
  }
  if (decoded.given("spotcamTiltOffset")) {
    out.spotcamTiltOffset = FloatOf(plain.spotcamTiltOffset, "spotcamTiltOffset", log).value_or(0.0F);
  }
  out.spotcamBitrate = plain.spotcamDefaultBitrate;
  out.defaultDockingStationId = plain.dockingStationId;

  // 6: the zoom calibrations by camera.
  out.spotcamCalibratedValues.clear();
  if (const json* calibrations = Member(s, "spotcamCalibrations");
      calibrations != nullptr && calibrations->is_object()) {
    json logged = json::object();
    for (const auto& [camera, values] : calibrations->items()) {
      // A "spotcamCalibrations" that is no object is passed over, but a camera entry that is no
      // object ends the read.
      if (!values.is_object()) {
        return Fail("invalid format for spotcamCalibrations");
      }
      ts::zoom::CalibratedValues v;
      const std::string path = "spotcamCalibrations." + camera;
      v.MinZoom = Float(values, "minZoom", path, log);
      v.MaxZoom = Float(values, "maxZoom", path, log);
      v.MinHFOV = Float(values, "minHfov", path, log);
      v.MaxHFOV = Float(values, "maxHfov", path, log);
      v.AspectRatio = Float(values, "aspectRatio", path, log);
      out.spotcamCalibratedValues[camera] = v;
      // Logs the values as stored, after narrowing and fallbacks, so they can differ slightly from
      // the digits in the settings.
      logged[camera] = {{"minZoom", v.MinZoom}, {"maxZoom", v.MaxZoom}, {"minHfov", v.MinHFOV},
                        {"maxHfov", v.MaxHFOV}, {"aspectRatio", v.AspectRatio}};
    }
    log.debug("spotcam calibrations set", {{"spotcamCalibrations", logged.dump()}});
  }

  // 7: the live data and metadata streams.
  out.dataStreams.clear();
  out.metadataStreams.clear();
  // Both lists go through the same steps; the tuples must have the same type for the braced list
  // to compile. A value that is no array leaves its list empty, while an error inside an array
  // fails with the text of its own list in front of the cause.
  for (const auto& [key, target, failure] :
       {std::tuple{"dataStreams", &out.dataStreams, "error parsing data streams"},
        std::tuple{"metadataStreams", &out.metadataStreams, "error parsing metadata streams"}}) {
    if (const json* streams = Member(s, key); streams != nullptr && streams->is_array()) {
      auto parsed = ParseDataStreams(*streams, log);
      if (!parsed) {
        return Fail(parsed.error(), "{}", failure);
      }
      *target = std::move(*parsed);
    }
  }

  // 8: the file types of raw thermal images.
  out.thermalImageTypes = {"csv"};
  if (const json* types = Member(s, "thermalImageTypes"); types != nullptr && types->is_array()) {
    std::vector<std::string> mapped;
    // Entries that are no text or match no known name, which is case-sensitive, are skipped:
    // ["jpeg", "png", 3] gives ["jpg"].
    for (const json& t : *types) {
      if (!t.is_string()) {
        continue;
      }
      const auto& name = t.get_ref<const std::string&>();
      if (name == "csv") {
        mapped.emplace_back("csv");
      } else if (name == "jpg" || name == "jpeg") {
        mapped.emplace_back("jpg");
      } else if (name == "tiff") {
        mapped.emplace_back("tiff");
      }
    }
    // Reached with an empty array too; the warning is given and the "csv" set above stays.
    if (mapped.empty()) {
      log.warn("unsupported thermal image type; using default", {{"thermalImageType", types->dump()}, {"default", "csv"}});
    } else {
      out.thermalImageTypes = std::move(mapped);
    }
  }
  return Ok();
}

}  // namespace tarvo::spot
