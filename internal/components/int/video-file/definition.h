// The kind "video-file": a fragmented MP4 file played as a telemetry topic
// at the pace it was recorded.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::video_file {

inline constexpr const char* kKind = "video-file";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::video_file
