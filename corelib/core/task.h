// Tasks are threads with owners.
//
// A TaskGroup runs functions on threads of its own, each given the group's
// context (a child of the owner's). stop() ends that context and joins every
// task; the destructor does the same, so no task outlives its group. Threads
// are never detached.
//
// A group may be stopped or destroyed from one of its own tasks (a task's
// captures can hold the last reference to the group's owner). That task
// cannot join itself: it is handed to the reaper, which joins it once it has
// returned. Every other task is joined as usual.
//
// The reaper is one process-wide thread that joins the threads handed to it
// as they end: threads that end their own owner, and threads that an owner
// gives up waiting for (abandon(), for a task that may ignore its context).
// An owner never blocks on a thread it handed over.
//
// Every thread a group starts carries a short name (ps, top and
// /proc/PID/task/TID/comm show it): the name given to spawn, else the
// group's, else the folder of the source file that called spawn, so that
// what a process's threads are doing can be told from outside.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"

namespace tarvo::core {

// The end of a thread's or a callback's work, marked as its very last act:
// nothing of what the thread or the callback holds may be used after set().
class EndMark {
 public:
  // Marks the end and wakes the reaper when it waits for this mark.
  void set();
  bool is_set() const { return set_.load(); }

 private:
  std::atomic<bool> set_{false};
};

// Hands a thread (possibly still running) to the reaper, which joins it on
// its own thread once end is set and then releases keep. The thread may be
// empty: then only keep is released once end is set (for a callback's
// registration, which must outlive the callback that is returning).
void Reap(std::jthread thread, std::shared_ptr<const EndMark> end, std::shared_ptr<void> keep = nullptr);

// What was handed to the reaper and is not released yet.
std::size_t ReaperPending();

// The kernel keeps at most this many bytes of a thread's name.
inline constexpr std::size_t kThreadNameMax = 15;

// Names the calling thread; a longer name is cut to kThreadNameMax bytes.
void SetThreadName(std::string_view name);
// The calling thread's name.
std::string ThreadName();
// The name a thread started from the source file `file` gets when it is
// given none: the file's folder ("internal/config/group/x.cpp" names
// "group"), cut to kThreadNameMax bytes; "task" for a system header (a
// library's helper that made the task, such as std::make_unique).
std::string ThreadNameOfSource(std::string_view file);

class TaskGroup {
 public:
  // Tasks run on a child of parent: they end with the parent or with stop().
  // name, when given, names every task's thread that spawn is not given a
  // name for.
  explicit TaskGroup(const Context& parent = Context::Background(), std::string name = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context, as handed to every task.
  const Context& context() const { return ctx_; }

  // Starts fn(context()) on a new thread. What fn captures is destroyed on
  // that thread, before the task counts as finished. The thread is named
  // after the group, or after the caller's folder when the group has no
  // name. When the system refuses the thread (a limit on threads or memory
  // reached), fn does not run: it is destroyed on the caller's thread,
  // outside the group's lock, and the refusal is returned.
  Status spawn(std::function<void(const Context&)> fn, std::source_location where = std::source_location::current());
  // The same, on a thread named name.
  Status spawn(std::string_view name, std::function<void(const Context&)> fn);

  // Ends the group's context; tasks see it at their next wait.
  void cancel() { cancel_(); }
  // Joins every task started so far (without ending the context); called
  // from one of the group's tasks, it hands that task to the reaper.
  void wait();
  // cancel() then wait().
  void stop() {
    cancel();
    wait();
  }
  // cancel(), then hands every task still running to the reaper instead of
  // waiting for it; finished tasks are joined here. For tasks that may not
  // return when their context ends.
  void abandon();

  // Joins the tasks that have returned, without waiting for any other. A
  // returned task's thread keeps the top of its stack (some tens of KiB)
  // until it is joined, which spawn and wait() do too; for an owner whose
  // group may not spawn again for a long while.
  void reap();

  // Tasks started and not yet finished.
  std::size_t running() const;
  // Threads the group holds: its running tasks and those that have returned
  // and are not joined yet.
  std::size_t held() const;

 private:
  struct Slot {
    std::jthread thread;
    std::shared_ptr<EndMark> finished;
  };
  Status start(std::string name, std::function<void(const Context&)> fn);
  void reap_finished_locked(std::vector<std::jthread>& out) TARVO_REQUIRES(mu_);
  std::vector<Slot> take_all();

  Context ctx_;
  std::string name_;
  CancelFunc cancel_;
  mutable Mutex mu_;
  std::vector<Slot> slots_ TARVO_GUARDED_BY(mu_);
};

// One owned task: started by the constructor, stopped and joined by stop() or
// the destructor. A task whose thread the system refused never runs: it
// counts as finished and status() holds the refusal.
class Task {
 public:
  // The thread is named after the caller's folder.
  Task(const Context& parent, std::function<void(const Context&)> fn,
       std::source_location where = std::source_location::current())
      : group_(parent), started_(group_.spawn(std::move(fn), where)) {}
  Task(const Context& parent, std::string_view name, std::function<void(const Context&)> fn)
      : group_(parent), started_(group_.spawn(name, std::move(fn))) {}
  const Context& context() const { return group_.context(); }
  void cancel() { group_.cancel(); }
  void wait() { group_.wait(); }
  void stop() { group_.stop(); }
  bool finished() const { return group_.running() == 0; }
  // Ok once the thread started; the system's refusal when it did not.
  const Status& status() const { return started_; }

 private:
  TaskGroup group_;
  Status started_;
};

}  // namespace tarvo::core

namespace tarvo {
using core::Task;
using core::TaskGroup;
}  // namespace tarvo
