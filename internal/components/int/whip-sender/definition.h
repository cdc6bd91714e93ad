// The kind "whip-sender": local H.264 telemetry, RTP or fragmented MP4,
// published on demand to a WHIP ingest server.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::whip_sender {

inline constexpr const char* kKind = "whip-sender";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::whip_sender
