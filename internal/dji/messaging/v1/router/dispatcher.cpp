#include "internal/dji/messaging/v1/router/dispatcher.h"

#include <algorithm>
#include <utility>

#include "corelib/core/mutex.h"

namespace tarvo::dji::router {

namespace {
// The items a queue runs in one turn while other queues wait.
constexpr std::size_t kTurn = 8;

// The dispatcher whose item this thread is running, and whether that item
// destroyed it (an item may hold the last reference to the dispatcher's
// owner). After such an item the thread must not touch the dispatcher again.
thread_local const Dispatcher* running_item_of = nullptr;
thread_local bool destroyed_by_item = false;
}  // namespace

Dispatcher::Dispatcher(logging::Logger log, DispatcherOptions options)
    : log_(std::move(log)), options_(options) {
  // A dispatcher without threads or room would never run anything.
  options_.MaxThreads = std::max<std::size_t>(options_.MaxThreads, 1);
  options_.MaxQueue = std::max<std::size_t>(options_.MaxQueue, 1);
}

Dispatcher::~Dispatcher() {
  if (running_item_of == this) {
    destroyed_by_item = true;
  }
  {
    const core::MutexLock lock(mu_);
    stopping_ = true;
    ready_.clear();
    queues_.clear();
  }
  cv_.notify_all();
  workers_.stop();
}

void Dispatcher::Post(const std::string& key, bool droppable, Work work) {
  std::size_t spawn = 0;
  std::size_t wake = 0;
  {
    const core::MutexLock lock(mu_);
    if (stopping_) {
      return;
    }
    EnqueueLocked(key, droppable, std::move(work), spawn, wake);
  }
  StartWorkers(spawn, wake);
}

void Dispatcher::PostEach(bool droppable, std::vector<std::pair<std::string, Work>> works) {
  std::size_t spawn = 0;
  std::size_t wake = 0;
  {
    const core::MutexLock lock(mu_);
    if (stopping_) {
      return;
    }
    for (auto& [key, work] : works) {
      EnqueueLocked(key, droppable, std::move(work), spawn, wake);
    }
  }
  StartWorkers(spawn, wake);
}

void Dispatcher::EnqueueLocked(const std::string& key, bool droppable, Work work, std::size_t& spawn,
                               std::size_t& wake) {
  auto& q = queues_[key];
  if (!q) {
    q = std::make_shared<Queue>();
    q->key = key;
  }
  if (q->items.size() >= options_.MaxQueue) {
    auto victim = std::find_if(q->items.begin(), q->items.end(), [](const Item& i) { return i.droppable; });
    if (victim == q->items.end()) {
      victim = q->items.begin();
    }
    q->items.erase(victim);
    ++dropped_;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_drop_log_ >= std::chrono::seconds(1)) {
      last_drop_log_ = now;
      log_.warn("callback queue full; dropped its oldest message", {{"callback", key}, {"dropped", dropped_}});
    }
  }
  q->items.push_back({droppable, std::move(work)});
  if (!q->running && !q->ready) {
    q->ready = true;
    ready_.push_back(q);
    // Each idle thread takes one queue off the line, and keeps running it
    // while its item blocks: a queue beyond the idle threads gets a thread
    // of its own, or it would wait behind another queue's blocked item
    // (a status reply waiting for the callbacks queued after it).
    if (ready_.size() > idle_ && threads_ < options_.MaxThreads) {
      ++threads_;
      peak_ = std::max(peak_, threads_);
      ++spawn;
    }
    // A busy worker looks at the ready line before it waits (under the
    // lock), so only an idle one needs waking, and each wakes for one queue.
    wake = std::min(wake + 1, idle_);
  }
}

void Dispatcher::StartWorkers(std::size_t spawn, std::size_t wake) {
  for (std::size_t i = 0; i < spawn; ++i) {
    workers_.spawn([this](const Context&) { RunWorker(); });
  }
  if (wake > 1) {
    cv_.notify_all();
  } else if (wake == 1) {
    cv_.notify_one();
  }
}

void Dispatcher::RunWorker() {
  core::UniqueLock lock(mu_);
  while (true) {
    if (ready_.empty()) {
      ++idle_;
      const bool woke =
          lock.WaitFor(cv_, options_.IdleRetire, [&]() TARVO_REQUIRES(mu_) { return stopping_ || !ready_.empty(); });
      --idle_;
      if (!woke || stopping_) {
        --threads_;
        return;
      }
    }
    std::shared_ptr<Queue> q = std::move(ready_.front());
    ready_.pop_front();
    q->ready = false;
    q->running = true;
    std::size_t turn = 0;
    while (!q->items.empty() && !stopping_) {
      Work work = std::move(q->items.front().work);
      q->items.pop_front();
      lock.Unlock();
      running_item_of = this;
      work();
      work = nullptr;  // what the work holds is released before the lock
      running_item_of = nullptr;
      if (destroyed_by_item) {
        // Gone with its owner: this thread was handed to the reaper by the
        // destruction and only has to return.
        destroyed_by_item = false;
        return;
      }
      lock.Lock();
      // Share the threads fairly: after a turn of a few items, a queue with
      // more work goes to the back of the line when others wait.
      if (++turn >= kTurn && !ready_.empty() && !q->items.empty()) {
        break;
      }
    }
    q->running = false;
    if (!q->items.empty() && !stopping_) {
      q->ready = true;
      ready_.push_back(q);
    } else if (q->items.empty()) {
      // An idle key keeps nothing: the next post makes its queue again.
      auto it = queues_.find(q->key);
      if (it != queues_.end() && it->second == q) {
        queues_.erase(it);
      }
    }
    if (stopping_) {
      --threads_;
      return;
    }
  }
}

std::uint64_t Dispatcher::Dropped() const {
  const core::MutexLock lock(mu_);
  return dropped_;
}

std::size_t Dispatcher::Threads() const {
  const core::MutexLock lock(mu_);
  return threads_;
}

std::size_t Dispatcher::PeakThreads() const {
  const core::MutexLock lock(mu_);
  return peak_;
}

}  // namespace tarvo::dji::router
