// Serial: jobs run one at a time, in the order they were given, on a task
// started when the first of them comes and ended once none is left, so an
// owner with nothing to run holds no thread for it.
//
//   core::Serial responses("cmd-executor");
//   responses.Send([=] { callback(result); });  // never waits
//   responses.Finish();                         // runs what was given, then refuses
#pragma once

#include <deque>
#include <functional>
#include <string>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"

namespace tarvo::core {

class Serial {
 public:
  // name names the task's thread.
  explicit Serial(std::string name) : name_(std::move(name)) {}
  ~Serial() { Finish(); }
  Serial(const Serial&) = delete;
  Serial& operator=(const Serial&) = delete;

  // Queues a job; false (and nothing queued) once finishing.
  bool Send(std::function<void()> job);
  // Refuses further jobs and waits until those already given have run.
  void Finish();

 private:
  void Drain();

  const std::string name_;
  Mutex mu_;
  std::deque<std::function<void()>> queue_ TARVO_GUARDED_BY(mu_);
  bool draining_ TARVO_GUARDED_BY(mu_) = false;  // a task runs the queue
  bool closed_ TARVO_GUARDED_BY(mu_) = false;
  TaskGroup tasks_;  // last: joined before the rest goes
};

}  // namespace tarvo::core
