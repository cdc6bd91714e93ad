// Serial: jobs run one at a time, in the order they were given, on a task
// started when the first of them comes and ended once none is left, so an
// owner with nothing to run holds no thread for it. Given a linger, the task
// waits that long (real time) for the next job before it ends, so jobs that
// come steadily one at a time share one task instead of starting one each.
//
//   core::Serial responses("cmd-executor");
//   responses.Send([=] { callback(result); });  // never waits
//   responses.Finish();                         // runs what was given, then refuses
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <string>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"

namespace tarvo::core {

class Serial {
 public:
  // name names the task's thread.
  explicit Serial(std::string name, std::chrono::milliseconds linger = std::chrono::milliseconds(0))
      : name_(std::move(name)), linger_(linger) {}
  ~Serial() { Finish(); }
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  // Queues a job; false (and nothing queued) once finishing, or when no task
  // runs the queue and the system refused a thread for one.
  bool Send(std::function<void()> job);
  // Refuses further jobs and waits until those already given have run.
  void Finish();

 private:
  void Drain();

  const std::string name_;
  const std::chrono::milliseconds linger_;
  Mutex mu_;
  std::condition_variable changed_;  // a job or the finish, for a lingering task
  std::deque<std::function<void()>> queue_ TARVO_GUARDED_BY(mu_);
  bool draining_ TARVO_GUARDED_BY(mu_) = false;  // a task runs the queue
  bool lingering_ TARVO_GUARDED_BY(mu_) = false;
  bool closed_ TARVO_GUARDED_BY(mu_) = false;
  TaskGroup tasks_;  // last: joined before the rest goes
};

}  // namespace tarvo::core
