/*
 * Drives a robot's camera payload over gRPC and exposes its operations as JSON services and two
 * published topics. A service callback decodes its body, calls an operation of the client and
 * answers with the encoded result or a prefixed error. Most operations send one unary call through
 * a shared frame that reads the current stub under a reader lock, so a redial can swap the stubs
 * between calls. Movement requests arrive in user coordinates and get mount offsets, zoom
 * conversion and, on request, a body turn before they are sent. Dialling must come before the
 * operations, and the body-turn and dock callbacks before cage avoidance.
 */
#include "internal/spot/client/spotcam/spotcam_client.h"

#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/client/spotcam/webrtc/webrtc_client.h"

#include <fcntl.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/sync_stream.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/spot_cam/LED.grpc.pb.h"
#include "bosdyn/api/spot_cam/audio.grpc.pb.h"
#include "bosdyn/api/spot_cam/compositor.grpc.pb.h"
#include "bosdyn/api/spot_cam/health.grpc.pb.h"
#include "bosdyn/api/spot_cam/media_log.grpc.pb.h"
#include "bosdyn/api/spot_cam/network.grpc.pb.h"
#include "bosdyn/api/spot_cam/power.grpc.pb.h"
#include "bosdyn/api/spot_cam/ptz.grpc.pb.h"
#include "bosdyn/api/spot_cam/streamquality.grpc.pb.h"
#include "bosdyn/api/spot_cam/version.grpc.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/backoff.h"
#include "corelib/strings/float_text.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/retry.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "corelib/core/weak.h"
#include "corelib/transform/transform.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/shared/integration/request.h"
#include "internal/shared/integration/service_call.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/geometry.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {

namespace sc = bosdyn::api::spot_cam;
using json = nlohmann::json;

// The pan offset applies to both cameras, the tilt offset to "mech" alone: pan 10 and tilt 5 give
// "mech" {10, 5} and "digi" {10, 0}. The keys must stay the two names that MovableCameraOf
// returns, since OffsetsOf looks offsets up by them.
std::map<std::string, MountOffsets> SpotcamOffsets(float pan, float tilt) {
  return {{"mech", {pan, tilt}}, {"digi", {pan, 0}}};
}

// Zero and negative both count as not set. The constructor runs this before the settings become
// const, so later code can rely on a positive bitrate and polling interval.
SpotcamClientSettings WithSpotcamDefaults(SpotcamClientSettings settings) {
  if (settings.defaultBitrate <= 0) {
    settings.defaultBitrate = kDefaultSpotcamBitrate;
  }
  if (settings.pollDataInterval <= std::chrono::nanoseconds::zero()) {
    settings.pollDataInterval = kDefaultSpotcamPollDataInterval;
  }
  return settings;
}

// Returns the pan moved to the nearer edge of a bar's blocked range, and the body yaw in degrees
// that makes up for the move. Pan 50 falls in 11..61 around the bar at 36 and gives {61, 11}; pan
// -20 reads as 340, falls in 299..349 and gives {349, 9}; pan -10 reads as 350, which is free, and
// gives {350, 0}. The returned pan lies in 0 up to but not including 360, so a negative input
// comes back in its positive form.
std::pair<float, float> AdjustPanToAvoidCage(float pan) {
  const auto normalised = [](float p) {
    while (p < 0) {
      p += 360;
    }
    while (p >= 360) {
      p -= 360;
    }
    return p;
  };
  // Each bar of the cage blocks the view this far to either side of it.
  constexpr float kBarReach = 25;
  // The bars are 72 degrees apart and each blocks 50, so the ranges do not overlap and 22 degrees
  // stay free between neighbours. A longer reach than 36 would let a pan moved off one bar land
  // inside the next one's range.
  constexpr std::array<float, 5> kBars = {36, 108, 180, 252, 324};
  const float p = normalised(pan);
  float adjusted = p;
  for (const float bar : kBars) {
    // Both edges count as blocked, yet a pan exactly on an edge is moved by 0. A pan exactly on
    // the bar goes to the lower edge: 36 becomes 11, with a yaw of -25.
    if (bar - kBarReach <= p && p <= bar + kBarReach) {
      adjusted = p <= bar ? bar - kBarReach : bar + kBarReach;
      break;
    }
  }
  // The yaw has the sign of the pan change. BuildPtzPose takes yaw as -pan, so a camera panned 11
  // further and a body turned by 11 cancel out, and the view keeps its direction.
  const float yaw = adjusted - p;
  return {normalised(adjusted), yaw};
}

// Turns a yaw about the camera into a goal pose in the body's frame.
bosdyn::api::SE2Pose PtzYawToBodyPose(float yaw, const bosdyn::api::SE3Pose* body_tform_spotcam) {
  const transform::Matrix4 mount = SpotPoseToMatrix4(body_tform_spotcam);
  // The turn is about the camera's own vertical axis and has no translation; the degrees become
  // radians here.
  const transform::Matrix4 turn = transform::NewMatrix4FromQuaternionAndTranslation(
      transform::QuaternionFromEuler(0, 0, static_cast<double>(yaw) * std::numbers::pi / 180), {0, 0, 0});
  // Going into the camera's frame, turning there and coming back makes the body swing round the
  // camera instead of round its own origin. With a camera mounted 0.3 ahead and a yaw of 90
  // degrees, the body's goal is (0.3, -0.3) turned by 90 degrees, which leaves the camera where it
  // was.
  return Matrix4To2DPose(mount.Dot(turn).Dot(mount.Inverse()));
}

