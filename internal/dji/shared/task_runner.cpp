/*
 * Keeps the registered tasks and spawns them all into one task group, on a context shared by the
 * current on-period. A single mutex covers both the list and that context, so a task registered
 * around a Start runs once, not twice.
 */
#include "internal/dji/shared/task_runner.h"

#include <optional>
#include <utility>

namespace tarvo::dji::shared {

TaskRunner::TaskRunner(const Context& ctx) : runs_(ctx) {}

TaskRunner::~TaskRunner() {
  Stop();
  runs_.stop();
}

void TaskRunner::Register(TaskFunc task) {
  const core::MutexLock lock(mu_);
  if (on_) {
    RunLocked(task);
  }
  tasks_.push_back(std::move(task));
}

void TaskRunner::Start() {
  const core::MutexLock lock(mu_);
  if (on_ || runs_.context().done()) {
    return;
  }
  on_.emplace(WithCancel(runs_.context()));
  for (const TaskFunc& task : tasks_) {
    RunLocked(task);
  }
}

void TaskRunner::Stop() {
  std::optional<std::pair<Context, CancelFunc>> on;
  {
    const core::MutexLock lock(mu_);
    on.swap(on_);
  }
  // Outside the lock: what the runs' context ends may call back in.
  if (on) {
    on->second();
  }
}

// Needs on_ to be set. The closure copies task and context, as a run may outlast both on_ and the
// list's storage.
void TaskRunner::RunLocked(const TaskFunc& task) {
  (void)runs_.spawn([task, run = on_->first](const Context&) { task(run); });
}

std::unique_ptr<TaskRunner> NewTaskRunner(const Context& ctx) { return std::make_unique<TaskRunner>(ctx); }

}  // namespace tarvo::dji::shared
