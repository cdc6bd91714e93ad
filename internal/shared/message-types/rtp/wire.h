#pragma once
// RTP packets on the wire (RFC 3550) with their header extensions (RFC 8285),
// parsed and written by GStreamer's RTP library (a packet without a header
// extension is read here directly, with the same checks).
//
// WirePacket is the parsed form of one packet: the fixed header, the
// contributing sources, the header extensions and the payload, each held in
// the packet itself. ParseRTP takes untrusted bytes: every length the packet
// declares is checked against what is there before anything is read.
//
//   Result<WirePacket> p = ParseRTP(datagram);
//   if (p && p->header.marker) { ... }
//   Result<std::string> bytes = MarshalRTP(*p);   // the same packet again
//
// Header extensions are kept one per id, in the order of their first element
// in the packet, each with the payload of that first element. Under the
// one-byte profile (0xBEDE) ids run from 1 to 14 and payloads from 1 to 16
// bytes; under the two-byte profiles (0x1000 to 0x100F, the low four bits
// being application bits) ids run from 1 to 255 and payloads up to 255 bytes.
// Reading stops at an element that runs past its block (and, in the one-byte
// form, at the id 15). A packet with any other profile carries one extension
// with id 0 whose payload is the whole extension block.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::rtp {

inline constexpr std::uint16_t kOneByteExtensionProfile = 0xBEDE;
inline constexpr std::uint16_t kTwoByteExtensionProfile = 0x1000;

struct WireExtension {
  std::uint8_t id = 0;
  std::string payload;
};

struct WireHeader {
  std::uint8_t version = 0;
  bool padding = false;
  bool extension = false;
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence_number = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::vector<std::uint32_t> csrc;
  std::uint16_t extension_profile = 0;
  std::vector<WireExtension> extensions;

  // The ids of the extensions, each once, in the order they first appear.
  // Empty when the extension bit is clear.
  std::vector<std::uint8_t> GetExtensionIDs() const;
  // The payload of the first extension with the id; none when the extension
  // bit is clear or no extension has the id.
  std::optional<std::string_view> GetExtension(std::uint8_t id) const;
  // Adds the extension, or replaces the payload of the first one with the
  // same id. With the extension bit clear, sets it and picks the profile: the
  // one-byte profile when the id and payload fit it, else the two-byte
  // profile. Fails, changing nothing, when the id or payload does not fit the
  // profile in use.
  Status SetExtension(std::uint8_t id, std::string_view payload);
};

struct WirePacket {
  WireHeader header;
  std::string payload;
  // The padding bytes after the payload (their count included) when the
  // padding bit is set; MarshalRTP writes at least one.
  std::uint8_t padding_size = 0;
};

using WirePacketPtr = std::shared_ptr<const WirePacket>;

// The packet in bytes. Fails for fewer than 12 bytes, a version other than 2,
// and contributing sources, an extension block or padding that run past the
// end of the bytes.
Result<WirePacket> ParseRTP(std::string_view bytes);

// The bytes of the packet, the fields written as they are (a version other
// than 2 included; padding bytes are zeros). Fails for a version above 3, a
// payload type above 127, more than 15 contributing sources, and extensions
// that do not fit the packet's profile or the largest extension block.
Result<std::string> MarshalRTP(const WirePacket& packet);

}  // namespace tarvo::rtp
