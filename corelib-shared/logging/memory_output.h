// Forwards to corelib/logging/memory_output.h: the in-memory log output lives in the core, whose own
// modules use it; this path keeps the older includes working.
#pragma once

#include "corelib/logging/memory_output.h"
