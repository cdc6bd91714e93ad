// The encoded form of a session description in the signalling messages: the
// JSON object {"type", "sdp"} (in that order), as standard base64 with "="
// padding.
#pragma once

#include <string>
#include <string_view>

#include "corelib/core/error.h"
#include "internal/webrtc/session_description.h"

namespace tarvo::signaling {

Result<std::string> Encode(const webrtc::SessionDescription& description);
// Reads base64 (standard alphabet, padding required; nothing else is
// accepted), then the JSON object. Keys match without regard to letter case;
// "type" must be one of the four description types.
Result<webrtc::SessionDescription> Decode(std::string_view encoded);

// Standard base64 with padding.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace tarvo::signaling
