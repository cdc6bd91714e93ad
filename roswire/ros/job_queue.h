// The node's jobs for Spin and SpinOnce: each endpoint holds one slot, and
// a job put in a slot that still holds one replaces it, so only the newest
// of an endpoint waits and nothing queues behind a slow callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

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
    return replaced;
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
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Slot>> ready_;
  bool closed_ = false;
};

}  // namespace tarvo::ros
