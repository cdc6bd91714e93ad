#include "internal/dji/functions/cameras/manager.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "internal/dji/functions/cameras/manager_imp.h"
#include "internal/dji/messaging/v1/jobs/jobs.h"
#include "internal/dji/messaging/v1/types/types.h"
#include "internal/dji/shared/manager_tasks.h"

namespace tarvo::dji::cameras {

const ErrorKind ErrStreamAlreadyStarted("stream already started");
const ErrorKind ErrNoStreamEndpoint("no stream endpoint configured");
const ErrorKind ErrStreamAlreadyStopped("stream already stopped");
const ErrorKind ErrStreamAircraftIsNotAvailable("aircraft is not available");

void from_json(const nlohmann::json& j, AimPointOnScreen& p) {
  p.X = j.value("x", 0.0);
  p.Y = j.value("y", 0.0);
}

void from_json(const nlohmann::json& j, DragSpeed& s) {
  s.PitchSpeed = j.value("pitchSpeed", 0.0);
  s.YawSpeed = j.value("yawSpeed", 0.0);
}

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

constexpr auto kTelemetryPeriod = 1s;
constexpr const char* kLockedTopic = "cameras/controls/orientation/isLocked";
constexpr const char* kDefaultVideoIndex = "normal-0";
constexpr const char* kDockCameraIndex = "165-0-7";

// The request's JSON text; a number that is not finite cannot be written.
Result<std::string> Marshal(const ordered_json& j) {
  bool finite = true;
  std::function<void(const ordered_json&)> walk = [&](const ordered_json& v) {
    if (v.is_number_float() && !std::isfinite(v.get<double>())) {
      finite = false;
    } else if (v.is_structured()) {
      for (const auto& item : v) {
        walk(item);
      }
    }
  };
  walk(j);
  if (!finite) {
    return Fail("json: unsupported value: a number that is not finite");
  }
  return j.dump();
}

struct Fallback {
  const char* payload;
  const char* fpv;
};

Fallback FallbackIndexes(const std::string& model) {
  if (model == "0-67-0") return {"52-0-0", "39-0-7"};
  if (model == "0-67-1") return {"53-0-0", "39-0-7"};
  if (model == "0-91-0") return {"80-0-0", "176-0-0"};
  if (model == "0-91-1") return {"81-0-0", "176-0-0"};
  if (model == "0-100-0") return {"98-0-0", "176-0-0"};
  if (model == "0-100-1") return {"99-0-0", "176-0-0"};
  return {"", ""};
}

std::vector<Lens> lensFromCameraModel(const std::string& index) {
  if (index == "52-0-0" || index == "80-0-0" || index == "98-0-0") {
    return {Lens::kWide, Lens::kZoom};
  }
  if (index == "53-0-0" || index == "81-0-0" || index == "99-0-0") {
    return {Lens::kWide, Lens::kZoom, Lens::kIr};
  }
  return {};
}

std::string Or(std::string value, const std::string& fallback) { return value.empty() ? fallback : value; }

nlohmann::json LensNames(const std::vector<Lens>& lenses) {
  nlohmann::json names = nlohmann::json::array();
  for (Lens l : lenses) {
    names.push_back(properties::String(l));
  }
  return names;
}

types::ServiceType Method(std::string_view name) { return types::ServiceTypeFromString(name); }

}  // namespace

managerImp::managerImp(const Config& cfg, std::shared_ptr<shared::Component> cmpt,
                       std::shared_ptr<router::Router> router, std::shared_ptr<system::Manager> sys,
                       StreamEnabledWaits waits)
    : log_(cmpt->GetLogger("cameras")),
      cmpt_(std::move(cmpt)),
      router_(std::move(router)),
      sys_(std::move(sys)),
      cfg_(cfg),
      props_(properties::New(log_, cmpt_, router_, "cameras/devices", "cameras/streams", "cameras/controls")),
      settings_(std::make_unique<settingsImp>(*this, waits)) {}

