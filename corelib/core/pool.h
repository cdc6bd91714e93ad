// Pool: jobs that may each block for long (a service call's handler, say)
// run at once, each on a thread of the pool that has nothing to do or on a
// new one. A thread that has run its job waits `linger` (real time) for
// another before it ends, so jobs that come one after another share one
// thread instead of starting one each, and an owner with nothing to run
// holds no thread once the linger has passed. A pool may be given a most
// threads: jobs given while that many run wait in order for one of them.
//
//   core::Pool calls(Context::Background(), "svc-calls", std::chrono::seconds(2));
//   calls.spawn([=](const Context& ctx) { handler(ctx, request); });
//   calls.stop();  // ends the jobs' context and waits for them
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"

namespace tarvo::core {

class Pool {
 public:
  using Job = std::function<void(const Context&)>;
  static constexpr std::size_t kNoCap = std::numeric_limits<std::size_t>::max();

  // Jobs run on a child of parent: it ends with the parent or with stop().
  // name names the pool's threads; at most max_threads run at once (at
  // least one). With a cap, a job that blocks holds one of the few threads:
  // give such a pool only jobs whose waits end by themselves.
  Pool(const Context& parent, std::string name, std::chrono::milliseconds linger, std::size_t max_threads = kNoCap);
  ~Pool() { stop(); }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The context every job is given.
  const Context& context() const { return tasks_.context(); }

  // Runs job(context()) on a waiting thread of the pool, or on a new one;
  // never waits. With max_threads running, the job is queued for the first
  // of them that is done with its own, in the order given. What the job
  // captures is destroyed on its thread once it has run. A job given after
  // stop() still runs, with the ended context, on a thread of its own. When
  // no thread waits and the system refuses a new one, the job does not run
  // (it is destroyed here, outside the pool's lock) and the refusal is
  // returned.
  Status spawn(Job job);
  // Ends the jobs' context and waits for every job given so far; the
  // threads no longer linger from then on.
  void stop();

  // The pool's threads now, running or waiting.
  std::size_t threads() const { return tasks_.running(); }

 private:
  void Run(const Context& ctx, Job job);

  const std::chrono::milliseconds linger_;
  const std::size_t max_threads_;
  Mutex mu_;
  std::condition_variable changed_;  // a job or the stop, for waiting threads
  std::deque<Job> queue_ TARVO_GUARDED_BY(mu_);
  std::size_t waiting_ TARVO_GUARDED_BY(mu_) = 0;  // threads lingering for a job
  // Threads started and not yet done taking jobs: counted under the lock,
  // unlike the task group's count, so that a job queued at the cap is
  // always seen by a thread before it ends.
  std::size_t started_ TARVO_GUARDED_BY(mu_) = 0;
  bool stopped_ TARVO_GUARDED_BY(mu_) = false;
  TaskGroup tasks_;  // last: joined before the rest goes
};

}  // namespace tarvo::core
