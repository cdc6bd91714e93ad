// The wait for the end of ICE candidate gathering: the agent never trickles
// candidates, it sends its description once every local candidate is in it.
#pragma once

#include <chrono>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/webrtc/peer_connection.h"

namespace tarvo::webrtchelpers {

inline constexpr std::chrono::seconds kGatheringTimeout{20};

// Waits for gathering to complete (at once when it has), at most the
// timeout: "timed out gathering candidates" at the limit. Call after the
// local description has been set.
Status DisableTrickleIce(webrtc::PeerConnection& pc, const logging::Logger& log,
                         std::chrono::steady_clock::duration timeout = kGatheringTimeout);

// As DisableTrickleIce, also ending with ctx: "timed out gathering candidates
// with context" at the limit, "context canceled" when ctx ends first.
Status DisableTrickleIceWithCtx(const Context& ctx, webrtc::PeerConnection& pc, const logging::Logger& log,
                                std::chrono::steady_clock::duration timeout = kGatheringTimeout);

}  // namespace tarvo::webrtchelpers