std::string managerImp::AircraftModelKey() { return sys_ ? sys_->AircraftModel().Key() : std::string(); }

// Devices.

std::string managerImp::DockParentSn() {
  return Or(props_->DockParentSnInternal(), sys_ ? sys_->DockSn().value_or("") : "");
}
std::string managerImp::FpvParentSn() {
  return Or(props_->FpvParentSnInternal(), sys_ ? sys_->AircraftSn().value_or("") : "");
}
std::string managerImp::PayloadParentSn() {
  return Or(props_->PayloadParentSnInternal(), sys_ ? sys_->AircraftSn().value_or("") : "");
}
std::string managerImp::DockCameraIndex() { return Or(props_->DockCameraIndexInternal(), kDockCameraIndex); }
std::string managerImp::FpvCameraIndex() {
  return Or(props_->FpvCameraIndexInternal(), FallbackIndexes(AircraftModelKey()).fpv);
}
std::string managerImp::PayloadCameraIndex() {
  return Or(props_->PayloadCameraIndexInternal(), FallbackIndexes(AircraftModelKey()).payload);
}
std::string managerImp::DockVideoIndex() { return Or(props_->DockVideoIndexInternal(), kDefaultVideoIndex); }
std::string managerImp::FpvVideoIndex() { return Or(props_->FpvVideoIndexInternal(), kDefaultVideoIndex); }
std::string managerImp::PayloadVideoIndex() { return Or(props_->PayloadVideoIndexInternal(), kDefaultVideoIndex); }

// A reported list is used even when empty; the fallback comes from the
// model's camera, whatever index the device reported.
std::vector<Lens> managerImp::DockLensAvailable() {
  return props_->DockLensAvailableInternal().value_or(lensFromCameraModel(kDockCameraIndex));
}
std::vector<Lens> managerImp::FpvLensAvailable() {
  return props_->FpvLensAvailableInternal().value_or(lensFromCameraModel(FallbackIndexes(AircraftModelKey()).fpv));
}
std::vector<Lens> managerImp::PayloadLensAvailable() {
  return props_->PayloadLensAvailableInternal().value_or(
      lensFromCameraModel(FallbackIndexes(AircraftModelKey()).payload));
}

// Telemetry.

void managerImp::defineTelemetry() {
  cmpt_->DefineTelemetry(kLockedTopic, false);
  for (const char* slot : {"dock", "fpv", "payload"}) {
    for (const char* name : {"parentSn", "cameraIndex", "videoIndex", "lensAvailable", "lensAvailable/desc"}) {
      cmpt_->DefineTelemetry(fmt::format("cameras/devices/{}/{}", slot, name), false);
    }
  }
}

void managerImp::removeTelemetry() {
  cmpt_->RemoveTelemetry(kLockedTopic);
  for (const char* slot : {"dock", "fpv", "payload"}) {
    for (const char* name : {"parentSn", "cameraIndex", "videoIndex", "lensAvailable", "lensAvailable/desc"}) {
      cmpt_->RemoveTelemetry(fmt::format("cameras/devices/{}/{}", slot, name));
    }
  }
}

void managerImp::sendDevicesTelemetry() {
  struct Slot {
    const char* name;
    std::string (managerImp::*parent)();
    std::string (managerImp::*camera)();
    std::string (managerImp::*video)();
    std::vector<Lens> (managerImp::*lenses)();
  };
  static constexpr Slot kSlots[] = {
      {"dock", &managerImp::DockParentSn, &managerImp::DockCameraIndex, &managerImp::DockVideoIndex,
       &managerImp::DockLensAvailable},
      {"fpv", &managerImp::FpvParentSn, &managerImp::FpvCameraIndex, &managerImp::FpvVideoIndex,
       &managerImp::FpvLensAvailable},
      {"payload", &managerImp::PayloadParentSn, &managerImp::PayloadCameraIndex, &managerImp::PayloadVideoIndex,
       &managerImp::PayloadLensAvailable},
  };
  for (const Slot& s : kSlots) {
    const std::string prefix = fmt::format("cameras/devices/{}/", s.name);
    cmpt_->SendTelemetry(prefix + "parentSn", (this->*s.parent)());
    cmpt_->SendTelemetry(prefix + "cameraIndex", (this->*s.camera)());
    cmpt_->SendTelemetry(prefix + "videoIndex", (this->*s.video)());
    cmpt_->SendTelemetry(prefix + "lensAvailable", nlohmann::json((this->*s.lenses)()));
    cmpt_->SendTelemetry(prefix + "lensAvailable/desc", LensNames((this->*s.lenses)()));
  }
}

