// The component kind "gstreamer": configured gst-launch-1.0 pipelines as RTP
// telemetry topics and configured RTP piping services.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::gstreamer {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::gstreamer