namespace {

// These three texts are answered to service callers word for word, so a change to one, even to its
// full stop, changes what callers receive.
constexpr std::string_view kInvalidRequest = "invalid request";
constexpr std::string_view kFailedToUnmarshal = "failed to unmarshal request";
constexpr std::string_view kFailedToMarshal = "failed to marshal response into JSON.";

// The longest a stream with the camera may take: a sound of up to one
// message's size going up, or a stored image coming down, on a slow link.
constexpr std::chrono::seconds kSpotcamStreamLimit{60};

// The float as the JSON number of its shortest text (0.3, not the
// 0.30000001192092896 of a widened float); a NaN or an infinity stays as it
// is, for the encoder to refuse.
json ShortestJson(float value) { return strings::ShortestFloatAsDouble(value); }

// "mech" for a camera name holding it, "digi" for any other.
std::string_view MovableCameraOf(std::string_view name) {
  // The match is case-sensitive and may be anywhere in the name, so "mech_full" gives "mech" while
  // an empty name gives "digi". The view points at a literal and stays valid after name is gone.
  return name.find("mech") != std::string_view::npos ? "mech" : "digi";
}

// Used for fields of view, which the zoom converters take and return in radians, while pan and
// tilt go to the camera in degrees.
float DegreesToRadians(float degrees) { return degrees / 180.0F * std::numbers::pi_v<float>; }
float RadiansToDegrees(float radians) { return radians * 180.0F / std::numbers::pi_v<float>; }

// The values given in axes set on a position or velocity message.
template <class Message>
void SetAxes(Message& message, const PtzAxes& axes) {
  // Tests whether the value was given, not whether it is nonzero: a given 0 is sent as an explicit
  // 0, and an axis that was not given leaves its field unset.
  if (axes.pan) {
    message.mutable_pan()->set_value(*axes.pan);
  }
  if (axes.tilt) {
    message.mutable_tilt()->set_value(*axes.tilt);
  }
  if (axes.zoom) {
    message.mutable_zoom()->set_value(*axes.zoom);
  }
}

// A float as the camera takes it from a decoded JSON number.
float FloatOf(const json& number) { return static_cast<float>(number.get<double>()); }

// A decoded float wrapper member ({"value": number}): absent is unset, {}
// a value of 0.
std::optional<float> WrapperOf(const json& params, const char* key) {
  const auto member = params.find(key);
  if (member == params.end()) {
    return std::nullopt;
  }
  // An empty wrapper is therefore a command to go to 0. CbSetZoom needs the other reading, where
  // it counts as missing, and has its own reader for that.
  const auto value = member->find("value");
  return value == member->end() ? 0.0F : FloatOf(*value);
}

// The decoded "ptz" member's name; "" (the active camera) when absent.
std::string PtzNameOf(const json& params) {
  const auto ptz = params.find("ptz");
  // A "ptz" object without a name is treated like no "ptz" at all, and the empty result makes the
  // callers look up the active camera.
  if (ptz == params.end() || !ptz->contains("name")) {
    return "";
  }
  return (*ptz)["name"].get<std::string>();
}

// A decoded position (or velocity) request: "ptz", "pan", "tilt", "zoom" and
// "hfov" as float wrappers, "avoidCage". The position is always present.
CustomPtzPosition PtzPositionOf(const json& params) {
  CustomPtzPosition input;
  // Set before anything is read, which lets RadiansToDegrees use the position without testing for
  // it.
  PtzAxes& axes = input.position.emplace();
  axes.name = PtzNameOf(params);
  axes.pan = WrapperOf(params, "pan");
  axes.tilt = WrapperOf(params, "tilt");
  axes.zoom = WrapperOf(params, "zoom");
  // A field of view of 0 stands for "not given" from here on: the zoom helpers and SetPtzVelocity
  // skip the conversion when they see it.
  input.hfov = WrapperOf(params, "hfov").value_or(0);
  input.avoidCage = params.value("avoidCage", false);
  return input;
}

// A decoded quaternion request as a position: pan = yaw and tilt = pitch
// (degrees, no change of sign); a missing rotation, like a missing
// component, counts as zero.
CustomPtzPosition PtzQuaternionOf(const json& params) {
  CustomPtzPosition input;
  PtzAxes& axes = input.position.emplace();
  axes.name = PtzNameOf(params);
  axes.zoom = WrapperOf(params, "zoom");
  input.hfov = WrapperOf(params, "hfov").value_or(0);
  input.avoidCage = params.value("avoidCage", false);
  // With no "rot" the four lookups below run on an empty object and give zeros, so the missing
  // case needs no branch of its own.
  const json rot = params.value("rot", json::object());
  const transform::Quaternion q{WrapperOf(rot, "x").value_or(0), WrapperOf(rot, "y").value_or(0),
                                WrapperOf(rot, "z").value_or(0), WrapperOf(rot, "w").value_or(0)};
  transform::EulerAngles euler;
  // A quaternion of four zeros describes no rotation, so it is not converted and the angles keep
  // their initial values. A real one such as z = w = 0.7071 is a yaw of 90 degrees and becomes pan
  // 90, tilt 0.
  if (q.X != 0 || q.Y != 0 || q.Z != 0 || q.W != 0) {
    euler = transform::EulerFromQuaternion(q);
  }
  // Only yaw and pitch are taken over; a roll in the request has no axis to go to and is dropped.
  axes.pan = RadiansToDegrees(static_cast<float>(euler.Yaw));
  axes.tilt = RadiansToDegrees(static_cast<float>(euler.Pitch));
  return input;
}

// The position with pan and tilt taken from radians to degrees, missing
// values as explicit zeros, the description reduced to its name.
CustomPtzPosition RadiansToDegrees(CustomPtzPosition input) {
  // The position must be set: it is dereferenced without a test. The requests from PositionBody,
  // which are what the callbacks pass, always carry one.
  PtzAxes& axes = *input.position;
  axes.pan = RadiansToDegrees(axes.pan.value_or(0));
  axes.tilt = RadiansToDegrees(axes.tilt.value_or(0));
  // The zoom has no unit to convert, it only becomes explicit. The field of view is left alone as
  // well, since the radian services already give it in the unit the converters take.
  axes.zoom = axes.zoom.value_or(0);
  return input;
}

// A velocity request from its decoded form; "hfov" from degrees when
// hfov_in_degrees.
CustomPtzVelocity VelocityOf(CustomPtzPosition input, bool hfov_in_degrees) {
  CustomPtzVelocity velocity;
  // Only the position member is moved out, so input.hfov can still be read on the next line. The
  // cage option is not carried over, as a velocity has no target pan to move off a bar.
  velocity.velocity = std::move(input.position);
  velocity.hfov = hfov_in_degrees ? DegreesToRadians(input.hfov) : input.hfov;
  return velocity;
}

// A capture channel: truncated toward zero, held in the 32-bit range.
std::int32_t TruncatedChannel(double channel) {
  // The range is tested before the cast because converting a double outside the 32-bit range is
  // undefined in C++. 2.9 gives 2, -0.5 gives 0 and 3e10 gives 2147483647.
  const double truncated = std::trunc(channel);
  if (truncated <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (truncated >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(truncated);
}

// The requests of the services with plain parameters. Each body is refused
// "invalid request" when empty and "failed to unmarshal request" when it is
// no JSON object; null reads as an empty object, so a missing parameter
// answers the parameter's own text; the documents list no required member.
// A wrong type counts as missing.
integration::Body CamBody(bool nullable) {
  // The nullable flag goes into the published document alone. A null body is read as an empty
  // object whichever value is passed.
  return {.empty_refusal = std::string(kInvalidRequest),
          .malformed_refusal = std::string(kFailedToUnmarshal),
          .null_is_empty = true,
          .published_nullable = nullable,
          .published_required = false};
}

// The one refusal text answers both a missing value and one of the wrong type, since the latter
// counts as missing.
integration::Param Required(std::string name, integration::ParamType type, std::string refusal) {
  return {.name = std::move(name), .type = type, .required = true, .refusal = std::move(refusal)};
}

// A capture channel: any number (truncated by the service), published as
// an integer.
integration::Param ChannelParam() {
  // Accepting any number lets 2.0 and 2.9 through; the callbacks bring them to an integer with
  // TruncatedChannel.
  integration::Param channel =
      Required("channel", integration::ParamType::kNumber, "invalid request. Parameter channel is required.");
  channel.published = integration::ParamType::kInteger;
  return channel;
}

using integration::ParamType;

// Like the request functions below, this builds its description once, on first use, and the
// language makes that initialisation thread-safe. LoadSchemas publishes the body text of the same
// object that the callback decodes with, so the document and the decoder change together.
const integration::Request& ScreenRequest() {
  static const integration::Request request(
      {Required("screenName", ParamType::kString, "missing screenName parameter")}, CamBody(true));
  return request;
}
const integration::Request& LoadSoundRequest() {
  // Both parameters carry the same text, so a caller gets one answer whichever of the two is
  // missing.
  static const std::string refusal = "invalid request. Parameters audioName and file_path are required.";
  static const integration::Request request(
      {Required("audioName", ParamType::kString, refusal), Required("filePath", ParamType::kString, refusal)},
      CamBody(false));
  return request;
}
const integration::Request& DeleteSoundRequest() {
  static const integration::Request request(
      {Required("audioName", ParamType::kString, "invalid request. Parameter audioName is required.")}, CamBody(false));
  return request;
}
const integration::Request& PlaySoundRequest() {
  static const integration::Request request(
      {Required("audioName", ParamType::kString, "invalid request. Missing audioName parameter")}, CamBody(false));
  return request;
}
const integration::Request& VolumeRequest() {
  static const integration::Request request(
      {Required("volume", ParamType::kNumber, "invalid request. Parameter volume is required.")}, CamBody(true));
  return request;
}
const integration::Request& ChannelRequest() {
  static const integration::Request request({ChannelParam()}, CamBody(true));
  return request;
}
const integration::Request& GainRequest() {
  // The parameters are shared with the channel request through ChannelParam, so both services
  // accept the same forms of a channel.
  static const integration::Request request(
      {ChannelParam(), Required("gain", ParamType::kNumber, "invalid request. Parameter gain is required.")}, CamBody(true));
  return request;
}
const integration::Request& LogPointRequest() {
  static const integration::Request request(
      {Required("logPointName", ParamType::kString, "missing logPointName parameter")}, CamBody(true));
  return request;
}
const integration::Request& TagRequest() {
  static const std::string refusal = "logPointName and tag parameters required";
  static const integration::Request request(
      {Required("logPointName", ParamType::kString, refusal), Required("tag", ParamType::kString, refusal)},
      CamBody(true));
  return request;
}
const integration::Request& DeleteImageRequest() {
  static const integration::Request request(
      {Required("imageName", ParamType::kString, "invalid request. Missing imageName parameter")}, CamBody(false));
  return request;
}

// The pan-tilt-zoom requests: a body is refused as the plain-parameter
// services' are, and a member of any depth of another form than declared
// "failed to unmarshal request"; null is absent at any depth, members not
// declared are dropped.
integration::Body PtzBody() {
  // Starts from the plain services' body, so the two refusal texts stay the same, and adds only
  // the treatment of null members.
  integration::Body body = CamBody(false);
  body.null_is_absent = true;
  return body;
}

// Leaves the parameter optional. The refusal is thus the answer to a member of the wrong form, not
// to an absent one.
integration::Param PtzParam(std::string name, ParamType type, std::vector<integration::Param> members = {}) {
  return {.name = std::move(name), .type = type, .refusal = std::string(kFailedToUnmarshal), .members = std::move(members)};
}

// A float wrapper, {"value": number}.
integration::Param PtzWrapper(std::string name) {
  return PtzParam(std::move(name), ParamType::kObject, {PtzParam("value", ParamType::kNumber)});
}

// The members of a position or velocity request, with the pan and tilt
// given as angles or, with a rotation, as a quaternion. The velocity
// services read "avoidCage" as the position services do, and do not publish
// it.
const integration::Request& PtzRequest(bool rotation, bool velocity) {
  // The four variants differ in two ways only: pan and tilt or a quaternion, and whether
  // "avoidCage" is published. The lambda's parameters have names of their own because it must not
  // capture the function's, which change from call to call while the statics are built once.
  const auto build = [](bool by_rotation, bool of_velocity) {
    std::vector<integration::Param> members = {PtzParam("ptz", ParamType::kObject, {PtzParam("name", ParamType::kString)})};
    if (by_rotation) {
      members.push_back(PtzParam("rot", ParamType::kObject,
                                 {PtzWrapper("x"), PtzWrapper("y"), PtzWrapper("z"), PtzWrapper("w")}));
    } else {
      members.push_back(PtzWrapper("pan"));
      members.push_back(PtzWrapper("tilt"));
    }
    members.push_back(PtzWrapper("zoom"));
    members.push_back(PtzWrapper("hfov"));
    integration::Param cage = PtzParam("avoidCage", ParamType::kBool);
    // Hidden keeps the member out of the published document while it is still declared, so a
    // velocity body that holds it is decoded like a position body.
    cage.hidden = of_velocity;
    members.push_back(std::move(cage));
    return integration::Request(std::move(members), PtzBody());
  };
  // All four are built on the first call, whichever one is asked for, and later calls only pick a
  // reference.
  static const integration::Request position = build(false, false);
  static const integration::Request velocity_request = build(false, true);
  static const integration::Request rotation_position = build(true, false);
  static const integration::Request rotation_velocity = build(true, true);
  if (rotation) {
    return velocity ? rotation_velocity : rotation_position;
  }
  return velocity ? velocity_request : position;
}

const integration::Request& FovPercentageRequest() {
  // Neither percentage is required; CbMovePositionByFoVPercentage leaves the default in place for
  // one that is absent.
  static const integration::Request request(
      {PtzParam("hfovPercentage", ParamType::kNumber), PtzParam("vfovPercentage", ParamType::kNumber)}, PtzBody());
  return request;
}

// The zoom request reads a member of another form, at either depth, as
// absent.
const integration::Request& ZoomRequest() {
  // Being lenient changes the answer a caller gets: {"zoom": "wide"} is not refused while decoding
  // but ends in CbSetZoom's "zoom or hfov input parameter required".
  const auto lenient_wrapper = [](std::string name) {
    return integration::Param{.name = std::move(name),
                              .type = ParamType::kObject,
                              .members = {{.name = "value", .type = ParamType::kNumber, .mistyped_is_absent = true}},
                              .mistyped_is_absent = true};
  };
  static const integration::Request request({lenient_wrapper("zoom"), lenient_wrapper("hfov")}, PtzBody());
  return request;
}

// The LED brightnesses: a map of LED indexes (published as the four the
// camera has) to numbers.
const integration::Request& LedRequest() {
  static const std::string invalid = "invalid brightness input; should be map[int32]float32";
  // The lambda can use the text without capturing it because that string is static.
  const auto brightness = [](std::string index) {
    return integration::Param{.name = std::move(index), .type = ParamType::kNumber, .refusal = invalid};
  };
  // Only the values are declared as numbers here. The keys are parsed by LedIndex and their range
  // is checked by SetLEDBrightness, so a key "7" is refused there, with another text.
  static const integration::Request request(
      {{.name = "brightness",
        .type = ParamType::kObject,
        .required = true,
        .refusal = "invalid request. Missing brightness parameter",
        .members = {brightness("0"), brightness("1"), brightness("2"), brightness("3")},
        .items = {brightness("")}}},
      CamBody(false));
  return request;
}

// The ICE servers: a list of objects, each with its type by the name the
// camera gives it, its address and its port (any number, which the service
// truncates).
const integration::Request& IceRequest() {
  static const std::string invalid = "invalid ICE server input";
  // The names come from the protobuf descriptor, so the accepted choices follow the enum when it
  // gains or loses a value.
  const auto type_names = [] {
    std::vector<std::string> names;
    const google::protobuf::EnumDescriptor* types = sc::ICEServer::ServerType_descriptor();
    for (int i = 0; i < types->value_count(); ++i) {
      names.push_back(std::string(types->value(i)->name()));
    }
    return names;
  };
  // Three texts tell the failures apart: the list itself, an element that is no object, and a
  // member of an element.
  static const integration::Request request(
      {{.name = "servers",
        .type = ParamType::kArray,
        .required = true,
        .refusal = "could not extract settings from request",
        .items = {{.name = "",
                   .type = ParamType::kObject,
                   .refusal = "unable to extract server settings",
                   .members = {{.name = "type",
                                .type = ParamType::kString,
                                .required = true,
                                .refusal = invalid,
                                .choices = type_names()},
                               {.name = "address",
                                .type = ParamType::kString,
                                .required = true,
                                .text = "Network address of the server.",
                                .refusal = invalid},
                               {.name = "port",
                                .type = ParamType::kNumber,
                                .required = true,
                                .text = "Only the least significant 16 bits are used.",
                                .refusal = invalid,
                                .published = ParamType::kInteger}}}}}},
      CamBody(false));
  return request;
}

// A body without parameters that must still be an object (or null).
const integration::Request& NoParamsRequest() {
  // Members are dropped as undeclared, so the only bodies refused are an empty one and one that is
  // neither an object nor null.
  static const integration::Request request({}, PtzBody());
  return request;
}

// One call of a service, as its callback sees it: its responses carry the
// moment the callback started.
using Call = integration::ServiceCall;

// The payload, or nothing after answering "invalid request" for an empty one.
std::optional<std::string> Body(const Call& call) {
  // When nothing is returned the call has already been answered, and the caller must return
  // without answering again. ProtoBody and TypedBody follow the same rule.
  std::string payload = call.Payload();
  if (payload.empty()) {
    call.Fail(std::string(kInvalidRequest));
    return std::nullopt;
  }
  return payload;
}

// The payload read by protobuf's JSON mapping into message; false after
// answering the failure.
bool ProtoBody(const Call& call, google::protobuf::Message& message) {
  auto body = Body(call);
  if (!body) {
    return false;
  }
  // Used for bodies that map straight onto one protobuf message; the unreadable text is not
  // echoed, the caller gets the fixed refusal.
  if (!UnmarshalProtoJSON(*body, message)) {
    call.Fail(std::string(kFailedToUnmarshal));
    return false;
  }
  return true;
}

// The answer of an operation that returns a message, written by encode.
template <class Response, class Encode>
void ReplyEncoded(const Call& call, const Result<Response>& result, std::string_view prefix, const Encode& encode) {
  // Each path answers the call exactly once: the operation's error behind the service's prefix,
  // the marshal refusal, or the encoded message. The result is encoded only when the operation
  // succeeded.
  if (!result) {
    call.Fail(std::string(prefix) + result.error().what());
    return;
  }
  auto encoded = encode(*result);
  if (!encoded) {
    call.Fail(std::string(kFailedToMarshal));
    return;
  }
  call.Answer(std::move(*encoded));
}

// The answer of an operation that returns a message.
template <class Response>
void Reply(const Call& call, const Result<Response>& result, std::string_view prefix) {
  // The two encoders are not interchangeable for callers: a service that moves from Reply to
  // ReplyProtoJSON changes the form of its answers.
  ReplyEncoded(call, result, prefix, [](const auto& response) { return MarshalJSON(response); });
}

// The same in protobuf's JSON mapping.
template <class Response>
void ReplyProtoJSON(const Call& call, const Result<Response>& result, std::string_view prefix) {
  ReplyEncoded(call, result, prefix, [](const auto& response) { return MarshalProtoJSON(response); });
}

// The answer of an operation without data.
void Reply(const Call& call, const Status& result, std::string_view prefix) {
  // Success is an empty answer, not "null" or "{}".
  if (!result) {
    call.Fail(std::string(prefix) + result.error().what());
    return;
  }
  call.Answer("");
}

// An LED index: an optional sign and decimal digits, in the 32-bit range.
std::optional<std::int32_t> LedIndex(const std::string& text) {
  // Reads the whole text or nothing: "3" and "+2" give 3 and 2, "-1" gives -1 for the range check
  // further on, and "", "-", "1a" and " 1" give nothing. Leading zeros are accepted, so "01" is
  // index 1.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  // digits was found not empty above, so text has a first character to look at.
  const bool negative = text.front() == '-';
  std::int64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    // Stops as soon as the limit is passed, so a long run of digits cannot overflow the 64-bit
    // value. The limit is one above the largest 32-bit integer because 2147483648 is still valid
    // behind a minus sign.
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
      return std::nullopt;
    }
  }
  if (negative) {
    value = -value;
  }
  // Catches the one value that the loop lets through for the negative case: "2147483648" is
  // refused while "-2147483648" is accepted.
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// A port as the camera takes it: truncated toward zero and held in the
// unsigned 32-bit range.
std::uint32_t IcePort(double port) {
  // Written as a negation so that a NaN, for which every comparison is false, also ends as 0 and
  // does not reach the cast.
  if (!(port > 0)) {
    return 0;
  }
  // The bound is the largest unsigned 32-bit value, which a double holds exactly. Below it the
  // cast just drops the fraction: 3478.9 gives 3478, and 70000 passes unchanged.
  if (port >= 4294967295.0) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(port);
}

// The brightnesses as a JSON list whose numbers are the floats' shortest
// texts (0.3, not the 0.30000001192092896 of a widened float).
std::shared_ptr<google::protobuf::ListValue> BrightnessList(const sc::GetLEDBrightnessResponse& response) {
  // The list follows the response's order, and the position in it is all that tells a subscriber
  // which LED a number belongs to.
  auto list = std::make_shared<google::protobuf::ListValue>();
  for (const float brightness : response.brightnesses()) {
    list->add_values()->set_number_value(strings::ShortestFloatAsDouble(brightness));
  }
  return list;
}

// A service's request and response documents.
using Documents = std::pair<std::shared_ptr<const schema::JsonType>, std::shared_ptr<const schema::JsonType>>;

// The service table of a client: each service's documents and its callback.
struct ServiceEntry {
  // The first document describes the request, the second the response; OfferServices hands them on
  // in that order.
  Documents documents;
  types::CallableHandler cb;
};

Documents EmptySchemas() { return {EmptyRequestDocument(), EmptyResponseDocument()}; }

// The schema pair of a service with parameters: the request document of the
// body's members, the empty response document.
auto SchemasOf(std::string body) {
  // Returns a function instead of the documents, so that EmptySchemas and a schema with parameters
  // can be passed to LoadSchemas' helper alike. The text is moved into the closure, which owns it
  // until the documents are built.
  return [body = std::move(body)] { return Documents{Document(body), EmptyResponseDocument()}; };
}

// This schema and the three below are written by hand because their bodies are decoded straight
// into protobuf messages by ProtoBody or TypedBody, without an integration::Request to generate a
// text from. Nothing checks them against the messages, so a changed field must be changed here
// too.
constexpr char kPowerSchema[] =
    R"({"type":"object","properties":{"ptz":{"type":"boolean"},"aux1":{"type":"boolean"},)"
    R"("aux2":{"type":"boolean"},"externalMic":{"type":"boolean"}}})";
constexpr char kStreamParamsSchema[] =
    R"({"type":"object","properties":{"targetbitrate":{"type":"integer"},"refreshinterval":{"type":"integer"},)"
    R"("idrinterval":{"type":"integer"},"awb":{"type":"object","properties":{"awb":{"type":"integer"}}}}})";
constexpr char kIrColorMapSchema[] =
    R"({"type":"object","properties":{"colormap":{"type":"integer"},"scale":{"type":"object","properties":{)"
    R"("min":{"type":"number"},"max":{"type":"number"}}},"auto_scale":{"type":"object","properties":{)"
    R"("value":{"type":"boolean"}}}}})";
constexpr char kIrMeterOverlaySchema[] =
    R"({"type":"object","properties":{"enable":{"type":"boolean"},"coords":{"type":"object","properties":{)"
    R"("x":{"type":"number"},"y":{"type":"number"}}}}})";

// The stream's client shares the camera client's HTTPS client, sourcer and
// logger.
WebrtcClientSettings WebrtcSettingsOf(const SpotcamClientSettings& settings) {
  WebrtcClientSettings webrtc;
  webrtc.httpClient = settings.httpClient;
  webrtc.sourcer = settings.sourcer;
  webrtc.log = settings.log;
  return webrtc;
}

// Service callbacks, the two pollers and direct callers use one object at the same time. The stubs
// are guarded by service_clients_lock_, the injected callbacks and the mount pose by mu_, and the
// settings, logger, sourcer and offsets are const and read without a lock.
class DefaultSpotcamClient final : public ClientBase<SpotcamClient> {
 public:
  // The base is initialised first, while the argument still holds its dial function; the settings
  // are moved into settings_ after that. The later members read settings_ and not the emptied
  // argument, which is why settings_ has to stay the first member declared.
  explicit DefaultSpotcamClient(SpotcamClientSettings settings)
      : ClientBase(settings.dial),
        settings_(WithSpotcamDefaults(std::move(settings))),
        log_(settings_.log),
        sourcer_(settings_.sourcer),
        offsets_(SpotcamOffsets(settings_.panOffset, settings_.tiltOffset)),
        zoom_calibrations_(zoom::DefaultCalibrations()),
        webrtc_(NewWebrtcClient(WebrtcSettingsOf(settings_))) {}

  // Service calls under way end before anything they use goes.
  ~DefaultSpotcamClient() override { weak_.Invalidate(); }

  Status StartWebrtcStream(const Context& ctx) override { return webrtc_->StartWebrtcStream(ctx); }
  Status StopWebrtcStream() override { return webrtc_->StopWebrtcStream(); }

  Status ApplyCalibrations() {
    // The structured binding copies each entry, because the settings are const and the flag below
    // has to be set on the values. CbListCalibrations shows that flag, which tells configured
    // calibrations from the built-in ones.
    for (auto [camera, values] : settings_.calibratedValues) {
      values.IsManuallyUpdated = true;
      // The first calibration that is refused ends the loop. Those before it stay applied, but
      // NewSpotcamClient then gives up the whole client.
      if (auto updated = zoom_calibrations_->UpdateCalibration(camera, values); !updated) {
        log_.error("error updating calibration for specified spotcam camera",
                   {{"err", updated.error()}, {"cameraName", camera}});
        return updated;
      }
    }
    return Ok();
  }

  // --- dialling and collaborators

  Status Dial() override {
    // Gets all ten connections first and swaps the stubs only when every one is there, so a failed
    // redial leaves the previous stubs in use.
    log_.debug("dialing spot cam service clients...");
    if (!HasDial()) {
      return Fail("nil dialFunc");
    }
    // The order must match the indexes used for the stubs below, as entry i is the message for
    // connections[i]. All ten connections ask for the same authority, so the text is what tells in
    // the log which service was being dialled.
    static constexpr std::array<std::string_view, 10> kFailures = {
        "failed to get spotcam compositor conn",     "failed to get spotcam audio conn",
        "failed to get spotcam network conn",        "failed to get spotcam stream quality conn",
        "failed to get spotcam media log conn",      "failed to get spotcam lighting conn",
        "failed to get spotcam health conn",         "failed to get spotcam power conn",
        "failed to get spotcam version conn",        "failed to get spotcam ptz conn",
    };
    std::array<Channel, 10> connections;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      auto connection = Connection(spotapi::kSpotCamAuthority);
      if (!connection) {
        log_.error(kFailures[i], {{"err", connection.error()}});
        return Fail(std::move(connection.error()));
      }
      connections[i] = std::move(*connection);
    }
    // Declared outside the locked block so that the old stubs are destroyed after the writer lock
    // is released, and closing their connections does not hold up new calls.
    Stubs replaced;
    {
      // Waits until the calls that hold the reader lock have ended. An upload or a media stream
      // holds it just while opening, so a long transfer does not delay a redial.
      core::WriterLock held(service_clients_lock_);
      replaced = std::move(stubs_);
      stubs_.compositor = sc::CompositorService::NewStub(connections[0]);
      stubs_.audio = sc::AudioService::NewStub(connections[1]);
      stubs_.network = sc::NetworkService::NewStub(connections[2]);
      stubs_.stream_quality = sc::StreamQualityService::NewStub(connections[3]);
      stubs_.media = sc::MediaLogService::NewStub(connections[4]);
      stubs_.lighting = sc::LightingService::NewStub(connections[5]);
      stubs_.health = sc::HealthService::NewStub(connections[6]);
      stubs_.power = sc::PowerService::NewStub(connections[7]);
      stubs_.version = sc::VersionService::NewStub(connections[8]);
      stubs_.ptz = sc::PtzService::NewStub(connections[9]);
    }
    // The replaced stubs go here, outside the lock: no call uses them any
    // more (each held the read lock), and their connections close with them.
    log_.debug("successfully dialed spot cam service clients...");
    return Ok();
  }

  void SetGoToFunc(GoToFunc go_to) override {
    // The same lock guards the three values set here and below. Users copy a function out under it
    // and call the copy with the lock released, so a setter does not wait for a body movement to
    // end.
    core::MutexLock held(mu_);
    go_to_ = std::move(go_to);
  }
  void SetIsUndockedFunc(IsUndockedFunc is_undocked) override {
    core::MutexLock held(mu_);
    is_undocked_ = std::move(is_undocked);
  }
  void SetBodyTformSpotCAM(const bosdyn::api::SE3Pose& pose) override {
    core::MutexLock held(mu_);
    // Until this is called the optional is empty and SetPtzPositionWithOffsetOption hands a null
    // mount to PtzYawToBodyPose.
    body_tform_spotcam_ = pose;
  }

  // Reports the first thing missing, in the order connection, body movement, dock state. The other
  // operations do not call it; cage avoidance tests the two functions again at the time of use.
  Status VerifyCallbacks() const override {
    core::MutexLock held(mu_);
    if (auto verified = VerifyDialled(); !verified) {
      return verified;
    }
    if (!go_to_) {
      return Fail("nil poseBody func");
    }
    if (!is_undocked_) {
      return Fail("nil isUndocked func");
    }
    return Ok();
  }

  // --- health, power, lighting

  Result<sc::GetTemperatureResponse> GetTemperature(const Context& ctx) override {
    return Rpc(ctx, stubs_.health, &sc::HealthService::Stub::GetTemperature, sc::GetTemperatureRequest(),
               "failed to get spotcam temperature");
  }

  Result<sc::GetBITStatusResponse> GetBITStatus(const Context& ctx) override {
    return Rpc(ctx, stubs_.health, &sc::HealthService::Stub::GetBITStatus, sc::GetBITStatusRequest(),
               "failed to get spotcam BIT status");
  }

  Status ClearBITEvents(const Context& ctx) override {
    // Done drops the response, whose content callers have no use for, and keeps the error.
    return Done(Rpc(ctx, stubs_.health, &sc::HealthService::Stub::ClearBITEvents, sc::ClearBITEventsRequest(),
                    "failed to clear spotcam BIT events"));
  }

  Result<sc::GetPowerStatusResponse> GetPowerStatus(const Context& ctx) override {
    return Rpc(ctx, stubs_.power, &sc::PowerService::Stub::GetPowerStatus, sc::GetPowerStatusRequest(),
               "failed to get spotcam power status");
  }

  Result<sc::SetPowerStatusResponse> SetPowerStatus(const Context& ctx, const sc::PowerStatus& status) override {
    sc::SetPowerStatusRequest request;
    *request.mutable_status() = status;
    return Rpc(ctx, stubs_.power, &sc::PowerService::Stub::SetPowerStatus, std::move(request),
               "failed to set spotcam power status");
  }

  Result<sc::CyclePowerResponse> CyclePower(const Context& ctx, const sc::PowerStatus& status) override {
    sc::CyclePowerRequest request;
    *request.mutable_status() = status;
    return Rpc(ctx, stubs_.power, &sc::PowerService::Stub::CyclePower, std::move(request),
               "failed to cycle spotcam power");
  }

  Result<sc::GetLEDBrightnessResponse> GetLEDBrightness(const Context& ctx) override {
    // The poller logs its own failures, suppressed.
    return Rpc(ctx, stubs_.lighting, &sc::LightingService::Stub::GetLEDBrightness, sc::GetLEDBrightnessRequest(),
               "");
  }

  Status SetLEDBrightness(const Context& ctx, const std::map<std::int32_t, float>& brightnesses) override {
    sc::SetLEDBrightnessRequest request;
    // The whole map is checked while the request is built and nothing is sent before the loop
    // ends. {0: 0.5, 4: 1} is refused because of LED 4, and LED 0 keeps its brightness.
    for (const auto& [index, brightness] : brightnesses) {
      if (index < 0 || index > 3) {
        return Fail("invalid LED index. Must be in range [0,3]");
      }
      // Stated as "not within the range" so that a NaN is refused too; testing for below 0 or
      // above 1 would let it pass.
      if (!(brightness >= 0 && brightness <= 1)) {
        return Fail("invalid LED brightness. Must be in range [0,1]");
      }
      (*request.mutable_brightnesses())[index] = brightness;
    }
    return Done(Rpc(ctx, stubs_.lighting, &sc::LightingService::Stub::SetLEDBrightness, std::move(request),
                    "error setting led brightness"));
  }

  // Publishes the brightnesses until the context ends, so it blocks its caller and needs a task of
  // its own.
  void PollLEDBrightness(const Context& ctx) override {
    // Room for one tick: ticks that fall due while a poll runs late are
    // dropped, not queued.
    core::Channel<bool> ticks(1);
    // try_send does not wait, so the timer's callback returns at once even when the previous tick
    // has not been taken.
    core::Ticker ticker(kPollLedBrightnessInterval, [&ticks] { (void)ticks.try_send(true); });
    const std::shared_ptr<types::Suppression> suppress = types::NewSuppression();
    core::Backoff backoff(kMinLedPollBackoff, kMaxLedPollBackoff);
    while (ticks.receive(ctx)) {
      // Without a subscriber the tick is dropped before the camera is asked, which keeps an unused
      // topic from causing traffic.
      if (sourcer_ == nullptr || !sourcer_->IsSubscribed({kLedBrightnessTopic})) {
        continue;
      }
      auto brightness = GetLEDBrightness(ctx);
      if (brightness) {
        // One good poll brings the wait back to its minimum, so the next failure starts the
        // backoff afresh.
        backoff.Reset();
        sourcer_->SendValueMessage(kLedBrightnessTopic, BrightnessList(*brightness), {});
        continue;
      }
      // A call that failed because the context ended is a normal stop and is not logged as an
      // error.
      if (ctx.done()) {
        break;
      }
      // The error's text is the key, so a new kind of failure is logged at once while a repeated
      // one waits for the window to pass.
      if (suppress->DoWithTimeout(brightness.error().what(), kLedPollErrorWindow)) {
        log_.error("error polling led brightness", {{"err", brightness.error()}});
      }
      // The wait ends early when the context does, and the loop with it. Ticks that fall due
      // meanwhile fill the single slot, so the next poll follows right after the wait.
      if (!ctx.wait_for(backoff.Next())) {
        break;
      }
    }
    // The ticker's callback refers to the local channel, so the ticker has to be stopped before
    // the channel goes out of scope.
    ticker.stop();
  }

  // --- stream quality, network, version

  Result<sc::GetStreamParamsResponse> GetStreamParams(const Context& ctx) override {
    auto answer = Rpc(ctx, stubs_.stream_quality, &sc::StreamQualityService::Stub::GetStreamParams,
                      sc::GetStreamParamsRequest(), "failed to get spotcam stream params");
    // A successful call without params is turned into a failure here, because
    // SetStreamingToDefaultBitrate writes back what it reads and would otherwise replace the
    // camera's settings with empty ones.
    if (answer && !answer->has_params()) {
      log_.error("invalid params received from get spotcam stream params",
                 {{"err", "nil params"}, {"response", TextForm(*answer)}});
      return Fail("nil params");
    }
    return answer;
  }

  Status SetStreamParams(const Context& ctx, const sc::StreamParams& params) override {
    sc::SetStreamParamsRequest request;
    *request.mutable_params() = params;
    return Done(Rpc(ctx, stubs_.stream_quality, &sc::StreamQualityService::Stub::SetStreamParams,
                    std::move(request), "failed to set spotcam stream params"));
  }

  Result<sc::GetSoftwareVersionResponse> GetSoftwareVersion(const Context& ctx) override {
    return Rpc(ctx, stubs_.version, &sc::VersionService::Stub::GetSoftwareVersion, sc::GetSoftwareVersionRequest(),
               "failed to get spotcam software version");
  }

  Result<sc::GetICEConfigurationResponse> GetICESettings(const Context& ctx) override {
    return Rpc(ctx, stubs_.network, &sc::NetworkService::Stub::GetICEConfiguration,
               sc::GetICEConfigurationRequest(), "failed to get spotcam network settings");
  }

  Status SetICESettings(const Context& ctx, const std::vector<sc::ICEServer>& servers) override {
    sc::SetICEConfigurationRequest request;
    // The servers are sent in the order given; an empty list is sent as a request without servers.
    for (const auto& server : servers) {
      *request.add_servers() = server;
    }
    return Done(Rpc(ctx, stubs_.network, &sc::NetworkService::Stub::SetICEConfiguration, std::move(request),
                    "failed to set spotcam network settings"));
  }

  // Reads the current parameters, changes the bitrate and writes all of them back, since
  // SetStreamParams sends a whole message. The other parameters thus go back as they were read,
  // and a change made by someone else between the two calls is overwritten.
  Status SetStreamingToDefaultBitrate(const Context& ctx) override {
    const std::int64_t bitrate = settings_.defaultBitrate;
    log_.debug("setting spotcam stream params to default bitrate...", {{"bitrate", bitrate}});
    auto current = GetStreamParams(ctx);
    if (!current) {
      log_.error("error getting spotcam stream params", {{"err", current.error()}});
      return Fail(std::move(current.error()));
    }
    sc::StreamParams params = current->params();
    params.mutable_targetbitrate()->set_value(bitrate);
    if (auto set = SetStreamParams(ctx, params); !set) {
      log_.error("error setting stream params to default bitrate", {{"err", set.error()}});
      return set;
    }
    log_.debug("successfully set spotcam stream params to default bitrate", {{"bitrate", bitrate}});
    return Ok();
  }

  void SetStreamingToDefaultBitrateAtStartup(const Context& ctx) override {
    log_.debug("setting spotcam streaming to default bitrate at startup...");
    core::Backoff backoff(kMinSetParamsAtStartUpBackoff, kMaxSetParamsAtStartUpBackoff);
    // Each failed attempt is logged with the wait that follows it. Nothing is returned: the
    // success line is written only when Retry reports success, and any other end leaves no message
    // of its own.
    auto set = core::Retry(
        ctx, backoff, [this](const Context& c) { return SetStreamingToDefaultBitrate(c); },
        [this](const Error& error, core::Backoff::Duration wait) {
          log_.error("error setting spotcam streaming to default bitrate at startup; backing off then retrying...",
                     {{"err", error}, {"backoffDuration", core::WaitText(wait)}});
        });
    if (set) {
      log_.debug("successfully set spotcam streaming to default bitrate at startup");
    }
  }

  // --- screens and infrared (reached through their services)

  Result<sc::ListScreensResponse> ListScreens(const Context& ctx) {
    return Rpc(ctx, stubs_.compositor, &sc::CompositorService::Stub::ListScreens, sc::ListScreensRequest(),
               "error listing spotcam screens");
  }

  Result<sc::SetScreenResponse> SetScreen(const Context& ctx, const std::string& name) {
    sc::SetScreenRequest request;
    request.set_name(name);
    auto answer = Rpc(ctx, stubs_.compositor, &sc::CompositorService::Stub::SetScreen, std::move(request),
                      "error setting spotcam screen");
    // A call that went through can still carry a refusal in its header. An answer without a header
    // reads as the unspecified code, not CODE_OK, and so fails too, unlike in
    // CheckResponseHeaderForError.
    if (answer && answer->header().error().code() != bosdyn::api::CommonError::CODE_OK) {
      // The camera refused the screen in its answer.
      Error refused(answer->header().error().message());
      log_.error("error setting spotcam screen", {{"err", refused}, {"response", TextForm(*answer)}});
      return Fail(std::move(refused));
    }
    return answer;
  }

  Result<sc::GetScreenResponse> GetScreen(const Context& ctx) {
    return Rpc(ctx, stubs_.compositor, &sc::CompositorService::Stub::GetScreen, sc::GetScreenRequest(),
               "error getting spotcam screen");
  }

  Result<sc::GetVisibleCamerasResponse> GetVisibleCameras(const Context& ctx) {
    return Rpc(ctx, stubs_.compositor, &sc::CompositorService::Stub::GetVisibleCameras,
               sc::GetVisibleCamerasRequest(), "error getting visible spotcam cameras");
  }

  Status SetIrColormap(const Context& ctx, const sc::IrColorMap* map) {
    sc::SetIrColormapRequest request;
    // A null pointer, which CbSetIrColorMap passes for a JSON null body, leaves the field unset.
    // That is a different request from one with an empty colour map. The meter overlay below works
    // the same way.
    if (map != nullptr) {
      *request.mutable_map() = *map;
    }
    return Done(Rpc(ctx, stubs_.compositor, &sc::CompositorService::Stub::SetIrColormap, std::move(request),
                    "error setting IR color map"));
  }

  Result<sc::GetIrColormapResponse> GetIrColormap(const Context& ctx) {
    return Rpc(ctx, stubs_.compositor, &sc::CompositorService::Stub::GetIrColormap, sc::GetIrColormapRequest(),
               "error getting IR color map");
  }

  Status SetIrMeterOverlay(const Context& ctx, const sc::IrMeterOverlay* overlay) {
    sc::SetIrMeterOverlayRequest request;
    if (overlay != nullptr) {
      *request.mutable_overlay() = *overlay;
    }
    return Done(Rpc(ctx, stubs_.compositor, &sc::CompositorService::Stub::SetIrMeterOverlay, std::move(request),
                    "error setting IR meter overlay"));
  }

  // --- pan, tilt and zoom

  Status SetPtzPosition(const Context& ctx, CustomPtzPosition input) override {
    // Takes pan and tilt in degrees, in user coordinates, and the field of view in radians. The
    // last argument of the final call asks for the mount offsets to be added.
    auto position = ValidatePositionCameraName(ctx, input.position);
    if (!position) {
      log_.error("error validating position camera name to set ptz position", {{"err", position.error()}});
      return Fail(std::move(position.error()));
    }
    return SetPtzPositionWithOffsetOption(ctx, std::move(*position), input.hfov, input.avoidCage, true);
  }

  Status IncrementPtzPosition(const Context& ctx, CustomPtzPosition input) {
    auto increment = ValidatePositionCameraName(ctx, input.position);
    if (!increment) {
      log_.error("error validating position camera name to increment ptz position", {{"err", increment.error()}});
      return Fail(std::move(increment.error()));
    }
    // The current position has to be read before the zoom step, because an increment of the field
    // of view can only be turned into a zoom increment from the zoom the camera has now.
    auto current = CameraPosition(ctx, increment->ptz().name());
    if (!current) {
      log_.error("error getting ptz position to allow incrementing", {{"err", current.error()}});
      return Fail(std::move(current.error()));
    }
    if (auto zoom = UseHfovToIncrementZoomIfSet(*increment, input.hfov, current->zoom().value()); !zoom) {
      return zoom;
    }
    return IncrementPtz(ctx, *current, *increment);
  }

  // Moves the view by a share of what the active camera sees at its present zoom, so the same
  // percentage is a small angle when zoomed in and a large one when zoomed out.
  Status SteerPtzByFOVPercentage(const Context& ctx, const FovPercentage& percentage) {
    const json fov_percentage = {{"hfovPercentage", ShortestJson(percentage.hfovPercentage)},
                                 {"vfovPercentage", ShortestJson(percentage.vfovPercentage)}};
    log_.debug("steering ptz by fov percentage...", {{"fovPercentage", fov_percentage.dump()}});
    auto current = PositionOfActiveMovableCamera(ctx);
    if (!current) {
      log_.error("error getting ptz position for hfov calculation", {{"err", current.error()}});
      return Fail(std::move(current.error()));
    }
    auto fov = CurrentActiveFieldOfView(*current);
    if (!fov) {
      log_.error("error getting current horizontal field of view", {{"err", fov.error()}});
      return Fail(std::move(fov.error()));
    }
    constexpr float kDegreesPerRadian = 180.0F / std::numbers::pi_v<float>;
    // The field of view is in radians and the result in degrees. 50 percent of a horizontal view
    // of 1.0472 (60 degrees) is a pan of 30 degrees; a negative percentage pans the other way.
    const float degrees_to_pan = percentage.hfovPercentage * fov->horizontal / 100.0F * kDegreesPerRadian;
    const float degrees_to_tilt = percentage.vfovPercentage * fov->vertical / 100.0F * kDegreesPerRadian;
    log_.debug("calculated degrees to pan and tilt from current fov",
               {{"currentHFoV", fov->horizontal},
                {"currentVFoV", fov->vertical},
                {"fovPercentage", fov_percentage.dump()},
                {"degreesToPan", degrees_to_pan},
                {"degreesToTilt", degrees_to_tilt}});
    // The increment names no camera and sets no zoom: IncrementPtz takes the camera from the
    // current position and reads the missing zoom as 0, which keeps the present one.
    sc::PtzPosition increment;
    increment.mutable_pan()->set_value(degrees_to_pan);
    increment.mutable_tilt()->set_value(degrees_to_tilt);
    if (auto moved = IncrementPtz(ctx, *current, increment); !moved) {
      log_.error("error incrementing ptz position based on hfov", {{"err", moved.error()}});
      return moved;
    }
    log_.debug("successfully steered ptz by fov percentage");
    return Ok();
  }

  Status SetPtzZoom(const Context& ctx, CustomPtzPosition input) {
    auto position = ValidatePositionCameraName(ctx, input.position);
    if (!position) {
      log_.error("error validating position camera name to set ptz zoom", {{"err", position.error()}});
      return Fail(std::move(position.error()));
    }
    // Comes first so that zoom below is final, whether it was given directly or calculated from
    // the field of view.
    if (auto zoom = UseHfovToCalculateZoomIfSet(*position, input.hfov); !zoom) {
      return zoom;
    }
    const float zoom = position->zoom().value();
    log_.debug("setting ptz zoom...", {{"position", zoom}});
    // The camera takes a whole position, so the present pan and tilt are read and sent back with
    // the new zoom.
    auto current = CameraPosition(ctx, position->ptz().name());
    if (!current) {
      log_.error("error getting ptz position to allow setting zoom", {{"err", current.error()}});
      return Fail(std::move(current.error()));
    }
    current->mutable_zoom()->set_value(zoom);
    // The position came from the camera and is already in its coordinates. Adding the offsets
    // again would shift pan and tilt by the mount offset on each zoom.
    if (auto set = SetPtzPositionWithOffsetOption(ctx, std::move(*current), 0, false, false); !set) {
      log_.error("error setting ptz zoom", {{"err", set.error()}});
      return set;
    }
    log_.debug("successfully set ptz zoom", {{"position", zoom}});
    return Ok();
  }

  Result<sc::PtzPosition> GetPtzPosition(const Context& ctx) override {
    auto name = GetActiveMovableCameraName(ctx);
    if (!name) {
      return Fail(std::move(name.error()));
    }
    auto position = CameraPosition(ctx, *name);
    if (!position) {
      log_.error("error getting position of specified camera", {{"err", position.error()}, {"activeCameraName", *name}});
      return Fail(std::move(position.error()));
    }
    // Makes the result comparable with what SetPtzPosition takes: with a pan offset of 10, a
    // camera pan of 40 is reported as 30.
    SubtractOffset(*position);
    return position;
  }

  Status SetPtzVelocity(const Context& ctx, CustomPtzVelocity input) override {
    if (!input.velocity) {
      const Error nil("nil ptz velocity input; unable to validate camera name");
      log_.error("error validating velocity camera name for setting ptz velocity", {{"err", nil}});
      return Fail(nil);
    }
    sc::PtzVelocity velocity;
    const std::string& given = input.velocity->name;
    // An empty name means the active camera, as for positions. A given name is used as it is and
    // not looked up first.
    if (given.empty()) {
      auto name = GetActiveMovableCameraName(ctx);
      if (!name) {
        log_.error("error getting active camera name for ptz velocity input", {{"err", name.error()}});
        log_.error("error validating velocity camera name for setting ptz velocity", {{"err", name.error()}});
        return Fail(std::move(name.error()));
      }
      log_.trace("active camera found for ptz velocity input", {{"cameraName", *name}});
      velocity.mutable_ptz()->set_name(*name);
    } else {
      velocity.mutable_ptz()->set_name(given);
    }
    // No mount offset is applied to a velocity: a fixed shift of the angles does not change how
    // fast they move.
    SetAxes(velocity, *input.velocity);
    // A zoom rate given by the caller wins over a field of view. The position is read only when
    // the conversion is needed, which saves a call for a plain pan or tilt.
    if (input.hfov != 0 && velocity.zoom().value() == 0) {
      auto current = CameraPosition(ctx, velocity.ptz().name());
      if (!current) {
        log_.error("error getting position of specified camera for calculating zoom rate from hfov",
                   {{"err", current.error()}});
        return Fail(std::move(current.error()));
      }
      const float current_zoom = current->zoom().value();
      auto target = HfovIncrementTarget(velocity.ptz().name(), input.hfov, current_zoom);
      if (!target) {
        log_.error("error converting hfov to zoom for calculating zoom rate", {{"err", target.error()}});
        return Fail(std::move(target.error()));
      }
      // The rate is the distance from the present zoom to the one with the wanted view: from zoom
      // 2 to a target of 3.5 it is 1.5, and it is negative when the view is to widen.
      velocity.mutable_zoom()->set_value(target->zoom - current_zoom);
      log_.trace("required zoom rate to increment from desired hfov calculated",
                 {{"requiredZoomRate", target->zoom - current_zoom},
                  {"hfovIncrement", input.hfov},
                  {"currentHfov", target->currentHfov},
                  {"currentZoom", current_zoom}});
    }
    log_.trace("setting ptz velocity...", {{"camera", velocity.ptz().name()}, {"velocity", TextForm(velocity)}});
    sc::SetPtzVelocityRequest request;
    *request.mutable_velocity() = velocity;
    auto answer = Rpc(ctx, stubs_.ptz, &sc::PtzService::Stub::SetPtzVelocity, std::move(request),
                      "error setting ptz velocity");
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    if (auto checked = CheckResponseHeaderForError(*answer, "error setting spotcam velocity; error in response header");
        !checked) {
      return checked;
    }
    log_.trace("successfully set ptz velocity");
    return Ok();
  }

  Result<sc::PtzVelocity> GetPtzVelocity(const Context& ctx) override {
    auto name = GetActiveMovableCameraName(ctx);
    if (!name) {
      return Fail(std::move(name.error()));
    }
    sc::GetPtzVelocityRequest request;
    request.mutable_ptz()->set_name(*name);
    auto answer = Rpc(ctx, stubs_.ptz, &sc::PtzService::Stub::GetPtzVelocity, std::move(request),
                      "error getting ptz velocity");
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    // The velocity is taken from the answer only after its header has passed, so a refusal is not
    // mistaken for a camera at rest.
    if (auto checked = CheckResponseHeaderForError(*answer, "error getting spotcam ptz velocity"); !checked) {
      return Fail(std::move(checked.error()));
    }
    return answer->velocity();
  }

  Result<std::vector<sc::PtzDescription>> ListPtzs(const Context& ctx) override {
    auto answer =
        Rpc(ctx, stubs_.ptz, &sc::PtzService::Stub::ListPtz, sc::ListPtzRequest(), "error listing ptzs");
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    return std::vector<sc::PtzDescription>(answer->ptzs().begin(), answer->ptzs().end());
  }

  Status InitializeLens(const Context& ctx) override {
    auto answer = Rpc(ctx, stubs_.ptz, &sc::PtzService::Stub::InitializeLens, sc::InitializeLensRequest(),
                      "error initilizing lens");
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    // Stricter than the position and velocity calls: an answer without a header or without an
    // error in it gives CODE_UNSPECIFIED and fails. RetriggerAutoFocus below treats its answer
    // alike.
    if (const auto code = HeaderCode(*answer); code != bosdyn::api::CommonError::CODE_OK) {
      const Error failed("error code returned initializing lens; code: " + bosdyn::api::CommonError::Code_Name(code));
      log_.error(failed.what(), {{"response", TextForm(*answer)}});
      return Fail(failed);
    }
    return Ok();
  }

  Status RetriggerAutoFocus(const Context& ctx) override {
    sc::SetPtzFocusStateRequest request;
    // Sends the automatic focus mode even if the camera is in it already; there is no check of the
    // present mode.
    request.mutable_focus_state()->set_mode(sc::PtzFocusState::PTZ_FOCUS_AUTO);
    auto answer = Rpc(ctx, stubs_.ptz, &sc::PtzService::Stub::SetPtzFocusState, std::move(request),
                      "error setting focus state");
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    if (const auto code = HeaderCode(*answer); code != bosdyn::api::CommonError::CODE_OK) {
      const Error failed("error code returned setting focus state; code: " +
                         bosdyn::api::CommonError::Code_Name(code));
      log_.error(failed.what(), {{"err", failed}, {"response", TextForm(*answer)}});
      return Fail(failed);
    }
    return Ok();
  }

  Result<std::string> GetActiveCameraName(const Context& ctx) {
    // The active camera is the one whose screen the compositor shows, so changing the screen also
    // changes which camera the requests without a name move.
    auto screen = GetScreen(ctx);
    if (!screen) {
      return Fail(std::move(screen.error()));
    }
    // An empty name has to fail here, since MovableCameraOf would otherwise turn it into "digi"
    // and the wrong camera could be moved.
    if (screen->name().empty()) {
      return Fail("empty camera name returned by get screen call");
    }
    return screen->name();
  }

  Result<std::string> GetActiveMovableCameraName(const Context& ctx) {
    auto name = GetActiveCameraName(ctx);
    if (!name) {
      log_.error("error getting active camera name", {{"err", name.error()}});
      return Fail(std::move(name.error()));
    }
    // Any screen whose name lacks "mech" ends up at "digi", so a request without a camera name has
    // a movable camera to go to whatever is shown.
    return std::string(MovableCameraOf(*name));
  }

  void PollPtzPose(const Context& ctx) override {
    // Room for one tick: ticks that fall due while a cycle runs late are
    // dropped, not queued.
    core::Channel<bool> ticks(1);
    // The settings hold the interval in nanoseconds; the cast brings it to the resolution of the
    // ticker's clock.
    core::Ticker ticker(std::chrono::duration_cast<core::Ticker::Clock::duration>(settings_.pollDataInterval),
                        [&ticks] { (void)ticks.try_send(true); });
    while (ticks.receive(ctx)) {
      if (sourcer_ == nullptr || !sourcer_->IsSubscribed({kPtzPoseTopic})) {
        continue;
      }
      auto poses = GetPtzPoses(ctx);
      if (!poses) {
        if (ctx.done()) {
          break;
        }
        // One fixed key covers all failures, so within a window the first error is logged and
        // others are not, even with a different text. The LED poller keys by the text instead.
        if (suppress_->DoWithTimeout("ptz-pose", kPtzErrorWindow)) {
          log_.error("error getting ptz pose for publishing", {{"err", poses.error()}});
        }
        // There is no backoff here: the next tick tries again, so an unreachable camera is asked
        // once per interval at most.
        continue;
      }
      sourcer_->SendPlainValue(kPtzPoseTopic, *poses);
    }
    ticker.stop();
  }

  // --- sounds, volume and capture

  Status LoadSound(const Context& ctx, const std::string& path, const std::string& name) override {
    const logging::Logger log = log_.with({{"audioName", name}});
    log.debug("loading sound...");
    sc::LoadSoundRequest request;
    *request.mutable_header() = MakeHeader();
    request.mutable_sound()->set_name(name);
    // The header and the name must be in the request by now, because ReadSoundFile subtracts their
    // size from what one message may hold.
    auto data = ReadSoundFile(path, request);
    if (!data) {
      log.error("unable to read sound file", {{"err", data.error()}});
      return Fail(std::move(data.error()));
    }
    // The size has to be read before the next line moves the data away. It is the count of bytes
    // actually read, so it matches the data even when the file shrank.
    request.mutable_data()->set_total_size(data->size());
    request.mutable_data()->set_data(std::move(*data));
    // Reading the file may have taken a while, so a context that ended meanwhile is noticed before
    // a stream is opened.
    if (ctx.done()) {
      return Fail(ctx.status().error());
    }
    grpc::ClientContext call;
    PrepareCall(ctx, call, kSpotcamStreamLimit);
    // Cancelling the caller's context aborts the transfer. The link is declared after the call it
    // refers to and is therefore destroyed before it.
    const core::CancelCallback link = ctx.on_cancel([&call] { call.TryCancel(); });
    // gRPC keeps this pointer and fills it in at Finish, so the response is declared before the
    // writer and outlives it.
    sc::LoadSoundResponse response;
    std::unique_ptr<grpc::ClientWriter<sc::LoadSoundRequest>> writer;
    {
      // Only the opening holds the stubs: the transfer may outlast a redial.
      core::ReaderLock held(service_clients_lock_);
      // The stub is null until the first successful dial; the writer then stays null and the
      // failure is reported below, outside the lock.
      if (stubs_.audio != nullptr) {
        writer = stubs_.audio->LoadSound(&call, &response);
      }
    }
    if (writer == nullptr) {
      const Error failed("spot client not dialled");
      log.error("failed create load sound client", {{"err", failed}});
      return Fail(failed);
    }
    // Errors on the open stream are not the connection's: none goes to the
    // redial client.
    if (!writer->Write(request)) {
      auto finished = FinishCall(ctx, writer->Finish(), nullptr);
      Error failed = finished ? Error("stream closed by the camera") : std::move(finished.error());
      log.error("failed to send sound data", {{"err", failed}});
      return Fail(std::move(failed).wrap("failed to send sound data"));
    }
    (void)writer->WritesDone();
    if (auto finished = FinishCall(ctx, writer->Finish(), nullptr); !finished) {
      log.error("failed to receive sound data", {{"err", finished.error()}});
      return Fail(std::move(finished.error()).wrap("failed to receive sound data"));
    }
    // The transfer can succeed and the sound still be refused, so the header is checked as well. A
    // response without a header fails here too.
    if (response.header().error().code() != bosdyn::api::CommonError::CODE_OK) {
      const Error refused(response.header().error().message());
      log_.error("error loading sound", {{"err", refused}, {"response", TextForm(response)}});
      return Fail(refused);
    }
    log.debug("successfully loaded sound");
    return Ok();
  }

  Status PlaySound(const Context& ctx, const std::string& name) override {
    sc::PlaySoundRequest request;
    request.mutable_sound()->set_name(name);
    auto answer = Rpc(ctx, stubs_.audio, &sc::AudioService::Stub::PlaySound, std::move(request),
                      "failed to play spotcam sound");
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    log_.debug("play sound response", {{"response", TextForm(*answer)}});
    return Ok();
  }

  Result<sc::DeleteSoundResponse> DeleteSound(const Context& ctx, const std::string& name) override {
    sc::DeleteSoundRequest request;
    request.mutable_sound()->set_name(name);
    // The empty text keeps Rpc from logging a failure; the error still goes back to the caller.
    return Rpc(ctx, stubs_.audio, &sc::AudioService::Stub::DeleteSound, std::move(request), "");
  }

  Result<sc::ListSoundsResponse> ListSounds(const Context& ctx) override {
    auto answer = Rpc(ctx, stubs_.audio, &sc::AudioService::Stub::ListSounds, sc::ListSoundsRequest(),
                      "failed to list spotcam sounds");
    if (answer) {
      log_.debug("spotcam list sounds response", {{"response", TextForm(*answer)}});
    }
    return answer;
  }

  Status SetVolume(const Context& ctx, float volume) override {
    sc::SetVolumeRequest request;
    request.set_volume(volume);
    return Done(Rpc(ctx, stubs_.audio, &sc::AudioService::Stub::SetVolume, std::move(request),
                    "error setting spotcam volume"));
  }

  Result<sc::GetVolumeResponse> GetVolume(const Context& ctx) override {
    return Rpc(ctx, stubs_.audio, &sc::AudioService::Stub::GetVolume, sc::GetVolumeRequest(),
               "error getting spotcam volume");
  }

  Status SetAudioCaptureChannel(const Context& ctx, std::int32_t channel) {
    sc::SetAudioCaptureChannelRequest request;
    // The number is not compared with the enum's names, so one that the enum does not name is sent
    // too and is the camera's to refuse.
    request.set_channel(static_cast<sc::AudioCaptureChannel>(channel));
    return Done(Rpc(ctx, stubs_.audio, &sc::AudioService::Stub::SetAudioCaptureChannel, std::move(request),
                    "error setting spotcam audio channel"));
  }

  Result<sc::GetAudioCaptureChannelResponse> GetAudioCaptureChannel(const Context& ctx) {
    return Rpc(ctx, stubs_.audio, &sc::AudioService::Stub::GetAudioCaptureChannel,
               sc::GetAudioCaptureChannelRequest(), "error getting spotcam audio channel");
  }

  Status SetAudioCaptureGain(const Context& ctx, std::int32_t channel, double gain) {
    sc::SetAudioCaptureGainRequest request;
    request.set_channel(static_cast<sc::AudioCaptureChannel>(channel));
    request.set_gain(gain);
    return Done(Rpc(ctx, stubs_.audio, &sc::AudioService::Stub::SetAudioCaptureGain, std::move(request),
                    "error setting spotcam audio capture gain"));
  }

  Result<sc::GetAudioCaptureGainResponse> GetAudioCaptureGain(const Context& ctx, std::int32_t channel) {
    sc::GetAudioCaptureGainRequest request;
    request.set_channel(static_cast<sc::AudioCaptureChannel>(channel));
    auto answer = Rpc(ctx, stubs_.audio, &sc::AudioService::Stub::GetAudioCaptureGain, std::move(request),
                      "error getting spotcam audio capture gain");
    // Without this check a refusal would be reported as a gain of 0, the value of the unset field.
    if (answer && answer->header().error().code() != bosdyn::api::CommonError::CODE_OK) {
      const Error refused(answer->header().error().message());
      log_.error("error getting audio capture gain", {{"err", refused}, {"response", TextForm(*answer)}});
      return Fail(refused);
    }
    return answer;
  }

  // --- the media log

  Result<sc::StoreResponse> StoreMedia(const Context& ctx, const std::string& camera, const std::string& tag) override {
    sc::StoreRequest request;
    request.mutable_camera()->set_name(camera);
    // The type is fixed, so what is stored through this method is a still image, whatever camera
    // is named.
    request.set_type(sc::Logpoint::STILLIMAGE);
    request.set_tag(tag);
    return Rpc(ctx, stubs_.media, &sc::MediaLogService::Stub::Store, std::move(request),
               "failed to store spotcam data");
  }

  Result<sc::GetStatusResponse> GetStatus(const Context& ctx, const std::string& name) {
    sc::GetStatusRequest request;
    request.mutable_point()->set_name(name);
    return Rpc(ctx, stubs_.media, &sc::MediaLogService::Stub::GetStatus, std::move(request),
               "failed to get status for spotcam logpoint");
  }

  Status Tag(const Context& ctx, const std::string& name, const std::string& tag) {
    sc::TagRequest request;
    // The name selects the log point and the tag is the new value; both travel in the same point
    // message.
    request.mutable_point()->set_name(name);
    request.mutable_point()->set_tag(tag);
    return Done(
        Rpc(ctx, stubs_.media, &sc::MediaLogService::Stub::Tag, std::move(request), "failed to to tag spotcam logpoint"));
  }

  Result<sc::ListCamerasResponse> ListCameras(const Context& ctx) override {
    return Rpc(ctx, stubs_.media, &sc::MediaLogService::Stub::ListCameras, sc::ListCamerasRequest(),
               "failed to list spotcam cameras");
  }

  Status DeleteImage(const Context& ctx, const std::string& name) {
    sc::DeleteRequest request;
    request.mutable_point()->set_name(name);
    return Done(Rpc(ctx, stubs_.media, &sc::MediaLogService::Stub::Delete, std::move(request),
                    "error deleting spot cam image"));
  }

  Result<sc::RetrieveResponse> RetrieveImage(const Context& ctx, const std::string& name) override {
    sc::RetrieveRequest request;
    request.mutable_point()->set_name(name);
    // Only the stream's first message is used, so the image is what that message carries.
    auto first = FirstOfStream(ctx, &sc::MediaLogService::Stub::Retrieve, std::move(request),
                               "error retrieving spot cam image");
    if (!first) {
      log_.error("error receiving spotcam image", {{"err", first.error()}, {"response", ""}});
      return Fail(std::move(first.error()));
    }
    // A message without data is reported as a failure, so callers can read the data of a success
    // without testing for it.
    if (!first->has_data()) {
      return Fail("image retrieved has no data");
    }
    return first;
  }

  Result<sc::ListLogpointsResponse> ListLogPoints(const Context& ctx) override {
    // The empty text leaves a failure to open unlogged. The result is the first batch the camera
    // sends; later ones are not read.
    auto first = FirstOfStream(ctx, &sc::MediaLogService::Stub::ListLogpoints, sc::ListLogpointsRequest(), "");
    if (first) {
      log_.debug("list log points response received", {{"listResponse", TextForm(*first)}});
    }
    return first;
  }

  // --- services

  void OfferServices(integration::Face& face) override {
    // Built before mu_ is taken, as it needs nothing that the lock guards.
    const std::map<std::string, ServiceEntry> table = LoadSchemas();
    {
      core::MutexLock held(mu_);
      services_ = table;
    }
    // Runs on the local table with mu_ released, so a registration that leads straight into a
    // service call does not find the lock held.
    for (const auto& [name, entry] : table) {
      OfferService(face, this, name, entry.documents.first, entry.documents.second, entry.cb);
    }
  }

 private:
  // Kept in one struct so that Dial can move the whole set out and put a new one in place. All
  // pointers are null until the first dial.
  struct Stubs {
    std::unique_ptr<sc::CompositorService::Stub> compositor;
    std::unique_ptr<sc::AudioService::Stub> audio;
    std::unique_ptr<sc::NetworkService::Stub> network;
    std::unique_ptr<sc::StreamQualityService::Stub> stream_quality;
    std::unique_ptr<sc::MediaLogService::Stub> media;
    std::unique_ptr<sc::LightingService::Stub> lighting;
    std::unique_ptr<sc::HealthService::Stub> health;
    std::unique_ptr<sc::PowerService::Stub> power;
    std::unique_ptr<sc::VersionService::Stub> version;
    std::unique_ptr<sc::PtzService::Stub> ptz;
  };

  // Needed by the operations that return a Status: it carries over the error or reports success
  // without the message.
  template <class Response>
  static Status Done(const Result<Response>& result) {
    if (!result) {
      return Fail(result.error());
    }
    return Ok();
  }

  // The frame of every unary call: through the call helper, with the redial
  // client; a failure logged with failure (unless empty) and returned.
  template <class Stub, class Request, class Response>
  Result<Response> Rpc(const Context& ctx, const std::unique_ptr<Stub>& stub,
                       grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Response*), Request request,
                       std::string_view failure) {
    // Held as a shared pointer for the length of the call, so the redial client stays alive even
    // if the base lets go of it meanwhile.
    const std::shared_ptr<RedialClient> redial = Redial();
    // The stub arrives as a reference to the member and goes on together with its lock. The
    // callers name stubs_ without holding the lock, so no copy or plain pointer of the stub may be
    // taken on the way.
    auto answer = CallUnary(ctx, service_clients_lock_, stub, method, std::move(request), redial.get());
    if (!answer) {
      if (!failure.empty()) {
        // A failed call carries no response.
        log_.error(failure, {{"err", answer.error()}, {"response", ""}});
      }
      return Fail(std::move(answer.error()));
    }
    return answer;
  }

