// Forwards to corelib/dependency/dependency.h: the typed store carried in
// contexts lives in the core, whose shared types use it; this path keeps the
// older includes working.
#pragma once

#include "corelib/dependency/dependency.h"
