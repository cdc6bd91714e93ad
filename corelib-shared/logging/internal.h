// Forwards to corelib/logging/internal.h: the logger's line encoding lives in the core, whose own
// modules use it; this path keeps the older includes working.
#pragma once

#include "corelib/logging/internal.h"