  // --- pan, tilt and zoom: the steps

  // The mount offsets of a camera: "mech" for a name holding it, "digi" for
  // any other.
  MountOffsets OffsetsOf(const std::string& name) const {
    // The constructor fills in both names that MovableCameraOf can return; the zero offsets are
    // just a fallback for a map without them.
    const auto it = offsets_.find(std::string(MovableCameraOf(name)));
    return it == offsets_.end() ? MountOffsets{} : it->second;
  }

  // User to camera coordinates; a missing or zero zoom becomes 1.
  void AddOffset(sc::PtzPosition& position) const {
    const MountOffsets offsets = OffsetsOf(position.ptz().name());
    // With a pan offset of 10, user pan 30 becomes camera pan 40. A missing pan or tilt reads as 0
    // and is sent as the offset itself, so it means "go to the user's zero" and not "stay".
    position.mutable_pan()->set_value(position.pan().value() + offsets.pan);
    position.mutable_tilt()->set_value(position.tilt().value() + offsets.tilt);
    if (position.zoom().value() == 0) {
      position.mutable_zoom()->set_value(1);
    }
  }

  // Camera to user coordinates; a missing or zero zoom becomes 1.
  void SubtractOffset(sc::PtzPosition& position) const {
    const MountOffsets offsets = OffsetsOf(position.ptz().name());
    // The inverse of AddOffset. The two must change together, or a position that is read and set
    // again would drift by the difference.
    position.mutable_pan()->set_value(position.pan().value() - offsets.pan);
    position.mutable_tilt()->set_value(position.tilt().value() - offsets.tilt);
    if (position.zoom().value() == 0) {
      position.mutable_zoom()->set_value(1);
    }
  }

