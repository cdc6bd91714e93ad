// The component kind "video": live video for operators over WebRTC from
// V4L2 cameras, named streams and the test stream.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::video {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::video
