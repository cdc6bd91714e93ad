#include "internal/spot/client/spotcam/spotcam_client.h"

#include "internal/spot/client/spotcam/webrtc/webrtc_client.h"

#include <google/protobuf/struct.pb.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <grpcpp/channel.h>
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
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "internal/shared/servicehelpers/servicehelpers.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {

namespace sc = bosdyn::api::spot_cam;
using json = nlohmann::json;

std::map<std::string, MountOffsets> SpotcamOffsets(float pan, float tilt) {
  return {{"mech", {pan, tilt}}, {"digi", {pan, 0}}};
}

SpotcamClientSettings WithSpotcamDefaults(SpotcamClientSettings settings) {
  if (settings.defaultBitrate <= 0) {
    settings.defaultBitrate = kDefaultSpotcamBitrate;
  }
  if (settings.pollDataInterval <= std::chrono::nanoseconds::zero()) {
    settings.pollDataInterval = kDefaultSpotcamPollDataInterval;
  }
  return settings;
}

namespace {

constexpr std::string_view kInvalidRequest = "invalid request";
constexpr std::string_view kFailedToUnmarshal = "failed to unmarshal request";
constexpr std::string_view kFailedToMarshal = "failed to marshal response into JSON.";

// One call of a service, as its callback sees it.
struct ServiceCall {
  const Context& ctx;
  const types::CallableRequest& request;
  const types::CallableResponseQueue& responses;
  // The agent-clock time the callback started.
  time::TimePoint created;

  void Failed(std::string message) const { AnswerFailed(ctx, request, std::move(message), responses, created); }
  void Succeeded(std::string payload) const { AnswerSuccess(ctx, request, std::move(payload), responses, created); }

  // The payload, or nothing after answering "invalid request" for an empty one.
  std::optional<std::string> Body() const {
    std::string payload = request.Payload();
    if (payload.empty()) {
      Failed(std::string(kInvalidRequest));
      return std::nullopt;
    }
    return payload;
  }

  // The payload read by protobuf's JSON mapping into message; false after
  // answering the failure.
  bool ProtoBody(google::protobuf::Message& message) const {
    auto body = Body();
    if (!body) {
      return false;
    }
    if (!UnmarshalProtoJSON(*body, message)) {
      Failed(std::string(kFailedToUnmarshal));
      return false;
    }
    return true;
  }

  // The payload as a plain JSON object (null reads as an empty one); nothing
  // after answering the failure.
  std::optional<json> ObjectBody() const {
    auto body = Body();
    if (!body) {
      return std::nullopt;
    }
    json parsed = json::parse(*body, nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_null())) {
      Failed(std::string(kFailedToUnmarshal));
      return std::nullopt;
    }
    if (parsed.is_null()) {
      parsed = json::object();
    }
    return parsed;
  }

  // The answer of an operation that returns a message.
  template <class Response>
  void Answer(const Result<Response>& result, std::string_view prefix) const {
    if (!result) {
      Failed(std::string(prefix) + result.error().what());
      return;
    }
    auto encoded = MarshalJSON(*result);
    if (!encoded) {
      Failed(std::string(kFailedToMarshal));
      return;
    }
    Succeeded(std::move(*encoded));
  }

  // The answer of an operation without data.
  void Answer(const Status& result, std::string_view prefix) const {
    if (!result) {
      Failed(std::string(prefix) + result.error().what());
      return;
    }
    Succeeded("");
  }
};

