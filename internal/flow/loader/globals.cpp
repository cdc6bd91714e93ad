/*
 * Keeps the board's values and callbacks in one lock-guarded state, and counts a flow's threads so
 * that a caller can block until the count is zero. A write stores the value, hands the snapshot
 * callback the board under the lock, then runs copies of the key's callbacks outside it. The plain
 * wait group does the counting and blocking; the instrumented one forwards to it and keeps its
 * per-site figures under a separate lock.
 */
#include "internal/flow/loader/globals.h"

#include <condition_variable>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib/core/mutex.h"

namespace tarvo::flow::loader {

Globals::Globals() : state_(std::make_shared<State>()) {}

Result<Value> Globals::Get(const std::string& key) const {
  const core::ReaderLock lock(state_->lock);
  auto it = state_->items.find(key);
  if (it == state_->items.end()) {
    return Fail("global value for key '{}' not found", key);
  }
  return it->second;
}

GlobalUnsubFunc Globals::RegisterCallback(const std::string& key, GlobalUpdateCallbackFunc cb) {
  std::uint64_t id = 0;
  {
    const core::WriterLock lock(state_->lock);
    id = state_->nextID++;
    state_->callbacks[key][id] = std::move(cb);
  }
  // A weak reference, so a remover that is kept for long does not hold the board's state in
  // memory; once the board is gone the remover does nothing.
  std::weak_ptr<State> weak = state_;
  return [weak, key, id] {
    auto state = weak.lock();
    if (state == nullptr) {
      return;
    }
    GlobalUpdateCallbackFunc removed;  // released after the lock
    const core::WriterLock lock(state->lock);
    auto it = state->callbacks.find(key);
    if (it == state->callbacks.end()) {
      return;
    }
    if (auto c = it->second.find(id); c != it->second.end()) {
      removed = std::move(c->second);
      it->second.erase(c);
    }
    // Dropping the empty table is what makes HasCallbacks report false after the last removal.
    if (it->second.empty()) {
      state->callbacks.erase(it);
    }
  };
}

void Globals::RegisterSnapshotCallback(GlobalsSnapshotCallbackFunc cb) {
  const core::WriterLock lock(state_->lock);
  state_->snapshot = std::move(cb);
}

Status Globals::Set(const std::string& key, const Value& value) {
  std::vector<GlobalUpdateCallbackFunc> callbacks;
  {
    const core::WriterLock lock(state_->lock);
    state_->items[key] = value;
    if (state_->snapshot) {
      state_->snapshot(state_->items);
    }
    // Copied in id order, which is registration order. A callback removed after this copy still
    // runs for this write.
    if (auto it = state_->callbacks.find(key); it != state_->callbacks.end()) {
      for (const auto& [id, cb] : it->second) {
        callbacks.push_back(cb);
      }
    }
  }
  for (const auto& cb : callbacks) {
    if (cb) {
      cb(value);
    }
  }
  return {};
}

ValueMap Globals::Snapshot() const {
  const core::ReaderLock lock(state_->lock);
  return state_->items;
}

bool Globals::HasCallbacks(const std::string& key) const {
  const core::ReaderLock lock(state_->lock);
  return state_->callbacks.count(key) > 0;
}

void PlainWaitGroup::Add(std::int64_t delta, std::source_location site) {
  std::int64_t count = 0;
  {
    const core::MutexLock lock(mu_);
    count_ += delta;
    // With a count of 0, Add(-1) gives -1, which is logged and reset to 0, so waiters are notified
    // below as after a matched Done.
    if (count_ < 0) {
      log_.error("flow wait group count below zero", {{"count", count_},
                                                       {"site", fmt::format("{}:{}", site.file_name(), site.line())}});
      count_ = 0;
    }
    count = count_;
  }
  if (count == 0) {
    cv_.notify_all();
  }
}

void PlainWaitGroup::Done(std::source_location site) { Add(-1, site); }

void PlainWaitGroup::Wait() {
  core::UniqueLock lock(mu_);
  lock.Wait(cv_, [&]() TARVO_REQUIRES(mu_) { return count_ == 0; });
}

std::int64_t PlainWaitGroup::Count() const {
  const core::MutexLock lock(mu_);
  return count_;
}

void InstrumentedWaitGroup::Add(std::int64_t delta, std::source_location site) {
  // The real counter first, the statistics after, as Done does in reverse.
  wg_.Add(delta, site);
  const core::MutexLock lock(mu_);
  consumers_[fmt::format("{}:{}", site.file_name(), site.line())] += delta;
  count_ += delta;
}

// The statistics drop before the real counter, so a waiter released by the last Done already finds
// that Done in Count and Consumers. Sites are net figures: one Add at a.cpp:10 matched by a Done
// at a.cpp:20 leaves +1 and -1 there and a count of 0.
void InstrumentedWaitGroup::Done(std::source_location site) {
  {
    const core::MutexLock lock(mu_);
    consumers_[fmt::format("{}:{}", site.file_name(), site.line())] -= 1;
    count_ -= 1;
  }
  wg_.Done(site);
}

void InstrumentedWaitGroup::Wait() { wg_.Wait(); }

std::int64_t InstrumentedWaitGroup::Count() const {
  const core::MutexLock lock(mu_);
  return count_;
}

std::map<std::string, std::int64_t> InstrumentedWaitGroup::Consumers() const {
  const core::MutexLock lock(mu_);
  return consumers_;
}

}  // namespace tarvo::flow::loader
