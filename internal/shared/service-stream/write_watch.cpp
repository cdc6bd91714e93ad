#include "internal/shared/service-stream/write_watch.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <thread>
#include <utility>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"

namespace tarvo::service_stream {

namespace {

// The process's watch: never destroyed, so members held by static objects
// can still leave during exit.
struct Watch {
  core::Mutex mu;
  std::condition_variable changed;
  std::multimap<WriteWatch::Clock::time_point, WriteWatch::Member*> due TARVO_GUARDED_BY(mu);
  std::size_t members TARVO_GUARDED_BY(mu) = 0;
  // A thread serves one generation; the last member's leave ends it.
  std::uint64_t generation TARVO_GUARDED_BY(mu) = 0;
  std::jthread thread TARVO_GUARDED_BY(mu);
  std::shared_ptr<core::EndMark> threadEnd TARVO_GUARDED_BY(mu);
  std::thread::id threadId TARVO_GUARDED_BY(mu);
  // The member whose expiry runs now, on the thread threadId.
  const WriteWatch::Member* expiring TARVO_GUARDED_BY(mu) = nullptr;

  static Watch& Instance() {
    static auto* const watch = new Watch;
    return *watch;
  }
};

}  // namespace

// Members reach the watch's tables through these, which Member befriends.
struct WatchAccess {
  static void Loop(Watch& w, std::uint64_t generation, const std::shared_ptr<core::EndMark>& end) {
    {
      core::UniqueLock lock(w.mu);
      while (w.generation == generation) {
        if (w.due.empty()) {
          lock.Wait(w.changed);
          continue;
        }
        const auto first = w.due.begin();
        const WriteWatch::Clock::time_point due = first->first;  // the entry may go while waiting
        if (WriteWatch::Clock::now() < due) {
          lock.WaitUntil(w.changed, due);
          continue;
        }
        WriteWatch::Member* member = first->second;
        w.due.erase(first);
        member->armed_ = false;
        std::function<void()> expire = std::move(member->expire_);
        w.expiring = member;
        lock.Unlock();
        expire();
        expire = nullptr;
        lock.Lock();
        w.expiring = nullptr;
        w.changed.notify_all();
      }
    }
    end->set();
  }
};

WriteWatch::Member::~Member() {
  Watch& w = Watch::Instance();
  std::jthread ending;
  std::shared_ptr<core::EndMark> endingMark;
  bool onWatchThread = false;
  {
    core::UniqueLock lock(w.mu);
    if (armed_) {
      w.due.erase(entry_);
      armed_ = false;
    }
    onWatchThread = std::this_thread::get_id() == w.threadId;
    if (!onWatchThread) {
      lock.Wait(w.changed, [&]() TARVO_REQUIRES(w.mu) { return w.expiring != this; });
    }
    if (--w.members == 0) {
      ++w.generation;
      ending = std::move(w.thread);
      endingMark = std::move(w.threadEnd);
      w.threadId = {};
      w.changed.notify_all();
    }
  }
  if (ending.joinable()) {
    if (onWatchThread) {
      core::Reap(std::move(ending), endingMark);  // cannot join itself
    } else {
      ending.join();
    }
  }
}

void WriteWatch::Member::Arm(Clock::time_point due, std::function<void()> expire) {
  Watch& w = Watch::Instance();
  const core::MutexLock lock(w.mu);
  const bool wasFirst = w.due.empty() || due < w.due.begin()->first;
  if (armed_) {
    w.due.erase(entry_);
  }
  entry_ = w.due.emplace(due, this);
  armed_ = true;
  expire_ = std::move(expire);
  if (wasFirst) {
    w.changed.notify_all();  // the thread sleeps until a later moment
  }
}

void WriteWatch::Member::Disarm() {
  Watch& w = Watch::Instance();
  std::function<void()> expire;
  const core::MutexLock lock(w.mu);
  if (armed_) {
    w.due.erase(entry_);
    armed_ = false;
    expire = std::move(expire_);  // destroyed after the lock is given back
  }
}

std::unique_ptr<WriteWatch::Member> WriteWatch::Join() {
  Watch& w = Watch::Instance();
  std::unique_ptr<Member> member(new Member);
  const core::MutexLock lock(w.mu);
  if (w.members++ == 0) {
    const std::uint64_t generation = ++w.generation;
    auto end = std::make_shared<core::EndMark>();
    w.threadEnd = end;
    w.thread = std::jthread([&w, generation, end] { WatchAccess::Loop(w, generation, end); });
    w.threadId = w.thread.get_id();
    // Named from here, so that it carries its name from its first moment.
    (void)::pthread_setname_np(w.thread.native_handle(), "stream-watch");
  }
  return member;
}

bool WriteWatch::Running() {
  Watch& w = Watch::Instance();
  const core::MutexLock lock(w.mu);
  return w.thread.joinable();
}

}  // namespace tarvo::service_stream
