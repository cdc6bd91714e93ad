// The progress of a long-running dock operation: the integration kit's, under
// the names the DJI managers use.
#pragma once

#include "internal/shared/integration/progress.h"

namespace tarvo::dji::shared {

using Progress = integration::Progress;
using ProgressPtr = integration::ProgressPtr;
using ProgressQueue = integration::ProgressQueue;

}  // namespace tarvo::dji::shared
