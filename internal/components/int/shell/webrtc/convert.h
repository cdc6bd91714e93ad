// The shell's "start" request and response, and their conversions to and
// from the WebRTC stack's values: session descriptions and ICE candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/session_description.h"

namespace tarvo::kinds::shell::shellwebrtc {

namespace rtc = tarvo::webrtc;

// JSON {"type", "sdp"}.
struct ShellSDP {
  std::string Type;
  std::string SDP;
};

// One ICE candidate, JSON {"foundation", "priority", "address", "protocol",
// "port", "type", "component", "relatedAddress", "relatedPort", "tcpType"}.
struct ShellCandidate {
  std::string Foundation;
  std::uint32_t Priority = 0;
  std::string Address;
  std::string Protocol;
  std::uint16_t Port = 0;
  std::string Type;
  std::uint16_t Component = 0;
  std::string RelatedAddress;
  std::uint16_t RelatedPort = 0;
  std::string TCPType;

  bool operator==(const ShellCandidate&) const = default;
};

// The request of "start": JSON {"cols", "rows", "sdp", "candidates"}.
struct ShellStartRequestRaw {
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
  ShellSDP SDP;
  std::vector<ShellCandidate> Candidates;
};

// The checked request: the description and the candidates' attribute texts.
struct ShellStartRequest {
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
  rtc::SessionDescription SDP;
  std::vector<std::string> Candidates;  // "candidate:..." attributes, in order
};

// The result of "start": JSON {"id", "sdp", "candidates"}.
struct ShellStartResponseRaw {
  std::string ID;
  ShellSDP SDP;
  std::vector<ShellCandidate> Candidates;
};

// Decodes the request; absent keys are empty, a key of the wrong JSON type
// (or a number out of its field's range) fails with the decoder's message.
Result<ShellStartRequestRaw> ParseStartRequest(std::string_view payload);
std::string EncodeStartResponse(const ShellStartResponseRaw& response);

// An SDP type text, without regard to case; nothing for other texts.
std::optional<rtc::SDPType> SDPTypeFromText(std::string_view text);
rtc::SessionDescription ToWebRTCSessionDescription(const ShellSDP& sdp);  // a type already checked
ShellSDP WebRTCSessionDescriptionToShellSDP(const rtc::SessionDescription& description);

// The candidate attribute of a candidate ("candidate:<foundation>
// <component> <protocol> <priority> <address> <port> typ <type> [raddr ...
// rport ...] [tcptype ...]"): the protocol "tcp" (any case) stays TCP and any
// other text is UDP; the types "host", "srflx", "prflx" and "relay" (any
// case) stay and any other is "host".
std::string ToWebRTCCandidate(const ShellCandidate& candidate);
// A candidate attribute read back into its fields; unknown protocols and
// types read as "unknown".
Result<ShellCandidate> WebRTCCandidateToShellCandidate(std::string_view attribute);

// The typed form of a checked raw request.
ShellStartRequest ToTypedRequest(const ShellStartRequestRaw& raw);

}  // namespace tarvo::kinds::shell::shellwebrtc
