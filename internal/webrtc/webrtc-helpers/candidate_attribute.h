// The ICE candidate attribute as text and as its fields:
//
//   candidate:<foundation> <component> <transport> <priority> <address> <port>
//       typ <type>[ raddr <address> rport <port>][ tcptype <type>]
//
// One reader and one writer for every service that carries candidates as
// separate members; each maps the transport and the type to its own values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::webrtchelpers {

struct CandidateAttribute {
  std::string Foundation;
  std::uint32_t Priority = 0;
  std::string Address;
  std::string Protocol;  // read in lower case
  std::uint16_t Port = 0;
  std::string Type;  // as written
  std::uint16_t Component = 0;
  std::string RelatedAddress;
  std::uint16_t RelatedPort = 0;
  std::string TCPType;

  bool operator==(const CandidateAttribute&) const = default;
};

// How "rport" is read: kStrict refuses anything but a whole number up to
// 65535; kLenient takes the leading digits (none is 0) modulo 65536.
enum class RelatedPortRead { kStrict, kLenient };

// Reads an attribute, with or without "a=" in front. Fails with "not a
// candidate attribute: <text>" when it does not start with "candidate:", and
// with "malformed candidate attribute: <text>" when one of the seven leading
// fields is missing or out of range, "typ" is not where it belongs, or (when
// strict) rport is not a port; <text> is the attribute without "a=". Of the
// trailing pairs only raddr, rport and tcptype count; the last of a name
// wins, and a name without a value ends the reading.
Result<CandidateAttribute> ReadCandidateAttribute(std::string_view attribute, RelatedPortRead rport);

// Writes the fields as they are: raddr and rport when RelatedAddress is not
// empty, tcptype when TCPType is not empty.
std::string WriteCandidateAttribute(const CandidateAttribute& candidate);

}  // namespace tarvo::webrtchelpers
