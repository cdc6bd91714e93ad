// The camera payload's client: its ten gRPC services at the payload's one
// authority, the platform services "spotcam/..." that expose them, and its
// long-lived tasks (LED brightness polling, the start-up bitrate).
//
// Every RPC goes through the Spot call helper (CallUnary): a fresh header,
// the stubs' read lock for the whole call (a redial swaps the stubs under the
// write lock), the caller's context with the helper's per-call limit, and
// every error handed to the redial client. A failed operation logs its
// message with "err" and "response" (the response's text form; empty, as a
// failed call has none) and returns the error. No operation looks at the
// error of a response header, except SetScreen.
//
// Services answer once, in the Spot JSON form (spot_json.h), created at the
// agent-clock time the call started: status 1 with "<prefix>; err: <error>"
// on a failure, "invalid request" for an empty payload, "failed to unmarshal
// request" for one that does not decode, "failed to marshal response into
// JSON." for an answer that cannot be encoded (a NaN). They close their
// response queue on every way out and answer nothing once the call's context
// has ended. The service table belongs to the client: bootstrapping rebuilds
// it and adds every service again.
//
// Building and dialling send nothing to the camera: a robot without one
// builds the client all the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/http/http_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"
#include "internal/spot/client/spotcam/zoom-converter/zoom_converter.h"

namespace bosdyn::api {
class SE2Pose;
class SE3Pose;
namespace spot_cam {
class CyclePowerResponse;
class GetBITStatusResponse;
class GetICEConfigurationResponse;
class GetLEDBrightnessResponse;
class GetPowerStatusResponse;
class GetSoftwareVersionResponse;
class GetStreamParamsResponse;
class GetTemperatureResponse;
class ICEServer;
class PowerStatus;
class SetPowerStatusResponse;
class StreamParams;
}  // namespace spot_cam
}  // namespace bosdyn::api

namespace tarvo::spot {

// The topic of the LED brightnesses, published while it has a subscriber.
inline constexpr std::string_view kLedBrightnessTopic = "spotcam/lighting/ledBrightness";
// The target bitrate set at start-up unless configured.
inline constexpr std::int64_t kDefaultSpotcamBitrate = 2097152;
inline constexpr std::chrono::seconds kDefaultSpotcamPollDataInterval{1};
inline constexpr std::chrono::seconds kPollLedBrightnessInterval{1};
inline constexpr std::chrono::seconds kMinLedPollBackoff{1};
inline constexpr std::chrono::seconds kMaxLedPollBackoff{10};
// An identical polling error is logged at most once in this window.
inline constexpr std::chrono::seconds kLedPollErrorWindow{10};
inline constexpr std::chrono::seconds kMinSetParamsAtStartUpBackoff{1};
inline constexpr std::chrono::seconds kMaxSetParamsAtStartUpBackoff{5};

// Turns the robot's body to a pose in a frame within a time-out.
using GoToFunc = std::function<Status(const Context& ctx, const std::string& frame, const bosdyn::api::SE2Pose& pose,
                                      std::chrono::nanoseconds timeout)>;
// Whether the robot is off its dock.
using IsUndockedFunc = std::function<Result<bool>(const Context& ctx)>;

struct SpotcamClientSettings {
  // For the payload's video and audio over WebRTC (StartWebrtcStream); the
  // client makes no other HTTP call.
  std::shared_ptr<HttpClient> httpClient;
  DialFunc dial;
  std::shared_ptr<SpotSourcer> sourcer;
  logging::Logger log;
  // Degrees.
  float panOffset = 0;
  float tiltOffset = 0;
  // kDefaultSpotcamBitrate when zero or negative.
  std::int64_t defaultBitrate = 0;
  // kDefaultSpotcamPollDataInterval when zero or negative.
  std::chrono::nanoseconds pollDataInterval{0};
  // Calibrations that replace the built-in ones, by camera name.
  std::map<std::string, zoom::CalibratedValues> calibratedValues;
};

// Pan and tilt offsets of a mount, degrees.
struct MountOffsets {
  float pan = 0;
  float tilt = 0;
  bool operator==(const MountOffsets&) const = default;
};

// The offsets of the two movable mounts: "mech" = {pan, tilt}, "digi" =
// {pan, 0}.
std::map<std::string, MountOffsets> SpotcamOffsets(float pan, float tilt);
// The settings with the defaults in place of zero or negative values.
SpotcamClientSettings WithSpotcamDefaults(SpotcamClientSettings settings);

class SpotcamClient {
 public:
  virtual ~SpotcamClient() = default;

