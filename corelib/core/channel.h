// Channel<T>: the one queue between tasks.
//
// First in, first out; bounded (a send waits for room), unbounded (a send
// never waits) or a rendezvous (capacity 0: a send waits until a receiver
// has taken its item). Closing a channel stops further sends while receivers
// still drain what was sent before; close_discarding() also drops what is
// queued. Every wait also ends when the caller's context ends.
//
// Each item goes to exactly one receiver. Items come out in the order they went
// in; none is lost or duplicated except by clear() and close_discarding().
//
// A channel can instead be served: serve() gives it one consumer that takes
// every item on its sender's thread, so that a reader who only passes items
// on needs no task of its own to wait in receive().
#pragma once

#include <condition_variable>
#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "corelib/core/context.h"
#include "corelib/core/mutex.h"

namespace tarvo::core {

template <class T>
class Channel {
 public:
  static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

  // Capacity 0 makes a rendezvous channel: at most one item waits in it, and
  // its sender returns only once a receiver has taken it.
  explicit Channel(std::size_t capacity = kUnbounded) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Puts an item at the back, waiting while a bounded channel is full. Returns
  // false, and drops the item, when the channel is closed or ctx ends first.
  // On a rendezvous channel it then waits until a receiver takes the item:
  // false, with the item taken back, when ctx ends first or the item is
  // dropped by clear() or close_discarding(); a close() meanwhile leaves the
  // item for receivers to drain.
  //
  // On a served channel it waits while the consumer takes another item, then
  // calls the consumer with this one on this thread and returns what the
  // consumer returns (whether it took the item); false, without calling it,
  // when the channel is closed or ctx ends first.
  bool send(const Context& ctx, T item) {
    UniqueLock lock(mu_);
    if (serving_ != nullptr) {
      return send_served(lock, ctx, std::move(item));
    }
    if (capacity_ == 0) {
      return send_rendezvous(lock, ctx, std::move(item));
    }
    if (!closed_ && queue_.size() >= capacity_) {
      lock.Wait(not_full_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return closed_ || queue_.size() < capacity_; });
    }
    if (closed_ || queue_.size() >= capacity_) {
      return false;
    }
    push(lock, std::move(item));
    return true;
  }

  // As send(ctx, item) without a context: for an unbounded channel, never waits.
  bool send(T item) { return send(Context::Background(), std::move(item)); }

  // Puts an item only when there is room at once; on a rendezvous channel,
  // only when a receiver is waiting and no other item is (it then returns
  // without waiting for the hand-over). On a served channel, only when the
  // consumer takes no other item: it is then called on this thread.
  bool try_send(T item) {
    UniqueLock lock(mu_);
    if (serving_ != nullptr) {
      if (closed_ || serving_->delivering) {
        return false;
      }
      return deliver(lock, std::move(item));
    }
    if (closed_ || queue_.size() >= std::max<std::size_t>(capacity_, 1) ||
        (capacity_ == 0 && waiting_receivers_ == 0)) {
      return false;
    }
    push(lock, std::move(item));
    return true;
  }

  // Takes the oldest item, waiting for one. Gives nothing when the channel is
  // closed and drained, or when ctx ends first (an item already waiting is
  // still taken then only if ctx has not ended).
  std::optional<T> receive(const Context& ctx) {
    UniqueLock lock(mu_);
    if (queue_.empty() && !closed_) {
      ++waiting_receivers_;
      lock.Wait(not_empty_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return !queue_.empty() || closed_; });
      --waiting_receivers_;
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
    UniqueLock lock(mu_);
    if (queue_.empty()) {
      return std::nullopt;
    }
    return pop(lock);
  }

  // No more sends; receivers still get every item queued before. A served
  // channel's end callback runs, here or when the item being taken is.
  void close() {
    UniqueLock lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    end_if_closed(lock);
  }

  // Closes the channel and drops every queued item (the end of its owner).
  void close_discarding() {
    std::deque<T> dropped;
    {
      UniqueLock lock(mu_);
      closed_ = true;
      drop_pending(lock);
      dropped.swap(queue_);
      not_empty_.notify_all();
      not_full_.notify_all();
      end_if_closed(lock);
    }
  }

  // Makes consume the channel's only receiver, from now on: every item is
  // handed to it on the thread that sends it, one at a time, in order, and
  // it says whether it took it (what that send returns). The
  // items already queued are handed to it first, on this thread (a
  // rendezvous sender waiting for its item returns as it is taken). end runs
  // once, after the last item, when the channel is closed (here, if it is
  // already), on the thread that closed it or that handed the last item
  // over. Neither runs under the channel's lock: consume may close the
  // channel. Call at most once, and receive() no more.
  void serve(std::function<bool(T)> consume, std::function<void()> end) {
    UniqueLock lock(mu_);
    serving_ = std::make_unique<Serving>(Serving{std::move(consume), std::move(end)});
    // Senders wait while the queue drains here.
    serving_->delivering = true;
    const std::function<bool(T)>& consumer = serving_->consume;
    while (!queue_.empty()) {
      std::optional<T> item = pop(lock);
      lock.Unlock();
      (void)consumer(std::move(*item));
      lock.Lock();
    }
    serving_->delivering = false;
    not_full_.notify_all();
    end_if_closed(lock);
  }

