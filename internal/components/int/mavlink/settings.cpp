/*
 * Turns the JSON settings of a link into the node configuration it runs with. SettingsSpec
 * declares the known keys, and ReadSettings decodes the JSON against it, then copies a value into
 * the Config only when the decoder reports its key as given. On the way, numbers are cut down to
 * the width of their target field, key arrays pass through ReadKey, and the endpoint list through
 * ReadEndpoints. Endpoints are the one required setting and are handled last. Failures come back
 * as a Status or Result, with the Config possibly already changed in part.
 */
#include "internal/components/int/mavlink/settings.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "mavwire/transport/transport.h"

namespace tarvo::kinds::mavlink {
namespace {

using settings::Policy;

// A number with its fraction dropped, as a 64-bit integer (saturated, NaN 0).
std::int64_t Truncated(double v) {
  // Has to come before the range checks: every ordered comparison with NaN is false, so NaN would
  // slip past both and reach the cast, which is undefined for it.
  if (std::isnan(v)) {
    return 0;
  }
  v = std::trunc(v);
  // The bound lies a little under 2^63 (about 9.223e18), so a double just below the limit also
  // becomes the maximum. What passes both checks fits the cast at the end, which would be
  // undefined outside the 64-bit range.
  if (v >= 9.2e18) {
    return std::numeric_limits<std::int64_t>::max();
  }
  if (v <= -9.2e18) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(v);
}
// A number as a signed 32-bit integer: its low 32 bits.
std::int32_t Int32(double v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(Truncated(v))); }
// An id or a key byte: the low 8 bits of that (256 gives 0, -1 gives 255).
std::uint8_t Byte(double v) { return static_cast<std::uint8_t>(Int32(v)); }

// A key of 32 bytes from an array of numbers; nothing for a value that is
// not an array.
Result<std::optional<mavwire::Key>> ReadKey(const nlohmann::json& v, std::string_view name) {
  // The empty optional is not an error: ReadSettings then leaves the configured key as it was.
  if (!v.is_array()) {
    return std::optional<mavwire::Key>();
  }
  // Starts zeroed, so an array of fewer than 32 numbers leaves the remaining bytes at 0.
  std::array<std::uint8_t, 32> bytes{};
  std::size_t i = 0;
  for (const auto& e : v) {
    // Checked ahead of the length test, so a non-number fails the key even beyond the 32nd
    // element, while surplus numbers are ignored.
    if (!e.is_number()) {
      return Fail("{} must be an array of bytes", name);
    }
    if (i < bytes.size()) {
      // Numbers wrap instead of failing: 300 is stored as 44.
      bytes[i++] = Byte(e.get<double>());
    }
  }
  std::optional<mavwire::Key> key{mavwire::Key(std::span<const std::uint8_t, 32>(bytes))};
  bytes.fill(0);
  return key;
}

// Builds one configuration object per element, in the order of the array. The first bad element
// fails the whole list, so a caller never gets a partial one.
Result<std::vector<std::shared_ptr<const mavwire::transport::EndpointConf>>> ReadEndpoints(const nlohmann::json& v) {
  namespace t = mavwire::transport;
  if (!v.is_array()) {
    return Fail("endpoints should be an array");
  }
  std::vector<std::shared_ptr<const t::EndpointConf>> out;
  for (const auto& e : v) {
    if (!e.is_object()) {
      return Fail("endpoints elements should be objects");
    }
    const auto type = e.find("type");
    if (type == e.end() || !type->is_string()) {
      return Fail("endpoint element requires 'type' field");
    }
    const std::string& kind = type->get_ref<const std::string&>();
    static const std::vector<std::string> kNeedAddress = {"udpClient", "udpServer", "tcpClient",
                                                          "tcpServer", "udpBroadcast", "serial"};
    // Dealt with before the address lookup, because this type needs no address and would otherwise
    // be refused for lacking one.
    if (kind == "null") {
      auto c = std::make_shared<t::EndpointCustom>();
      c->ReadWriteCloser = std::make_shared<t::NullEndpoint>();
      out.push_back(std::move(c));
      continue;
    }
    // Runs before the address is read, so a misspelt type is reported as unknown and not as
    // missing its address. It also guarantees that the chain below sees only the six listed names.
    if (std::find(kNeedAddress.begin(), kNeedAddress.end(), kind) == kNeedAddress.end()) {
      return Fail("unknown endpoint type");
    }
    const auto address = e.find("address");
    if (address == e.end() || !address->is_string()) {
      return Fail("{} endpoint element requires 'address' field", kind);
    }
    const std::string& a = address->get_ref<const std::string&>();
    if (kind == "udpClient") {
      auto c = std::make_shared<t::EndpointUdpClient>();
      c->Address = a;
      out.push_back(std::move(c));
    } else if (kind == "udpServer") {
      auto c = std::make_shared<t::EndpointUdpServer>();
      c->Address = a;
      out.push_back(std::move(c));
    } else if (kind == "tcpClient") {
      auto c = std::make_shared<t::EndpointTcpClient>();
      c->Address = a;
      out.push_back(std::move(c));
    } else if (kind == "tcpServer") {
      auto c = std::make_shared<t::EndpointTcpServer>();
      c->Address = a;
      out.push_back(std::move(c));
    } else if (kind == "udpBroadcast") {
      auto c = std::make_shared<t::EndpointUdpBroadcast>();
      c->BroadcastAddress = a;
      out.push_back(std::move(c));
    } else {
      // Only "serial" can get here. A type added to kNeedAddress without a branch of its own above
      // would silently become a serial endpoint.
      auto c = std::make_shared<t::EndpointSerial>();
      c->Address = a;
      out.push_back(std::move(c));
    }
  }
  // Reached with an empty array, since any element either adds an entry or returns an error.
  if (out.empty()) {
    return Fail("at least one endpoint entry is required");
  }
  return out;
}

}  // namespace

