#include "corelib/core/scheduler.h"

#include <algorithm>
#include <system_error>

#include "corelib/core/clock_detail.h"
#include "corelib/core/fatal.h"
#include "corelib/core/saturating.h"
#include "corelib/core/task.h"

namespace tarvo::core {

Scheduler& Scheduler::Instance() {
  // Deliberately never destroyed: see the header.
  static Scheduler& instance = *new Scheduler();
  return instance;
}

Scheduler::Scheduler() {
  MutexLock lock(mu_);
  start_locked();
}

void Scheduler::start_locked() {
  if (thread_.joinable()) {
    return;
  }
  try {
    thread_ = std::jthread([this](std::stop_token stop) {
      SetThreadName("scheduler");
      loop(stop);
    });
  } catch (const std::system_error&) {
    // The system refused the thread: what is scheduled waits for the next
    // schedule() to start it.
  }
}

Scheduler::Id Scheduler::schedule(Clock::time_point when, std::function<void()> fn) {
  return schedule(when, when, std::move(fn));
}

Scheduler::Id Scheduler::schedule(Clock::time_point when, Clock::time_point latest, std::function<void()> fn) {
  latest = std::max(latest, when);
  MutexLock lock(mu_);
  start_locked();
  const Id id = next_id_++;
  // The thread re-reads its deadline only when this entry moves it: under a
  // manual clock, which runs entries at their due moments, when it is the
  // first due; otherwise when it must run before the thread would wake.
  const bool sooner = ManualClockInstalled() ? order_.empty() || when < order_.begin()->first
                                             : latest_.empty() || latest < *latest_.begin();
  auto due = order_.emplace(when, id);
  auto by = latest_.insert(latest);
  entries_.emplace(id, Entry{due, by, std::move(fn)});
  if (sooner) {
    wake_.notify_one();
  }
  return id;
}

bool Scheduler::cancel(Id id) {
  std::function<void()> removed;  // destroyed after the lock is released
  UniqueLock lock(mu_);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    order_.erase(it->second.due);
    latest_.erase(it->second.latest);
    removed = std::move(it->second.fn);
    entries_.erase(it);
    done_.notify_all();  // a manual advance may have been waiting for it
    lock.Unlock();
    return true;
  }
  if (std::this_thread::get_id() != thread_id_) {
    lock.Wait(done_, [&]() TARVO_REQUIRES(mu_) { return running_ != id; });
  }
  return false;
}

std::size_t Scheduler::scheduled_at(Clock::time_point when) {
  const MutexLock lock(mu_);
  return order_.count(when);
}

Scheduler::Clock::time_point Scheduler::shared_due(Clock::duration period, Clock::time_point after) {
  if (period <= Clock::duration::zero()) {
    return after;
  }
  Clock::time_point origin;
  {
    MutexLock lock(mu_);
    if (!phase_origin_) {
      phase_origin_ = after;
    }
    origin = *phase_origin_;
  }
  // Whole periods from the origin to `after`, rounded down (also before the
  // origin), plus one.
  const auto since = after - origin;
  auto periods = since / period;
  if (since < Clock::duration::zero() && since % period != Clock::duration::zero()) {
    --periods;
  }
  return origin + (periods + 1) * period;
}

void Scheduler::clock_changed() {
  MutexLock lock(mu_);
  // A manual clock starts its phases where it was installed, so that a
  // periodic timer started with it falls due one whole period later; the
  // real clock's start again at their next first use.
  phase_origin_.reset();
  if (ManualClockInstalled()) {
    phase_origin_ = Clock::now();
  }
  ++clock_epoch_;
  wake_.notify_one();
}

void Scheduler::advance_manual(Clock::duration d) {
  UniqueLock lock(mu_);
  if (std::this_thread::get_id() == thread_id_) {
    Fatal("ScopedManualClock: Advance called from a timer callback");
  }
  const Clock::time_point target = SaturatingAdd(Clock::now(), d);
  // Settled: nothing runs and nothing is due at the current manual time.
  auto settled = [&]() TARVO_REQUIRES(mu_) { return running_ == 0 && (order_.empty() || order_.begin()->first > Clock::now()); };
  for (;;) {
    lock.Wait(done_, settled);
    if (order_.empty() || order_.begin()->first > target) {
      break;
    }
    clock_detail::SetManualSteady(std::max(Clock::now(), order_.begin()->first));
    ++clock_epoch_;
    wake_.notify_one();
  }
  clock_detail::SetManualSteady(std::max(Clock::now(), target));
  ++clock_epoch_;
}

void Scheduler::loop(std::stop_token stop) {
  UniqueLock lock(mu_);
  thread_id_ = std::this_thread::get_id();
  while (!stop.stop_requested()) {
    if (order_.empty()) {
      lock.Wait(wake_, stop, [&]() TARVO_REQUIRES(mu_) { return !order_.empty(); });
      continue;
    }
    auto first = order_.begin();
    const auto when = first->first;
    if (Clock::now() < when) {
      // Wait for a change of clock (or of manual time, which has no deadline
      // of its own) or, on the real clock, until the earliest moment by
      // which an entry must run (the first entry's own, unless it has slack)
      // or an entry that must run sooner; what is due by then runs then.
      const std::uint64_t epoch = clock_epoch_;
      if (ManualClockInstalled()) {
        lock.Wait(wake_, stop, [&]() TARVO_REQUIRES(mu_) {
          return clock_epoch_ != epoch || (!order_.empty() && order_.begin()->first < when);
        });
      } else {
        const auto until = *latest_.begin();
        lock.WaitUntil(wake_, stop, until, [&]() TARVO_REQUIRES(mu_) {
          return clock_epoch_ != epoch || (!latest_.empty() && *latest_.begin() < until);
        });
      }
      continue;
    }
    const Id id = first->second;
    auto entry = entries_.find(id);
    std::function<void()> fn = std::move(entry->second.fn);
    latest_.erase(entry->second.latest);
    entries_.erase(entry);
    order_.erase(first);
    running_ = id;
    lock.Unlock();
    fn();
    fn = nullptr;
    lock.Lock();
    running_ = 0;
    done_.notify_all();
  }
}

}  // namespace tarvo::core
