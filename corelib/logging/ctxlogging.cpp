#include "corelib/logging/ctxlogging.h"

#include <memory>

namespace tarvo::logging {
namespace {

// The context key: a type nobody outside this file can name.
struct CarriedLogger {
  Logger logger;
};

}  // namespace

Context Insert(const Context& ctx, const Logger& logger) {
  return WithValue(ctx, std::make_shared<CarriedLogger>(CarriedLogger{logger}));
}

Logger Extract(const Context& ctx) {
  if (const auto carried = ctx.value<CarriedLogger>()) {
    return carried->logger;
  }
  return Root();
}

}  // namespace tarvo::logging