// The table is built on the first call and shared by all later ones. ReadSettings looks the keys
// up by the same strings, so a key renamed here must be renamed there too. It also reads values
// only behind given(), so where that is false the defaults written here do not reach the Config.
const settings::Spec<Declared>& SettingsSpec() {
  static const settings::Spec<Declared> spec{
      settings::InstanceName(&Declared::name).OnInvalid(Policy::kSilent),
      settings::String("dialectPath", &Declared::dialectPath)
          .OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent)
          .Describe("The main MAVLink XML definition file; without one the common message set is used."),
      settings::String("dialectIncludePath", &Declared::dialectIncludePath)
          .OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent)
          .Describe("Directories searched for included XML files, separated by ':'."),
      settings::Number("systemId", &Declared::systemId)
          .OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent).Default(1)
          .Describe("Our MAVLink system id."),
      settings::Number("componentId", &Declared::componentId)
          .OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent).Default(1)
          .Describe("Our MAVLink component id."),
      settings::Number("outVersion", &Declared::outVersion)
          .OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent).Default(1)
          .Describe("The frames we send: 2 for MAVLink 1, any other non-zero value MAVLink 2."),
      settings::Json("outKey", &Declared::outKey)
          .OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent).Unlogged()
          .Describe("The 32-byte key that signs every frame we send."),
      settings::Json("inKey", &Declared::inKey)
          .OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent).Unlogged()
          .Describe("The 32-byte key that incoming frames must be signed with."),
      settings::Bool("streamRequestEnable", &Declared::streamRequestEnable)
          .OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent).Default(false)
          .Describe("Ask ArduPilot autopilots for their data streams."),
      settings::Number("streamRequestFrequency", &Declared::streamRequestFrequency)
          .OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent).Default(4)
          .Describe("The rate asked for each data stream, in Hz."),
      settings::Bool("heartbeatEnable", &Declared::heartbeatEnable)
          .OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent).Default(true)
          .Describe("Send our own heartbeats."),
      settings::Number("heartbeatPeriod", &Declared::heartbeatPeriod)
          .OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent).Default(5000)
          .Describe("The heartbeat period in milliseconds."),
      settings::Number("heartbeatAutopilotType", &Declared::heartbeatAutopilotType)
          .OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent).Default(0)
          .Describe("The \"autopilot\" of our heartbeats."),
      settings::Number("heartbeatSystemType", &Declared::heartbeatSystemType)
          .OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent).Default(6)
          .Describe("The \"type\" of our heartbeats."),
      settings::Json("endpoints", &Declared::endpoints)
          .NullIsAValue().OnMissing(Policy::kSilent).OnInvalid(Policy::kSilent).Unlogged()
          .Describe("The links: objects with \"type\" (udpClient, udpServer, tcpClient, tcpServer, udpBroadcast, "
                    "serial or null) and \"address\"."),
  };
  return spec;
}

