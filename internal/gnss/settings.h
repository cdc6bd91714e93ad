// The settings of a GNSS receiver link: the receiver's protocol and the
// endpoint it is reached at (TCP, UDP, a serial line or a USB serial
// adaptor), declared once, and judged in the order and with the texts the
// platform's older configurations expect.
//
//   {"protocol": "sbf", "endpoint": {"type": "serial", "address": "/dev/ttyUSB0",
//                                    "baud": 115200, "parity": "none", "stopbits": 1}}
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "corelib/core/error.h"
#include "corelib/devio/serial.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::gnss {

enum class LinkType { kNone = 0, kSerial = 1, kUsb = 2, kTcp = 3, kUdp = 4 };

// The receiver's link. The line settings count for kSerial only; kUsb always
// opens at 9600 baud, 8 data bits, no parity and 1 stop bit.
struct LinkSettings {
  LinkType type = LinkType::kNone;
  std::string address;  // host:port for TCP and UDP, the device path otherwise
  std::int64_t baud = 115200;
  std::uint8_t data_bits = 8;
  devio::Parity parity = devio::Parity::kNone;
  devio::StopBits stop_bits = devio::StopBits::kOne;
};

struct ReceiverSettings {
  std::string name;      // the instance name; empty for the kind's own
  std::string protocol;  // "sbf" or "ubx"
  LinkSettings link;
};

// The declaration as decoded: each value as given, judged by ReadSettings.
struct EndpointDeclared {
  nlohmann::json type;
  nlohmann::json address;
  nlohmann::json baud;
  nlohmann::json databits;
  nlohmann::json parity;
  nlohmann::json stopbits;
};
struct SettingsDeclared {
  std::string name;
  nlohmann::json protocol;
  EndpointDeclared endpoint;
};
const settings::Spec<SettingsDeclared>& SettingsSpec();

// The settings of a "settings" object (null reads as no settings), or the
// first refusal, in this order: "'protocol' is invalid; supported values
// are 'sbf' and 'ubx'", "'endpoint' object is required", "'endpoint' should
// be an object", "unknown endpoint type '<type>'", "'address' is invalid",
// and for a serial line "unknown parity '<lower-cased word>'" and "unknown
// stop bits '<number>'". The name is read whatever else is refused.
struct ReadResult {
  std::string name;
  Result<ReceiverSettings> settings;
};
ReadResult ReadSettings(const std::shared_ptr<const nlohmann::json>& settings, const logging::Logger& log);

}  // namespace tarvo::gnss
