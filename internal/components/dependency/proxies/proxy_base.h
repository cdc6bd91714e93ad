// The generic part of every proxy: one provider at a time, its registration
// context as its lifetime, and the forwarding functions.
//
// A provider is live while the context it was added with has not ended (a
// null provider is never live). A provider whose context ended counts as
// absent, and the proxy lets go of it: a component usually holds a context
// that carries the registry, which holds the proxy, so keeping it would keep
// the whole registry alive. Every forwarded call runs
// under the read side of the proxy's lock and Add takes the write side, so a
// change of provider waits for the calls in progress, and calls that arrive
// while Add waits go after it.
//
//   class commandable : public Commandable {
//     bool CmdStatus(const std::string& tx) override {
//       return DoWithReturn(base_, [&](types::Commandable& c) { return c.CmdStatus(tx); }).value_or(false);
//     }
//     ProxyBase<types::Commandable> base_;
//   };
//
// A forwarded call must never take the same proxy's lock again (a provider
// must not call back into the proxy it is serving): a second read
// acquisition would wait behind a pending Add that waits for the first one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/proxies/owned.h"

namespace tarvo::proxies {

// "no underlying implementer to proxy": what the forwarding functions report
// when no provider is live. Proxies never hand it to their callers.
extern const ErrorKind ErrNoComponent;

// How the registry hands a provider to a proxy.
template <class T>
class Proxy {
 public:
  virtual ~Proxy() = default;
  // Makes provider the live provider for as long as ctx lasts, replacing any
  // earlier one, live or not. With a context that has already ended the proxy
  // is left without a live provider.
  virtual void Add(const Context& ctx, std::shared_ptr<T> provider) = 0;
};

// A reader/writer lock that prefers writers: once a writer waits, new readers
// wait behind it. The standard shared mutex of this platform prefers readers,
// so a steady stream of forwarded calls could hold off a change of provider
// for ever.
class TARVO_CAPABILITY("shared mutex") SharedMutex {
 public:
  void lock() TARVO_ACQUIRE() {
    core::UniqueLock l(mu_);
    ++writers_waiting_;
    l.Wait(writer_cv_, [&]() TARVO_REQUIRES(mu_) { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  void unlock() TARVO_RELEASE() {
    core::MutexLock l(mu_);
    writer_ = false;
    if (writers_waiting_ > 0) {
      writer_cv_.notify_one();
    }
    reader_cv_.notify_all();
  }
  void lock_shared() TARVO_ACQUIRE_SHARED() {
    core::UniqueLock l(mu_);
    l.Wait(reader_cv_, [&]() TARVO_REQUIRES(mu_) { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() TARVO_RELEASE_SHARED() {
    core::MutexLock l(mu_);
    if (--readers_ == 0 && writers_waiting_ > 0) {
      writer_cv_.notify_one();
    }
  }
  // Writers waiting for the lock at this moment.
  std::size_t writers_waiting() const {
    core::MutexLock l(mu_);
    return writers_waiting_;
  }

 private:
  mutable core::Mutex mu_;
  std::condition_variable writer_cv_;
  std::condition_variable reader_cv_;
  std::size_t readers_ TARVO_GUARDED_BY(mu_) = 0;
  std::size_t writers_waiting_ TARVO_GUARDED_BY(mu_) = 0;
  bool writer_ TARVO_GUARDED_BY(mu_) = false;
};

// Hold a SharedMutex exclusively, or shared, to the end of the scope.
class TARVO_SCOPED_CAPABILITY WriteLock {
 public:
  explicit WriteLock(SharedMutex& mu) TARVO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriteLock() TARVO_RELEASE() { mu_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  SharedMutex& mu_;
};

class TARVO_SCOPED_CAPABILITY ReadLock {
 public:
  explicit ReadLock(SharedMutex& mu) TARVO_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReadLock() TARVO_RELEASE() { mu_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Whether ctx has ended, without ending it here. Context::done() cancels a
// context whose deadline has passed on the calling thread and runs its
// callbacks there; under a proxy's lock those callbacks (the release that
// ProxyBase::Exchange watches for, a subscriber's own watcher) could take
// the same lock. The deadline's timer ends the context soon after.
inline bool EndedWithoutCancelling(const Context& ctx) {
  if (ctx.stop_token().stop_requested()) {
    return true;
  }
  const auto deadline = ctx.deadline();
  return deadline.has_value() && Context::Clock::now() >= *deadline;
}

template <class T>
class ProxyBase {
 public:
  // What a registration replaced: the earlier provider and its context.
  struct Replaced {
    std::shared_ptr<T> c;
    std::optional<Context> ctx;
  };

  // Stores the provider and its context under the write side, replacing
  // whatever was stored; the last registration wins. The replaced provider
  // is released after the lock: it may hold the last reference to a
  // component whose destructor calls this proxy.
  void Add(const Context& ctx, std::shared_ptr<T> provider) { (void)Exchange(ctx, std::move(provider)); }

  // Add that hands back what it replaced, for callers that hold locks of
  // their own: they release it once every lock is free.
  [[nodiscard]] Replaced Exchange(const Context& ctx, std::shared_ptr<T> provider) {
    Replaced old;
    std::uint64_t generation = 0;
    {
      WriteLock lock(cLock_);
      old.c = std::exchange(c_.c, std::move(provider));
      old.ctx = std::exchange(c_.ctx, ctx);
      generation = ++generation_;
    }
    // Outside the lock: with a context that has already ended the release
    // runs at once, on this thread.
    ended_.Watch(ctx, [this, generation] {
      std::shared_ptr<T> released;
      {
        WriteLock lock(cLock_);
        if (generation_ == generation) {
          released = std::move(c_.c);
        }
      }
      // Released last, after the lock: it may be the last reference to the
      // registry that holds this proxy.
    });
    return old;
  }

  // The stored provider while its context lasts; null before the first
  // registration and once the provider's context has ended.
  std::shared_ptr<T> C() const {
    ReadLock lock(cLock_);
    return c_.c;
  }

  // Runs fn(provider) under the read side, where provider is the live
  // provider or null when none is live. The building block of Do and
  // DoWithReturn.
  template <class Fn>
  decltype(auto) WithLive(Fn&& fn) const {
    ReadLock lock(cLock_);
    T* live = (c_.c != nullptr && c_.ctx.has_value() && !EndedWithoutCancelling(*c_.ctx)) ? c_.c.get() : nullptr;
    return std::forward<Fn>(fn)(live);
  }

 private:

  struct concreteWithLifetime {
    std::shared_ptr<T> c;        // empty until the first registration
    std::optional<Context> ctx;  // empty until the first registration
  };

  mutable SharedMutex cLock_;
  concreteWithLifetime c_ TARVO_GUARDED_BY(cLock_);
  std::uint64_t generation_ TARVO_GUARDED_BY(cLock_) = 0;  // counts registrations
  // Last: its destruction waits for a release in progress on another thread,
  // which uses the members above.
  DoneWatchers ended_;
};

// Runs call(provider) against the live provider: Ok when it ran,
// ErrNoComponent when no provider is live.
template <class T, class Call>
Status Do(const ProxyBase<T>& proxy, Call&& call) {
  return proxy.WithLive([&](T* live) -> Status {
    if (live == nullptr) {
      return Fail(ErrNoComponent);
    }
    std::forward<Call>(call)(*live);
    return Ok();
  });
}

// The call's result, or ErrNoComponent when no provider is live. A caller
// that answers anyway gives its answer for that case to value_or; a call with
// two results returns them as a pair.
template <class T, class Call, class R = std::invoke_result_t<Call, T&>>
Result<R> DoWithReturn(const ProxyBase<T>& proxy, Call&& call) {
  return proxy.WithLive([&](T* live) -> Result<R> {
    if (live == nullptr) {
      return Fail(ErrNoComponent);
    }
    return Result<R>(std::in_place, std::forward<Call>(call)(*live));
  });
}

}  // namespace tarvo::proxies
