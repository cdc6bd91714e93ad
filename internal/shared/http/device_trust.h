// Forwards to corelib/http/device_trust.h: a device's certificate trust lives in the core, where the
// agent clock's time syncer uses it; this path keeps the older includes working.
#pragma once

#include "corelib/http/device_trust.h"