  // Drops every item not yet taken; returns how many.
  std::size_t clear() {
    std::deque<T> dropped;
    {
      UniqueLock lock(mu_);
      drop_pending(lock);
      dropped.swap(queue_);
      not_full_.notify_all();
    }
    return dropped.size();
  }

  // Ends the channel (close_discarding) when ctx ends. Call at most once.
  void bind(const Context& ctx) { binding_ = ctx.on_cancel([this] { close_discarding(); }); }

  std::size_t size() const {
    MutexLock lock(mu_);
    return queue_.size();
  }
  bool closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  std::size_t capacity() const { return capacity_; }

 private:
  void push(UniqueLock& /*held*/, T&& item) TARVO_REQUIRES(mu_) {
    queue_.push_back(std::move(item));
    not_empty_.notify_one();
  }
  std::optional<T> pop(UniqueLock& /*held*/) TARVO_REQUIRES(mu_) {
    std::optional<T> item(std::move(queue_.front()));
    queue_.pop_front();
    if (capacity_ == 0) {
      if (handover_ != nullptr) {
        handover_->taken = true;
        handover_ = nullptr;
      }
      not_full_.notify_all();  // the waiting sender, and the next one
    } else if (capacity_ != kUnbounded) {
      not_full_.notify_one();
    }
    return item;
  }

  // The outcome of one rendezvous hand-over, on its sender's stack.
  struct Handover {
    bool taken = false;
    bool dropped = false;
  };

  // A rendezvous send: one hand-over at a time; the sender waits on its own
  // record, which the receiver or a drop resolves.
  bool send_rendezvous(UniqueLock& lock, const Context& ctx, T&& item) TARVO_REQUIRES(mu_) {
    lock.Wait(not_full_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return closed_ || queue_.empty(); });
    if (closed_ || !queue_.empty()) {
      return false;
    }
    Handover handover;
    handover_ = &handover;
    push(lock, std::move(item));
    lock.Wait(not_full_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return handover.taken || handover.dropped; });
    if (handover.taken) {
      return true;
    }
    if (!handover.dropped) {
      // ctx ended first: take the item back (it is the only one queued).
      queue_.pop_back();
      handover_ = nullptr;
      not_full_.notify_all();
    }
    return false;
  }

  // The consumer of a served channel and the state of its hand-overs.
  struct Serving {
    std::function<bool(T)> consume;
    std::function<void()> end;
    bool delivering = false;  // the consumer takes an item
    bool ended = false;       // end has been called
  };

  bool send_served(UniqueLock& lock, const Context& ctx, T&& item) TARVO_REQUIRES(mu_) {
    if (serving_->delivering && !closed_) {
      lock.Wait(not_full_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return closed_ || !serving_->delivering; });
    }
    if (closed_ || serving_->delivering || ctx.done()) {
      return false;
    }
    return deliver(lock, std::move(item));
  }

  // Hands item to the consumer without the lock; the consumer is set once
  // and stays, so it is called outside the lock. Like end_if_closed, it
  // gives the lock up and takes it again before it returns, which the
  // analysis cannot follow through a lock passed in.
  bool deliver(UniqueLock& lock, T&& item) TARVO_NO_THREAD_SAFETY_ANALYSIS {
    serving_->delivering = true;
    const std::function<bool(T)>& consume = serving_->consume;
    lock.Unlock();
    const bool taken = consume(std::move(item));
    lock.Lock();
    serving_->delivering = false;
    not_full_.notify_all();
    end_if_closed(lock);
    return taken;
  }

  // Runs a served channel's end once it is closed and no item is being taken.
  void end_if_closed(UniqueLock& lock) TARVO_NO_THREAD_SAFETY_ANALYSIS {
    if (serving_ == nullptr || !closed_ || serving_->delivering || serving_->ended) {
      return;
    }
    serving_->ended = true;
    std::function<void()> end = std::move(serving_->end);
    lock.Unlock();
    if (end) {
      end();
    }
    lock.Lock();
  }

  // Resolves the hand-over of the queued rendezvous item as dropped.
  void drop_pending(UniqueLock& /*held*/) TARVO_REQUIRES(mu_) {
    if (handover_ != nullptr) {
      handover_->dropped = true;
      handover_ = nullptr;
    }
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> queue_ TARVO_GUARDED_BY(mu_);
  bool closed_ TARVO_GUARDED_BY(mu_) = false;
  std::size_t waiting_receivers_ TARVO_GUARDED_BY(mu_) = 0;
  // The hand-over of the rendezvous item queued, if any.
  Handover* handover_ TARVO_GUARDED_BY(mu_) = nullptr;
  std::unique_ptr<Serving> serving_ TARVO_GUARDED_BY(mu_);
  CancelCallback binding_;  // last: unregistered before the rest is destroyed
};

}  // namespace tarvo::core

namespace tarvo {
using core::Channel;
}  // namespace tarvo
