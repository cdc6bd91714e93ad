// Forwards to corelib/http/client.h: the HTTP client over libcurl lives in the core, where the
// agent clock's time syncer uses it; this path keeps the older includes working.
#pragma once

#include "corelib/http/client.h"
