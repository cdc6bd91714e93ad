// Forwards to corelib/http/helper.h: the HTTP request helper lives in the core, where the
// agent clock's time syncer uses it; this path keeps the older includes working.
#pragma once

#include "corelib/http/helper.h"
