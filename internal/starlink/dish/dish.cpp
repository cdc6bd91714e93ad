#include "internal/starlink/dish/dish.h"

#include <grpcpp/grpcpp.h>

#include <fmt/core.h>

#include <cmath>
#include <utility>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/strings/float_text.h"
#include "internal/shared/grpcstatus/grpc_status.h"
#include "spacex/api/device/device.grpc.pb.h"

namespace tarvo::kinds::starlink::dish {
namespace api = SpaceX::API::Device;
namespace {

nlohmann::ordered_json Series(const std::vector<float>& values) {
  if (values.empty()) {
    return nullptr;
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (float v : values) {
    out.push_back(strings::ShortestFloatAsDouble(v));
  }
  return out;
}

std::vector<float> SeriesOf(const google::protobuf::RepeatedField<float>& values) {
  return {values.begin(), values.end()};
}

bool AllFinite(const nlohmann::ordered_json& tree) {
  if (tree.is_number_float()) {
    return std::isfinite(tree.get<double>());
  }
  if (tree.is_structured()) {
    for (const auto& item : tree) {
      if (!AllFinite(item)) {
        return false;
      }
    }
  }
  return true;
}

class Record final : public types::PayloadObject, public types::OrderedEncoder {
 public:
  explicit Record(nlohmann::ordered_json tree) : tree_(std::move(tree)) {}
  Result<nlohmann::json> ToJSONValue() const override {
    auto text = EncodeJSON(tree_);
    if (!text) {
      return Fail(std::move(text.error()));
    }
    return canonical_json::Parse(*text);
  }
  Result<types::Bytes> EncodeOrderedJSON() const override { return EncodeJSON(tree_); }
  Result<types::Bytes> EncodeOrderedCBOR() const override {
    if (!AllFinite(tree_)) {
      return Fail("cbor: unsupported value: NaN or Inf");
    }
    const std::vector<std::uint8_t> bytes = nlohmann::ordered_json::to_cbor(tree_);
    return types::Bytes(bytes.begin(), bytes.end());
  }

 private:
  nlohmann::ordered_json tree_;
};

}  // namespace

nlohmann::ordered_json ToJSON(const Status& r) {
  return {
      {"deviceId", r.DeviceID},
      {"hardwareVersion", r.HardwareVersion},
      {"softwareVersion", r.SoftwareVersion},
      {"countryCode", r.CountryCode},
      {"uptimeS", r.UptimeS},
      {"downlinkThroughputBps", strings::ShortestFloatAsDouble(r.DownlinkThroughputBps)},
      {"uplinkThroughputBps", strings::ShortestFloatAsDouble(r.UplinkThroughputBps)},
      {"popPingLatencyMs", strings::ShortestFloatAsDouble(r.PopPingLatencyMs)},
      {"popPingDropRate", strings::ShortestFloatAsDouble(r.PopPingDropRate)},
      {"snrAboveNoiseFloor", r.SNRAboveNoiseFloor},
      {"snrPersistentlyLow", r.SNRPersistentlyLow},
      {"secondsToFirstNonemptySlot", strings::ShortestFloatAsDouble(r.SecondsToFirstNonemptySlot)},
      {"ethSpeedMbps", r.EthSpeedMbps},
      {"boresightAzimuthDeg", strings::ShortestFloatAsDouble(r.BoresightAzimuthDeg)},
      {"boresightElevationDeg", strings::ShortestFloatAsDouble(r.BoresightElevationDeg)},
      {"stowRequested", r.StowRequested},
      {"obstruction",
       {{"currentlyObstructed", r.Obstruction.CurrentlyObstructed},
        {"fractionObstructed", strings::ShortestFloatAsDouble(r.Obstruction.FractionObstructed)},
        {"timeObstructed", strings::ShortestFloatAsDouble(r.Obstruction.TimeObstructed)},
        {"validS", strings::ShortestFloatAsDouble(r.Obstruction.ValidS)},
        {"avgProlongedObstructionDurationS", strings::ShortestFloatAsDouble(r.Obstruction.AvgProlongedObstructionDurationS)}}},
      {"gps", {{"valid", r.GPS.Valid}, {"sats", r.GPS.Sats}}},
      {"alerts",
       {{"motorsStuck", r.Alerts.MotorsStuck},
        {"thermalThrottle", r.Alerts.ThermalThrottle},
        {"thermalShutdown", r.Alerts.ThermalShutdown},
        {"mastNotNearVertical", r.Alerts.MastNotNearVertical},
        {"unexpectedLocation", r.Alerts.UnexpectedLocation},
        {"slowEthernetSpeeds", r.Alerts.SlowEthernetSpeeds},
        {"roaming", r.Alerts.Roaming},
        {"installPending", r.Alerts.InstallPending},
        {"isHeating", r.Alerts.IsHeating}}},
  };
}

nlohmann::ordered_json ToJSON(const History& r) {
  return {{"current", r.Current},
          {"popPingDropRate", Series(r.PopPingDropRate)},
          {"popPingLatencyMs", Series(r.PopPingLatencyMs)},
          {"downlinkThroughputBps", Series(r.DownlinkThroughputBps)},
          {"uplinkThroughputBps", Series(r.UplinkThroughputBps)}};
}

nlohmann::ordered_json ToJSON(const Location& r) {
  return {{"latitude", r.Latitude},   {"longitude", r.Longitude},
          {"altitudeM", r.AltitudeM}, {"sigmaM", r.SigmaM},
          {"horizontalSpeedMps", r.HorizontalSpeedMps}, {"verticalSpeedMps", r.VerticalSpeedMps}};
}

nlohmann::ordered_json ToJSON(const DeviceInfo& r) {
  return {{"id", r.ID},
          {"hardwareVersion", r.HardwareVersion},
          {"softwareVersion", r.SoftwareVersion},
          {"countryCode", r.CountryCode},
          {"generationNumber", r.GenerationNumber},
          {"bootCount", r.BootCount}};
}

nlohmann::ordered_json ToJSON(const Diagnostics& r) {
  return {{"id", r.ID},
          {"hardwareVersion", r.HardwareVersion},
          {"softwareVersion", r.SoftwareVersion},
          {"stowed", r.Stowed},
          {"alerts",
           {{"dishIsHeating", r.Alerts.DishIsHeating},
            {"dishThermalThrottle", r.Alerts.DishThermalThrottle},
            {"dishThermalShutdown", r.Alerts.DishThermalShutdown},
            {"powerSupplyThermalThrottle", r.Alerts.PowerSupplyThermalThrottle},
            {"motorsStuck", r.Alerts.MotorsStuck},
            {"mastNotNearVertical", r.Alerts.MastNotNearVertical},
            {"slowEthernetSpeeds", r.Alerts.SlowEthernetSpeeds},
            {"softwareInstallPending", r.Alerts.SoftwareInstallPending},
            {"obstructed", r.Alerts.Obstructed}}},
          {"location",
           {{"enabled", r.Location.Enabled},
            {"latitude", r.Location.Latitude},
            {"longitude", r.Location.Longitude},
            {"altitudeM", r.Location.AltitudeM},
            {"uncertaintyMetersValid", r.Location.UncertaintyMetersValid},
            {"uncertaintyMeters", r.Location.UncertaintyMeters},
            {"gpsTimeS", r.Location.GPSTimeS}}},
          {"alignment",
           {{"boresightAzimuthDeg", strings::ShortestFloatAsDouble(r.Alignment.BoresightAzimuthDeg)},
            {"boresightElevationDeg", strings::ShortestFloatAsDouble(r.Alignment.BoresightElevationDeg)},
            {"desiredBoresightAzimuthDeg", strings::ShortestFloatAsDouble(r.Alignment.DesiredBoresightAzimuthDeg)},
            {"desiredBoresightElevationDeg", strings::ShortestFloatAsDouble(r.Alignment.DesiredBoresightElevationDeg)}}}};
}

Result<std::string> EncodeJSON(const nlohmann::ordered_json& tree) {
  if (!AllFinite(tree)) {
    return Fail("json: unsupported value: NaN or Inf");
  }
  // A dish text that is not valid UTF-8 is written with U+FFFD in place of
  // the bad bytes rather than failing the record.
  return canonical_json::LenientDump(tree);
}

std::shared_ptr<const types::PayloadObject> NewRecordValue(nlohmann::ordered_json tree) {
  return std::make_shared<const Record>(std::move(tree));
}

// The converters: a field-by-field copy, absent sub-messages read as zeros.
Status statusFromProto(const api::DishGetStatusResponse& p) {
  Status r;
  r.DeviceID = p.device_info().id();
  r.HardwareVersion = p.device_info().hardware_version();
  r.SoftwareVersion = p.device_info().software_version();
  r.CountryCode = p.device_info().country_code();
  r.UptimeS = p.device_state().uptime_s();
  r.DownlinkThroughputBps = p.downlink_throughput_bps();
  r.UplinkThroughputBps = p.uplink_throughput_bps();
  r.PopPingLatencyMs = p.pop_ping_latency_ms();
  r.PopPingDropRate = p.pop_ping_drop_rate();
  r.SNRAboveNoiseFloor = p.is_snr_above_noise_floor();
  r.SNRPersistentlyLow = p.is_snr_persistently_low();
  r.SecondsToFirstNonemptySlot = p.seconds_to_first_nonempty_slot();
  r.EthSpeedMbps = p.eth_speed_mbps();
  r.BoresightAzimuthDeg = p.boresight_azimuth_deg();
  r.BoresightElevationDeg = p.boresight_elevation_deg();
  r.StowRequested = p.stow_requested();
  const auto& o = p.obstruction_stats();
  r.Obstruction = {o.currently_obstructed(), o.fraction_obstructed(), o.time_obstructed(), o.valid_s(),
                   o.avg_prolonged_obstruction_duration_s()};
  r.GPS = {p.gps_stats().gps_valid(), p.gps_stats().gps_sats()};
  const auto& a = p.alerts();
  r.Alerts = {a.motors_stuck(),         a.thermal_throttle(), a.thermal_shutdown(),
              a.mast_not_near_vertical(), a.unexpected_location(), a.slow_ethernet_speeds(),
              a.roaming(),              a.install_pending(),  a.is_heating()};
  return r;
}

DeviceInfo deviceInfoFromProto(const api::GetDeviceInfoResponse& p) {
  const auto& d = p.device_info();
  return {d.id(), d.hardware_version(), d.software_version(), d.country_code(), d.generation_number(),
          d.bootcount()};
}

Location locationFromProto(const api::GetLocationResponse& p) {
  return {p.lla().lat(), p.lla().lon(), p.lla().alt(), p.sigma_m(), p.horizontal_speed_mps(),
          p.vertical_speed_mps()};
}

Diagnostics diagnosticsFromProto(const api::DishGetDiagnosticsResponse& p) {
  Diagnostics r;
  r.ID = p.id();
  r.HardwareVersion = p.hardware_version();
  r.SoftwareVersion = p.software_version();
  r.Stowed = p.stowed();
  const auto& a = p.alerts();
  r.Alerts = {a.dish_is_heating(),        a.dish_thermal_throttle(), a.dish_thermal_shutdown(),
              a.power_supply_thermal_throttle(), a.motors_stuck(),  a.mast_not_near_vertical(),
              a.slow_ethernet_speeds(),   a.software_install_pending(), a.obstructed()};
  const auto& l = p.location();
  r.Location = {l.enabled(), l.latitude(), l.longitude(), l.altitude_meters(), l.uncertainty_meters_valid(),
                l.uncertainty_meters(), l.gps_time_s()};
  const auto& g = p.alignment_stats();
  r.Alignment = {g.boresight_azimuth_deg(), g.boresight_elevation_deg(), g.desired_boresight_azimuth_deg(),
                 g.desired_boresight_elevation_deg()};
  return r;
}

class Client::Impl {
 public:
  // One call of Handle under a context derived from ctx with kRequestLimit
  // on the agent's steady clock (the earlier deadline wins): the derived
  // context's end cancels the call.
  Result<api::Response> handle(const Context& ctx, const api::Request& request) {
    std::shared_ptr<grpc::Channel> channel;
    std::shared_ptr<api::Device::Stub> stub;
    {
      const core::MutexLock lock(mu);
      channel = conn;
      stub = device;
    }
    if (stub == nullptr) {
      // Closed: what gRPC answers on a closed channel.
      return Fail(grpcstatus::GrpcError(grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing")),
                  "starlink: Handle");
    }
    auto [call_ctx, release] = WithTimeout(ctx, std::chrono::duration_cast<Context::Clock::duration>(kRequestLimit));
    grpc::ClientContext call;
    const auto hook = call_ctx.on_cancel([&call] { call.TryCancel(); });
    api::Response response;
    const grpc::Status status = stub->Handle(&call, request, &response);
    release();
    if (status.ok()) {
      return response;
    }
    Error error = grpcstatus::GrpcError(status);
    if (status.error_code() == grpc::StatusCode::CANCELLED && call_ctx.done()) {
      // Ended by the deadline or the caller: that end is the cause, reported
      // as gRPC reports a call whose context ended ("code = DeadlineExceeded
      // desc = context deadline exceeded", "code = Canceled desc = context
      // canceled").
      const Error ended = call_ctx.status().error();
      const grpc::StatusCode code = ended.is(core::ErrDeadlineExceeded) ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                                         : grpc::StatusCode::CANCELLED;
      error = Error(*ended.kind(), "", grpcstatus::GrpcError(grpc::Status(code, ended.what())));
    }
    return Fail(Error(std::move(error)), "starlink: Handle");
  }

  core::Mutex mu;
  std::shared_ptr<grpc::Channel> conn TARVO_GUARDED_BY(mu);
  std::shared_ptr<api::Device::Stub> device TARVO_GUARDED_BY(mu);
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

tarvo::Status Client::Close() {
  // gRPC closes a channel when its last reference goes; calls in flight
  // keep theirs and finish on their own.
  const core::MutexLock lock(impl_->mu);
  impl_->device.reset();
  impl_->conn.reset();
  return Ok();
}

namespace {

// One query: the request built by make, the answer's member (named in the
// error when absent) converted into the record.
template <typename Make, typename Has, typename Convert>
auto Query(Client::Impl& impl, const Context& ctx, Make make, Has has, std::string_view member, Convert convert)
    -> Result<decltype(convert(std::declval<const api::Response&>()))> {
  api::Request request;
  make(request);
  auto response = impl.handle(ctx, request);
  if (!response) {
    return Fail(std::move(response.error()));
  }
  if (!has(*response)) {
    return Fail("starlink: response missing {}", member);
  }
  return convert(*response);
}

}  // namespace

Result<Status> Client::GetStatus(const Context& ctx) {
  return Query(
      *impl_, ctx, [](api::Request& r) { r.mutable_get_status(); },
      [](const api::Response& r) { return r.has_dish_get_status(); }, "dish_get_status",
      [](const api::Response& r) { return statusFromProto(r.dish_get_status()); });
}

Result<DeviceInfo> Client::GetDeviceInfo(const Context& ctx) {
  return Query(
      *impl_, ctx, [](api::Request& r) { r.mutable_get_device_info(); },
      [](const api::Response& r) { return r.has_get_device_info(); }, "get_device_info",
      [](const api::Response& r) { return deviceInfoFromProto(r.get_device_info()); });
}

Result<History> Client::GetHistory(const Context& ctx) {
  return Query(
      *impl_, ctx, [](api::Request& r) { r.mutable_get_history(); },
      [](const api::Response& r) { return r.has_dish_get_history(); }, "dish_get_history",
      [](const api::Response& r) {
        const auto& h = r.dish_get_history();
        return History{h.current(), SeriesOf(h.pop_ping_drop_rate()), SeriesOf(h.pop_ping_latency_ms()),
                       SeriesOf(h.downlink_throughput_bps()), SeriesOf(h.uplink_throughput_bps())};
      });
}

Result<Location> Client::GetLocation(const Context& ctx) {
  return Query(
      *impl_, ctx, [](api::Request& r) { r.mutable_get_location(); },
      [](const api::Response& r) { return r.has_get_location(); }, "get_location",
      [](const api::Response& r) { return locationFromProto(r.get_location()); });
}

Result<Diagnostics> Client::GetDiagnostics(const Context& ctx) {
  return Query(
      *impl_, ctx, [](api::Request& r) { r.mutable_get_diagnostics(); },
      [](const api::Response& r) { return r.has_dish_get_diagnostics(); }, "dish_get_diagnostics",
      [](const api::Response& r) { return diagnosticsFromProto(r.dish_get_diagnostics()); });
}

tarvo::Status Client::Reboot(const Context& ctx) {
  api::Request request;
  request.mutable_reboot();
  auto response = impl_->handle(ctx, request);
  if (!response && GrpcCodeOf(response.error()) != static_cast<int>(grpc::StatusCode::UNAVAILABLE)) {
    return Fail(std::move(response.error()));
  }
  return Ok();
}

namespace {

tarvo::Status SendStow(Client::Impl& impl, const Context& ctx, bool unstow) {
  api::Request request;
  request.mutable_dish_stow()->set_unstow(unstow);
  auto response = impl.handle(ctx, request);
  if (!response) {
    return Fail(std::move(response.error()));
  }
  return Ok();
}

}  // namespace

tarvo::Status Client::Stow(const Context& ctx) { return SendStow(*impl_, ctx, false); }

tarvo::Status Client::Unstow(const Context& ctx) { return SendStow(*impl_, ctx, true); }

Result<std::unique_ptr<Client>> Dial(std::string_view address) {
  const std::string target = address.empty() ? std::string(kDefaultAddress) : std::string(address);
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  // gRPC makes a channel for any text (one it cannot resolve fails its
  // calls); only a channel it refuses to make is a dial failure.
  if (channel == nullptr) {
    return Fail(Error("invalid target"), "starlink: dial {}", target);
  }
  auto impl = std::make_unique<Client::Impl>();
  {
    const core::MutexLock lock(impl->mu);
    impl->device = std::make_shared<api::Device::Stub>(channel);
    impl->conn = std::move(channel);
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

std::optional<int> GrpcCodeOf(const Error& error) {
  const auto code = grpcstatus::GrpcCodeOf(error);
  return code ? std::optional<int>(static_cast<int>(*code)) : std::nullopt;
}

}  // namespace tarvo::kinds::starlink::dish
