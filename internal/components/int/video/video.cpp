/*
 * Keeps a table of WebRTC accepters, keyed by device path or stream name, and publishes their
 * state as telemetry. OnConfigure fills in the address, servers, stream names and pipeline
 * allowances that later accepters are created with. OnStart defines the topic and then starts a
 * periodic task whose Tick first adds missing accepters and then sends the list. The table is
 * shared between that task, Cameras() and shutdown, so access goes through camerasMu_. Shutdown
 * stops the task before it empties the table, since a further pass would fill it again.
 */
#include "internal/components/int/video/video.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "internal/shared/settings/settings.h"
#include "internal/webrtc/server_def.h"
#include "internal/webrtc/session_description.h"

namespace tarvo::kinds::video {

namespace {

using Json = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// Used both to define the topic in OnStart and to publish in sendCameras. The schema's "$id"
// spells the same name out by hand, so a rename has to touch both.
constexpr const char* kTopic = "camera";

// The schema of the topic "camera"; the records carry the statistics under
// "stream".
std::string CameraSchema() {
  Ordered item;
  item["type"] = "object";
  Ordered props;
  props["fd"] = {{"type", "string"}};
  props["properties"] = {{"type", "object"}};
  props["pipeline"] = {{"type", "string"}};
  props["kbps"] = {{"type", "integer"}};
  props["framerate"] = {{"type", "integer"}};
  props["offer"] = {{"type", "object"}};
  props["answer"] = {{"type", "object"}};
  props["stats"] = {{"type", "object"}};
  item["properties"] = std::move(props);
  Ordered schema;
  schema["$schema"] = "http://json-schema.org/draft-04/schema#";
  schema["$id"] = "/video/camera";
  schema["type"] = "object";
  schema["properties"]["cameras"] = {{"type", "array"}, {"items", std::move(item)}};
  return schema.dump();
}

// Without a description the record still carries an object, with type "unknown" and an empty
// "sdp", so readers find both members before and after a session.
Ordered Description(const std::optional<webrtc::SessionDescription>& description) {
  Ordered out;
  out["type"] = description ? std::string(webrtc::ToString(description->Type)) : std::string("unknown");
  out["sdp"] = description ? description->SDP : std::string();
  return out;
}

// No report gives JSON null, while a report without data channels gives an empty object; starting
// from Ordered::object() keeps the two apart. Channel ids become text because JSON member names
// are strings.
Ordered Stats(const std::optional<networker::WebRTCStatsReport>& report) {
  if (!report) {
    return nullptr;
  }
  Ordered out = Ordered::object();
  for (const auto& [id, channel] : report->DataChannels) {
    Ordered entry;
    entry["bytesSent"] = channel.BytesSent;
    entry["bytesReceived"] = channel.BytesReceived;
    out[std::to_string(id)] = std::move(entry);
  }
  return out;
}


}  // namespace

// Orders the camera table, so it must stay a strict weak ordering: two keys with the same fd and
// no properties return false both ways and count as one entry. Properties have no order of their
// own here, so their JSON texts are compared.
bool CameraKey::operator<(const CameraKey& other) const {
  if (fd != other.fd) {
    return fd < other.fd;
  }
  if (properties.has_value() != other.properties.has_value()) {
    return !properties.has_value();
  }
  if (!properties) {
    return false;
  }
  // The driver's names need not be UTF-8.
  return canonical_json::LenientDump(ToJSON(*properties)) < canonical_json::LenientDump(ToJSON(*other.properties));
}

// "/dev/video0" for project "p" and callsign "c" gives "/p/c/dev/video0", and "videotest" gives
// "/p/c/videotest". Only one leading slash goes: "//x" gives "/p/c//x".
std::string StreamID(const std::string& project, const std::string& callsign, const std::string& name) {
  std::string_view rest = name;
  if (rest.starts_with('/')) {
    rest.remove_prefix(1);
  }
  return "/" + project + "/" + callsign + "/" + std::string(rest);
}

CameraState StateOf(const Camera& camera) {
  return CameraState{.pipeline = camera.GetPipelineCmd(),
                     .bitrate = camera.GetBitrateLastPeriod(),
                     .framerate = camera.GetFramerateLastPeriod(),
                     .offer = camera.Helper().Offer(),
                     .answer = camera.Helper().Answer(),
                     .stats = camera.Helper().StatsSnapshot()};
}

Ordered CameraRecord(const CameraKey& key, const CameraState& state) {
  Ordered record;
  record["fd"] = key.fd;
  record["properties"] = key.properties ? ToJSON(*key.properties) : Ordered(nullptr);
  record["pipeline"] = state.pipeline;
  // Integer division drops the remainder: 2000000 bits per second is shown as 1953, and anything
  // below 1024 as 0.
  record["kbps"] = state.bitrate / 1024;
  record["framerate"] = state.framerate;
  record["offer"] = Description(state.offer);
  record["answer"] = Description(state.answer);
  record["stream"] = Stats(state.stats);
  return record;
}

// stunServers_ is copied from the member, not from the parameter, which has been moved from by
// then. This relies on defaultServers_ being declared before stunServers_ in the class.
C::C(std::shared_ptr<Devices> devices, std::vector<webrtc::ServerDef> default_servers)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().Serialized().StartedByKind().Logs(
                                    "starting video source...", "", "stopping video source...",
                                    "stopped video source")),
      devices_(devices != nullptr ? std::move(devices) : LinuxDevices()),
      defaultServers_(std::move(default_servers)),
      stunServers_(defaultServers_) {}

