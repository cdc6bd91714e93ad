// Forwards to corelib/http/test_server.h: the loopback HTTP test server lives in the core, where the
// agent clock's time syncer uses it; this path keeps the older includes working.
#pragma once

#include "corelib/http/test_server.h"
