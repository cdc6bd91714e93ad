// A session description as the two sides of a WebRTC session exchange it:
// its type and the SDP text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::webrtc {

enum class SDPType { kOffer, kPranswer, kAnswer, kRollback };

// "offer", "pranswer", "answer", "rollback".
std::string_view ToString(SDPType type);
// The type of one of those texts, exactly as written; nothing for any other.
std::optional<SDPType> SDPTypeFromString(std::string_view text);

struct SessionDescription {
  SDPType Type = SDPType::kOffer;
  std::string SDP = {};

  bool operator==(const SessionDescription&) const = default;
};

}  // namespace tarvo::webrtc