// An LED index: an optional sign and decimal digits, in the 32-bit range.
std::optional<std::int32_t> LedIndex(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const bool negative = text.front() == '-';
  std::int64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) {
      return std::nullopt;
    }
  }
  if (negative) {
    value = -value;
  }
  if (value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// A port as the camera takes it: truncated toward zero and held in the
// unsigned 32-bit range.
std::uint32_t IcePort(double port) {
  if (!(port > 0)) {
    return 0;
  }
  if (port >= 4294967295.0) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(port);
}

// The brightnesses as a JSON list whose numbers are the floats' shortest
// texts (0.3, not the 0.30000001192092896 of a widened float).
std::shared_ptr<google::protobuf::ListValue> BrightnessList(const sc::GetLEDBrightnessResponse& response) {
  auto list = std::make_shared<google::protobuf::ListValue>();
  for (const float brightness : response.brightnesses()) {
    double value = brightness;
    if (std::isfinite(brightness)) {
      std::array<char, 32> text{};
      const auto written = std::to_chars(text.data(), text.data() + text.size(), brightness);
      if (written.ec == std::errc()) {
        value = std::strtod(std::string(text.data(), written.ptr).c_str(), nullptr);
      }
    }
    list->add_values()->set_number_value(value);
  }
  return list;
}

std::string DurationText(std::chrono::nanoseconds d) {
  return fmt::format("{}", std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// The service table of a client: each service's schema pair (by instance and
// name) and its callback.
struct ServiceEntry {
  std::function<std::pair<std::string, std::string>(const std::string& instance, const std::string& name)> getSchema;
  types::CallableHandler cb;
};

std::pair<std::string, std::string> EmptySchemas(const std::string& instance, const std::string& name) {
  return servicehelpers::EmptyRequestAndResponseServiceSchema(name, [instance] { return instance; });
}

// The schema pair of a service with parameters: the request document of the
// body's members, the empty response document.
auto SchemasOf(std::string body) {
  return [body = std::move(body)](const std::string& instance, const std::string& name) {
    return std::pair{ServiceSchema(instance, name, body),
                     servicehelpers::EmptySchema(name, [instance] { return instance; })};
  };
}

constexpr char kPowerSchema[] =
    R"({"type":"object","properties":{"ptz":{"type":"boolean"},"aux1":{"type":"boolean"},)"
    R"("aux2":{"type":"boolean"},"externalMic":{"type":"boolean"}}})";
constexpr char kLedSchema[] =
    R"({"type":"object","properties":{"brightness":{"type":"object","properties":{"0":{"type":"number"},)"
    R"("1":{"type":"number"},"2":{"type":"number"},"3":{"type":"number"}}}}})";
constexpr char kStreamParamsSchema[] =
    R"({"type":"object","properties":{"targetbitrate":{"type":"integer"},"refreshinterval":{"type":"integer"},)"
    R"("idrinterval":{"type":"integer"},"awb":{"type":"object","properties":{"awb":{"type":"integer"}}}}})";
constexpr char kIceSchema[] =
    R"({"type":"object","properties":{"servers":{"type":"array","items":{"type":"object","properties":{)"
    R"("type":{"type":"string"},"address":{"type":"string","description":"Network address of the server."},)"
    R"("port":{"type":"integer","description":"Only the least significant 16 bits are used."}}}}}})";
constexpr char kScreenSchema[] = R"({"type":["object","null"],"properties":{"screenName":{"type":"string"}}})";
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

class DefaultSpotcamClient final : public SpotcamClient, public std::enable_shared_from_this<DefaultSpotcamClient> {
 public:
  explicit DefaultSpotcamClient(SpotcamClientSettings settings)
      : settings_(WithSpotcamDefaults(std::move(settings))),
        log_(settings_.log),
        dial_(settings_.dial),
        sourcer_(settings_.sourcer),
        offsets_(SpotcamOffsets(settings_.panOffset, settings_.tiltOffset)),
        zoom_calibrations_(zoom::DefaultCalibrations()),
        webrtc_(NewWebrtcClient(WebrtcSettingsOf(settings_))) {}

  Status StartWebrtcStream(const Context& ctx) override { return webrtc_->StartWebrtcStream(ctx); }
  Status StopWebrtcStream() override { return webrtc_->StopWebrtcStream(); }

  Status ApplyCalibrations() {
    for (auto [camera, values] : settings_.calibratedValues) {
      values.IsManuallyUpdated = true;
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
    log_.debug("dialing spot cam service clients...");
    if (!dial_) {
      return Fail("nil dialFunc");
    }
    static constexpr std::array<std::string_view, 10> kFailures = {
        "failed to get spotcam compositor conn",     "failed to get spotcam audio conn",
        "failed to get spotcam network conn",        "failed to get spotcam stream quality conn",
        "failed to get spotcam media log conn",      "failed to get spotcam lighting conn",
        "failed to get spotcam health conn",         "failed to get spotcam power conn",
        "failed to get spotcam version conn",        "failed to get spotcam ptz conn",
    };
    std::array<Channel, 10> connections;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      auto connection = DialConnection(dial_, spotapi::kSpotCamAuthority);
      if (!connection) {
        log_.error(kFailures[i], {{"err", connection.error()}});
        return Fail(std::move(connection.error()));
      }
      connections[i] = std::move(*connection);
    }
    Stubs replaced;
    {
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

  void SetRedialClient(std::shared_ptr<RedialClient> redial) override {
    core::MutexLock held(mu_);
    redial_ = std::move(redial);
  }
  void SetGoToFunc(GoToFunc go_to) override {
    core::MutexLock held(mu_);
    go_to_ = std::move(go_to);
  }
  void SetIsUndockedFunc(IsUndockedFunc is_undocked) override {
    core::MutexLock held(mu_);
    is_undocked_ = std::move(is_undocked);
  }
  void SetBodyTformSpotCAM(const bosdyn::api::SE3Pose& pose) override {
    core::MutexLock held(mu_);
    body_tform_spotcam_ = pose;
  }

  Status VerifyCallbacks() const override {
    core::MutexLock held(mu_);
    if (auto verified = VerifySubClientCallbacks(redial_, static_cast<bool>(dial_)); !verified) {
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
    for (const auto& [index, brightness] : brightnesses) {
      if (index < 0 || index > 3) {
        return Fail("invalid LED index. Must be in range [0,3]");
      }
      if (!(brightness >= 0 && brightness <= 1)) {
        return Fail("invalid LED brightness. Must be in range [0,1]");
      }
      (*request.mutable_brightnesses())[index] = brightness;
    }
    return Done(Rpc(ctx, stubs_.lighting, &sc::LightingService::Stub::SetLEDBrightness, std::move(request),
                    "error setting led brightness"));
  }

  void PollLEDBrightness(const Context& ctx) override {
    // Room for one tick: ticks that fall due while a poll runs late are
    // dropped, not queued.
    core::Channel<bool> ticks(1);
    core::Ticker ticker(kPollLedBrightnessInterval, [&ticks] { (void)ticks.try_send(true); });
    const std::shared_ptr<types::Suppression> suppress = types::NewSuppression();
    core::Backoff backoff(kMinLedPollBackoff, kMaxLedPollBackoff);
    while (ticks.receive(ctx)) {
      if (sourcer_ == nullptr || !sourcer_->IsSubscribed({kLedBrightnessTopic})) {
        continue;
      }
      auto brightness = GetLEDBrightness(ctx);
      if (brightness) {
        backoff.Reset();
        sourcer_->SendValueMessage(kLedBrightnessTopic, BrightnessList(*brightness), {});
        continue;
      }
      if (ctx.done()) {
        break;
      }
      if (suppress->DoWithTimeout(brightness.error().what(), kLedPollErrorWindow)) {
        log_.error("error polling led brightness", {{"err", brightness.error()}});
      }
      if (!ctx.wait_for(backoff.Next())) {
        break;
      }
    }
    ticker.stop();
  }

  // --- stream quality, network, version

  Result<sc::GetStreamParamsResponse> GetStreamParams(const Context& ctx) override {
    auto answer = Rpc(ctx, stubs_.stream_quality, &sc::StreamQualityService::Stub::GetStreamParams,
                      sc::GetStreamParamsRequest(), "failed to get spotcam stream params");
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
    for (const auto& server : servers) {
      *request.add_servers() = server;
    }
    return Done(Rpc(ctx, stubs_.network, &sc::NetworkService::Stub::SetICEConfiguration, std::move(request),
                    "failed to set spotcam network settings"));
  }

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
    while (!ctx.done()) {
      auto set = SetStreamingToDefaultBitrate(ctx);
      if (set) {
        log_.debug("successfully set spotcam streaming to default bitrate at startup");
        return;
      }
      const auto wait = backoff.Next();
      log_.error("error setting spotcam streaming to default bitrate at startup; backing off then retrying...",
                 {{"err", set.error()}, {"backoffDuration", DurationText(wait)}});
      if (!ctx.wait_for(wait)) {
        return;
      }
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

  // --- services

  void BootstrapSpotcamServiceDefinitions(const UIDFunc& uid, const AddServiceFunc& add) override {
    const std::map<std::string, ServiceEntry> table = LoadSchemas();
    {
      core::MutexLock held(mu_);
      services_ = table;
    }
    const std::string instance = uid().Instance;
    for (const auto& [name, entry] : table) {
      auto [request_schema, response_schema] = entry.getSchema(instance, name);
      add(name, NewService(std::move(request_schema), std::move(response_schema), entry.cb));
    }
  }

 private:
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
    const std::shared_ptr<RedialClient> redial = Redial();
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

  std::shared_ptr<RedialClient> Redial() const {
    core::MutexLock held(mu_);
    return redial_;
  }

  using Callback = void (DefaultSpotcamClient::*)(const ServiceCall&);

  types::CallableHandler Bind(Callback cb) {
    return [weak = weak_from_this(), cb](const Context& ctx, std::shared_ptr<types::CallableRequest> request,
                                         types::CallableResponseQueue responses) {
      const ServiceCall call{ctx, *request, responses, time::Now()};
      const CloseOnReturn closer(responses);
      if (auto self = weak.lock()) {
        (self.get()->*cb)(call);
      } else {
        call.Failed("spotcam client is gone");
      }
    };
  }

  std::map<std::string, ServiceEntry> LoadSchemas() {
    std::map<std::string, ServiceEntry> table;
    const auto add = [&](std::string name, Callback cb, std::function<std::pair<std::string, std::string>(
                                                             const std::string&, const std::string&)> schema) {
      table.emplace(std::move(name), ServiceEntry{std::move(schema), Bind(cb)});
    };
    add("spotcam/health/getTemperature", &DefaultSpotcamClient::CbGetTemperature, EmptySchemas);
    add("spotcam/health/getBitStatus", &DefaultSpotcamClient::CbGetBitStatus, EmptySchemas);
    add("spotcam/health/clearBitEvents", &DefaultSpotcamClient::CbClearBitEvents, EmptySchemas);
    add("spotcam/power/getPowerStatus", &DefaultSpotcamClient::CbGetPowerStatus, EmptySchemas);
    add("spotcam/power/setPowerStatus", &DefaultSpotcamClient::CbSetPowerStatus, SchemasOf(kPowerSchema));
    add("spotcam/power/cyclePower", &DefaultSpotcamClient::CbCyclePower, SchemasOf(kPowerSchema));
    add("spotcam/lighting/getLedBrightness", &DefaultSpotcamClient::CbGetLedBrightness, EmptySchemas);
    add("spotcam/lighting/setLedBrightness", &DefaultSpotcamClient::CbSetLedBrightness, SchemasOf(kLedSchema));
    add("spotcam/stream_quality/getStreamParams", &DefaultSpotcamClient::CbGetStreamParams, EmptySchemas);
    add("spotcam/stream_quality/setStreamParams", &DefaultSpotcamClient::CbSetStreamParams,
        SchemasOf(kStreamParamsSchema));
    add("spotcam/version/getVersion", &DefaultSpotcamClient::CbGetVersion, EmptySchemas);
    add("spotcam/network/getICESettings", &DefaultSpotcamClient::CbGetIceSettings, EmptySchemas);
    add("spotcam/network/setICESettings", &DefaultSpotcamClient::CbSetIceSettings, SchemasOf(kIceSchema));
    add("spotcam/compositor/listScreens", &DefaultSpotcamClient::CbListScreens, EmptySchemas);
    add("spotcam/compositor/getScreen", &DefaultSpotcamClient::CbGetScreen, EmptySchemas);
    add("spotcam/compositor/setScreen", &DefaultSpotcamClient::CbSetScreen, SchemasOf(kScreenSchema));
    add("spotcam/compositor/getVisibleCameras", &DefaultSpotcamClient::CbGetVisibleCameras, EmptySchemas);
    add("spotcam/compositor/setIrColorMap", &DefaultSpotcamClient::CbSetIrColorMap, SchemasOf(kIrColorMapSchema));
    add("spotcam/compositor/getIrColorMap", &DefaultSpotcamClient::CbGetIrColorMap, EmptySchemas);
    add("spotcam/compositor/setIrMeterOverlay", &DefaultSpotcamClient::CbSetIrMeterOverlay,
        SchemasOf(kIrMeterOverlaySchema));
    return table;
  }

  void CbGetTemperature(const ServiceCall& call) {
    call.Answer(GetTemperature(call.ctx), "error getting spotcam temperature; err: ");
  }
  void CbGetBitStatus(const ServiceCall& call) {
    call.Answer(GetBITStatus(call.ctx), "error getting spotcam BIT status; err: ");
  }
  void CbClearBitEvents(const ServiceCall& call) {
    call.Answer(ClearBITEvents(call.ctx), "error clearing BIT events; err: ");
  }
  void CbGetPowerStatus(const ServiceCall& call) {
    call.Answer(GetPowerStatus(call.ctx), "error getting power status; err: ");
  }
  void CbSetPowerStatus(const ServiceCall& call) {
    sc::PowerStatus status;
    if (call.ProtoBody(status)) {
      call.Answer(SetPowerStatus(call.ctx, status), "error setting power status; err: ");
    }
  }
  void CbCyclePower(const ServiceCall& call) {
    sc::PowerStatus status;
    if (call.ProtoBody(status)) {
      call.Answer(CyclePower(call.ctx, status), "error cycling spotcam power; err: ");
    }
  }
  void CbGetLedBrightness(const ServiceCall& call) {
    call.Answer(GetLEDBrightness(call.ctx), "error getting LED brightness; err: ");
  }
  void CbSetLedBrightness(const ServiceCall& call) {
    auto body = call.ObjectBody();
    if (!body) {
      return;
    }
    const auto member = body->find("brightness");
    if (member == body->end() || !member->is_object()) {
      call.Failed("invalid request. Missing brightness parameter");
      return;
    }
    std::map<std::int32_t, float> brightnesses;
    for (const auto& [key, value] : member->items()) {
      const auto index = LedIndex(key);
      if (!index || !value.is_number()) {
        call.Failed("invalid brightness input; should be map[int32]float32");
        return;
      }
      brightnesses[*index] = static_cast<float>(value.get<double>());
    }
    call.Answer(SetLEDBrightness(call.ctx, brightnesses), "error setting LED brightness; err: ");
  }
  void CbGetStreamParams(const ServiceCall& call) {
    call.Answer(GetStreamParams(call.ctx), "error getting spotcam stream params; err: ");
  }
  void CbSetStreamParams(const ServiceCall& call) {
    sc::StreamParams params;
    if (call.ProtoBody(params)) {
      call.Answer(SetStreamParams(call.ctx, params), "error setting spotcam stream params; err: ");
    }
  }
  void CbGetVersion(const ServiceCall& call) {
    call.Answer(GetSoftwareVersion(call.ctx), "error getting spotcam version; err: ");
  }
  void CbGetIceSettings(const ServiceCall& call) {
    call.Answer(GetICESettings(call.ctx), "error getting spotcam ICE settings; err: ");
  }
  void CbSetIceSettings(const ServiceCall& call) {
    auto body = call.ObjectBody();
    if (!body) {
      return;
    }
    const auto servers = body->find("servers");
    if (servers == body->end() || !servers->is_array()) {
      call.Failed("could not extract settings from request");
      return;
    }
    std::vector<sc::ICEServer> list;
    for (const json& element : *servers) {
      if (!element.is_object()) {
        call.Failed("unable to extract server settings");
        return;
      }
      const auto address = element.find("address");
      const auto port = element.find("port");
      const auto type = element.find("type");
      sc::ICEServer::ServerType server_type = sc::ICEServer::UNKNOWN;
      if (address == element.end() || !address->is_string() || port == element.end() || !port->is_number() ||
          type == element.end() || !type->is_string() ||
          !sc::ICEServer::ServerType_Parse(type->get<std::string>(), &server_type)) {
        call.Failed("invalid ICE server input");
        return;
      }
      sc::ICEServer& server = list.emplace_back();
      server.set_type(server_type);
      server.set_address(address->get<std::string>());
      server.set_port(IcePort(port->get<double>()));
    }
    call.Answer(SetICESettings(call.ctx, list), "error setting spotcam ICE settings; err: ");
  }
  void CbListScreens(const ServiceCall& call) {
    call.Answer(ListScreens(call.ctx), "error listing spotcam screens; err: ");
  }
  void CbGetScreen(const ServiceCall& call) {
    call.Answer(GetScreen(call.ctx), "error getting spotcam screen; err: ");
  }
  void CbSetScreen(const ServiceCall& call) {
    auto body = call.ObjectBody();
    if (!body) {
      return;
    }
    const auto name = body->find("screenName");
    if (name == body->end() || !name->is_string()) {
      call.Failed("missing screenName parameter");
      return;
    }
    call.Answer(SetScreen(call.ctx, name->get<std::string>()), "error setting spotcam screen; err: ");
  }
  void CbGetVisibleCameras(const ServiceCall& call) {
    call.Answer(GetVisibleCameras(call.ctx), "error getting visible spotcam cameras; err: ");
  }
  void CbSetIrColorMap(const ServiceCall& call) {
    sc::IrColorMap map;
    if (auto present = TypedBody(call, map)) {
      call.Answer(SetIrColormap(call.ctx, *present ? &map : nullptr), "error setting ir colormap; err: ");
    }
  }
  void CbGetIrColorMap(const ServiceCall& call) {
    call.Answer(GetIrColormap(call.ctx), "error getting ir colormap; err: ");
  }
  void CbSetIrMeterOverlay(const ServiceCall& call) {
    sc::IrMeterOverlay overlay;
    if (auto present = TypedBody(call, overlay)) {
      call.Answer(SetIrMeterOverlay(call.ctx, *present ? &overlay : nullptr), "error setting ir meter overlay; err: ");
    }
  }

  // The body read by the typed decoder: whether a message was decoded (false
  // for JSON null), or nothing after answering the failure.
  static std::optional<bool> TypedBody(const ServiceCall& call, google::protobuf::Message& message) {
    auto body = call.Body();
    if (!body) {
      return std::nullopt;
    }
    auto decoded = UnmarshalJSON(*body, message);
    if (!decoded) {
      call.Failed(std::string(kFailedToUnmarshal));
      return std::nullopt;
    }
    return *decoded;
  }

  const SpotcamClientSettings settings_;
  const logging::Logger log_;
  const DialFunc dial_;
  const std::shared_ptr<SpotSourcer> sourcer_;
  // Read by the pan-tilt-zoom operations.
  [[maybe_unused]] const std::map<std::string, MountOffsets> offsets_;
  const std::shared_ptr<zoom::Calibrations> zoom_calibrations_;
  // The payload's video and audio over WebRTC.
  const std::shared_ptr<WebrtcClient> webrtc_;

  // Write-held only while a dial swaps the stubs; every call reads.
  core::SharedMutex service_clients_lock_;
  Stubs stubs_;

  mutable core::Mutex mu_;
  std::shared_ptr<RedialClient> redial_ TARVO_GUARDED_BY(mu_);
  GoToFunc go_to_ TARVO_GUARDED_BY(mu_);
  IsUndockedFunc is_undocked_ TARVO_GUARDED_BY(mu_);
  std::optional<bosdyn::api::SE3Pose> body_tform_spotcam_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, ServiceEntry> services_ TARVO_GUARDED_BY(mu_);
};

}  // namespace

Result<std::shared_ptr<SpotcamClient>> NewSpotcamClient(const Context& /*ctx*/, SpotcamClientSettings settings) {
  auto client = std::make_shared<DefaultSpotcamClient>(std::move(settings));
  if (auto applied = client->ApplyCalibrations(); !applied) {
    return Fail(std::move(applied.error()));
  }
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  return std::shared_ptr<SpotcamClient>(std::move(client));
}

}  // namespace tarvo::spot
