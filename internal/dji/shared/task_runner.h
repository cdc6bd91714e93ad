// Runs registered tasks only while a gate is open, each open period with a
// fresh context that is cancelled when the gate closes.
#pragma once

#include <functional>
#include <memory>

#include "corelib/core/context.h"
#include "corelib/core/task.h"
#include "internal/dji/shared/gate.h"

namespace tarvo::dji::shared {

class TaskRunner {
 public:
  using TaskFunc = std::function<void(const Context&)>;

  // Nothing starts until a task is registered; the runner's tasks end with
  // ctx or with the runner.
  TaskRunner(const Context& ctx, std::shared_ptr<Gate> gate);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Starts the management task of the registration and returns at once. The
  // task runs once per open period of the gate; it must end promptly when
  // its context is cancelled (the next run does not wait for it).
  void Register(TaskFunc task);
  // Opens the gate.
  void Start();
  // Closes the gate.
  void Stop();

 private:
  void Manage(const Context& ctx, const TaskFunc& task);

  std::shared_ptr<Gate> gate_;
  TaskGroup runs_;        // the registered tasks' runs
  TaskGroup management_;  // one management task per registration
};

std::unique_ptr<TaskRunner> NewTaskRunner(const Context& ctx, std::shared_ptr<Gate> gate);

}  // namespace tarvo::dji::shared
