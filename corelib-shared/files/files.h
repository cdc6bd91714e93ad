// Forwards to corelib/files/files.h: the file helpers lives in the core, whose own
// modules use it; this path keeps the older includes working.
#pragma once

#include "corelib/files/files.h"