void managerImp::startTelemetry(const Context& ctx, std::optional<core::PeriodicTask>& sends) {
  log_.debug("starting telemetry");
  // Each send runs on a task started for it; a tick during a send is
  // skipped. Armed before the topics are defined, so that a defined topic
  // says the first second is counting.
  sends.emplace(ctx, "camera-telemetry", kTelemetryPeriod,
                [this](const Context&) {
                  cmpt_->SendTelemetry(kLockedTopic, IsGimbalLocked());
                  sendDevicesTelemetry();
                },
                core::PeriodicTask::Options{.end = [this] {
                  removeTelemetry();
                  log_.debug("telemetry stopped");
                }});
  defineTelemetry();
}

Status managerImp::Start(const Context& ctx) {
  std::optional<core::PeriodicTask> telemetry;
  return shared::RunManagerTasks(
      log_, ctx,
      [&](TaskGroup& tasks) {
        auto props = props_;
        tasks.spawn("camera-state", [props](const Context& c) { props->StartPropertiesInternal(c); });
        tasks.spawn("camera-settings", [this](const Context& c) { startSettings(c); });
        startTelemetry(ctx, telemetry);
        tasks.spawn("camera-services", [this](const Context& c) { startServices(c); });
        tasks.spawn("camera-demands", [this](const Context& c) { startStreamDemands(c); });
      },
      [&] { telemetry.reset(); });
}

// Controls.

bool managerImp::IsGimbalLocked() {
  const core::ReaderLock lock(isGimbalLockedLock_);
  return isGimbalLocked_;
}

void managerImp::setIsGimbalLocked(bool locked) {
  {
    const core::WriterLock lock(isGimbalLockedLock_);
    isGimbalLocked_ = locked;
  }
  cmpt_->SendTelemetry(kLockedTopic, locked);
}

void managerImp::LockGimbal() { setIsGimbalLocked(true); }
void managerImp::UnlockGimbal() { setIsGimbalLocked(false); }

namespace {

// Encodes the request and calls the service; the two failures carry the
// operation's own texts.
Status Call(router::Router& router, const Context& ctx, const char* method, const ordered_json& request,
            const char* marshal_error, const char* call_error) {
  auto data = Marshal(request);
  if (!data) {
    return Fail(std::move(data.error()), "{}", marshal_error);
  }
  if (auto called = router.CallService(ctx, Method(method), *data); !called) {
    return Fail(std::move(called.error()), "{}", call_error);
  }
  return Ok();
}

}  // namespace

Status managerImp::callPayloadServiceSimple(const Context& ctx, const char* method) {
  return Call(*router_, ctx, method, ordered_json{{"payload_index", PayloadCameraIndex()}},
              "failed to marshal service data", "failed to call service");
}

Status managerImp::GrabPayloadAuthority(const Context& ctx) {
  return callPayloadServiceSimple(ctx, "payload_authority_grab");
}
Status managerImp::TakePhoto(const Context& ctx) { return callPayloadServiceSimple(ctx, "camera_photo_take"); }
Status managerImp::StartRecording(const Context& ctx) {
  return callPayloadServiceSimple(ctx, "camera_recording_start");
}
Status managerImp::StopRecording(const Context& ctx) { return callPayloadServiceSimple(ctx, "camera_recording_stop"); }