// Covers destruction without a preceding OnStop; after OnStop there is no loop and the table is
// empty, so nothing is left to do. The cameras are swapped out first, so stopping them does not
// hold the table's lock.
C::~C() {
  if (loop_ != nullptr) {
    loop_->stop();
  }
  std::map<CameraKey, std::unique_ptr<Camera>> cameras;
  {
    core::MutexLock lock(camerasMu_);
    cameras.swap(cameras_);
  }
  for (auto& [key, camera] : cameras) {
    camera->stop();
  }
}

namespace {

// The settings as declared. Every setting is silent: the component writes
// its own failures and lines.
struct Declared {
  std::string address;
  std::vector<webrtc::ServerDef> servers;
  std::vector<std::string> namedStreams;
  std::string rtcIceTransportPolicy;
  std::vector<std::string> allowedPipelineElements;
};

// Built on the first call and shared by later ones; initialising a function-local static is
// thread-safe in C++.
const settings::Spec<Declared>& DeclaredSpec() {
  static const settings::Spec<Declared> spec{
      settings::String("address", &Declared::address)
          .Describe("The signalling service: a host with an optional port, or a URL.")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      webrtc::Servers(&Declared::servers),
      // Given, even as null, it must be a list of texts.
      settings::StringList("namedStreams", &Declared::namedStreams)
          .Describe("The names of the streams offered besides the cameras.")
          .NullIsAValue()
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::String("rtcIceTransportPolicy", &Declared::rtcIceTransportPolicy)
          .Describe("\"relay\" or \"all\".")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::StringList("allowedPipelineElements", &Declared::allowedPipelineElements)
          .Describe("Pipeline elements allowed besides the built-in ones; empty texts are left out.")
          .Lenient()
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
  };
  return spec;
}

}  // namespace

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  // Absent settings, or settings that are not an object, are read as an empty object, so they take
  // the same path as settings with no members.
  const Json settings = config.Settings && config.Settings->is_object() ? *config.Settings : Json::object();
  const auto read = DeclaredSpec().Decode(settings);
  const Declared& s = read.value;
  if (read.given("address")) {
    auto parsed = types::ParseAddress(s.address, "dns");
    if (!parsed) {
      return Fail(parsed.error(), "failed to parse address");
    }
    SetAddress(*parsed);
  }
  // Emptied first so that names from an earlier configuration do not linger. A missing setting
  // leaves the set empty and is no failure.
  namedVideoStreams_.clear();
  if (const auto* p = read.problem("namedStreams"); p == nullptr) {
    namedVideoStreams_.insert(s.namedStreams.begin(), s.namedStreams.end());
  } else if (!p->missing) {
    // The kind of the given value picks the message: ["a", 1] is an array with a bad element,
    // while "a" or null is no array at all.
    if (p->given == settings::ValueKind::kArray) {
      return Fail("namedStreams elements should be strings");
    }
    return Fail("namedStreams should be an array");
  }
  // Back to the defaults before reading, so settings that no longer name servers do not keep the
  // previous ones.
  stunServers_ = defaultServers_;
  auto servers = webrtc::ServersOf(read.problems, s.servers);
  if (!servers) {
    // The component stays unconfigured: the next Start fails.
    Log.error("could not remarshal server settings", {{"error", servers.error()}});
    StayUnconfigured();
    return Ok();
  }
  // The outer value says that reading worked, the inner one whether servers were given; if not,
  // the defaults set above stay.
  if (*servers) {
    stunServers_ = std::move(**servers);
  }
  if (read.given("rtcIceTransportPolicy")) {
    const auto& text = s.rtcIceTransportPolicy;
    if (text == "relay" || text == "all") {
      rtcIceTransportPolicy_ = text;
    } else {
      // Unlike a bad address, an unknown policy does not fail the configuration: it is logged and
      // the current policy stays.
      Log.error("invalid RTCIceTransportPolicy", {{"policy", text}});
    }
  }
  allowedPipelineElements_.clear();
  for (const auto& element : s.allowedPipelineElements) {
    if (!element.empty()) {
      allowedPipelineElements_.insert(element);
    }
  }
  return Ok();
}