  // The position with its camera named: the given name, or the active
  // movable camera's for an empty one.
  Result<sc::PtzPosition> ValidatePositionCameraName(const Context& ctx, const std::optional<PtzAxes>& axes) {
    if (!axes) {
      return Fail("nil ptz position input; unable to validate camera name");
    }
    sc::PtzPosition position;
    // Asking for the active camera costs a call to the compositor, which a request that names its
    // camera avoids. The given name is not checked here, so an unknown one fails at the camera or
    // the zoom converter.
    if (axes->name.empty()) {
      auto name = GetActiveMovableCameraName(ctx);
      if (!name) {
        log_.error("error getting active camera name for ptz position input", {{"err", name.error()}});
        return Fail(std::move(name.error()));
      }
      log_.trace("active camera found for ptz position input", {{"cameraName", *name}});
      position.mutable_ptz()->set_name(*name);
    } else {
      position.mutable_ptz()->set_name(axes->name);
    }
    SetAxes(position, *axes);
    return position;
  }

  // The zoom of an absolute field of view, when one is given and the zoom is 0.
  Status UseHfovToCalculateZoomIfSet(sc::PtzPosition& position, float hfov) const {
    // A zoom other than 0 takes precedence, and the field of view is then ignored. With both at 0
    // the position is left as it is and the converter is not consulted.
    if (hfov == 0 || position.zoom().value() != 0) {
      return Ok();
    }
    auto converter = zoom_calibrations_->GetZoomConverter(position.ptz().name());
    if (!converter) {
      return Fail(std::move(converter.error()));
    }
    // The field of view must be in radians here; the services that take degrees convert it in
    // their callbacks.
    auto zoom = (*converter)->HFOVToZoom(hfov);
    if (!zoom) {
      log_.error("error convering hfov to zoom for calculating zoom", {{"err", zoom.error()}});
      return Fail(std::move(zoom.error()));
    }
    position.mutable_zoom()->set_value(*zoom);
    log_.trace("required zoom for desired hfov calculated", {{"requiredZoom", *zoom}, {"hfov", hfov}});
    return Ok();
  }