Status managerImp::switchMode(const Context& ctx, properties::Mode mode) {
  std::int64_t code = 0;
  for (const auto& [dji, value] : properties::modeEnums) {
    if (value == mode) {
      code = dji;
    }
  }
  ordered_json request;
  request["payload_index"] = PayloadCameraIndex();
  request["camera_mode"] = code;
  return Call(*router_, ctx, "camera_mode_switch", request, "failed to marshal switch mode service data",
              "failed to call switch mode service");
}
Status managerImp::SwitchToPhotoMode(const Context& ctx) { return switchMode(ctx, properties::Mode::kPhoto); }
Status managerImp::SwitchToVideoMode(const Context& ctx) { return switchMode(ctx, properties::Mode::kVideo); }

Status managerImp::Drag(const Context& ctx, const DragSpeed& speed) {
  ordered_json request;
  request["payload_index"] = PayloadCameraIndex();
  request["locked"] = IsGimbalLocked();
  request["pitch_speed"] = speed.PitchSpeed;
  request["yaw_speed"] = speed.YawSpeed;
  return Call(*router_, ctx, "camera_screen_drag", request, "failed to marshal drag screen service data",
              "failed to call drag screen service");
}

Status managerImp::Aim(const Context& ctx, const AimPointOnScreen& point) {
  ordered_json request;
  request["payload_index"] = PayloadCameraIndex();
  request["camera_type"] = properties::DjiCodeStream(props_->PayloadStreamLens());
  request["locked"] = IsGimbalLocked();
  request["x"] = point.X;
  request["y"] = point.Y;
  return Call(*router_, ctx, "camera_aim", request, "failed to marshal aim screen service data",
              "failed to call aim screen service");
}

Status managerImp::zoom(const Context& ctx, Lens lens, double factor) {
  ordered_json request;
  request["payload_index"] = PayloadCameraIndex();
  request["camera_type"] = properties::DjiCodeStream(lens);
  request["zoom_factor"] = factor;
  return Call(*router_, ctx, "camera_focal_length_set", request, "failed to marshal zoom service data",
              "failed to call zoom service");
}
Status managerImp::SetZoomColor(const Context& ctx, double factor) { return zoom(ctx, Lens::kZoom, factor); }
Status managerImp::ResetZoomColor(const Context& ctx) { return zoom(ctx, Lens::kZoom, 2); }
Status managerImp::SetZoomThermal(const Context& ctx, double factor) { return zoom(ctx, Lens::kIr, factor); }
Status managerImp::ResetZoomThermal(const Context& ctx) { return zoom(ctx, Lens::kIr, 2); }

Status managerImp::ResetGimbal(const Context& ctx, GimbalResetMode mode) {
  ordered_json request;
  request["payload_index"] = PayloadCameraIndex();
  request["reset_mode"] = mode.Int();
  return Call(*router_, ctx, "gimbal_reset", request, "failed to marshal gimbal reset service data",
              "failed to call gimbal reset service");
}

Status managerImp::LookAt(const Context& ctx, const property::Position& target) {
  ordered_json request;
  request["payload_index"] = PayloadCameraIndex();
  request["locked"] = IsGimbalLocked();
  request["latitude"] = target.Latitude;
  request["longitude"] = target.Longitude;
  request["height"] = target.Altitude;
  return Call(*router_, ctx, "camera_look_at", request, "failed to marshal look at service data",
              "failed to call look at service");
}

Status managerImp::switchScreenSplit(const Context& ctx, bool enable) {
  ordered_json request;
  request["payload_index"] = PayloadCameraIndex();
  request["enable"] = enable;
  return Call(*router_, ctx, "camera_screen_split", request, "failed to marshal screen split service data",
              "failed to call screen split service");
}
Status managerImp::EnableScreenSplit(const Context& ctx) { return switchScreenSplit(ctx, true); }
Status managerImp::DisableScreenSplit(const Context& ctx) { return switchScreenSplit(ctx, false); }

