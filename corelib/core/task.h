// Tasks are threads with owners.
//
// A TaskGroup runs functions on threads of its own, each given the group's
// context (a child of the owner's). stop() ends that context and joins every
// task; the destructor does the same, so no task outlives its group. Threads
// are never detached.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "corelib/core/context.h"

namespace tarvo::core {

class TaskGroup {
 public:
  // Tasks run on a child of parent: they end with the parent or with stop().
  explicit TaskGroup(const Context& parent = Context::Background());
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context, as handed to every task.
  const Context& context() const { return ctx_; }

  // Starts fn(context()) on a new thread.
  void spawn(std::function<void(const Context&)> fn);

  // Ends the group's context; tasks see it at their next wait.
  void cancel() { cancel_(); }
  // Joins every task started so far (without ending the context).
  void wait();
  // cancel() then wait().
  void stop() {
    cancel();
    wait();
  }

  // Tasks started and not yet finished.
  std::size_t running() const;

 private:
  struct Slot {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reap_finished_locked(std::vector<std::jthread>& out);

  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::vector<Slot> slots_;
};

// One owned task: started by the constructor, stopped and joined by stop() or
// the destructor.
class Task {
 public:
  Task(const Context& parent, std::function<void(const Context&)> fn) : group_(parent) {
    group_.spawn(std::move(fn));
  }
  const Context& context() const { return group_.context(); }
  void cancel() { group_.cancel(); }
  void wait() { group_.wait(); }
  void stop() { group_.stop(); }
  bool finished() const { return group_.running() == 0; }

 private:
  TaskGroup group_;
};

}  // namespace tarvo::core

namespace tarvo {
using core::Task;
using core::TaskGroup;
}  // namespace tarvo