Status C::OnStart(const Context& ctx) {
  // Kept for startGstAccepter, which passes it to each new camera, so it has to be set before the
  // loop starts.
  ctx_ = ctx;
  for (const auto& server : stunServers_) {
    std::string urls;
    for (const auto& u : server.Urls) {
      urls += (urls.empty() ? "" : ",") + u;
    }
    Log.trace("using stun/turn servers", {{"stun-urls", urls}});
  }
  {
    core::MutexLock lock(camerasMu_);
    cameras_.clear();
    // Resetting both flags lets device problems be reported afresh after each start.
    suppressNoDeviceMsg_ = false;
    suppressInvalidDevicesMsg_ = false;
  }
  // Added here rather than in OnConfigure, which clears the set. If the settings name this stream
  // too, the set still holds it once.
  namedVideoStreams_.insert(kTestStream);
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  // The topic exists before subscriptions are accepted.
  AddSourceDefinition(kTopic, CameraSchema());
  SetState(types::v1::ComponentStarted);
  // Started last, because a tick uses the context, the stream names and the topic set up above.
  loop_ = std::make_unique<PeriodicTask>(ctx, "video", std::chrono::duration_cast<PeriodicTask::Clock::duration>(period_),
                                         [this](const Context&) { Tick(); });
  return Ok();
}

void C::OnStop() {
  if (loop_ != nullptr) {
    loop_->stop();
    loop_.reset();
  }
  std::map<CameraKey, std::unique_ptr<Camera>> cameras;
  {
    core::MutexLock lock(camerasMu_);
    for (auto& [key, camera] : cameras_) {
      Log.debug("stopping camera", {{"cameraID", camera->CameraID()}});
      camera->stop();
    }
    // Leaves the shared table empty while the local map takes over ownership, so the cameras can
    // be destroyed after the lock is released.
    cameras.swap(cameras_);
  }
  cameras.clear();  // joins each camera's tasks, outside the table's lock
}

void C::Tick() {
  {
    core::MutexLock lock(camerasMu_);
    getCameraDevices();
  }
  // Outside the scope above because sendCameras takes the same lock itself.
  sendCameras();
}