// Fills c in place, step by step. An error return does not undo earlier steps: with a bad endpoint
// list, the ids and keys read before it are already set.
Status ReadSettings(const nlohmann::json* settings, const logging::Logger& log, Config& c) {
  // Stands in for a null pointer or a non-object, which are thus decoded like an object without
  // keys. Being static, it can be bound by reference.
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const auto d = SettingsSpec().Decode(settings != nullptr && settings->is_object() ? *settings : kEmpty);
  const Declared& v = d.value;
  auto& n = c.nConf;
  // The include loop below appends, so without this a second read into the same Config would pile
  // up directories.
  c.xmlIncludes.clear();
  n.OutVersion = mavwire::Version::V2;

  if (d.given("name") && !v.name.empty()) {
    c.name = v.name;
  }
  if (d.given("dialectPath")) {
    c.xmlPath = v.dialectPath;
  }
  if (d.given("dialectIncludePath")) {
    // Every ":" splits; empty pieces stay.
    std::string_view rest = v.dialectIncludePath;
    // "a::b" yields "a", "" and "b". For the last piece colon is npos, and substr(0, npos) takes
    // all that is left, so the piece is stored before the loop ends.
    while (true) {
      const auto colon = rest.find(':');
      c.xmlIncludes.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) {
        break;
      }
      rest.remove_prefix(colon + 1);
    }
  }
  if (d.given("systemId")) {
    n.OutSystemId = Byte(v.systemId);
  } else {
    log.warn("no MAVLink systemId specified; Using default value of 1");
    n.OutSystemId = 1;
  }
  // Unlike systemId there is no fallback here: when not given, c keeps the id it came with.
  if (d.given("componentId")) {
    n.OutComponentId = Byte(v.componentId);
  }
  if (d.given("outVersion")) {
    // The fraction goes first, then the value picks the version: 0.5 becomes 0 and gives
    // kNotGiven, 2.7 becomes 2 and gives V1, while 1 or 3 gives V2.
    const std::int32_t version = Int32(v.outVersion);
    n.OutVersion = version == 0 ? mavwire::Version::kNotGiven
                                : (version == 2 ? mavwire::Version::V1 : mavwire::Version::V2);
  }
  // The tuples hold pointers, so the loop reads from the decoded settings and writes straight into
  // the node configuration.
  for (const auto& [name, key, slot] : {std::tuple{"outKey", &v.outKey, &n.OutKey},
                                        std::tuple{"inKey", &v.inKey, &n.InKey}}) {
    if (!d.given(name)) {
      continue;
    }
    auto k = ReadKey(*key, name);
    if (!k) {
      return std::unexpected(std::move(k.error()));
    }
    if (*k) {
      *slot = std::move(*k);
    }
  }
  if (d.given("streamRequestEnable")) {
    n.StreamRequestEnable = v.streamRequestEnable;
  }
  if (d.given("streamRequestFrequency")) {
    const std::int64_t f = Truncated(v.streamRequestFrequency);
    // Clamped, not wrapped: -3 and 0.5 both give 0, and 5e9 gives 4294967295.
    n.StreamRequestFrequency =
        f <= 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(f, std::numeric_limits<std::uint32_t>::max()));
  }
  if (d.given("heartbeatEnable")) {
    // The setting and the field have opposite senses, hence the negation.
    n.HeartbeatDisable = !v.heartbeatEnable;
  }
  if (d.given("heartbeatPeriod")) {
    const std::int64_t ms = Truncated(v.heartbeatPeriod);
    // The largest millisecond count that still fits 64 bits once multiplied by 1,000,000 into
    // nanoseconds: 9223372036854. Larger periods are capped to it so that the conversion cannot
    // overflow.
    constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max() / 1000000;
    // Tests the truncated value, so -0.5 counts as 0 and gives no warning. A negative period is
    // stored as the same zero that an explicit 0 gives.
    if (ms < 0) {
      log.warn("negative MAVLink heartbeatPeriod; using the default of 5s");
      n.HeartbeatPeriod = std::chrono::nanoseconds(0);
    } else {
      n.HeartbeatPeriod = std::chrono::milliseconds(std::min(ms, kMaxMs));
    }
  }
  if (d.given("heartbeatAutopilotType")) {
    n.HeartbeatAutopilotType = Int32(v.heartbeatAutopilotType);
  }
  if (d.given("heartbeatSystemType")) {
    n.HeartbeatSystemType = Int32(v.heartbeatSystemType);
  }
  if (!d.given("endpoints")) {
    return Fail("missing property 'endpoints'");
  }
  auto endpoints = ReadEndpoints(v.endpoints);
  if (!endpoints) {
    return std::unexpected(std::move(endpoints.error()));
  }
  // Assigned only once the entire list has been read, so a failed read leaves the previous
  // endpoints in place.
  n.Endpoints = std::move(*endpoints);
  return Ok();
}

}  // namespace tarvo::kinds::mavlink
