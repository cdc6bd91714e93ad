// The camera manager: the payload, FPV and dock cameras of a docked system
// as one object. It holds the camera state (the properties package),
// publishes each slot's device values every second under
// "cameras/devices/<slot>/..." with fallbacks from the aircraft model, takes
// the camera and gimbal actions as dock services, and starts, stops and
// tunes the live streams that the dock pushes to the platform's media
// servers over RTMP or WHIP.
//
// Threads: Start runs five tasks: the camera state, the settings (one task
// per setting, and one watcher worker per stream-enabled setting), the
// device telemetry (woken by one scheduler ticker), the platform services
// and the stream demands (one worker per demanded slot). The actions run in
// the task of the call that asks for them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/config/helpers/credentials.h"
#include "internal/dji/functions/cameras/properties/properties.h"
#include "internal/dji/functions/cameras/properties/types.h"
#include "internal/dji/functions/system/manager.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/payload_log.h"

namespace tarvo::dji::cameras {

using properties::Lens;
using properties::StreamQuality;

// The protocol the dock pushes its streams with; any other value is unknown.
enum class StreamProtocol : std::int64_t { kUnknown = 0, kRtmp = 1, kWebRtc = 2 };

std::string Name(StreamProtocol p);
// The scheme a bare endpoint gets.
std::string UrlPrefix(StreamProtocol p);
// The dock's "url_type"; -1 and "unknown stream protocol" for the unknown one.
Result<std::int64_t> Code(StreamProtocol p);
// "rtmp" and "webrtc" exactly; any other text is unknown.
StreamProtocol StreamProtocolFromName(const std::string& name);
// A scheme of at least four characters that begins with "rtmp" or "http".
StreamProtocol StreamProtocolFromUrlPrefix(const std::string& prefix);

// The push URL of each slot, credentials included.
struct StreamUrls {
  std::string Payload;
  std::string Fpv;
  std::string Dock;
};

struct StreamEnabledOverrides {
  std::optional<bool> Payload;
  std::optional<bool> Fpv;
  std::optional<bool> Dock;
};

struct StreamLenses {
  std::optional<Lens> Payload;
  std::optional<Lens> Fpv;
  std::optional<Lens> Dock;
};

// Built by Configure; never changed afterwards.
struct Config {
  cameras::StreamProtocol StreamProtocol = cameras::StreamProtocol::kRtmp;
  cameras::StreamUrls StreamUrls;
  cameras::StreamEnabledOverrides StreamEnabledOverrides;
  std::vector<Lens> PhotoLenses;  // empty: no desired lenses
  std::vector<Lens> VideoLenses;
  cameras::StreamLenses StreamLenses;
};

// The logged form: the stream credentials in the URLs are masked.
void to_json(nlohmann::json& j, const Config& c);

// The stream URL with its credentials masked.
using shared::MaskStreamUrl;

// The live-stream credentials (the device credential "rtmp"); the
// deprecated "streamUser"/"streamPass" or "auth" of the "cameras" section
// give defaults.
Result<std::shared_ptr<config::helpers::Credentials>> GetCredentials(const Context& ctx, shared::Component& cmpt,
                                                                    const nlohmann::json& settings);

// Reads the "cameras" section; fails only when the stream URLs cannot be
// built.
Result<Config> Configure(shared::Component& cmpt, const nlohmann::json& settings,
                         const config::helpers::Credentials& creds);
// The same with the credential's values given directly.
Result<Config> Configure(shared::Component& cmpt, const nlohmann::json& settings, const std::string& user,
                         const std::string& password);

// A point of the live picture, passed on unchanged.
struct AimPointOnScreen {
  double X = 0;  // "x"
  double Y = 0;  // "y"
};
void from_json(const nlohmann::json& j, AimPointOnScreen& p);

// Gimbal speeds, passed on unchanged.
struct DragSpeed {
  double PitchSpeed = 0;  // "pitchSpeed"
  double YawSpeed = 0;    // "yawSpeed"
};
void from_json(const nlohmann::json& j, DragSpeed& s);

// The dock's "reset_mode", passed on without a range check.
struct GimbalResetMode {
  std::int64_t Mode = 0;
  std::int64_t Int() const { return Mode; }
};

// The dock's refusals of a repeated start or stop and of a missing aircraft.
extern const ErrorKind ErrStreamAlreadyStarted;          // "stream already started"
extern const ErrorKind ErrStreamAlreadyStopped;          // "stream already stopped"
extern const ErrorKind ErrStreamAircraftIsNotAvailable;  // "aircraft is not available"
// "no stream endpoint configured": the settings name no media server, so
// no stream starts.
extern const ErrorKind ErrNoStreamEndpoint;

// The camera state (Properties), the devices of the three slots with their
// fallbacks, the camera and gimbal actions, the stream qualities and the
// start. The action errors wrap the router's.
class Manager : public properties::Properties {
 public:
  virtual Status Aim(const Context& ctx, const AimPointOnScreen& point) = 0;
  virtual Status DisableScreenSplit(const Context& ctx) = 0;
  virtual std::string DockCameraIndex() = 0;
  virtual std::vector<Lens> DockLensAvailable() = 0;
  virtual std::string DockParentSn() = 0;
  virtual std::string DockVideoIndex() = 0;
  virtual Status Drag(const Context& ctx, const DragSpeed& speed) = 0;
  virtual Status EnableScreenSplit(const Context& ctx) = 0;
  virtual std::string FpvCameraIndex() = 0;
  virtual std::vector<Lens> FpvLensAvailable() = 0;
  virtual std::string FpvParentSn() = 0;
  virtual std::string FpvVideoIndex() = 0;
  virtual Status GrabPayloadAuthority(const Context& ctx) = 0;
  virtual bool IsGimbalLocked() = 0;
  virtual void LockGimbal() = 0;
  virtual Status LookAt(const Context& ctx, const property::Position& target) = 0;
  // The "payload_index" of every camera and gimbal request.
  virtual std::string PayloadCameraIndex() = 0;
  virtual std::vector<Lens> PayloadLensAvailable() = 0;
  virtual std::string PayloadParentSn() = 0;
  virtual std::string PayloadVideoIndex() = 0;
  virtual Status ResetGimbal(const Context& ctx, GimbalResetMode mode) = 0;
  virtual Status ResetZoomColor(const Context& ctx) = 0;
  virtual Status ResetZoomThermal(const Context& ctx) = 0;
  // The desired values, stored and pushed at once; a failed push keeps the
  // value and is retried at the next report that differs from it.
  // An absent lens list clears the desired list.
  virtual Status SetPhotoLenses(const Context& ctx, std::optional<std::vector<Lens>> lenses) = 0;
  virtual Status SetStreamEnabledDock(const Context& ctx, bool enabled) = 0;
  virtual Status SetStreamEnabledFpv(const Context& ctx, bool enabled) = 0;
  virtual Status SetStreamEnabledPayload(const Context& ctx, bool enabled) = 0;
  virtual Status SetStreamLensDock(const Context& ctx, Lens lens) = 0;
  virtual Status SetStreamLensFpv(const Context& ctx, Lens lens) = 0;
  virtual Status SetStreamLensPayload(const Context& ctx, Lens lens) = 0;
  virtual Status SetStreamQualityDock(const Context& ctx, StreamQuality quality) = 0;
  virtual Status SetStreamQualityFpv(const Context& ctx, StreamQuality quality) = 0;
  virtual Status SetStreamQualityPayload(const Context& ctx, StreamQuality quality) = 0;
  virtual Status SetZoomColor(const Context& ctx, double factor) = 0;
  virtual Status SetZoomThermal(const Context& ctx, double factor) = 0;
  // Runs the manager until ctx ends; never fails.
  virtual Status Start(const Context& ctx) = 0;
  virtual Status StartRecording(const Context& ctx) = 0;
  virtual Status StopRecording(const Context& ctx) = 0;
  virtual Status SwitchToPhotoMode(const Context& ctx) = 0;
  virtual Status SwitchToVideoMode(const Context& ctx) = 0;
  virtual Status TakePhoto(const Context& ctx) = 0;
  virtual void UnlockGimbal() = 0;
  virtual Status SetVideoLenses(const Context& ctx, std::optional<std::vector<Lens>> lenses) = 0;
};

// No I/O; nothing runs until Start.
std::shared_ptr<Manager> New(const Config& config, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<router::Router> router, std::shared_ptr<system::Manager> sys);

}  // namespace tarvo::dji::cameras
