// Channel<T>: the one queue between tasks.
//
// First in, first out; bounded (a send waits for room) or unbounded (a send
// never waits). Closing a channel stops further sends while receivers still
// drain what was sent before; close_discarding() also drops what is queued.
// Every wait also ends when the caller's context ends.
//
// Each item goes to exactly one receiver. Items come out in the order they went
// in; none is lost or duplicated except by clear() and close_discarding().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "corelib/core/context.h"

namespace tarvo::core {

template <class T>
class Channel {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  explicit Channel(std::size_t capacity = kUnbounded) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Puts an item at the back, waiting while a bounded channel is full. Returns
  // false, and drops the item, when the channel is closed or ctx ends first.
  bool send(const Context& ctx, T item) {
    std::unique_lock lock(mu_);
    if (!closed_ && queue_.size() >= capacity_) {
      not_full_.wait(lock, ctx.stop_token(), [&] { return closed_ || queue_.size() < capacity_; });
    }
    if (closed_ || queue_.size() >= capacity_) {
      return false;
    }
    push(lock, std::move(item));
    return true;
  }

  // As send(ctx, item) without a context: for an unbounded channel, never waits.
  bool send(T item) { return send(Context::Background(), std::move(item)); }

  // Puts an item only when there is room at once.
  bool try_send(T item) {
    std::unique_lock lock(mu_);
    if (closed_ || queue_.size() >= capacity_) {
      return false;
    }
    push(lock, std::move(item));
    return true;
  }

  // Takes the oldest item, waiting for one. Gives nothing when the channel is
  // closed and drained, or when ctx ends first (an item already waiting is
  // still taken then only if ctx has not ended).
  std::optional<T> receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (queue_.empty() && !closed_) {
      not_empty_.wait(lock, ctx.stop_token(), [&] { return !queue_.empty() || closed_; });
    }
    if (queue_.empty() || ctx.done()) {
      return std::nullopt;
    }
    return pop(lock);
  }

  // Takes the oldest item, waiting until one arrives or the channel closes.
  std::optional<T> receive() { return receive(Context::Background()); }

  // Takes the oldest item if one is waiting.
  std::optional<T> try_receive() {
    std::unique_lock lock(mu_);
    if (queue_.empty()) {
      return std::nullopt;
    }
    return pop(lock);
  }

  // No more sends; receivers still get every item queued before.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  // Closes the channel and drops every queued item (the end of its owner).
  void close_discarding() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(queue_);
      not_empty_.notify_all();
      not_full_.notify_all();
    }
  }

  // Drops every item not yet taken; returns how many.
  std::size_t clear() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      dropped.swap(queue_);
      not_full_.notify_all();
    }
    return dropped.size();
  }

  // Ends the channel (close_discarding) when ctx ends. Call at most once.
  void bind(const Context& ctx) { binding_ = ctx.on_cancel([this] { close_discarding(); }); }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  void push(std::unique_lock<std::mutex>& /*held*/, T&& item) {
    queue_.push_back(std::move(item));
    not_empty_.notify_one();
  }
  std::optional<T> pop(std::unique_lock<std::mutex>& /*held*/) {
    std::optional<T> item(std::move(queue_.front()));
    queue_.pop_front();
    if (capacity_ != kUnbounded) {
      not_full_.notify_one();
    }
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> queue_;
  bool closed_ = false;
  CancelCallback binding_;  // last: unregistered before the rest is destroyed
};

}  // namespace tarvo::core

namespace tarvo {
using core::Channel;
}  // namespace tarvo
