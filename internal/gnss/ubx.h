// UBX messages of u-blox receivers: the header, eleven messages decoded into
// records under the JSON keys the platform reads, any other class and ID
// kept as its payload's bytes, and the checksum bytes after what was read.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tarvo::gnss {

// The 8-bit Fletcher checksum over class, ID, length and payload (offsets 2
// to 5 + length) against the two bytes after the payload. False when the
// message is shorter than its length says.
bool IsValidChecksum(std::span<const std::uint8_t> message, std::uint16_t payload_length);

struct UbxMessage {
  std::string name;  // "navsat", or class and ID in decimal joined by "_"
  std::uint8_t message_class = 0;
  std::uint8_t id = 0;
  // The UBXMessage ({"header", "data", "footer"}); null when the message is
  // too short for the fields of its class and ID.
  std::shared_ptr<const nlohmann::json> record;
};

// Decodes a whole message (from its first sync byte).
UbxMessage DeserializeUBXData(std::span<const std::uint8_t> message);

}  // namespace tarvo::gnss
