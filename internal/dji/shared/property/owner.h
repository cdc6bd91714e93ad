// What an owner of many properties (a manager's property set) shares: reading
// a property's value with a fallback, and running all of its properties from
// one task.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/shared/property/property.h"

namespace tarvo::dji::property {

// The value p holds as a T, or fallback when it holds none or another type.
template <class T>
T ValueOr(const std::shared_ptr<PropertyR>& p, T fallback) {
  return p->Get().Get<T>().value_or(std::move(fallback));
}

// Begin for every property in order.
inline void BeginAll(const std::vector<std::shared_ptr<PropertyR>>& all) {
  for (const auto& p : all) {
    p->Begin();
  }
}

// End for every property in reverse order.
inline void EndAll(const std::vector<std::shared_ptr<PropertyR>>& all) {
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    (*it)->End();
  }
}

// Begin for every property in order, a wait for ctx to end, then End for
// every property in reverse order.
inline void RunAll(const Context& ctx, const std::vector<std::shared_ptr<PropertyR>>& all) {
  BeginAll(all);
  ctx.wait();
  EndAll(all);
}

// RunAll as a manager's whole run, logged: "starting manager...", "manager
// started" once every property has begun, "stopping manager..." when ctx
// ends and "manager stopped" once every property has ended.
inline Status RunAllLogged(const logging::Logger& log, const Context& ctx,
                           const std::vector<std::shared_ptr<PropertyR>>& all) {
  log.debug("starting manager...");
  BeginAll(all);
  log.debug("manager started");
  ctx.wait();
  log.debug("stopping manager...");
  EndAll(all);
  log.debug("manager stopped");
  return Ok();
}

}  // namespace tarvo::dji::property
