#include "corelib/job-queue/job_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "corelib/core/mutex.h"
#include "corelib/core/saturating.h"
#include "corelib/core/task.h"

namespace tarvo::job_queue {

// ---- work items ----

class workItem final : public WorkItem {
 public:
  workItem(Job job, std::uint64_t size) : job_(std::move(job)), size_(size) {}

  void Drop() override {
    if (on_dropped_) {
      on_dropped_();
    }
  }

  void Execute(const Context& ctx) override {
    if (auto failed = check(); !failed) {
      logger_.info("discarded work item", {{"err", failed.error()}});
      return;
    }
    job_(ctx);
  }

  std::uint64_t Size() const override { return size_; }

  // Runs the conditions in order; the first failure is the result.
  Status check() const {
    for (const auto& condition : conditions_) {
      if (auto s = condition(); !s) {
        return s;
      }
    }
    return Ok();
  }

  Job job_;
  std::uint64_t size_;
  std::vector<std::function<Status()>> conditions_;
  logging::Logger logger_ = logging::Nop();
  std::function<void()> on_dropped_;
};

WorkItemOption WithWorkItemLogger(logging::Logger logger) {
  return [logger = std::move(logger)](workItem& item) { item.logger_ = logger; };
}

WorkItemOption WithDeadline(time::TimePoint deadline, std::vector<std::function<void()>> callbacks, NowFunc now) {
  return [deadline, callbacks = std::move(callbacks), now](workItem& item) {
    item.conditions_.push_back([deadline, callbacks, now]() -> Status {
      if (now() <= deadline) {
        return Ok();
      }
      for (const auto& cb : callbacks) {
        cb();
      }
      return Fail("deadline exceeded {}", time::FormatRFC3339(deadline));
    });
  };
}

WorkItemOption WithTimeout(std::chrono::nanoseconds timeout, std::vector<std::function<void()>> callbacks) {
  // The deadline is fixed now, when the option is made.
  const auto deadline = core::SaturatingAdd(time::Now(), std::chrono::duration_cast<time::TimePoint::duration>(timeout));
  return WithDeadline(deadline, std::move(callbacks));
}

WorkItemPtr NewWorkItem(Job job, std::uint64_t size, std::vector<WorkItemOption> options) {
  auto item = std::make_unique<workItem>(std::move(job), size);
  for (const auto& option : options) {
    option(*item);
  }
  if (auto s = item->check(); !s) {
    item->logger_.info("work item was not queued", {{"err", s.error()}});
    return nullptr;
  }
  return item;
}

// ---- the queue ----

class jobQueue final : public JobQueue, private Input {
 public:
  explicit jobQueue(std::uint64_t max_size) : max_size_(max_size) {}

  ~jobQueue() override {
    // Workers first: they may still be running a job that uses the queue.
    std::vector<std::unique_ptr<TaskGroup>> workers;
    {
      core::MutexLock lock(mu_);
      workers.swap(workers_);
    }
    workers.clear();
  }

  Input& In() override { return *this; }

  void Run(const Context& ctx) override {
    // Registered without the lock held: for an ended context it runs at once.
    auto watch = ctx.on_cancel([this] {
      core::MutexLock lock(mu_);
      stopped_ = true;
    });
    auto group = std::make_unique<TaskGroup>(ctx);
    group->spawn([this](const Context& c) { work(c); });
    core::MutexLock lock(mu_);
    stop_watch_.push_back(std::move(watch));
    workers_.push_back(std::move(group));
  }

  bool send(WorkItemPtr item) override {
    if (!item) {
      return true;  // an empty item changes nothing
    }
    bool wake = false;
    {
      core::MutexLock lock(mu_);
      if (stopped_) {
        return false;
      }
      const std::uint64_t size = item->Size();
      current_size_ += size;
      while (current_size_ > max_size_ && !queue_.empty()) {
        drop_oldest_locked();
      }
      queue_.push_back(Queued{std::move(item), size});
      if (batch_window_.count() > 0) {
        const auto now = std::chrono::steady_clock::now();
        burst_ = now - last_put_ < batch_window_;
        last_put_ = now;
      }
      // Nappers wait on a condition of their own that no put signals.
      wake = idle_workers_ > napping_;
    }
    // Woken after the lock is given back, so that the worker does not wake
    // only to wait for the lock (a second sleep and wake per item); and only
    // when one waits: a busy worker takes the item at its next turn.
    if (wake) {
      ready_.notify_one();
    }
    return true;
  }

