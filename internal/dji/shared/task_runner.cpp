#include "internal/dji/shared/task_runner.h"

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
  const core::MutexLock lock(mu_);
  if (on_) {
    on_->second();
    on_.reset();
  }
}

void TaskRunner::RunLocked(const TaskFunc& task) {
  (void)runs_.spawn([task, run = on_->first](const Context&) { task(run); });
}

std::unique_ptr<TaskRunner> NewTaskRunner(const Context& ctx) { return std::make_unique<TaskRunner>(ctx); }

}  // namespace tarvo::dji::shared
