#pragma once
// RTP packets as telemetry.
//
// Packet is the JSON and CBOR form of one RTP packet; Payload carries the
// packets of one access unit inside a telemetry payload:
//
//   auto unit = std::make_shared<Payload>(packets);      // WirePacketPtr list
//   auto msg = types::NewTelemetryMessage(types::NewValuePayload(unit),
//                                         {{"mimetype", "rtp.v0"}, {"codec", "H264"}});
//
// The JSON form of a Payload is an array of packet objects
//   {"header": {"version", "padding", "extension", "marker", "payloadOffset",
//               "payloadType", "sequenceNumber", "timestamp", "ssrc", "csrc",
//               "extensionProfile", "extensions": [{"id", "payload"}]} or null,
//    "payload": base64}
// (members in that order, in both forms) and its CBOR form the same maps with
// byte strings for the byte fields. A
// Payload has no raw form. PayloadFromInterface reads such a decoded value
// back into wire packets.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/error.h"
#include "internal/shared/message-types/rtp/wire.h"

namespace tarvo::rtp {

// The metadata of telemetry messages that carry RTP packets.
inline constexpr std::string_view kMimeType = "rtp.v0";

struct Extension {
  std::uint8_t ID = 0;
  types::Bytes Payload;
};

struct Header {
  std::uint8_t Version = 0;
  bool Padding = false;
  bool Extension = false;
  bool Marker = false;
  // Always written as 0; never read.
  std::int64_t PayloadOffset = 0;
  std::uint8_t PayloadType = 0;
  std::uint16_t SequenceNumber = 0;
  std::uint32_t Timestamp = 0;
  std::uint32_t SSRC = 0;
  std::vector<std::uint32_t> CSRC;
  std::uint16_t ExtensionProfile = 0;
  std::vector<::tarvo::rtp::Extension> Extensions;
};

struct Packet {
  std::optional<::tarvo::rtp::Header> Header;
  types::Bytes Payload;
};

// A Packet with the wire packet's fields. Extensions (only when the
// extension bit is set): one per id, in packet order, with the payload of the
// first extension of that id.
Packet FromLibraryRTP(const WirePacket& packet);

// A wire packet with the Packet's fields, or none for a missing Packet.
// Without a header the packet has a zero header. Extensions are set one by
// one with WireHeader::SetExtension after the other fields; one that does not
// fit is left out.
std::optional<WirePacket> ToLibraryRTP(const Packet* packet);

// The packets of one access unit, in arrival order.
class Payload final : public types::PayloadObject, public types::OrderedEncoder {
 public:
  Payload() = default;
  explicit Payload(std::vector<WirePacketPtr> packets) : packets_(std::move(packets)) {}

  const std::vector<WirePacketPtr>& Packets() const { return packets_; }
  // The packets as Packet records (FromLibraryRTP of each).
  std::vector<Packet> ToPackets() const;
  // The JSON and CBOR forms: an array of Packet objects whose members come
  // in the record's field order.
  Result<types::Bytes> MarshalJSON() const;
  Result<types::Bytes> MarshalCBOR() const;

  // The generic value (members sorted by name, byte fields as byte strings).
  Result<nlohmann::json> ToJSONValue() const override;
  Result<types::Bytes> EncodeOrderedJSON() const override { return MarshalJSON(); }
  Result<types::Bytes> EncodeOrderedCBOR() const override { return MarshalCBOR(); }

 private:
  std::vector<WirePacketPtr> packets_;
};

// The wire packets of a decoded Packet object or list of them, as a JSON
// decoding gives it (byte fields as base64 text):
//   nothing (or null): no packets;
//   an object: one packet;
//   a list: one packet per element; "payload element %d is not an object: %T"
//     for an element that is not an object, "payload element %d: <cause>" for
//     one that does not convert;
//   anything else: "payload is not a slice or object: %T".
// Header fields of the wrong type, or numbers outside the field's range (or
// not finite), leave the field at zero.
Result<std::vector<WirePacketPtr>> PayloadFromInterface(const types::PayloadValue& value);

}  // namespace tarvo::rtp
