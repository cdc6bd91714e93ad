// Forwards to corelib/logging/logging.h: the structured logger lives in the core, whose own
// modules use it; this path keeps the older includes working.
#pragma once

#include "corelib/logging/logging.h"
