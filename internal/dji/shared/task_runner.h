// Runs registered tasks only while switched on, each on-period with a fresh
// context that is cancelled when it is switched off. Between on-periods no
// thread is held.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"

namespace tarvo::dji::shared {

class TaskRunner {
 public:
  using TaskFunc = std::function<void(const Context&)>;

  // Nothing starts until Start; the runner's tasks end with ctx or with the
  // runner.
  explicit TaskRunner(const Context& ctx);
  ~TaskRunner();
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Registers the task and returns at once: it runs once per on-period, at
  // once when the runner is on now. It must end promptly when its context is
  // cancelled (the next run does not wait for it).
  void Register(TaskFunc task);
  // Switches on: each registered task starts on a fresh context. Nothing
  // when on already.
  void Start();
  // Switches off: the runs' context is cancelled. Nothing when off.
  void Stop();

 private:
  void RunLocked(const TaskFunc& task) TARVO_REQUIRES(mu_);

  core::Mutex mu_;
  std::vector<TaskFunc> tasks_ TARVO_GUARDED_BY(mu_);
  // The on-period's context while on.
  std::optional<std::pair<Context, CancelFunc>> on_ TARVO_GUARDED_BY(mu_);
  TaskGroup runs_;  // the registered tasks' runs
};

std::unique_ptr<TaskRunner> NewTaskRunner(const Context& ctx);

}  // namespace tarvo::dji::shared
