#include "corelib/core/scheduler.h"

namespace tarvo::core {

Scheduler& Scheduler::Instance() {
  // Deliberately never destroyed: see the header.
  static Scheduler& instance = *new Scheduler();
  return instance;
}

Scheduler::Scheduler() {
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

Scheduler::Id Scheduler::schedule(Clock::time_point when, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  const Id id = next_id_++;
  auto it = order_.emplace(when, id);
  entries_.emplace(id, std::make_pair(it, std::move(fn)));
  if (it == order_.begin()) {
    wake_.notify_one();
  }
  return id;
}

bool Scheduler::cancel(Id id) {
  std::function<void()> removed;  // destroyed after the lock is released
  std::unique_lock lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    order_.erase(it->second.first);
    removed = std::move(it->second.second);
    entries_.erase(it);
    lock.unlock();
    return true;
  }
  if (std::this_thread::get_id() != thread_id_) {
    done_.wait(lock, [&] { return running_ != id; });
  }
  return false;
}

void Scheduler::loop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  thread_id_ = std::this_thread::get_id();
  while (!stop.stop_requested()) {
    if (order_.empty()) {
      wake_.wait(lock, stop, [&] { return !order_.empty(); });
      continue;
    }
    auto first = order_.begin();
    const auto when = first->first;
    if (Clock::now() < when) {
      wake_.wait_until(lock, stop, when, [&] { return !order_.empty() && order_.begin()->first < when; });
      continue;
    }
    const Id id = first->second;
    auto entry = entries_.find(id);
    std::function<void()> fn = std::move(entry->second.second);
    entries_.erase(entry);
    order_.erase(first);
    running_ = id;
    lock.unlock();
    fn();
    fn = nullptr;
    lock.lock();
    running_ = 0;
    done_.notify_all();
  }
}

}  // namespace tarvo::core
