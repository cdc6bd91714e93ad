// The progress of a long-running dock operation: the integration kit's, under
// the names the DJI managers use.
#pragma once

#include "corelib/core/error.h"
#include "internal/shared/integration/progress.h"

namespace tarvo::dji::shared {

using Progress = integration::Progress;
using ProgressPtr = integration::ProgressPtr;
using ProgressQueue = integration::ProgressQueue;

// "param has bad type": the parsed parameter is not what the logic expects.
extern const ErrorKind ErrBadType;

}  // namespace tarvo::dji::shared
