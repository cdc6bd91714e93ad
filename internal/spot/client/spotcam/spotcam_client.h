// The camera payload's client: its ten gRPC services at the payload's one
// authority, the platform services "spotcam/..." that expose them, and its
// long-lived tasks (LED brightness polling, the start-up bitrate, the PTZ
// pose).
//
// Every RPC goes through the Spot call helper (CallUnary): a fresh header,
// the stubs' read lock for the whole call (a redial swaps the stubs under the
// write lock), the caller's context with the helper's per-call limit, and
// every error handed to the redial client. A failed operation logs its
// message with "err" and "response" (the response's text form; empty, as a
// failed call has none) and returns the error. No operation looks at the
// error of a response header, except SetScreen, the PTZ calls, LoadSound and
// GetAudioCaptureGain.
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
#include <utility>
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
#include "internal/spot/common/topic_schema.h"

namespace bosdyn::api {
class SE2Pose;
class SE3Pose;
namespace spot_cam {
class CyclePowerResponse;
class DeleteSoundResponse;
class GetAudioCaptureChannelResponse;
class GetAudioCaptureGainResponse;
class GetStatusResponse;
class GetVolumeResponse;
class ListCamerasResponse;
class ListLogpointsResponse;
class ListSoundsResponse;
class PtzDescription;
class PtzPosition;
class PtzVelocity;
class RetrieveResponse;
class StoreResponse;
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

// The topic of both movable cameras' pan-tilt-zoom poses, published every
// poll period while it has a subscriber.
inline constexpr std::string_view kPtzPoseTopic = "spotcam/ptz/pose";
// The topics the client publishes on, in the order they are advertised.
TopicSchemas SpotcamTopics();
// An identical PTZ error is logged at most once in this window.
inline constexpr std::chrono::seconds kPtzErrorWindow{10};
// The time the body gets to turn the camera clear of its cage.
inline constexpr std::chrono::seconds kAvoidCageGoToTimeout{10};

// Turns the robot's body to a pose in a frame within a time-out.
using GoToFunc = std::function<Status(const Context& ctx, const std::string& frame, const bosdyn::api::SE2Pose& pose,
                                      std::chrono::nanoseconds timeout)>;
// Whether the robot is off its dock.
using IsUndockedFunc = std::function<Result<bool>(const Context& ctx)>;

struct SpotcamClientSettings {
  // For the payload's video and audio over WebRTC (StartWebrtcStream); the
  // client makes no other HTTP call. Outlives the client.
  HttpClient* httpClient = nullptr;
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

// Pan and tilt (degrees) and zoom (the zoom factor) of a movable camera, or
// their rates; a missing value reads as 0.
struct PtzAxes {
  // "" means the active movable camera.
  std::string name;
  std::optional<float> pan;
  std::optional<float> tilt;
  std::optional<float> zoom;
};

// An absolute position, or an increment of one.
struct CustomPtzPosition {
  // nullopt: no position at all, which fails.
  std::optional<PtzAxes> position;
  // Horizontal field of view (radians), or its increment; used when not 0 and
  // the zoom is 0.
  float hfov = 0;
  // Turns the body so that the camera's pan keeps clear of the cage's bars.
  bool avoidCage = false;
};

// A velocity: rates of pan, tilt and zoom.
struct CustomPtzVelocity {
  std::optional<PtzAxes> velocity;
  // An increment of the horizontal field of view (radians) the zoom rate is
  // computed from, when not 0 and the zoom rate is 0.
  float hfov = 0;
};

// Percentages of the current horizontal and vertical fields of view to pan
// and tilt by.
struct FovPercentage {
  float hfovPercentage = 0;
  float vfovPercentage = 0;
};

// The pan (degrees, any value) moved off the cage's bars, in [0, 360), and
// the body yaw (degrees) that keeps the camera pointing where it was asked.
std::pair<float, float> AdjustPanToAvoidCage(float pan);
// The planar body pose that turns the body by yaw (degrees) about the
// vertical axis through the camera's mount (the body origin without one).
bosdyn::api::SE2Pose PtzYawToBodyPose(float yaw, const bosdyn::api::SE3Pose* body_tform_spotcam);

// The offsets of the two movable mounts: "mech" = {pan, tilt}, "digi" =
// {pan, 0}.
std::map<std::string, MountOffsets> SpotcamOffsets(float pan, float tilt);
// The settings with the defaults in place of zero or negative values.
SpotcamClientSettings WithSpotcamDefaults(SpotcamClientSettings settings);

class SpotcamClient {
 public:
  virtual ~SpotcamClient() = default;

  // Rebuilds the client's service table and offers every service.
  virtual void OfferServices(integration::Face& face) = 0;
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

  // --- pan, tilt and zoom. Positions are in the user's coordinates (the
  // camera's less the mount offsets); velocities in the camera's.
  virtual Status SetPtzPosition(const Context& ctx, CustomPtzPosition position) = 0;
  // The active movable camera's position.
  virtual Result<bosdyn::api::spot_cam::PtzPosition> GetPtzPosition(const Context& ctx) = 0;
  virtual Status SetPtzVelocity(const Context& ctx, CustomPtzVelocity velocity) = 0;
  virtual Result<bosdyn::api::spot_cam::PtzVelocity> GetPtzVelocity(const Context& ctx) = 0;
  virtual Result<std::vector<bosdyn::api::spot_cam::PtzDescription>> ListPtzs(const Context& ctx) = 0;
  virtual Status InitializeLens(const Context& ctx) = 0;
  virtual Status RetriggerAutoFocus(const Context& ctx) = 0;
  // Publishes both movable cameras' poses on kPtzPoseTopic every poll period
  // while it has a subscriber; returns when ctx ends.
  virtual void PollPtzPose(const Context& ctx) = 0;

  // --- sounds and volume
  // Sends the regular file at path, whole, as the sound name.
  virtual Status LoadSound(const Context& ctx, const std::string& path, const std::string& name) = 0;
  virtual Status PlaySound(const Context& ctx, const std::string& name) = 0;
  virtual Result<bosdyn::api::spot_cam::DeleteSoundResponse> DeleteSound(const Context& ctx,
                                                                         const std::string& name) = 0;
  virtual Result<bosdyn::api::spot_cam::ListSoundsResponse> ListSounds(const Context& ctx) = 0;
  virtual Status SetVolume(const Context& ctx, float volume) = 0;
  virtual Result<bosdyn::api::spot_cam::GetVolumeResponse> GetVolume(const Context& ctx) = 0;

  // --- the media log
  // Stores a still image of the camera with the tag.
  virtual Result<bosdyn::api::spot_cam::StoreResponse> StoreMedia(const Context& ctx, const std::string& camera,
                                                                  const std::string& tag) = 0;
  // The first message the camera streams for the log point.
  virtual Result<bosdyn::api::spot_cam::RetrieveResponse> RetrieveImage(const Context& ctx,
                                                                        const std::string& name) = 0;
  // The first message of the camera's list.
  virtual Result<bosdyn::api::spot_cam::ListLogpointsResponse> ListLogPoints(const Context& ctx) = 0;
  virtual Result<bosdyn::api::spot_cam::ListCamerasResponse> ListCameras(const Context& ctx) = 0;
};

// Applies the configured calibrations to the process's table, then dials.
Result<std::unique_ptr<SpotcamClient>> NewSpotcamClient(const Context& ctx, SpotcamClientSettings settings);

}  // namespace tarvo::spot