  // The present field of view is returned beside the zoom so that the callers can log what the
  // increment was added to.
  struct HfovTarget {
    float zoom = 0;
    float currentHfov = 0;
  };

  // The zoom whose horizontal field of view is the current one's plus the
  // increment.
  Result<HfovTarget> HfovIncrementTarget(const std::string& camera, float hfov_increment, float current_zoom) const {
    auto converter = zoom_calibrations_->GetZoomConverter(camera);
    if (!converter) {
      return Fail(std::move(converter.error()));
    }
    auto fov = (*converter)->ZoomToFOV(current_zoom);
    if (!fov) {
      return Fail(std::move(fov.error()));
    }
    // Zoom and field of view are not proportional, so the sum is made on the angle and converted
    // back. At a view of 1.0, an increment of -0.2 gives the zoom whose view is 0.8.
    auto zoom = (*converter)->HFOVToZoom(fov->horizontal + hfov_increment);
    if (!zoom) {
      return Fail(std::move(zoom.error()));
    }
    return HfovTarget{*zoom, fov->horizontal};
  }

  // The zoom increment of a field-of-view increment, when one is given and
  // the zoom increment is 0.
  Status UseHfovToIncrementZoomIfSet(sc::PtzPosition& increment, float hfov, float current_zoom) const {
    if (hfov == 0 || increment.zoom().value() != 0) {
      return Ok();
    }
    auto target = HfovIncrementTarget(increment.ptz().name(), hfov, current_zoom);
    if (!target) {
      log_.error("error convering hfov to zoom for calculating zoom increment",
                 {{"err", target.error()}, {"hfovIncrement", hfov}, {"currentZoom", current_zoom}});
      return Fail(std::move(target.error()));
    }
    // IncrementPtz adds this to the current zoom, so the difference is stored and not the target:
    // from zoom 2 to a target of 5 it is 3.
    increment.mutable_zoom()->set_value(target->zoom - current_zoom);
    log_.trace("required zoom to increment from desired hfov calculated",
               {{"requiredZoom", target->zoom},
                {"hfovIncrement", hfov},
                {"currentHfov", target->currentHfov},
                {"currentZoom", current_zoom}});
    return Ok();
  }

