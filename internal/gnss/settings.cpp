/*
 * Decodes a receiver's JSON settings and judges them, giving either a filled ReceiverSettings or
 * the first refusal. SettingsSpec declares the keys, with EndpointSpec nested under "endpoint",
 * and keeps most values as raw JSON so that ReadSettings can judge them itself. That judgement
 * runs in a fixed order, protocol, endpoint, type, address, then the serial line through
 * ReadSerialLine, and stops at the first failure.
 */
#include "internal/gnss/settings.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <utility>

#include "corelib/strings/strings.h"

namespace tarvo::gnss {

namespace {

// Silences the declaration's own reports for a missing or mistyped key, since ReadSettings and
// ReadSerialLine decide which of these is a refusal and with what text.
template <class B>
B Quiet(B builder) {
  return std::move(builder.OnMissing(settings::Policy::kSilent).OnInvalid(settings::Policy::kSilent));
}

const settings::Spec<EndpointDeclared>& EndpointSpec() {
  static const settings::Spec<EndpointDeclared> spec{
      Quiet(settings::Json("type", &EndpointDeclared::type).Describe("\"tcp\", \"udp\", \"serial\" or \"usb\".")),
      Quiet(settings::Json("address", &EndpointDeclared::address)
                .Describe("host:port for tcp and udp; the device's path for serial and usb.")),
      Quiet(settings::Json("baud", &EndpointDeclared::baud).Describe("Serial only: the line's speed; 115200.")),
      Quiet(settings::Json("databits", &EndpointDeclared::databits).Describe("Serial only: data bits; 8.")),
      Quiet(settings::Json("parity", &EndpointDeclared::parity)
                .Describe("Serial only: none, odd, even, mark or space (or n, o, e, m, s), in any case.")),
      Quiet(settings::Json("stopbits", &EndpointDeclared::stopbits).Describe("Serial only: 1, 1.5 or 2.")),
  };
  return spec;
}

// A JSON number truncated towards zero, held inside the 64-bit range.
std::int64_t Truncated(double v) {
  // NaN passes neither comparison below, and converting it to an integer is undefined, so it is
  // caught first.
  if (std::isnan(v)) {
    return 0;
  }
  constexpr double kHigh = 9.2233720368547748e18;  // 2^63, the first double outside the range
  if (v >= kHigh) {
    return std::numeric_limits<std::int64_t>::max();
  }
  // -2^63 itself fits in 64 bits, so equality here changes no value; anything lower would make the
  // cast undefined.
  if (v <= -kHigh) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return static_cast<std::int64_t>(v);
}

// Overrides a default only where the JSON value has the expected type: parity 3 or stop bits "2"
// leaves the default. On failure the link may already hold a new baud rate, but the caller then
// replaces the whole result.
Status ReadSerialLine(const EndpointDeclared& e, LinkSettings& link) {
  if (e.baud.is_number()) {
    link.baud = Truncated(e.baud.get<double>());
  }
  if (e.databits.is_number()) {
    // Kept in 8 bits, as the setting's older readers did: 264 reads as 8.
    link.data_bits = static_cast<std::uint8_t>(static_cast<std::uint64_t>(Truncated(e.databits.get<double>())));
  }
  if (e.parity.is_string()) {
    const std::string word = strings::ToLower(e.parity.get<std::string>());
    if (word == "n" || word == "none") {
      link.parity = devio::Parity::kNone;
    } else if (word == "o" || word == "odd") {
      link.parity = devio::Parity::kOdd;
    } else if (word == "e" || word == "even") {
      link.parity = devio::Parity::kEven;
    } else if (word == "m" || word == "mark") {
      link.parity = devio::Parity::kMark;
    } else if (word == "s" || word == "space") {
      link.parity = devio::Parity::kSpace;
    } else {
      return Fail("unknown parity '{}'", word);
    }
  }
  if (e.stopbits.is_number()) {
    // 1, 1.5 and 2 are exact in binary, so comparing doubles with == works here.
    const double n = e.stopbits.get<double>();
    if (n == 1) {
      link.stop_bits = devio::StopBits::kOne;
    } else if (n == 1.5) {
      link.stop_bits = devio::StopBits::kOnePointFive;
    } else if (n == 2) {
      link.stop_bits = devio::StopBits::kTwo;
    } else {
      return Fail("unknown stop bits '{}'", n);  // the shortest form: 3, 2.5
    }
  }
  return Ok();
}

}  // namespace

const settings::Spec<SettingsDeclared>& SettingsSpec() {
  static const settings::Spec<SettingsDeclared> spec{
      settings::InstanceName(&SettingsDeclared::name),
      Quiet(settings::Json("protocol", &SettingsDeclared::protocol).Describe("\"sbf\" or \"ubx\".")),
      Quiet(settings::Object("endpoint", &SettingsDeclared::endpoint, EndpointSpec())
                .Describe("The receiver's link.")
                .NullIsAValue()),
  };
  return spec;
}

ReadResult ReadSettings(const std::shared_ptr<const nlohmann::json>& settings, const logging::Logger& log) {
  const auto decoded =
      SettingsSpec().Decode(settings != nullptr && settings->is_object() ? *settings : nlohmann::json::object(), log);
  const SettingsDeclared& d = decoded.value;
  ReadResult out{d.name, ReceiverSettings{}};
  // Refers into out.settings, so it must not be used once a failure is assigned there; each such
  // branch below returns at once.
  ReceiverSettings& s = *out.settings;
  s.name = d.name;
  if (!d.protocol.is_string() || (d.protocol != "sbf" && d.protocol != "ubx")) {
    out.settings = Fail("'protocol' is invalid; supported values are 'sbf' and 'ubx'");
    return out;
  }
  s.protocol = d.protocol.get<std::string>();
  // An explicit null counts as given, through NullIsAValue, and so gets the second text; an absent
  // key gets the first.
  if (const settings::Problem* p = decoded.problem("endpoint"); p != nullptr) {
    out.settings = p->missing ? Fail("'endpoint' object is required") : Fail("'endpoint' should be an object");
    return out;
  }
  const EndpointDeclared& e = d.endpoint;
  // A type that is absent or no string passes and leaves kNone; a string must match exactly, so
  // "Serial" is refused.
  if (e.type.is_string()) {
    const std::string type = e.type.get<std::string>();
    if (type == "tcp") {
      s.link.type = LinkType::kTcp;
    } else if (type == "udp") {
      s.link.type = LinkType::kUdp;
    } else if (type == "serial") {
      s.link.type = LinkType::kSerial;
    } else if (type == "usb") {
      s.link.type = LinkType::kUsb;
    } else {
      out.settings = Fail("unknown endpoint type '{}'", type);
      return out;
    }
  }
  if (!e.address.is_string()) {
    out.settings = Fail("'address' is invalid");
    return out;
  }
  s.link.address = e.address.get<std::string>();
  if (s.link.type == LinkType::kSerial) {
    if (auto line = ReadSerialLine(e, s.link); !line) {
      out.settings = Fail(std::move(line.error()));
      return out;
    }
  } else if (s.link.type == LinkType::kUsb) {
    // Replaces the 115200 default; the other line settings stay 8, none and 1 because
    // ReadSerialLine is not run.
    s.link.baud = 9600;
  }
  return out;
}

}  // namespace tarvo::gnss
