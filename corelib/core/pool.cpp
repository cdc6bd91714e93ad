#include "corelib/core/pool.h"

#include <algorithm>
#include <utility>

namespace tarvo::core {

Pool::Pool(const Context& parent, std::string name, std::chrono::milliseconds linger, std::size_t max_threads)
    : linger_(linger), max_threads_(std::max<std::size_t>(max_threads, 1)), tasks_(parent, std::move(name)) {}

Status Pool::spawn(Job job) {
  // Held apart from the thread's function, so that a refused start leaves
  // the job here, to be destroyed outside the lock.
  auto held = std::make_shared<Job>(std::move(job));
  const MutexLock lock(mu_);
  // At the cap the job waits for a running thread: each looks at the queue
  // under this lock before it ends. After stop() the cap no longer holds
  // (a late job runs on a thread of its own).
  if (waiting_ > queue_.size() || (!stopped_ && started_ >= max_threads_)) {
    queue_.push_back(std::move(*held));
    changed_.notify_one();
    return Ok();
  }
  // Started under the lock, so that stop, which marks the pool stopped
  // under it first, waits for every thread started before.
  Status started = tasks_.spawn([this, held](const Context& ctx) mutable {
    Job run = std::move(*held);
    held.reset();
    Run(ctx, std::move(run));
  });
  if (started) {
    ++started_;
  }
  return started;
}

void Pool::stop() {
  {
    const MutexLock lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }
  tasks_.stop();
}

void Pool::Run(const Context& ctx, Job job) {
  for (;;) {
    job(ctx);
    // The thread counts as waiting before the job's captures go (on this
    // thread, outside the lock, as they may do anything), so that whoever
    // sees them gone and gives the next job finds it waiting; a job given
    // meanwhile waits in the queue for it.
    bool linger = false;
    {
      const MutexLock lock(mu_);
      linger = !stopped_ && linger_.count() > 0;
      waiting_ += linger ? 1 : 0;
    }
    job = nullptr;
    UniqueLock lock(mu_);
    if (linger) {
      lock.WaitFor(changed_, linger_, [&]() TARVO_REQUIRES(mu_) { return !queue_.empty() || stopped_; });
      --waiting_;
    }
    if (queue_.empty()) {
      --started_;
      return;
    }
    job = std::move(queue_.front());
    queue_.pop_front();
  }
}

}  // namespace tarvo::core