namespace {

Status SetStorage(const logging::Logger& log, router::Router& router, const Context& ctx, const std::string& index,
                  const std::string& model, const std::vector<Lens>& lenses, const char* kind) {
  const nlohmann::json lens_field(lenses);
  log.debug(fmt::format("setting {} storage ...", kind), {{"lens", logging::RawJson{lens_field.dump()}}});
  ordered_json codes = ordered_json::array();
  for (Lens l : lenses) {
    codes.push_back(properties::DjiCodeStorage(l, model));
  }
  ordered_json request;
  request["payload_index"] = index;
  request[fmt::format("{}_storage_settings", kind)] = std::move(codes);
  auto data = Marshal(request);
  if (!data) {
    return Fail(std::move(data.error()), "failed to marshal {} storage set service data", kind);
  }
  log.debug(fmt::format("marshalled {} storage set service payload", kind), {{"data", *data}});
  if (auto called = router.CallService(ctx, Method(fmt::format("{}_storage_set", kind)), *data); !called) {
    return Fail(std::move(called.error()), "failed to call {} storage set service", kind);
  }
  log.info(fmt::format("{} storage set", kind), {{"lens", logging::RawJson{lens_field.dump()}}});
  return Ok();
}

}  // namespace

Status managerImp::setPhotoLensesInternal(const Context& ctx, const std::vector<Lens>& lenses) {
  return SetStorage(log_, *router_, ctx, PayloadCameraIndex(), AircraftModelKey(), lenses, "photo");
}
Status managerImp::setVideoLensesInternal(const Context& ctx, const std::vector<Lens>& lenses) {
  return SetStorage(log_, *router_, ctx, PayloadCameraIndex(), AircraftModelKey(), lenses, "video");
}

// Streams.

std::string managerImp::payloadStreamId() {
  return fmt::format("{}/{}/{}", PayloadParentSn(), PayloadCameraIndex(), PayloadVideoIndex());
}
std::string managerImp::fpvStreamId() {
  return fmt::format("{}/{}/{}", FpvParentSn(), FpvCameraIndex(), FpvVideoIndex());
}
std::string managerImp::dockStreamId() {
  return fmt::format("{}/{}/{}", DockParentSn(), DockCameraIndex(), DockVideoIndex());
}

bool isErrorMatchingCode(const Error& err, std::int32_t code) {
  return err.what().find(jobs::ResultString(code)) != std::string::npos;
}

Status wrapStreamError(Status s) {
  if (s) {
    return s;
  }
  const Error& err = s.error();
  if (isErrorMatchingCode(err, 513003)) {
    return Fail(ErrStreamAlreadyStarted);
  }
  if (isErrorMatchingCode(err, 513011)) {
    return Fail(ErrStreamAlreadyStopped);
  }
  if (isErrorMatchingCode(err, 513001)) {
    return Fail(ErrStreamAircraftIsNotAvailable);
  }
  return Fail(err, "failed to call stream service");
}

Status managerImp::startStream(const Context& ctx, const std::string& stream_id, StreamQuality quality,
                               const std::string& url) {
  if (url.empty()) {
    return Fail(ErrNoStreamEndpoint);
  }
  logging::Logger log = log_.with({{"url", MaskStreamUrl(url)}, {"streamId", stream_id}});
  if (quality == StreamQuality::kUnknown) {
    quality = StreamQuality::kLow;
    log.debug("cannot detect existing stream quality setting; using default quality setting",
              {{"defaultStreamQuality", properties::String(quality)}});
  }
  log = log.with({{"quality", properties::String(quality)}});
  log.info("starting stream...");
  auto protocol = Code(cfg_.StreamProtocol);
  if (!protocol) {
    return Fail(std::move(protocol.error()), "failed to get stream protocol code");
  }
  auto code = properties::Code(quality);
  if (!code) {
    return Fail(std::move(code.error()), "failed to get stream quality code");
  }
  ordered_json request;
  request["url_type"] = *protocol;
  request["url"] = url;
  request["video_id"] = stream_id;
  request["video_quality"] = *code;
  auto data = Marshal(request);
  if (!data) {
    return Fail(std::move(data.error()), "failed to marshal start stream data");
  }
  auto called = router_->CallService(ctx, Method("live_start_push"), *data);
  if (auto s = wrapStreamError(called ? Ok() : Status(std::unexpected(called.error()))); !s) {
    return s;
  }
  log.info("stream started");
  return Ok();
}

