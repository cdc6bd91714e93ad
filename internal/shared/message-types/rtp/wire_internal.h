#pragma once
// The parse of every RTP packet through GStreamer's RTP library, which
// ParseRTP uses for packets with a header extension. Not for use outside
// this library, its tests and its fuzz target: they hold ParseRTP's own
// reading of the other packets to it.

#include <string_view>

#include "corelib/core/error.h"
#include "internal/shared/message-types/rtp/wire.h"

namespace tarvo::rtp::internal {

// ParseRTP's result for any packet, every length checked by GStreamer.
Result<WirePacket> ParseRTPWithGStreamer(std::string_view bytes);

}  // namespace tarvo::rtp::internal
