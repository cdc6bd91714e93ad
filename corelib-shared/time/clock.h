// Forwards to corelib/time/clock.h: the agent clock lives in the core, whose own
// modules use it; this path keeps the older includes working.
#pragma once

#include "corelib/time/clock.h"
