// The run of a DJI manager: its tasks in one group for as long as its
// context lasts, with the manager's start and stop logged around them.
#pragma once

#include <functional>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/task.h"

namespace tarvo::dji::shared {

// Logs the start, lets spawn add the manager's tasks to a group on ctx, logs
// that the manager has started, waits for ctx to end, logs the stop, waits
// for the tasks, runs ended (where a manager ends what it started without a
// task of its own, a periodic task's sends say) and logs that the manager
// has stopped.
inline Status RunManagerTasks(const logging::Logger& log, const Context& ctx,
                              const std::function<void(TaskGroup&)>& spawn, const std::function<void()>& ended) {
  log.debug("starting manager...");
  {
    TaskGroup tasks(ctx);
    spawn(tasks);
    log.debug("manager started");
    ctx.wait();
    log.debug("stopping manager...");
    tasks.wait();
  }
  if (ended) {
    ended();
  }
  log.debug("manager stopped");
  return Ok();
}

inline Status RunManagerTasks(const logging::Logger& log, const Context& ctx,
                              const std::function<void(TaskGroup&)>& spawn) {
  return RunManagerTasks(log, ctx, spawn, nullptr);
}

}  // namespace tarvo::dji::shared
