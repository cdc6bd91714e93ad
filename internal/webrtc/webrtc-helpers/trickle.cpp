#include "internal/webrtc/webrtc-helpers/trickle.h"

namespace tarvo::webrtchelpers {

Status DisableTrickleIce(webrtc::PeerConnection& pc, const logging::Logger& log,
                         std::chrono::steady_clock::duration timeout) {
  log.trace("waiting for webrtc ice candidates gathering to be completed");
  if (auto status = pc.WaitGatheringComplete(Context::Background(), timeout); !status) {
    if (pc.GetConnectionState() == webrtc::PeerConnectionState::kClosed) {
      return Fail(status.error());
    }
    return Fail("timed out gathering candidates");
  }
  log.debug("webrtc ice candidates gathering is completed");
  return Ok();
}

Status DisableTrickleIceWithCtx(const Context& ctx, webrtc::PeerConnection& pc, const logging::Logger& log,
                                std::chrono::steady_clock::duration timeout) {
  log.trace("waiting for webrtc ice candidates gathering to be completed with context");
  if (auto status = pc.WaitGatheringComplete(ctx, timeout); !status) {
    if (ctx.done()) {
      return Fail(core::ErrCanceled);
    }
    if (pc.GetConnectionState() == webrtc::PeerConnectionState::kClosed) {
      return Fail(status.error());
    }
    return Fail("timed out gathering candidates with context");
  }
  log.debug("webrtc ice candidates gathering is completed with context");
  return Ok();
}

}  // namespace tarvo::webrtchelpers
