// Forwards to corelib/logging/ctxlogging.h: the context-carried logger lives in the core, whose own
// modules use it; this path keeps the older includes working.
#pragma once

#include "corelib/logging/ctxlogging.h"