  // Rebuilds the client's service table and adds every service.
  virtual void BootstrapSpotcamServiceDefinitions(const UIDFunc& uid, const AddServiceFunc& add) = 0;
  virtual Status ClearBITEvents(const Context& ctx) = 0;
  virtual Result<bosdyn::api::spot_cam::CyclePowerResponse> CyclePower(
      const Context& ctx, const bosdyn::api::spot_cam::PowerStatus& status) = 0;
  // Makes ten new connections to the payload's authority and swaps the stubs
  // once all exist; on a failure the stubs in place stay.
  virtual Status Dial() = 0;
  virtual Result<bosdyn::api::spot_cam::GetBITStatusResponse> GetBITStatus(const Context& ctx) = 0;
  virtual Result<bosdyn::api::spot_cam::GetICEConfigurationResponse> GetICESettings(const Context& ctx) = 0;
  virtual Result<bosdyn::api::spot_cam::GetLEDBrightnessResponse> GetLEDBrightness(const Context& ctx) = 0;
  virtual Result<bosdyn::api::spot_cam::GetPowerStatusResponse> GetPowerStatus(const Context& ctx) = 0;
  virtual Result<bosdyn::api::spot_cam::GetSoftwareVersionResponse> GetSoftwareVersion(const Context& ctx) = 0;
  // Fails with "nil params" for an answer without params.
  virtual Result<bosdyn::api::spot_cam::GetStreamParamsResponse> GetStreamParams(const Context& ctx) = 0;
  virtual Result<bosdyn::api::spot_cam::GetTemperatureResponse> GetTemperature(const Context& ctx) = 0;
  // Publishes the LED brightnesses every second while the topic has a
  // subscriber; returns when ctx ends.
  virtual void PollLEDBrightness(const Context& ctx) = 0;
  virtual void SetBodyTformSpotCAM(const bosdyn::api::SE3Pose& pose) = 0;
  virtual void SetGoToFunc(GoToFunc go_to) = 0;
  virtual Status SetICESettings(const Context& ctx, const std::vector<bosdyn::api::spot_cam::ICEServer>& servers) = 0;
  virtual void SetIsUndockedFunc(IsUndockedFunc is_undocked) = 0;
  // Indices 0 to 3, brightnesses 0 to 1, checked before anything is sent.
  virtual Status SetLEDBrightness(const Context& ctx, const std::map<std::int32_t, float>& brightnesses) = 0;
  virtual Result<bosdyn::api::spot_cam::SetPowerStatusResponse> SetPowerStatus(
      const Context& ctx, const bosdyn::api::spot_cam::PowerStatus& status) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  virtual Status SetStreamParams(const Context& ctx, const bosdyn::api::spot_cam::StreamParams& params) = 0;
  // Reads the stream params and writes them back with the default bitrate.
  virtual Status SetStreamingToDefaultBitrate(const Context& ctx) = 0;
  // SetStreamingToDefaultBitrate until it succeeds or ctx ends, backing off
  // from 1 s to 5 s between attempts.
  virtual void SetStreamingToDefaultBitrateAtStartup(const Context& ctx) = 0;
  // "nil redialClient", "nil dialFunc", "nil poseBody func", "nil isUndocked
  // func": the first collaborator missing.
  virtual Status VerifyCallbacks() const = 0;
  // The payload's video and audio over WebRTC, published on
  // "spotcam/streams/video" and "spotcam/streams/audio" (webrtc_client.h):
  // returns once a connection is up, at once when a stream is active, or
  // with the context's error when ctx ends first; ctx bounds the stream.
  virtual Status StartWebrtcStream(const Context& ctx) = 0;
  // Tears the stream down; nil also when none is active.
  virtual Status StopWebrtcStream() = 0;
};

// Applies the configured calibrations to the process's table, then dials.
Result<std::shared_ptr<SpotcamClient>> NewSpotcamClient(const Context& ctx, SpotcamClientSettings settings);

}  // namespace tarvo::spot
