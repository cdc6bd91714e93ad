// A logger carried by a request context.
//
//   ctx = logging::Insert(ctx, log.with({{"request", id}}));
//   ...
//   logging::Extract(ctx).info("request done");   // that logger, or a root child
#pragma once

#include "corelib/core/context.h"
#include "corelib/logging/logging.h"

namespace tarvo::logging {

// A child of ctx that carries logger under this library's own key.
Context Insert(const Context& ctx, const Logger& logger);

// A copy of the logger that Insert put into ctx or one of its parents (the
// nearest one); a copy of the root logger when there is none.
Logger Extract(const Context& ctx);

}  // namespace tarvo::logging
