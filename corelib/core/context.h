// Context: cancellation, deadlines and request-scoped values.
//
// A Context is a cheap, copyable handle. It ends when it is cancelled, when its
// deadline passes or when its parent ends; a child never outlives the end of
// its parent. Values (keyed by type) are found in the context or its parents.
//
//   auto [ctx, cancel] = WithCancel(parent);
//   while (ctx.wait_for(1s)) { tick(); }      // returns false once ctx ends
//
// Blocking code wakes up when a context ends through its stop_token() (for
// std::condition_variable_any) or an on_cancel() callback (for example to call
// grpc::ClientContext::TryCancel).
//
// Deadlines and waits are on SteadyClock: they fire through the scheduler, so
// under a test's manual clock they follow manual time, and so does every wait
// that ends with a context (a Channel receive, for one).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <typeindex>
#include <utility>

#include "corelib/core/clock.h"
#include "corelib/core/error.h"
#include "corelib/core/saturating.h"

namespace tarvo::core {

// The errors of an ended context.
extern const ErrorKind ErrCanceled;          // "context canceled"
extern const ErrorKind ErrDeadlineExceeded;  // "context deadline exceeded"

// Unregisters its callback when destroyed; when the callback is running on
// another thread at that moment, the destructor waits for it to return.
using CancelCallback = std::unique_ptr<std::stop_callback<std::function<void()>>>;

class Context {
 public:
  using Clock = SteadyClock;

  // The background context: never ends, holds no values.
  Context();
  static Context Background() { return Context(); }

  // True once the context has ended.
  bool done() const;
  // Ok while the context is live; ErrCanceled or ErrDeadlineExceeded once it ended.
  Status status() const;
  // The moment the context ends by itself, when it has one.
  std::optional<Clock::time_point> deadline() const;

  // Waits until the context ends.
  void wait() const;
  // Waits for the duration or until the context ends, whichever comes first.
  // Returns true when the whole duration passed with the context still live.
  // A duration beyond the clock's range waits until the clock's last moment.
  bool wait_for(Clock::duration d) const;
  bool wait_until(Clock::time_point t) const;

  // Requested when the context ends; for std::condition_variable_any waits.
  std::stop_token stop_token() const;

  // Calls fn when the context ends (at once, on this thread, if it already
  // has). Keep the returned handle for as long as fn may run.
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> fn) const;

  // The value of type T that this context or a parent carries, or null.
  template <class T>
  std::shared_ptr<T> value() const {
    return std::static_pointer_cast<T>(find_value(std::type_index(typeid(T))));
  }

  struct CancelNode;
  struct ValueNode;

 private:
  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, class CancelFunc> WithDeadline(const Context&, Clock::time_point);
  template <class T>
  friend Context WithValue(const Context&, std::shared_ptr<T>);

  Context(std::shared_ptr<CancelNode> cancel, std::shared_ptr<const ValueNode> values)
      : cancel_(std::move(cancel)), values_(std::move(values)) {}
  std::shared_ptr<void> find_value(std::type_index key) const;
  static std::shared_ptr<const ValueNode> add_value(std::shared_ptr<const ValueNode> parent, std::type_index key,
                                                    std::shared_ptr<void> value);

  std::shared_ptr<CancelNode> cancel_;
  std::shared_ptr<const ValueNode> values_;
};

// Ends the context it was made with. Copyable; calling it again does nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Context::Clock::time_point);
  explicit CancelFunc(std::weak_ptr<Context::CancelNode> node) : node_(std::move(node)) {}
  std::weak_ptr<Context::CancelNode> node_;
};

// A child that also ends when the returned function is called.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at the deadline (or the parent's, if earlier).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
// A child that also ends after the timeout. A timeout beyond the clock's
// range holds the deadline at the clock's last moment.
inline std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Context::Clock::duration timeout) {
  return WithDeadline(parent, SaturatingAdd(Context::Clock::now(), timeout));
}

// A child that carries the value under its type T; it ends with its parent.
template <class T>
Context WithValue(const Context& parent, std::shared_ptr<T> value) {
  return Context(parent.cancel_, Context::add_value(parent.values_, std::type_index(typeid(T)),
                                                    std::static_pointer_cast<void>(std::move(value))));
}

}  // namespace tarvo::core

namespace tarvo {
using core::CancelCallback;
using core::CancelFunc;
using core::Context;
using core::WithCancel;
using core::WithDeadline;
using core::WithTimeout;
using core::WithValue;
}  // namespace tarvo
