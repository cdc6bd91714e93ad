// Forwards to corelib/files/paths.h: the slash-path helpers lives in the core, whose own
// modules use it; this path keeps the older includes working.
#pragma once

#include "corelib/files/paths.h"