  // Sends current + increment, in the camera's coordinates.
  Status IncrementPtz(const Context& ctx, const sc::PtzPosition& current, const sc::PtzPosition& increment) {
    // Axes missing from the increment read as 0 and keep their present value. The sums are sent as
    // they are, without wrapping: 350 plus 20 goes out as 370.
    sc::PtzPosition next;
    *next.mutable_ptz() = current.ptz();
    next.mutable_pan()->set_value(current.pan().value() + increment.pan().value());
    next.mutable_tilt()->set_value(current.tilt().value() + increment.tilt().value());
    next.mutable_zoom()->set_value(current.zoom().value() + increment.zoom().value());
    log_.debug("incrementing ptz position...", {{"currentPosition", TextForm(current)},
                                                {"increment", TextForm(increment)},
                                                {"newPosition", TextForm(next)}});
    // The field of view is 0 because the callers have already turned it into zoom. The offsets
    // stay out because a camera position plus a difference is still a camera position.
    if (auto set = SetPtzPositionWithOffsetOption(ctx, std::move(next), 0, false, false); !set) {
      log_.error("error incrementing ptz position", {{"err", set.error()}});
      return set;
    }
    log_.debug("successfully incremented ptz position");
    return Ok();
  }

  // The body yaw (degrees) that lets the camera's pan keep clear of the
  // cage; the position's pan is moved off the bars. Fails, with nothing
  // moved, unless the robot is off its dock.
  Result<float> UpdatePanToAvoidCage(const Context& ctx, sc::PtzPosition& position) {
    IsUndockedFunc is_undocked;
    {
      // The function is copied under the lock and called without it, as it may take long or come
      // back to this client.
      core::MutexLock held(mu_);
      is_undocked = is_undocked_;
    }
    if (!is_undocked) {
      return Fail("nil isUndocked func");
    }
    auto undocked = is_undocked(ctx);
    if (!undocked) {
      return Fail(std::move(undocked.error()).wrap("error checking if robot is undocked to avoid cage"));
    }
    // A docked robot must not turn, so the request is refused here, before either the camera or
    // the body has been told to move.
    if (!*undocked) {
      const Error docked("requested to avoid cage with set ptz position but spot is not undocked");
      log_.error(docked.what());
      return Fail(docked);
    }
    // This pan is in user coordinates: the mount offset is added later, by
    // SendSetPtzPositionRequest. The bars are therefore compared with the pan as the user counts
    // it.
    const float desired = position.pan().value();
    const auto [pan, yaw] = AdjustPanToAvoidCage(desired);
    log_.debug("adjusted pan to avoid cage", {{"desiredPan", desired}, {"newPan", pan}, {"requiredSpotYawDegrees", yaw}});
    position.mutable_pan()->set_value(pan);
    return yaw;
  }

  // Sends the position (user coordinates when offsets is set, the camera's
  // otherwise). With avoid_cage the body turns at the same time, and the
  // call returns once both have ended, the turn's error first.
  Status SetPtzPositionWithOffsetOption(const Context& ctx, sc::PtzPosition position, float hfov, bool avoid_cage,
                                        bool offsets) {
    // Done before the body turn is started, so a zoom that cannot be calculated fails the request
    // with nothing moved.
    if (auto zoom = UseHfovToCalculateZoomIfSet(position, hfov); !zoom) {
      return zoom;
    }
    std::optional<core::Task> rotation;
    Status rotated = Ok();
    if (avoid_cage) {
      auto yaw = UpdatePanToAvoidCage(ctx, position);
      if (!yaw) {
        return Fail(std::move(yaw.error()).wrap("error updating pan to avoid cage"));
      }
      GoToFunc go_to;
      std::optional<bosdyn::api::SE3Pose> mount;
      {
        // Both values are copied in one go, so the function and the mount pose belong together
        // even if a setter runs meanwhile.
        core::MutexLock held(mu_);
        go_to = go_to_;
        mount = body_tform_spotcam_;
      }
      const bosdyn::api::SE2Pose pose = PtzYawToBodyPose(*yaw, mount ? &*mount : nullptr);
      // The error slot is read only after the task has been joined.
      rotation.emplace(ctx, [go_to = std::move(go_to), pose, &rotated](const Context& c) {
        // Runs beside the camera's own move. The goal is relative to the frame named "body", and
        // it is sent even when the yaw is 0 because the pan was already clear.
        Status turned = go_to ? go_to(c, "body", pose, kAvoidCageGoToTimeout) : Status(Fail("nil poseBody func"));
        if (!turned) {
          rotated = Fail(std::move(turned.error()).wrap("error rotating spot to avoid ptz cage"));
        }
      });
    }
    // Sent while the body is turning and not after it, so the view stays close to its target
    // during the move.
    Status sent = SendSetPtzPositionRequest(ctx, std::move(position), offsets);
    if (rotation) {
      // Waited for even when the camera's request failed, because the task writes to a local
      // variable of this call.
      rotation->wait();
      // When both fail the caller sees the turn's error, and the camera's one is not returned.
      if (!rotated) {
        log_.error("error avoiding cage", {{"err", rotated.error()}});
        return rotated;
      }
    }
    if (!sent) {
      log_.error("error setting ptz position", {{"err", sent.error()}});
      return sent;
    }
    log_.debug("successfully set ptz position");
    return Ok();
  }

  Status SendSetPtzPositionRequest(const Context& ctx, sc::PtzPosition position, bool offsets) {
    log_.trace("setting ptz position for camera...", {{"camera", position.ptz().name()}, {"position", TextForm(position)}});
    // Follows the trace above, so the log shows the position as it was passed in and not what the
    // camera receives.
    if (offsets) {
      AddOffset(position);
    }
    sc::SetPtzPositionRequest request;
    *request.mutable_position() = std::move(position);
    auto answer = Rpc(ctx, stubs_.ptz, &sc::PtzService::Stub::SetPtzPosition, std::move(request),
                      "error setting ptz position");
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    return CheckResponseHeaderForError(*answer, "error setting spotcam position; error in response header");
  }

  // The camera's position of the named camera, in the camera's coordinates.
  Result<sc::PtzPosition> CameraPosition(const Context& ctx, const std::string& name) {
    sc::GetPtzPositionRequest request;
    request.mutable_ptz()->set_name(name);
    auto answer = Rpc(ctx, stubs_.ptz, &sc::PtzService::Stub::GetPtzPosition, std::move(request),
                      "error getting ptz position");
    if (!answer) {
      return Fail(std::move(answer.error()));
    }
    // The position is used only when the header allows it, since an unset position would read as
    // pan 0 and tilt 0 and the increments would start from there.
    if (auto checked = CheckResponseHeaderForError(*answer, "error getting spotcam position"); !checked) {
      return Fail(std::move(checked.error()));
    }
    return answer->position();
  }

  Result<sc::PtzPosition> PositionOfActiveMovableCamera(const Context& ctx) {
    auto name = GetActiveMovableCameraName(ctx);
    if (!name) {
      return Fail(std::move(name.error()));
    }
    return CameraPosition(ctx, *name);
  }

  Result<zoom::FieldOfView> CurrentActiveFieldOfView(const sc::PtzPosition& current) const {
    // Calibrations are kept per camera, so the name in the position decides the conversion. Both
    // angles of the result are in radians.
    auto converter = zoom_calibrations_->GetZoomConverter(current.ptz().name());
    if (!converter) {
      log_.error("error getting zoom converter to calculate current field of view", {{"err", converter.error()}});
      return Fail(std::move(converter.error()));
    }
    auto fov = (*converter)->ZoomToFOV(current.zoom().value());
    if (!fov) {
      log_.error("error converting zoom to fov to get current active fov", {{"err", fov.error()}});
      return Fail(std::move(fov.error()));
    }
    return *fov;
  }

  // A response without a header passes; one whose header lacks an error or
  // holds a code other than CODE_OK fails with the error's message, logged
  // at most once per window per message.
  template <class Response>
  Status CheckResponseHeaderForError(const Response& response, std::string_view message) {
    if (!response.has_header()) {
      return Ok();
    }
    const auto& header = response.header();
    // The error must be present as well as CODE_OK: a header without one is treated as a failure,
    // whose message is then empty.
    if (header.has_error() && header.error().code() == bosdyn::api::CommonError::CODE_OK) {
      return Ok();
    }
    const Error refused(header.error().message());
    if (suppress_->DoWithTimeout(std::string(message), kPtzErrorWindow)) {
      log_.error(message, {{"err", refused}, {"response", TextForm(response)}});
    }
    return Fail(refused);
  }

  // The code of the response header's error; CODE_UNSPECIFIED without one.
  template <class Response>
  static bosdyn::api::CommonError::Code HeaderCode(const Response& response) {
    // Gives the callers one value to compare and print, so a missing header shows up in their
    // error text as CODE_UNSPECIFIED.
    if (!response.has_header() || !response.header().has_error()) {
      return bosdyn::api::CommonError::CODE_UNSPECIFIED;
    }
    return response.header().error().code();
  }

  // Both movable cameras' poses, or the first failure.
  Result<json> GetPtzPoses(const Context& ctx) {
    json poses = json::object();
    // The topic holds both cameras or nothing: a failure of either drops the cycle. A full cycle
    // makes four position calls, since BuildPtzPose reads each camera's position again for its
    // field of view.
    for (const char* name : {"digi", "mech"}) {
      auto position = CameraPosition(ctx, name);
      if (!position) {
        return Fail(std::move(position.error()));
      }
      auto pose = BuildPtzPose(ctx, *position);
      if (!pose) {
        log_.error("error building ptz pose for specified camera", {{"err", pose.error()}, {"cameraName", name}});
        return Fail(std::move(pose.error()));
      }
      poses[name] = std::move(*pose);
    }
    return poses;
  }

  Result<zoom::FieldOfView> FieldOfViewOfCamera(const Context& ctx, const std::string& name) {
    const std::string camera(MovableCameraOf(name));
    // Reads the position anew instead of taking one, so the zoom behind the field of view may be
    // slightly later than the position published with it.
    auto position = CameraPosition(ctx, camera);
    if (!position) {
      log_.error("error getting ptz position for hfov calculation for specified camera",
                 {{"err", position.error()}, {"cameraName", name}});
      return Fail(std::move(position.error()));
    }
    auto converter = zoom_calibrations_->GetZoomConverter(position->ptz().name());
    if (!converter) {
      log_.error("error getting zoom converter to calculate current field of view for specified camera",
                 {{"err", converter.error()}, {"cameraName", name}});
      return Fail(std::move(converter.error()));
    }
    auto fov = (*converter)->ZoomToFOV(position->zoom().value());
    if (!fov) {
      log_.error("error converting zoom to fov to calculate current field of view for specified camera",
                 {{"err", fov.error()}, {"cameraName", name}});
      return Fail(std::move(fov.error()));
    }
    return *fov;
  }

  // The pose of a camera position (camera coordinates): the orientation of
  // yaw = -pan and pitch = -tilt in user coordinates, the zoom and the field
  // of view.
  Result<json> BuildPtzPose(const Context& ctx, sc::PtzPosition position) {
    // Comes before the position is changed below. The position is a copy, so SubtractOffset does
    // not touch the caller's.
    auto fov = FieldOfViewOfCamera(ctx, position.ptz().name());
    if (!fov) {
      return Fail(std::move(fov.error()).wrap("error getting current field of view to build ptz pose"));
    }
    SubtractOffset(position);
    constexpr float kRadiansPerDegree = std::numbers::pi_v<float> / 180.0F;
    // Pan and yaw count in opposite directions: a user pan of 90 degrees is a yaw of -1.5708. Tilt
    // and pitch are related in the same way.
    const float yaw = -position.pan().value() * kRadiansPerDegree;
    const float pitch = -position.tilt().value() * kRadiansPerDegree;
    const transform::Quaternion q = transform::QuaternionFromEuler(0, pitch, yaw);
    // Rounding to a float and back leaves the components at float precision, the one the other
    // values of the message have.
    const auto widened = [](double v) { return static_cast<double>(static_cast<float>(v)); };
    return json{
        {"pose",
         {{"position", {{"x", 0}, {"y", 0}, {"z", 0}}},
          {"orientation", {{"x", widened(q.X)}, {"y", widened(q.Y)}, {"z", widened(q.Z)}, {"w", widened(q.W)}}}}},
        {"zoom", ShortestJson(position.zoom().value())},
        {"fov", {{"hfov", ShortestJson(fov->horizontal)}, {"vfov", ShortestJson(fov->vertical)}}},
    };
  }

  // The first message of a media-log stream. The call is cancelled once it
  // has arrived, so that no stream outlives the operation; its later
  // messages are not read. open_failure (unless empty) is logged when the
  // stream cannot be opened.
  template <class Request, class Response>
  Result<Response> FirstOfStream(const Context& ctx,
                                 std::unique_ptr<grpc::ClientReader<Response>> (sc::MediaLogService::Stub::*method)(
                                     grpc::ClientContext*, const Request&),
                                 Request request, std::string_view open_failure) {
    *request.mutable_header() = MakeHeader();
    // A context that has ended already is answered before a stream is opened for it.
    if (ctx.done()) {
      return Fail(ctx.status().error());
    }
    grpc::ClientContext call;
    PrepareCall(ctx, call, kSpotcamStreamLimit);
    // Lets the caller's cancellation break a read that is waiting. As in LoadSound, the link goes
    // before the call it refers to.
    const core::CancelCallback link = ctx.on_cancel([&call] { call.TryCancel(); });
    std::unique_ptr<grpc::ClientReader<Response>> reader;
    {
      // Only the opening holds the stubs: the answer may outlast a redial.
      core::ReaderLock held(service_clients_lock_);
      if (stubs_.media != nullptr) {
        reader = ((*stubs_.media).*method)(&call, request);
      }
    }
    if (reader == nullptr) {
      const Error failed("spot client not dialled");
      if (!open_failure.empty()) {
        log_.error(open_failure, {{"err", failed}});
      }
      return Fail(failed);
    }
    Response response;
    if (reader->Read(&response)) {
      // The cancellation lets Finish return without the remaining messages being read. Its status
      // would be that cancellation, so it is ignored, and the message already received is the
      // result.
      call.TryCancel();
      (void)reader->Finish();
      return response;
    }
    // Errors on the open stream are not the connection's: none goes to the
    // redial client. A stream that ends without a message ends here too.
    grpc::Status status = reader->Finish();
    // An OK end without a message has to become an error, since there is nothing to return. It is
    // given a status of its own so that FinishCall handles it like any other failure.
    if (status.ok()) {
      status = grpc::Status(grpc::StatusCode::UNKNOWN, "EOF");
    }
    auto finished = FinishCall(ctx, status, nullptr);
    return Fail(finished ? Error("EOF") : std::move(finished.error()));
  }

