// The node's jobs for Spin and SpinOnce: each endpoint holds one slot, and
// a job put in a slot that still holds one replaces it, so only the newest
// of an endpoint waits and nothing queues behind a slow callback. An owner
// that never spins gives the queue a core::Serial, which then runs the jobs
// as they come.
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

  // Puts job in the slot; true when it replaced one that was not taken.
  bool Offer(const std::shared_ptr<Slot>& slot, std::function<void()> job) {
    std::lock_guard lock(mu_);
    if (closed_) {
      return false;
    }
    const bool replaced = slot->job != nullptr;
    slot->job = std::move(job);
    if (!slot->queued) {
      slot->queued = true;
      ready_.push_back(slot);
    }
    cv_.notify_one();
    if (runner_ != nullptr && !running_) {
      // The runner's task takes this queue's lock only outside its own.
      running_ = runner_->Send([this] { RunAll(); });
    }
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
  // Drops the slot's job if it was not taken.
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
      if (closed_ || cv_.wait_until(lock, until) == std::cv_status::timeout) {
        if (ready_.empty()) {
          return std::nullopt;
        }
      }
    }
  }
  // Drops every job; later offers are refused.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (const std::shared_ptr<Slot>& slot : ready_) {
      slot->job = nullptr;
    }
    ready_.clear();
    cv_.notify_all();
  }

 private:
  // The oldest waiting job; mu_ held.
  std::optional<std::function<void()>> Next() {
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
    // When the jobs came less than kRunnerSpin apart (a burst of frames),
    // the next one is usually a few microseconds away: the task looks again
    // for that long before it sleeps, as a wake-up per job would cost more
    // than the job itself. Jobs that come further apart never spin.
    auto taken = std::chrono::steady_clock::time_point{};
    bool burst = false;
    for (;;) {
      std::optional<std::function<void()>> job;
      {
        std::unique_lock lock(mu_);
        job = Next();
        for (auto until = std::chrono::steady_clock::now() + kRunnerSpin;
             burst && !job && !closed_ && std::chrono::steady_clock::now() < until;) {
          lock.unlock();
          std::this_thread::yield();
          lock.lock();
          job = Next();
        }
        if (!job && !closed_ &&
            cv_.wait_for(lock, kRunnerLinger, [&] { return closed_ || !ready_.empty(); }) && !closed_) {
          job = Next();
        }
        if (!job) {
          running_ = false;
          return;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      burst = now - taken < kRunnerSpin;
      taken = now;
      (*job)();
    }
  }

  static constexpr std::chrono::milliseconds kRunnerLinger{20};
  static constexpr std::chrono::microseconds kRunnerSpin{200};

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Slot>> ready_;
  bool closed_ = false;
  std::shared_ptr<core::Serial> runner_;
  bool running_ = false;  // a job of the runner's is queued or running
};

}  // namespace tarvo::ros
