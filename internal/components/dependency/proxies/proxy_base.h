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
//       return DoWithReturn(base_, [&](types::Commandable& c) { return c.CmdStatus(tx); }, false).first;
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
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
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
class SharedMutex {
 public:
  void lock() {
    std::unique_lock l(mu_);
    ++writers_waiting_;
    writer_cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  void unlock() {
    std::lock_guard l(mu_);
    writer_ = false;
    if (writers_waiting_ > 0) {
      writer_cv_.notify_one();
    }
    reader_cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(mu_);
    reader_cv_.wait(l, [&] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    std::lock_guard l(mu_);
    if (--readers_ == 0 && writers_waiting_ > 0) {
      writer_cv_.notify_one();
    }
  }
  // Writers waiting for the lock at this moment.
  std::size_t writers_waiting() const {
    std::lock_guard l(mu_);
    return writers_waiting_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable writer_cv_;
  std::condition_variable reader_cv_;
  std::size_t readers_ = 0;
  std::size_t writers_waiting_ = 0;
  bool writer_ = false;
};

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
      std::unique_lock lock(cLock_);
      old.c = std::exchange(c_.c, std::move(provider));
      old.ctx = std::exchange(c_.ctx, ctx);
      generation = ++generation_;
    }
    // Outside the lock: with a context that has already ended the release
    // runs at once, on this thread.
    ended_.Watch(ctx, [this, generation] {
      std::shared_ptr<T> released;
      {
        std::unique_lock lock(cLock_);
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
    std::shared_lock lock(cLock_);
    return c_.c;
  }

  // Runs fn(provider) under the read side, where provider is the live
  // provider or null when none is live. The building block of Do,
  // DoWithReturn and DoWithReturn2.
  template <class Fn>
  decltype(auto) WithLive(Fn&& fn) const {
    std::shared_lock lock(cLock_);
    T* live = (c_.c != nullptr && c_.ctx.has_value() && !c_.ctx->done()) ? c_.c.get() : nullptr;
    return std::forward<Fn>(fn)(live);
  }

 private:
  struct concreteWithLifetime {
    std::shared_ptr<T> c;        // empty until the first registration
    std::optional<Context> ctx;  // empty until the first registration
  };

  mutable SharedMutex cLock_;
  concreteWithLifetime c_;
  std::uint64_t generation_ = 0;  // counts registrations; guarded by cLock_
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
      return Fail(Error(ErrNoComponent));
    }
    std::forward<Call>(call)(*live);
    return Ok();
  });
}

// The call's result and Ok, or the fallback and ErrNoComponent.
template <class T, class Call, class R = std::invoke_result_t<Call, T&>>
std::pair<R, Status> DoWithReturn(const ProxyBase<T>& proxy, Call&& call, std::type_identity_t<R> fallback) {
  return proxy.WithLive([&](T* live) -> std::pair<R, Status> {
    if (live == nullptr) {
      return {std::move(fallback), Fail(Error(ErrNoComponent))};
    }
    return {std::forward<Call>(call)(*live), Ok()};
  });
}

// For calls with two results, given as a pair: both results and Ok, or the
// two fallbacks and ErrNoComponent.
template <class T, class Call, class P = std::invoke_result_t<Call, T&>>
std::tuple<typename P::first_type, typename P::second_type, Status> DoWithReturn2(
    const ProxyBase<T>& proxy, Call&& call, std::type_identity_t<typename P::first_type> fallback1,
    std::type_identity_t<typename P::second_type> fallback2) {
  using Out = std::tuple<typename P::first_type, typename P::second_type, Status>;
  return proxy.WithLive([&](T* live) -> Out {
    if (live == nullptr) {
      return Out{std::move(fallback1), std::move(fallback2), Fail(Error(ErrNoComponent))};
    }
    auto [r1, r2] = std::forward<Call>(call)(*live);
    return Out{std::move(r1), std::move(r2), Ok()};
  });
}

}  // namespace tarvo::proxies