// Only adds entries; they leave the table in OnStart, OnStop or the destructor. A failed listing
// counts as no devices, so the named streams are still served.
void C::getCameraDevices() {
  auto listed = devices_->List();
  if (!listed) {
    Log.error("/dev/video*", {{"error", listed.error()}});
  }
  const std::vector<std::string> paths = listed ? *listed : std::vector<std::string>{};
  for (const auto& path : paths) {
    // Compares the path alone, since the properties are not known yet. This also spares devices
    // already in the table another query on every pass.
    const bool known = std::any_of(cameras_.begin(), cameras_.end(),
                                   [&](const auto& entry) { return entry.first.fd == path; });
    if (known) {
      continue;
    }
    auto query = getVideoDeviceProperties(*devices_, path);
    if (!query) {
      if (!suppressNoDeviceMsg_) {
        Log.error("skipping device - error fetching V4L2 properties", {{"error", query.error()}, {"device", path}});
        // Sets the second flag, not the one tested above, so that one pass reports every bad
        // device. With two of them, both are logged in the first pass; the flag is carried over
        // after the loop and later passes stay quiet.
        suppressInvalidDevicesMsg_ = true;
      }
      continue;
    }
    if (!query->Props) {
      if (!suppressNoDeviceMsg_) {
        Log.warn("skipping device - unsuitable V4L2 properties", {{"device", path}, {"no-dvc-msg", query->Reason}});
        suppressInvalidDevicesMsg_ = true;
      }
      continue;
    }
    Log.info("found new V4L2 camera device", {{"device", path}});
    // Without a camera no entry is made, so the device is tried again on the next pass.
    if (auto camera = startGstAccepter(path)) {
      cameras_.emplace(CameraKey{.fd = path, .properties = std::move(query->Props)}, std::move(camera));
    }
  }
  if (suppressInvalidDevicesMsg_) {
    suppressNoDeviceMsg_ = true;
  }
  // Has to come before the named streams are added, as they would make the table non-empty and
  // hide the absence of devices. It is skipped when this pass has already reported unusable ones.
  if (cameras_.empty() && !suppressNoDeviceMsg_) {
    Log.warn("did not find any V4L2 camera devices");
    suppressNoDeviceMsg_ = true;
  }
  for (const auto& name : namedVideoStreams_) {
    // Named streams have no properties, so this key is complete and can be looked up directly,
    // unlike a device's.
    CameraKey key{.fd = name, .properties = std::nullopt};
    if (cameras_.contains(key)) {
      continue;
    }
    if (auto camera = startGstAccepter(name)) {
      cameras_.emplace(std::move(key), std::move(camera));
    }
  }
}

std::unique_ptr<Camera> C::startGstAccepter(const std::string& fd) {
  const auto id = GetID();
  if (id == nullptr || id->ProjectID().empty() || id->Callsign().empty()) {
    // The stream id needs both; the next pass tries again.
    Log.error("no auth");
    return nullptr;
  }
  const std::string stream = StreamID(id->ProjectID(), id->Callsign(), fd);
  Log.debug("adding WebRTC GST accepter...", {{"id", stream}});
  return Camera::NewCameraConnection(ctx_, Address(), stream, stunServers_, Log, rtcIceTransportPolicy_,
                                     static_cast<networker::Provider*>(this), allowedPipelineElements_);
}

void C::sendCameras() {
  // Without subscribers the cameras are not even queried.
  if (!CheckForTopicSubscribers(kTopic)) {
    return;
  }
  // Made an array explicitly so that an empty table is published as [] and not as null.
  Ordered list = Ordered::array();
  {
    core::MutexLock lock(camerasMu_);
    for (const auto& [key, camera] : cameras_) {  // the table is ordered by "fd"
      list.push_back(CameraRecord(key, StateOf(*camera)));
    }
  }
  Ordered payload;
  payload["cameras"] = std::move(list);
  // A driver's card name that is not UTF-8 goes out with U+FFFD for each stray byte.
  SendTelemetryMessage(kTopic, types::NewTelemetryMessage(types::NewEncodedPayload(canonical_json::LenientDump(payload),
                                                                                   types::JSONPayloadCodec)));
}

// Returns copies made under the lock, so the caller can use them while the loop changes the table.
std::vector<std::pair<CameraKey, std::string>> C::Cameras() {
  core::MutexLock lock(camerasMu_);
  std::vector<std::pair<CameraKey, std::string>> out;
  for (const auto& [key, camera] : cameras_) {
    out.emplace_back(key, camera->CameraID());
  }
  return out;
}

// Whether the component has started is passed along; OnStart sets that state only after defining
// the topic, so a subscriber seen as started finds it defined.
Status C::Subscribe(const std::string& source) {
  return SubscribeDefinedSource(State() == types::v1::ComponentStarted, kKind, source, Log);
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == types::v1::ComponentStarted, source, Log);
}

}  // namespace tarvo::kinds::video