  // The regular file at path, read whole, when it fits in one request beside
  // request's other fields. Anything but a regular file (a FIFO, a device)
  // is refused before a byte is read.
  static Result<std::string> ReadSoundFile(const std::string& path, const sc::LoadSoundRequest& request) {
    // O_NONBLOCK: opening a FIFO without a writer does not wait for one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      return Fail("open {}: {}", path, std::strerror(errno));
    }
    const FdCloser closer{fd};
    struct stat info {};
    // Asks about the open descriptor and not the path, so the file examined is the one that is
    // read, even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
      return Fail("stat {}: {}", path, std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
      return Fail("read {}: not a regular file", path);
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // The largest data one message carries: the connection's limit less the
    // request's other fields and the data field's own framing.
    sc::LoadSoundRequest framed = request;
    // The size is set in the copy because its encoding grows with the value, and it takes its
    // share of the message.
    framed.mutable_data()->set_total_size(size);
    constexpr std::uint64_t kFraming = 16;
    const std::uint64_t fixed = framed.ByteSizeLong() + kFraming;
    const std::uint64_t limit = static_cast<std::uint64_t>(kMaxReceiveMessageBytes) - fixed;
    // A file of exactly the limit still passes. Refusing here gives the caller both numbers,
    // before memory for the data is set aside.
    if (size > limit) {
      return Fail("read {}: the file has {} bytes, more than the {} one message to the camera can carry", path, size,
                  limit);
    }
    std::string data(size, '\0');
    std::size_t got = 0;
    // A read may return less than was asked for, so it is repeated until the buffer is full. Bytes
    // added to the file after its size was taken are not read.
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      // A signal that interrupts the read is no failure; the same piece is simply asked for again.
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return Fail("read {}: {}", path, std::strerror(errno));
      }
      // The file ended before its earlier size was reached; got holds what there was.
      if (n == 0) {
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    // A file that shrank meanwhile is sent as it was read.
    data.resize(got);
    return data;
  }

  // Closes the descriptor on each way out of ReadSoundFile. It must not be copied, as each copy
  // would close the same number.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  };

  using Callback = void (DefaultSpotcamClient::*)(const Call&);

  types::CallableHandler Bind(Callback cb) {
    // The handler holds a weak handle and not the client, so a service may stay registered after
    // the client has gone; a call then gets the text given here.
    return CallHandler(
        weak_.GetWeak(), [cb](DefaultSpotcamClient& self, const Call& call) { (self.*cb)(call); },
        "spotcam client is gone", Stamp::kAtStart);
  }

  std::map<std::string, ServiceEntry> LoadSchemas() {
    std::map<std::string, ServiceEntry> table;
    // emplace keeps the first entry of a name, so a second one added under the same name would
    // have no effect. The documents are built here, once for each time the table is loaded.
    const auto add = [&](std::string name, Callback cb, const std::function<Documents()>& documents) {
      table.emplace(std::move(name), ServiceEntry{documents(), Bind(cb)});
    };
    // The names are what callers address, so renaming one breaks its users. An entry with
    // EmptySchemas has a callback that takes no parameters.
    add("spotcam/health/getTemperature", &DefaultSpotcamClient::CbGetTemperature, EmptySchemas);
    add("spotcam/health/getBitStatus", &DefaultSpotcamClient::CbGetBitStatus, EmptySchemas);
    add("spotcam/health/clearBitEvents", &DefaultSpotcamClient::CbClearBitEvents, EmptySchemas);
    add("spotcam/power/getPowerStatus", &DefaultSpotcamClient::CbGetPowerStatus, EmptySchemas);
    add("spotcam/power/setPowerStatus", &DefaultSpotcamClient::CbSetPowerStatus, SchemasOf(kPowerSchema));
    add("spotcam/power/cyclePower", &DefaultSpotcamClient::CbCyclePower, SchemasOf(kPowerSchema));
    add("spotcam/lighting/getLedBrightness", &DefaultSpotcamClient::CbGetLedBrightness, EmptySchemas);
    add("spotcam/lighting/setLedBrightness", &DefaultSpotcamClient::CbSetLedBrightness, SchemasOf(LedRequest().BodyText()));
    add("spotcam/stream_quality/getStreamParams", &DefaultSpotcamClient::CbGetStreamParams, EmptySchemas);
    add("spotcam/stream_quality/setStreamParams", &DefaultSpotcamClient::CbSetStreamParams,
        SchemasOf(kStreamParamsSchema));
    add("spotcam/version/getVersion", &DefaultSpotcamClient::CbGetVersion, EmptySchemas);
    add("spotcam/network/getICESettings", &DefaultSpotcamClient::CbGetIceSettings, EmptySchemas);
    add("spotcam/network/setICESettings", &DefaultSpotcamClient::CbSetIceSettings, SchemasOf(IceRequest().BodyText()));
    add("spotcam/compositor/listScreens", &DefaultSpotcamClient::CbListScreens, EmptySchemas);
    add("spotcam/compositor/getScreen", &DefaultSpotcamClient::CbGetScreen, EmptySchemas);
    add("spotcam/compositor/setScreen", &DefaultSpotcamClient::CbSetScreen, SchemasOf(ScreenRequest().BodyText()));
    add("spotcam/compositor/getVisibleCameras", &DefaultSpotcamClient::CbGetVisibleCameras, EmptySchemas);
    add("spotcam/compositor/setIrColorMap", &DefaultSpotcamClient::CbSetIrColorMap, SchemasOf(kIrColorMapSchema));
    add("spotcam/compositor/getIrColorMap", &DefaultSpotcamClient::CbGetIrColorMap, EmptySchemas);
    add("spotcam/compositor/setIrMeterOverlay", &DefaultSpotcamClient::CbSetIrMeterOverlay,
        SchemasOf(kIrMeterOverlaySchema));

    // The radian services publish the same document as the degree ones: their members are the same
    // and just the unit differs, which the document does not tell.
    add("spotcam/ptz/setPosition", &DefaultSpotcamClient::CbSetPosition, SchemasOf(PtzRequest(false, false).BodyText()));
    add("spotcam/ptz/setPositionByRadian", &DefaultSpotcamClient::CbSetPositionByRadian,
        SchemasOf(PtzRequest(false, false).BodyText()));
    add("spotcam/ptz/setPositionByTransform", &DefaultSpotcamClient::CbSetPositionByTransform,
        SchemasOf(PtzRequest(true, false).BodyText()));
    add("spotcam/ptz/movePosition", &DefaultSpotcamClient::CbMovePosition, SchemasOf(PtzRequest(false, false).BodyText()));
    add("spotcam/ptz/movePositionByRadian", &DefaultSpotcamClient::CbMovePositionByRadian,
        SchemasOf(PtzRequest(false, false).BodyText()));
    add("spotcam/ptz/movePositionByFoVPercentage", &DefaultSpotcamClient::CbMovePositionByFoVPercentage,
        SchemasOf(FovPercentageRequest().BodyText()));
    add("spotcam/ptz/setZoom", &DefaultSpotcamClient::CbSetZoom, SchemasOf(ZoomRequest().BodyText()));
    // Unlike most services without parameters, this one and getVelocity still decode their body,
    // through NoParamsRequest, and refuse an empty or unreadable one.
    add("spotcam/ptz/getPosition", &DefaultSpotcamClient::CbGetPosition, EmptySchemas);
    add("spotcam/ptz/setVelocity", &DefaultSpotcamClient::CbSetVelocity, SchemasOf(PtzRequest(false, true).BodyText()));
    add("spotcam/ptz/setVelocityByRadian", &DefaultSpotcamClient::CbSetVelocityByRadian,
        SchemasOf(PtzRequest(false, true).BodyText()));
    add("spotcam/ptz/setVelocityByTransform", &DefaultSpotcamClient::CbSetVelocityByTransform,
        SchemasOf(PtzRequest(true, true).BodyText()));
    add("spotcam/ptz/getVelocity", &DefaultSpotcamClient::CbGetVelocity, EmptySchemas);
    add("spotcam/ptz/listPtzs", &DefaultSpotcamClient::CbListPtzs, EmptySchemas);
    add("spotcam/ptz/initializeLens", &DefaultSpotcamClient::CbInitializeLens, EmptySchemas);
    add("spotcam/ptz/retriggerAutoFocus", &DefaultSpotcamClient::CbRetriggerAutoFocus, EmptySchemas);
    add("spotcam/ptz/listCalibrations", &DefaultSpotcamClient::CbListCalibrations, EmptySchemas);

    add("spotcam/audio/loadSound", &DefaultSpotcamClient::CbLoadSound, SchemasOf(LoadSoundRequest().BodyText()));
    add("spotcam/audio/deleteSound", &DefaultSpotcamClient::CbDeleteSound, SchemasOf(DeleteSoundRequest().BodyText()));
    add("spotcam/audio/playSound", &DefaultSpotcamClient::CbPlaySound, SchemasOf(PlaySoundRequest().BodyText()));
    add("spotcam/audio/listSounds", &DefaultSpotcamClient::CbListSounds, EmptySchemas);
    add("spotcam/audio/setVolume", &DefaultSpotcamClient::CbSetVolume, SchemasOf(VolumeRequest().BodyText()));
    add("spotcam/audio/getVolume", &DefaultSpotcamClient::CbGetVolume, EmptySchemas);
    add("spotcam/audio/setAudioCaptureChannel", &DefaultSpotcamClient::CbSetAudioCaptureChannel,
        SchemasOf(ChannelRequest().BodyText()));
    add("spotcam/audio/getAudioCaptureChannel", &DefaultSpotcamClient::CbGetAudioCaptureChannel, EmptySchemas);
    add("spotcam/audio/setAudioCaptureGain", &DefaultSpotcamClient::CbSetAudioCaptureGain, SchemasOf(GainRequest().BodyText()));
    add("spotcam/audio/getAudioCaptureGain", &DefaultSpotcamClient::CbGetAudioCaptureGain,
        SchemasOf(ChannelRequest().BodyText()));

    add("spotcam/media/listLogPoints", &DefaultSpotcamClient::CbListLogPoints, EmptySchemas);
    add("spotcam/media/getStatus", &DefaultSpotcamClient::CbGetStatus, SchemasOf(LogPointRequest().BodyText()));
    add("spotcam/media/tagLogPointWithMetadata", &DefaultSpotcamClient::CbTagLogPoint, SchemasOf(TagRequest().BodyText()));
    add("spotcam/media/deleteImage", &DefaultSpotcamClient::CbDeleteImage, SchemasOf(DeleteImageRequest().BodyText()));
    add("spotcam/media/listCameras", &DefaultSpotcamClient::CbListCameras, EmptySchemas);
    return table;
  }

  // The callbacks from here on share one form: call the operation with the call's context and pass
  // the result to Reply with the service's own prefix. Where there is a body, it is decoded first,
  // and a refusal has by then been answered.
  void CbGetTemperature(const Call& call) {
    Reply(call, GetTemperature(call.Ctx()), "error getting spotcam temperature; err: ");
  }
  void CbGetBitStatus(const Call& call) {
    Reply(call, GetBITStatus(call.Ctx()), "error getting spotcam BIT status; err: ");
  }
  void CbClearBitEvents(const Call& call) {
    Reply(call, ClearBITEvents(call.Ctx()), "error clearing BIT events; err: ");
  }
  void CbGetPowerStatus(const Call& call) {
    Reply(call, GetPowerStatus(call.Ctx()), "error getting power status; err: ");
  }
  void CbSetPowerStatus(const Call& call) {
    sc::PowerStatus status;
    if (ProtoBody(call, status)) {
      Reply(call, SetPowerStatus(call.Ctx(), status), "error setting power status; err: ");
    }
  }
  void CbCyclePower(const Call& call) {
    sc::PowerStatus status;
    if (ProtoBody(call, status)) {
      Reply(call, CyclePower(call.Ctx(), status), "error cycling spotcam power; err: ");
    }
  }
  void CbGetLedBrightness(const Call& call) {
    Reply(call, GetLEDBrightness(call.Ctx()), "error getting LED brightness; err: ");
  }
  void CbSetLedBrightness(const Call& call) {
    auto params = LedRequest().DecodeOrRefuse(call);
    if (!params) {
      return;
    }
    std::map<std::int32_t, float> brightnesses;
    for (const auto& [key, value] : (*params)["brightness"].items()) {
      // The declaration covers only the values, so the key is parsed here. Two keys may name one
      // LED: "+1" and "1" are both index 1, and the later in the JSON object's sorted order, "1",
      // wins.
      const auto index = LedIndex(key);
      if (!index) {
        call.Fail("invalid brightness input; should be map[int32]float32");
        return;
      }
      brightnesses[*index] = FloatOf(value);
    }
    Reply(call, SetLEDBrightness(call.Ctx(), brightnesses), "error setting LED brightness; err: ");
  }
  void CbGetStreamParams(const Call& call) {
    Reply(call, GetStreamParams(call.Ctx()), "error getting spotcam stream params; err: ");
  }
  void CbSetStreamParams(const Call& call) {
    sc::StreamParams params;
    if (ProtoBody(call, params)) {
      Reply(call, SetStreamParams(call.Ctx(), params), "error setting spotcam stream params; err: ");
    }
  }
  void CbGetVersion(const Call& call) {
    Reply(call, GetSoftwareVersion(call.Ctx()), "error getting spotcam version; err: ");
  }
  void CbGetIceSettings(const Call& call) {
    Reply(call, GetICESettings(call.Ctx()), "error getting spotcam ICE settings; err: ");
  }
  void CbSetIceSettings(const Call& call) {
    auto params = IceRequest().DecodeOrRefuse(call);
    if (!params) {
      return;
    }
    std::vector<sc::ICEServer> list;
    // The elements need no further tests, as the request has already refused any without a type,
    // an address and a port of the right form.
    for (const json& element : (*params)["servers"]) {
      sc::ICEServer::ServerType server_type = sc::ICEServer::UNKNOWN;
      // The declaration admits only the type's names.
      sc::ICEServer::ServerType_Parse(element["type"].get<std::string>(), &server_type);
      sc::ICEServer& server = list.emplace_back();
      server.set_type(server_type);
      server.set_address(element["address"].get<std::string>());
      server.set_port(IcePort(element["port"].get<double>()));
    }
    Reply(call, SetICESettings(call.Ctx(), list), "error setting spotcam ICE settings; err: ");
  }
  void CbListScreens(const Call& call) {
    Reply(call, ListScreens(call.Ctx()), "error listing spotcam screens; err: ");
  }
  void CbGetScreen(const Call& call) {
    Reply(call, GetScreen(call.Ctx()), "error getting spotcam screen; err: ");
  }
  void CbSetScreen(const Call& call) {
    if (auto params = ScreenRequest().DecodeOrRefuse(call)) {
      Reply(call, SetScreen(call.Ctx(), (*params)["screenName"].get<std::string>()), "error setting spotcam screen; err: ");
    }
  }
  void CbGetVisibleCameras(const Call& call) {
    Reply(call, GetVisibleCameras(call.Ctx()), "error getting visible spotcam cameras; err: ");
  }
  void CbSetIrColorMap(const Call& call) {
    sc::IrColorMap map;
    // Three outcomes: nothing when the call was already answered, false for a JSON null, which
    // becomes a null pointer, and true when the map was filled in.
    if (auto present = TypedBody(call, map)) {
      Reply(call, SetIrColormap(call.Ctx(), *present ? &map : nullptr), "error setting ir colormap; err: ");
    }
  }
  void CbGetIrColorMap(const Call& call) {
    Reply(call, GetIrColormap(call.Ctx()), "error getting ir colormap; err: ");
  }
  void CbSetIrMeterOverlay(const Call& call) {
    sc::IrMeterOverlay overlay;
    if (auto present = TypedBody(call, overlay)) {
      Reply(call, SetIrMeterOverlay(call.Ctx(), *present ? &overlay : nullptr), "error setting ir meter overlay; err: ");
    }
  }

  // --- pan-tilt-zoom services

