// The "video" component: live video for operators over WebRTC. It keeps one
// accepter (Camera) open per stream: one per V4L2 capture device under
// /dev/video*, one per name of the setting "namedStreams" and one for the
// built-in stream "videotest". Each waits on the platform's signalling
// service under "/<project>/<callsign>/<name>" (the device path or stream
// name with one leading "/" dropped) and runs, for every accepted offer,
// the pipeline that offer's video command names.
//
// Once a second the periodic task looks for new devices and streams, and
// publishes the list of streams with their state on the topic "camera"
// while it has subscribers.
//
// An older-generation component: the manager drives it through its adaptor
// (SetConfig, Start, Stop).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "internal/components/int/video/camera.h"
#include "internal/components/int/video/devprops.h"
#include "internal/shared/embedded-types/networker.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::kinds::video {

inline constexpr const char* kKind = "video";
inline constexpr const char* kTestStream = "videotest";

// The key of one entry of the camera table: the device path or stream name
// and, for a device, its properties. Two keys are one entry only when both
// members are equal.
struct CameraKey {
  std::string fd;
  std::optional<V4l2DeviceProps> properties;

  bool operator==(const CameraKey&) const = default;
  // By "fd" in byte order, then by properties (none first).
  bool operator<(const CameraKey& other) const;
};

// The stream id of an entry: "/" project "/" callsign "/" name, with one
// leading "/" of the name dropped.
std::string StreamID(const std::string& project, const std::string& callsign, const std::string& name);

// What a camera record shows of a camera.
struct CameraState {
  std::string pipeline;
  std::uint64_t bitrate = 0;
  std::uint32_t framerate = 0;
  std::optional<webrtc::SessionDescription> offer;
  std::optional<webrtc::SessionDescription> answer;
  std::optional<networker::WebRTCStatsReport> stats;
};
CameraState StateOf(const Camera& camera);

// The camera record (cameraInfo) of an entry: "fd", "properties",
// "pipeline", "kbps" (bits per second / 1024), "framerate", "offer",
// "answer" and "stream", in this order.
nlohmann::ordered_json CameraRecord(const CameraKey& key, const CameraState& state);

class C final : public types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultPlatformer,
                public embedded_types::DefaultNetworker {
 public:
  // devices: where V4L2 devices are found (the host's when null). servers:
  // the STUN/TURN servers when the settings name none.
  explicit C(std::shared_ptr<Devices> devices = nullptr, std::vector<webrtc::ServerDef> default_servers = {});
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultSourcer::Root(); }

  // One discovery pass and one publication (the periodic task's tick).
  void Tick();

  // The keys and stream ids of the camera table, in key order (for tests).
  std::vector<std::pair<CameraKey, std::string>> Cameras();
  const std::vector<webrtc::ServerDef>& StunServers() const { return stunServers_; }
  const std::set<std::string>& NamedStreams() const { return namedVideoStreams_; }
  const std::string& IceTransportPolicy() const { return rtcIceTransportPolicy_; }
  const std::set<std::string>& AllowedPipelineElements() const { return allowedPipelineElements_; }
  using LifecycleComponent::Configured;

  // The periodic task's period (1 s); tests shorten it.
  void SetPeriod(std::chrono::nanoseconds period) { period_ = period; }

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // Started is reported once the topic is defined.
  Status OnStart(const Context& ctx) override;
  void OnStop() override;
  void getCameraDevices() TARVO_REQUIRES(camerasMu_);
  std::unique_ptr<Camera> startGstAccepter(const std::string& fd);
  void sendCameras();

  std::shared_ptr<Devices> devices_;
  const std::vector<webrtc::ServerDef> defaultServers_;
  std::chrono::nanoseconds period_ = std::chrono::seconds(1);

  std::vector<webrtc::ServerDef> stunServers_;
  std::set<std::string> namedVideoStreams_;
  std::string rtcIceTransportPolicy_;
  // "allowedPipelineElements": what operators' video commands may name
  // beyond the default (element names, or URI schemes with "://").
  std::set<std::string> allowedPipelineElements_;
  Context ctx_;

  core::Mutex camerasMu_;
  std::map<CameraKey, std::unique_ptr<Camera>> cameras_ TARVO_GUARDED_BY(camerasMu_);
  bool suppressNoDeviceMsg_ TARVO_GUARDED_BY(camerasMu_) = false;
  bool suppressInvalidDevicesMsg_ TARVO_GUARDED_BY(camerasMu_) = false;

  std::unique_ptr<PeriodicTask> loop_;  // the device listing and publication each period
};

}  // namespace tarvo::kinds::video
