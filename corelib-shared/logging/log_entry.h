// Forwards to corelib/logging/log_entry.h: the captured log record lives in the core, whose own
// modules use it; this path keeps the older includes working.
#pragma once

#include "corelib/logging/log_entry.h"
