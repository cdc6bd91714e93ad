// Mutexes and scoped locks that carry Clang's thread-safety capabilities
// (corelib/core/thread_annotations.h), so that a member declared
// TARVO_GUARDED_BY(mu_) is checked at every read and write. They are the
// standard library's mutexes underneath, with nothing added: same size, same
// code once inlined.
//
//   core::Mutex mu_;
//   int pending_ TARVO_GUARDED_BY(mu_) = 0;
//   std::condition_variable changed_;
//
//   core::MutexLock lock(mu_);      // held to the end of the scope
//   ++pending_;
//
//   core::UniqueLock lock(mu_);     // for condition variables
//   lock.Wait(changed_, [&]() TARVO_REQUIRES(mu_) { return pending_ == 0; });
//
// A predicate that reads guarded members says TARVO_REQUIRES(mu_) (the
// condition variable calls it with the lock held; the analysis cannot follow
// the lock through the standard library). std::lock_guard and
// std::unique_lock over these mutexes compile but are invisible to the
// analysis: use the locks below.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "corelib/core/thread_annotations.h"

namespace tarvo::core {

class TARVO_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Lockable, as the standard mutexes are.
  void lock() TARVO_ACQUIRE() { mu_.lock(); }
  bool try_lock() TARVO_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() TARVO_RELEASE() { mu_.unlock(); }

  // Tells the analysis that the caller holds the mutex, where it cannot see
  // the lock: code that runs inside a callback of the function that took it.
  // It checks nothing at run time.
  void AssertHeld() const TARVO_ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

class TARVO_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() TARVO_ACQUIRE() { mu_.lock(); }
  bool try_lock() TARVO_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  void unlock() TARVO_RELEASE() { mu_.unlock(); }
  void lock_shared() TARVO_ACQUIRE_SHARED() { mu_.lock_shared(); }
  bool try_lock_shared() TARVO_TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void unlock_shared() TARVO_RELEASE_SHARED() { mu_.unlock_shared(); }

  // As Mutex::AssertHeld: the caller holds the mutex exclusively, or at
  // least shared. They check nothing at run time.
  void AssertHeld() const TARVO_ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const TARVO_ASSERT_SHARED_CAPABILITY(this) {}

 private:
  friend class WriterLock;
  friend class ReaderLock;
  std::shared_mutex mu_;
};

// Holds a Mutex from construction to the end of the scope.
class TARVO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) TARVO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TARVO_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// Holds a SharedMutex exclusively to the end of the scope; it can let it
// go and take it again inside the scope (Unlock, Lock).
class TARVO_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) TARVO_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~WriterLock() TARVO_RELEASE() {}
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  void Lock() TARVO_ACQUIRE() { lock_.lock(); }
  void Unlock() TARVO_RELEASE() { lock_.unlock(); }

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

// Holds a SharedMutex shared to the end of the scope; it can let it go and
// take it again inside the scope (Unlock, Lock).
class TARVO_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) TARVO_ACQUIRE_SHARED(mu) : lock_(mu.mu_) {}
  ~ReaderLock() TARVO_RELEASE() {}
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

  void Lock() TARVO_ACQUIRE_SHARED() { lock_.lock(); }
  void Unlock() TARVO_RELEASE() { lock_.unlock(); }

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Holds a Mutex like MutexLock, and can let it go and take it again inside
// the scope (Unlock, Lock) and wait on a condition variable: a
// std::unique_lock<std::mutex> underneath, so std::condition_variable works
// as well as std::condition_variable_any (with a std::stop_token too). Each
// Wait* passes its arguments to the condition variable's wait, wait_for or
// wait_until as they are and returns what it returns; the mutex is held
// again when it returns.
class TARVO_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) TARVO_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~UniqueLock() TARVO_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void Lock() TARVO_ACQUIRE() { lock_.lock(); }
  void Unlock() TARVO_RELEASE() { lock_.unlock(); }

  template <typename CondVar, typename... Args>
  decltype(auto) Wait(CondVar& cv, Args&&... args) {
    return cv.wait(lock_, std::forward<Args>(args)...);
  }
  template <typename CondVar, typename... Args>
  decltype(auto) WaitFor(CondVar& cv, Args&&... args) {
    return cv.wait_for(lock_, std::forward<Args>(args)...);
  }
  template <typename CondVar, typename... Args>
  decltype(auto) WaitUntil(CondVar& cv, Args&&... args) {
    return cv.wait_until(lock_, std::forward<Args>(args)...);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tarvo::core