Status managerImp::stopStream(const Context& ctx, const std::string& stream_id) {
  const logging::Logger log = log_.with({{"streamId", stream_id}});
  log.info("stopping stream...");
  ordered_json request;
  request["video_id"] = stream_id;
  auto data = Marshal(request);
  if (!data) {
    return Fail(std::move(data.error()), "failed to marshal stop stream data");
  }
  auto called = router_->CallService(ctx, Method("live_stop_push"), *data);
  if (auto s = wrapStreamError(called ? Ok() : Status(std::unexpected(called.error()))); !s) {
    return s;
  }
  log.info("stream stopped");
  return Ok();
}

Status managerImp::setStreamQuality(const Context& ctx, const std::string& stream_id, StreamQuality quality) {
  const logging::Logger log = log_.with({{"streamId", stream_id}, {"quality", properties::String(quality)}});
  log.info("setting stream quality...");
  auto code = properties::Code(quality);
  if (!code) {
    return Fail(std::move(code.error()));
  }
  ordered_json request;
  request["video_id"] = stream_id;
  request["video_quality"] = *code;
  auto data = Marshal(request);
  if (!data) {
    return Fail(std::move(data.error()), "failed to marshal set stream quality data");
  }
  if (auto called = router_->CallService(ctx, Method("live_set_quality"), *data); !called) {
    return Fail(std::move(called.error()), "failed to call set stream quality service");
  }
  log.info("stream quality set");
  return Ok();
}

Status managerImp::SetStreamQualityPayload(const Context& ctx, StreamQuality quality) {
  return setStreamQuality(ctx, payloadStreamId(), quality);
}
Status managerImp::SetStreamQualityFpv(const Context& ctx, StreamQuality quality) {
  return setStreamQuality(ctx, fpvStreamId(), quality);
}
Status managerImp::SetStreamQualityDock(const Context& ctx, StreamQuality quality) {
  return setStreamQuality(ctx, dockStreamId(), quality);
}

Status managerImp::setStreamLens(const Context& ctx, const std::string& stream_id, Lens lens) {
  ordered_json request;
  request["video_id"] = stream_id;
  request["video_type"] = properties::DjiCodeStream(lens);
  auto data = Marshal(request);
  if (!data) {
    return Fail(std::move(data.error()), "failed to marshal set stream lens data");
  }
  if (auto called = router_->CallService(ctx, Method("live_lens_change"), *data); !called) {
    return Fail(std::move(called.error()), "failed to call set stream lens service");
  }
  return Ok();
}

Status managerImp::setStreamLensPayloadInternal(const Context& ctx, Lens lens) {
  return setStreamLens(ctx, payloadStreamId(), lens);
}
Status managerImp::setStreamLensFpvInternal(const Context& ctx, Lens lens) {
  return setStreamLens(ctx, fpvStreamId(), lens);
}
Status managerImp::setStreamLensDockInternal(const Context& ctx, Lens lens) {
  return setStreamLens(ctx, dockStreamId(), lens);
}

std::shared_ptr<Manager> New(const Config& config, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<router::Router> router, std::shared_ptr<system::Manager> sys) {
  return std::make_shared<managerImp>(config, std::move(cmpt), std::move(router), std::move(sys));
}

}  // namespace tarvo::dji::cameras
