// Forwards to corelib/time/scoped_time_zone.h: the time zone set for a scope lives in the core, whose own
// modules use it; this path keeps the older includes working.
#pragma once

#include "corelib/time/scoped_time_zone.h"