  void CbSetPosition(const Call& call) {
    if (auto input = PositionBody(call, false)) {
      // Only the field of view is converted, since the converters take radians; pan and tilt stay
      // in the degrees that the camera takes.
      input->hfov = DegreesToRadians(input->hfov);
      Reply(call, SetPtzPosition(call.Ctx(), std::move(*input)), "error setting spotcam ptz position; err: ");
    }
  }
  void CbSetPositionByRadian(const Call& call) {
    if (auto input = PositionBody(call, false)) {
      // The mirror image of the degree service: pan and tilt are converted and the field of view
      // is passed on. Axes left out become explicit zeros on the way.
      Reply(call, SetPtzPosition(call.Ctx(), RadiansToDegrees(std::move(*input))),
                  "error setting spotcam ptz position by radian; err: ");
    }
  }
  void CbSetPositionByTransform(const Call& call) {
    if (auto input = QuaternionBody(call, false)) {
      // The angles of the quaternion are in degrees already; the field of view beside it still
      // arrives in degrees and needs the conversion.
      input->hfov = DegreesToRadians(input->hfov);
      Reply(call, SetPtzPosition(call.Ctx(), std::move(*input)), "error setting spotcam ptz position by transform; err: ");
    }
  }
  void CbMovePosition(const Call& call) {
    if (auto input = PositionBody(call, false)) {
      input->hfov = DegreesToRadians(input->hfov);
      Reply(call, IncrementPtzPosition(call.Ctx(), std::move(*input)), "error incrementing spotcam ptz position; err: ");
    }
  }
  void CbMovePositionByRadian(const Call& call) {
    if (auto input = PositionBody(call, false)) {
      Reply(call, IncrementPtzPosition(call.Ctx(), RadiansToDegrees(std::move(*input))),
                  "error incrementing spotcam ptz position by radian; err: ");
    }
  }
  void CbMovePositionByFoVPercentage(const Call& call) {
    auto params = FovPercentageRequest().DecodeOrRefuse(call);
    if (!params) {
      return;
    }
    FovPercentage percentage;
    // Tested first because indexing a JSON object that is not const would insert a null for a
    // missing name.
    if (params->contains("hfovPercentage")) {
      percentage.hfovPercentage = FloatOf((*params)["hfovPercentage"]);
    }
    if (params->contains("vfovPercentage")) {
      percentage.vfovPercentage = FloatOf((*params)["vfovPercentage"]);
    }
    Reply(call, SteerPtzByFOVPercentage(call.Ctx(), percentage),
                "error steering spotcam ptz position by fov percentage; err: ");
  }
  void CbSetZoom(const Call& call) {
    auto params = ZoomRequest().DecodeOrRefuse(call);
    if (!params) {
      return;
    }
    // A wrapper without its value counts as missing here.
    const auto value_of = [&](const char* key) -> std::optional<float> {
      const auto member = params->find(key);
      if (member == params->end() || !member->contains("value")) {
        return std::nullopt;
      }
      return FloatOf((*member)["value"]);
    };
    const std::optional<float> zoom = value_of("zoom");
    const std::optional<float> hfov = value_of("hfov");
    // At least one has to be given, but a given 0 is enough to pass. With {"zoom": {"value": 0}}
    // and a field of view, the field of view decides, as a zoom of 0 does not count in the
    // calculation.
    if (!zoom && !hfov) {
      call.Fail("zoom or hfov input parameter required");
      return;
    }
    CustomPtzPosition input;
    // The position has no name, so SetPtzZoom looks up the active movable camera.
    input.position.emplace().zoom = zoom.value_or(0);
    input.hfov = DegreesToRadians(hfov.value_or(0));
    Reply(call, SetPtzZoom(call.Ctx(), std::move(input)), "error setting spotcam ptz zoom; err: ");
  }
  void CbGetPosition(const Call& call) {
    if (NoParamsRequest().DecodeOrRefuse(call)) {
      ReplyProtoJSON(call, GetPtzPosition(call.Ctx()), "error getting spotcam ptz position; err: ");
    }
  }
  void CbSetVelocity(const Call& call) {
    if (auto input = PositionBody(call, true)) {
      // The true says that the field of view is in degrees; pan and tilt are rates in degrees and
      // go through unchanged.
      Reply(call, SetPtzVelocity(call.Ctx(), VelocityOf(std::move(*input), true)),
                  "error setting spotcam ptz velocity; err: ");
    }
  }
  void CbSetVelocityByRadian(const Call& call) {
    if (auto input = PositionBody(call, true)) {
      // The axes are converted first, and the false keeps the field of view as it is, since this
      // service already gives it in radians.
      Reply(call, SetPtzVelocity(call.Ctx(), VelocityOf(RadiansToDegrees(std::move(*input)), false)),
                  "error setting spotcam ptz velocity by radian; err: ");
    }
  }
  void CbSetVelocityByTransform(const Call& call) {
    if (auto input = QuaternionBody(call, true)) {
      Reply(call, SetPtzVelocity(call.Ctx(), VelocityOf(std::move(*input), true)),
                  "error setting spotcam ptz velocity by transform; err: ");
    }
  }
  void CbGetVelocity(const Call& call) {
    if (NoParamsRequest().DecodeOrRefuse(call)) {
      ReplyProtoJSON(call, GetPtzVelocity(call.Ctx()), "error getting spotcam ptz velocity; err: ");
    }
  }
  void CbListPtzs(const Call& call) {
    auto ptzs = ListPtzs(call.Ctx());
    if (!ptzs) {
      call.Fail(std::string("error listing spotcam ptzs; err: ") + ptzs.error().what());
      return;
    }
    // No cameras are answered as "null" and not as "[]", so callers must be ready for both null
    // and a list.
    if (ptzs->empty()) {
      call.Answer("null");
      return;
    }
    auto encoded = MarshalJSONArrayOf(*ptzs);
    if (!encoded) {
      call.Fail(std::string(kFailedToMarshal));
      return;
    }
    call.Answer(std::move(*encoded));
  }
  void CbInitializeLens(const Call& call) {
    Reply(call, InitializeLens(call.Ctx()), "error initializing spotcam ptz lens; err: ");
  }
  void CbRetriggerAutoFocus(const Call& call) {
    Reply(call, RetriggerAutoFocus(call.Ctx()), "error autofocusing spotcam ptz lens; err: ");
  }
  void CbListCalibrations(const Call& call) {
    json calibrations = json::object();
    for (const auto& [camera, values] : zoom_calibrations_->ListCalibrations()) {
      calibrations[camera] = {
          {"minZoom", ShortestJson(values.MinZoom)},         {"maxZoom", ShortestJson(values.MaxZoom)},
          {"minHfov", ShortestJson(values.MinHFOV)},         {"maxHfov", ShortestJson(values.MaxHFOV)},
          {"aspectRatio", ShortestJson(values.AspectRatio)}, {"isManuallyUpdated", values.IsManuallyUpdated},
      };
    }
    std::string encoded;
    // dump throws on a text that is not valid UTF-8, which a camera name from the settings could
    // be. It is turned into an answer here so that it does not leave the callback.
    try {
      encoded = calibrations.dump();
    } catch (const json::exception&) {
      call.Fail(std::string(kFailedToMarshal));
      return;
    }
    call.Answer(std::move(encoded));
  }

  // The body as a position (or velocity) request; nothing after answering
  // the refusal.
  static std::optional<CustomPtzPosition> PositionBody(const Call& call, bool velocity) {
    auto params = PtzRequest(false, velocity).DecodeOrRefuse(call);
    if (!params) {
      return std::nullopt;
    }
    return PtzPositionOf(*params);
  }

  // The body as a quaternion request, turned into pan and tilt (yaw and
  // pitch, degrees, no change of sign); nothing after answering the refusal.
  // A velocity never avoids the cage.
  static std::optional<CustomPtzPosition> QuaternionBody(const Call& call, bool velocity) {
    auto params = PtzRequest(true, velocity).DecodeOrRefuse(call);
    if (!params) {
      return std::nullopt;
    }
    CustomPtzPosition decoded = PtzQuaternionOf(*params);
    // Clears the option even when the body sets it. The member is declared for velocities too, so
    // it can be present.
    if (velocity) {
      decoded.avoidCage = false;
    }
    return decoded;
  }

  // --- audio services

  void CbLoadSound(const Call& call) {
    if (auto params = LoadSoundRequest().DecodeOrRefuse(call)) {
      // The path is opened by this process on its own file system, so it has to name a file there
      // and not on the caller's machine.
      Reply(call, LoadSound(call.Ctx(), (*params)["filePath"].get<std::string>(), (*params)["audioName"].get<std::string>()),
            "error loading spotcam audio; err: ");
    }
  }
  void CbDeleteSound(const Call& call) {
    if (auto params = DeleteSoundRequest().DecodeOrRefuse(call)) {
      Reply(call, DeleteSound(call.Ctx(), (*params)["audioName"].get<std::string>()), "error deleting spotcam audio; err: ");
    }
  }
  void CbPlaySound(const Call& call) {
    if (auto params = PlaySoundRequest().DecodeOrRefuse(call)) {
      Reply(call, PlaySound(call.Ctx(), (*params)["audioName"].get<std::string>()), "error playing spotcam audio; err: ");
    }
  }
  void CbListSounds(const Call& call) {
    Reply(call, ListSounds(call.Ctx()), "error listing spotcam sounds; err: ");
  }
  void CbSetVolume(const Call& call) {
    if (auto params = VolumeRequest().DecodeOrRefuse(call)) {
      Reply(call, SetVolume(call.Ctx(), static_cast<float>((*params)["volume"].get<double>())),
            "error setting spotcam volume; err: ");
    }
  }
  void CbGetVolume(const Call& call) { Reply(call, GetVolume(call.Ctx()), "error getting spotcam volume; err: "); }
  void CbSetAudioCaptureChannel(const Call& call) {
    if (auto params = ChannelRequest().DecodeOrRefuse(call)) {
      // The request lets any number through, so the fraction and the range are dealt with here,
      // before the value is used as an enum.
      Reply(call, SetAudioCaptureChannel(call.Ctx(), TruncatedChannel((*params)["channel"].get<double>())),
            "error setting spotcam audio capture channel; err: ");
    }
  }
  void CbGetAudioCaptureChannel(const Call& call) {
    ReplyProtoJSON(call, GetAudioCaptureChannel(call.Ctx()), "error getting spotcam audio capture channel; err: ");
  }
  void CbSetAudioCaptureGain(const Call& call) {
    if (auto params = GainRequest().DecodeOrRefuse(call)) {
      Reply(call,
            SetAudioCaptureGain(call.Ctx(), TruncatedChannel((*params)["channel"].get<double>()),
                                (*params)["gain"].get<double>()),
            "error setting spotcam audio capture gain; err: ");
    }
  }
  void CbGetAudioCaptureGain(const Call& call) {
    if (auto params = ChannelRequest().DecodeOrRefuse(call)) {
      Reply(call, GetAudioCaptureGain(call.Ctx(), TruncatedChannel((*params)["channel"].get<double>())),
            "error getting spotcam audio capture gain; err: ");
    }
  }

  // --- media-log services

  void CbListLogPoints(const Call& call) {
    Reply(call, ListLogPoints(call.Ctx()), "error listing spotcam log points; err: ");
  }
  void CbGetStatus(const Call& call) {
    // The parameters of this and the next services are strings declared as required, so get cannot
    // meet another type once decoding has succeeded.
    if (auto params = LogPointRequest().DecodeOrRefuse(call)) {
      Reply(call, GetStatus(call.Ctx(), (*params)["logPointName"].get<std::string>()), "error getting status; err: ");
    }
  }
  void CbTagLogPoint(const Call& call) {
    if (auto params = TagRequest().DecodeOrRefuse(call)) {
      Reply(call, Tag(call.Ctx(), (*params)["logPointName"].get<std::string>(), (*params)["tag"].get<std::string>()),
            "error tagging spotcam log point; err: ");
    }
  }
  void CbDeleteImage(const Call& call) {
    if (auto params = DeleteImageRequest().DecodeOrRefuse(call)) {
      Reply(call, DeleteImage(call.Ctx(), (*params)["imageName"].get<std::string>()), "error deleting spotcam image; err: ");
    }
  }
  void CbListCameras(const Call& call) {
    Reply(call, ListCameras(call.Ctx()), "error listing spotcam cameras; err: ");
  }

  // The body read by the typed decoder: whether a message was decoded (false
  // for JSON null), or nothing after answering the failure.
  static std::optional<bool> TypedBody(const Call& call, google::protobuf::Message& message) {
    auto body = Body(call);
    if (!body) {
      return std::nullopt;
    }
    auto decoded = UnmarshalJSON(*body, message);
    if (!decoded) {
      call.Fail(std::string(kFailedToUnmarshal));
      return std::nullopt;
    }
    return *decoded;
  }

  // Must stay the first member: the ones below are initialised from it in the order of their
  // declaration.
  const SpotcamClientSettings settings_;
  const logging::Logger log_;
  const std::shared_ptr<SpotSourcer> sourcer_;
  // Pan and tilt offsets of the movable cameras' mounts.
  const std::map<std::string, MountOffsets> offsets_;
  // Filled with defaults in the constructor and changed by ApplyCalibrations, which
  // NewSpotcamClient runs before anyone else has the client.
  const std::shared_ptr<zoom::Calibrations> zoom_calibrations_;
  // The payload's video and audio over WebRTC.
  const std::unique_ptr<WebrtcClient> webrtc_;
  // Repeated PTZ errors, logged once per window.
  const std::shared_ptr<types::Suppression> suppress_ = types::NewSuppression();

  // Write-held only while a dial swaps the stubs; every call reads.
  core::SharedMutex service_clients_lock_;
  // To be read under service_clients_lock_. No annotation enforces it, since the operations pass
  // references to its members to Rpc.
  Stubs stubs_;

  // Mutable so that VerifyCallbacks can lock it while being const. The two functions below are
  // called through copies, with this lock released.
  mutable core::Mutex mu_;
  GoToFunc go_to_ TARVO_GUARDED_BY(mu_);
  IsUndockedFunc is_undocked_ TARVO_GUARDED_BY(mu_);
  std::optional<bosdyn::api::SE3Pose> body_tform_spotcam_ TARVO_GUARDED_BY(mu_);
  // The table of the last OfferServices call, replaced as a whole each time.
  std::map<std::string, ServiceEntry> services_ TARVO_GUARDED_BY(mu_);

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultSpotcamClient> weak_{this};
};

}  // namespace

// Calibrations come before the dial, so wrong settings are reported without any connection being
// made. A failure of either step destroys the client, and the caller gets only the error. The body
// and dock callbacks are not set yet when this returns.
Result<std::unique_ptr<SpotcamClient>> NewSpotcamClient(const Context& /*ctx*/, SpotcamClientSettings settings) {
  auto client = std::make_unique<DefaultSpotcamClient>(std::move(settings));
  if (auto applied = client->ApplyCalibrations(); !applied) {
    return Fail(std::move(applied.error()));
  }
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::unique_ptr<SpotcamClient>(std::move(client));
}

// Describes the messages that PollPtzPose and PollLEDBrightness send. The shapes are repeated by
// hand, so a member added to BuildPtzPose must be added here as well.
TopicSchemas SpotcamTopics() {
  using namespace schema_parts;
  const nlohmann::json ptz = Object({{"pose", Object({{"position", Vec3()},
                                                      {"orientation", Object({{"x", Type("number")},
                                                                              {"y", Type("number")},
                                                                              {"z", Type("number")},
                                                                              {"w", Type("number")}})}})},
                                     {"zoom", Type("number")},
                                     {"fov", Object({{"hfov", Type("number")}, {"vfov", Type("number")}})}});
  return {
      {std::string(kPtzPoseTopic), Object({{"digi", ptz}, {"mech", ptz}})},
      {std::string(kLedBrightnessTopic), ArrayOf(Type("number"))},
  };
}

}  // namespace tarvo::spot
