// The node's jobs for Spin and SpinOnce: each endpoint holds one slot, and
// a job put in a slot that still holds one replaces it, so only the newest
// of an endpoint waits and nothing queues behind a slow callback. A job
// offered while a taker waits is that taker's at once, as a value sent to a
// receiver that waits on an unbuffered channel: it is not replaced while
// the taker wakes, and the slot is free for the next. An owner that never
// spins gives the queue a core::Serial, which then runs the jobs as they
// come.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "corelib/core/serial.h"

namespace tarvo::ros {

class JobQueue {
 public:
  struct Slot {
    std::function<void()> job;
    bool queued = false;
  };

  std::shared_ptr<Slot> NewSlot() { return std::make_shared<Slot>(); }

  // Hands job to a taker that waits, or puts it in the slot; true when it
  // replaced one that was not taken.
  bool Offer(const std::shared_ptr<Slot>& slot, std::function<void()> job) {
    bool replaced = false;
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        return false;
      }
      if (slot->job == nullptr && handed_.size() < waiting_) {
        handed_.push_back(std::move(job));
      } else {
        replaced = slot->job != nullptr;
        slot->job = std::move(job);
        if (!slot->queued) {
          slot->queued = true;
          ready_.push_back(slot);
        }
        if (runner_ != nullptr && !running_) {
          // The runner's task takes this queue's lock only outside its own.
          running_ = runner_->Send([this] { RunAll(); });
        }
      }
    }
    // Woken once the lock is given back, so that the taker does not wake
    // only to wait for it.
    cv_.notify_one();
    return replaced;
  }
  // From now on the jobs also run on runner, one at a time, on a task that
  // lives while jobs come; the owner keeps the queue alive until runner has
  // finished.
  void RunOn(std::shared_ptr<core::Serial> runner) {
    std::lock_guard lock(mu_);
    runner_ = std::move(runner);
    if (!ready_.empty() && !running_) {
      running_ = runner_->Send([this] { RunAll(); });
    }
  }
  // Drops the slot's job if it was not taken (one handed to a taker was).
  void Discard(const std::shared_ptr<Slot>& slot) {
    std::lock_guard lock(mu_);
    slot->job = nullptr;
  }
  // The oldest waiting job, waiting at most for the time given.
  std::optional<std::function<void()>> Take(std::chrono::steady_clock::duration wait) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (std::optional<std::function<void()>> job = Next()) {
        return job;
      }
      if (closed_) {
        return std::nullopt;
      }
      ++waiting_;
      const bool late = cv_.wait_until(lock, until) == std::cv_status::timeout;
      --waiting_;
      if (late) {
        return Next();
      }
    }
  }
  // The takers that wait for a job now.
  std::size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }
  // Drops every job; later offers are refused.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const std::shared_ptr<Slot>& slot : ready_) {
      slot->job = nullptr;
    }
    ready_.clear();
    handed_.clear();
    cv_.notify_all();
  }

 private:
  // A job handed to a taker, else the oldest waiting job; mu_ held.
  std::optional<std::function<void()>> Next() {
    if (!handed_.empty()) {
      std::function<void()> job = std::move(handed_.front());
      handed_.pop_front();
      return job;
    }
    while (!ready_.empty()) {
      std::shared_ptr<Slot> slot = std::move(ready_.front());
      ready_.pop_front();
      slot->queued = false;
      if (slot->job != nullptr) {
        std::function<void()> job = std::move(slot->job);
        slot->job = nullptr;
        return job;
      }
    }
    return std::nullopt;
  }
  // The runner's job: every waiting job, and those that come within
  // kRunnerLinger of the last, so that messages that come steadily are
  // taken on the running task instead of each starting it again.
  void RunAll() {
    // When the jobs came less than kRunnerBurst apart (a burst of frames),
    // the next one is usually a few microseconds away: the task looks again
    // for kRunnerSpin, pausing the processor between looks, before it
    // sleeps. It does not yield: on a busy machine a yield hands the
    // processor to another process for a whole time slice, while frames keep
    // replacing the waiting job; a task that sleeps instead is given the
    // processor as soon as a job wakes it. Jobs that come further apart
    // never spin.
    auto taken = std::chrono::steady_clock::time_point{};
    bool burst = false;
    for (;;) {
      std::optional<std::function<void()>> job;
      {
        std::unique_lock lock(mu_);
        job = Next();
        // Looking and lingering, the task is a taker that waits.
        ++waiting_;
        for (auto until = std::chrono::steady_clock::now() + kRunnerSpin;
             burst && !job && !closed_ && std::chrono::steady_clock::now() < until;) {
          lock.unlock();
          Relax();
          lock.lock();
          job = Next();
        }
        if (!job && !closed_ &&
            cv_.wait_for(lock, kRunnerLinger, [&] { return closed_ || !ready_.empty() || !handed_.empty(); }) &&
            !closed_) {
          job = Next();
        }
        --waiting_;
        if (!job) {
          running_ = false;
          return;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      burst = now - taken < kRunnerBurst;
      taken = now;
      (*job)();
    }
  }

  static constexpr std::chrono::milliseconds kRunnerLinger{20};
  static constexpr std::chrono::microseconds kRunnerBurst{200};
  static constexpr std::chrono::microseconds kRunnerSpin{20};

  // A short pause of the processor for a task that looks again.
  static void Relax() {
    for (int i = 0; i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
      asm volatile("yield");
#endif
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Slot>> ready_;
  // Jobs handed to takers that waited, not yet picked up; never more than
  // waiting_.
  std::deque<std::function<void()>> handed_;
  std::size_t waiting_ = 0;  // takers in their wait for a job
  bool closed_ = false;
  std::shared_ptr<core::Serial> runner_;
  bool running_ = false;  // a job of the runner's is queued or running
};

}  // namespace tarvo::ros
