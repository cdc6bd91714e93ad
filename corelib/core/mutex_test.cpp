#include "corelib/core/mutex.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

// Whether another thread can take the mutex right now (a thread may not
// try_lock a std::mutex it holds itself).
template <typename M>
bool FreeForOthers(M& mu) {
  return std::async(std::launch::async, [&] {
           if (!mu.try_lock()) {
             return false;
           }
           mu.unlock();
           return true;
         })
      .get();
}

template <typename M>
bool SharedFreeForOthers(M& mu) {
  return std::async(std::launch::async, [&] {
           if (!mu.try_lock_shared()) {
             return false;
           }
           mu.unlock_shared();
           return true;
         })
      .get();
}

// A counter read and written by several threads at once; without mutual
// exclusion the increments (a read, a pause, a write) lose updates.
struct Counter {
  Mutex mu;
  int value TARVO_GUARDED_BY(mu) = 0;
};

TEST(MutexTest, LocksAreHeldForTheirScopeAndExcludeEachOther) {
  Counter c;
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&c, t] {
        for (int i = 0; i < kRounds; ++i) {
          // MutexLock and UniqueLock on the same mutex exclude each other.
          auto bump = [&]() TARVO_REQUIRES(c.mu) {
            const int seen = c.value;
            std::this_thread::yield();
            c.value = seen + 1;
          };
          if ((t + i) % 2 == 0) {
            MutexLock lock(c.mu);
            bump();
          } else {
            UniqueLock lock(c.mu);
            bump();
          }
        }
      });
    }
  }
  MutexLock lock(c.mu);
  EXPECT_EQ(c.value, kThreads * kRounds);
}

TEST(MutexTest, ScopedLocksReleaseAtTheEndOfTheirScope) {
  Mutex mu;
  {
    MutexLock lock(mu);
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
  {
    UniqueLock lock(mu);
    EXPECT_FALSE(FreeForOthers(mu));
    lock.Unlock();
    EXPECT_TRUE(FreeForOthers(mu));
    lock.Lock();
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
  {
    // The standard lockers work over it too (unchecked by the analysis).
    std::scoped_lock lock(mu);
    EXPECT_FALSE(FreeForOthers(mu));
  }
  EXPECT_TRUE(FreeForOthers(mu));
}

TEST(MutexTest, UniqueLockUnlockedInScopeIsNotReleasedTwice) {
  Mutex mu;
  {
    UniqueLock lock(mu);
    lock.Unlock();
  }  // the destructor must not unlock a mutex it no longer holds
  EXPECT_TRUE(FreeForOthers(mu));
  MutexLock again(mu);
  EXPECT_FALSE(FreeForOthers(mu));
}

TEST(SharedMutexTest, ReadersShareAndWritersExclude) {
  SharedMutex mu;
  {
    ReaderLock reader(mu);
    EXPECT_TRUE(SharedFreeForOthers(mu));  // a second reader gets in
    EXPECT_FALSE(FreeForOthers(mu));       // a writer does not
  }
  {
    WriterLock writer(mu);
    EXPECT_FALSE(SharedFreeForOthers(mu));
    EXPECT_FALSE(FreeForOthers(mu));
    writer.Unlock();
    EXPECT_TRUE(SharedFreeForOthers(mu));
    EXPECT_TRUE(FreeForOthers(mu));
    writer.Lock();
    EXPECT_FALSE(SharedFreeForOthers(mu));
  }
  {
    WriterLock writer(mu);
    writer.Unlock();
  }  // not released a second time
  EXPECT_TRUE(FreeForOthers(mu));
  {
    ReaderLock reader(mu);
    reader.Unlock();
    EXPECT_TRUE(FreeForOthers(mu));  // a writer gets in once the reader let go
    reader.Lock();
    EXPECT_FALSE(FreeForOthers(mu));
    EXPECT_TRUE(SharedFreeForOthers(mu));
    reader.Unlock();
  }  // not released a second time
  EXPECT_TRUE(FreeForOthers(mu));
  EXPECT_TRUE(FreeForOthers(mu));
  EXPECT_TRUE(SharedFreeForOthers(mu));
}

struct Flag {
  Mutex mu;
  bool set TARVO_GUARDED_BY(mu) = false;
};

TEST(UniqueLockTest, WaitsOnAConditionVariableAndHoldsTheMutexAgainAfter) {
  Flag f;
  std::condition_variable cv;
  std::atomic<bool> waiting = false;
  std::jthread setter([&] {
    while (!waiting) {
      std::this_thread::yield();
    }
    MutexLock lock(f.mu);  // taken only once the waiter let it go
    f.set = true;
    cv.notify_all();
  });
  UniqueLock lock(f.mu);
  waiting = true;
  lock.Wait(cv, [&]() TARVO_REQUIRES(f.mu) { return f.set; });
  EXPECT_TRUE(f.set);
  EXPECT_FALSE(FreeForOthers(f.mu));
}

TEST(UniqueLockTest, TimedWaitsReturnWhatTheConditionVariableReturns) {
  Flag f;
  std::condition_variable cv;
  UniqueLock lock(f.mu);
  EXPECT_FALSE(lock.WaitFor(cv, 1ms, [&]() TARVO_REQUIRES(f.mu) { return f.set; }));
  EXPECT_EQ(lock.WaitUntil(cv, std::chrono::steady_clock::now() + 1ms), std::cv_status::timeout);
  f.set = true;
  EXPECT_TRUE(lock.WaitFor(cv, 1h, [&]() TARVO_REQUIRES(f.mu) { return f.set; }));  // already true
  EXPECT_FALSE(FreeForOthers(f.mu));
}

TEST(UniqueLockTest, WaitsOnAnyConditionVariableUntilAStopIsRequested) {
  Flag f;
  std::condition_variable_any cv;
  std::stop_source stop;
  std::atomic<bool> waiting = false;
  std::jthread stopper([&] {
    while (!waiting) {
      std::this_thread::yield();
    }
    MutexLock lock(f.mu);  // the waiter is inside the wait once this is free
    stop.request_stop();
  });
  UniqueLock lock(f.mu);
  waiting = true;
  // false: the stop ended the wait, not the predicate.
  EXPECT_FALSE(lock.Wait(cv, stop.get_token(), [&]() TARVO_REQUIRES(f.mu) { return f.set; }));
  EXPECT_FALSE(FreeForOthers(f.mu));
}

}  // namespace
}  // namespace tarvo::core