  std::uint64_t max_size_;
  logging::Logger logger_ = logging::Nop();
  std::function<void()> on_size_exceeded_;
  std::string drop_message_ = kDiscardingNextItem;
  std::chrono::microseconds batch_window_{0};

 private:
  struct Queued {
    WorkItemPtr item;
    std::uint64_t size;
  };

  void drop_oldest_locked() TARVO_REQUIRES(mu_) {
    logger_.info(drop_message_, {{"size", current_size_}, {"max-size", max_size_}});
    Queued oldest = std::move(queue_.front());
    queue_.pop_front();
    current_size_ -= oldest.size;
    oldest.item->Drop();
    if (on_size_exceeded_) {
      on_size_exceeded_();
    }
  }

  void work(const Context& ctx) {
    bool ran = false;
    for (;;) {
      Queued next;
      {
        core::UniqueLock lock(mu_);
        ++idle_workers_;
        if (ran && burst_ && queue_.empty()) {
          // Amid a burst: the items that come during the nap wait for its
          // end rather than each waking the worker.
          ++napping_;
          lock.WaitFor(nap_, ctx.stop_token(), batch_window_, [] { return false; });
          --napping_;
        }
        lock.Wait(ready_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return !queue_.empty(); });
        --idle_workers_;
        if (ctx.done()) {
          return;
        }
        next = std::move(queue_.front());
        queue_.pop_front();
        current_size_ -= next.size;
      }
      next.item->Execute(ctx);
      ran = true;
    }
  }

  core::Mutex mu_;
  std::condition_variable_any ready_;
  // What a napping worker waits on: only the end of the context signals it,
  // so that the puts of a burst do not wake it.
  std::condition_variable_any nap_;
  std::deque<Queued> queue_ TARVO_GUARDED_BY(mu_);
  std::uint64_t current_size_ TARVO_GUARDED_BY(mu_) = 0;
  bool stopped_ TARVO_GUARDED_BY(mu_) = false;
  std::size_t idle_workers_ TARVO_GUARDED_BY(mu_) = 0;  // in their wait for an item
  std::size_t napping_ TARVO_GUARDED_BY(mu_) = 0;       // of those, in a nap no put ends
  // The last put's time, and whether it came within the batch window of the
  // one before.
  std::chrono::steady_clock::time_point last_put_ TARVO_GUARDED_BY(mu_);
  bool burst_ TARVO_GUARDED_BY(mu_) = false;
  std::vector<CancelCallback> stop_watch_ TARVO_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<TaskGroup>> workers_ TARVO_GUARDED_BY(mu_);
};

QueueOption WithLogger(logging::Logger logger) {
  return [logger = std::move(logger)](jobQueue& q) { q.logger_ = logger; };
}

QueueOption WithOnSizeExceeded(std::function<void()> callback) {
  return [callback = std::move(callback)](jobQueue& q) { q.on_size_exceeded_ = callback; };
}

QueueOption WithBatchedWakes(std::chrono::microseconds window) {
  return [window](jobQueue& q) { q.batch_window_ = window; };
}

QueueOption WithDropMessage(std::string message) {
  return [message = std::move(message)](jobQueue& q) { q.drop_message_ = message; };
}

std::unique_ptr<JobQueue> New(std::uint64_t maxSize, std::vector<QueueOption> options) {
  auto q = std::make_unique<jobQueue>(maxSize);
  for (const auto& option : options) {
    option(*q);
  }
  return q;
}

}  // namespace tarvo::job_queue
