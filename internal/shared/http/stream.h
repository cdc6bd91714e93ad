// Forwards to corelib/http/stream.h: the HTTP stream readers lives in the core, where the
// agent clock's time syncer uses it; this path keeps the older includes working.
#pragma once

#include "corelib/http/stream.h"
