/*
 * Keeps the end of each context in a tree of CancelNodes, where a child owns its parent and the
 * parent reaches the child only through a stop callback holding a weak reference. A CancelFunc,
 * the scheduler's timer, the parent's callback and a done() that notices a passed deadline all go
 * through CancelNode::cancel, which records the reason and then requests stop. That request wakes
 * waiters, runs callbacks and carries the end down to the children. Values live apart from this,
 * in immutable linked nodes that contexts share.
 */
#include "corelib/core/context.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "corelib/core/mutex.h"
#include "corelib/core/scheduler.h"

namespace tarvo::core {

const ErrorKind ErrCanceled("context canceled");
const ErrorKind ErrDeadlineExceeded("context deadline exceeded");

namespace {
enum Reason : int { kLive = 0, kReasonCanceled = 1, kReasonDeadline = 2 };
}  // namespace

struct Context::CancelNode {
  std::shared_ptr<CancelNode> parent;
  std::stop_source source;
  std::atomic<int> reason{kLive};
  // Settled by MakeChild and WithDeadline before the node is handed out, so it is read without a
  // lock.
  std::optional<Clock::time_point> deadline;
  Scheduler::Id deadline_timer = 0;
  // Cancels this node when the parent ends; destroyed first (declared last).
  std::optional<std::stop_callback<std::function<void()>>> parent_link;

  ~CancelNode() {
    // The link's callback reads the parent through a raw pointer. Resetting the link waits for a
    // run on another thread while the parent member still holds that node.
    parent_link.reset();
    if (deadline_timer != 0) {
      Scheduler::Instance().cancel(deadline_timer);
    }
  }

  // The first caller to replace kLive wins, so a timer that fires after a cancel leaves
  // kReasonCanceled in place. The reason is stored before the stop request because callbacks and
  // woken waiters read it.
  void cancel(int why) {
    int expected = kLive;
    if (reason.compare_exchange_strong(expected, why)) {
      source.request_stop();
    }
  }

  bool done() {
    if (source.stop_requested()) {
      return true;
    }
    // A passed deadline counts even before the scheduler's timer has run, and cancel() records the
    // reason that status() reads next.
    if (deadline && Clock::now() >= *deadline) {
      cancel(kReasonDeadline);
      return true;
    }
    return false;
  }
};

struct Context::ValueNode {
  std::shared_ptr<const ValueNode> parent;
  std::type_index key;
  std::shared_ptr<void> value;
};

Context::Context() {
  static const std::shared_ptr<CancelNode> background = std::make_shared<CancelNode>();
  cancel_ = background;
}

bool Context::done() const { return cancel_->done(); }

Status Context::status() const {
  if (!done()) {
    return Ok();
  }
  if (cancel_->reason.load() == kReasonDeadline) {
    return Fail(ErrDeadlineExceeded);
  }
  return Fail(ErrCanceled);
}

std::optional<Context::Clock::time_point> Context::deadline() const { return cancel_->deadline; }

std::stop_token Context::stop_token() const { return cancel_->source.get_token(); }

CancelCallback Context::on_cancel(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(cancel_->source.get_token(), std::move(fn));
}

void Context::wait() const {
  Mutex mu;
  std::condition_variable_any cv;
  UniqueLock lock(mu);
  // The predicate is always false, so only the stop token ends this wait; a deadline gets here
  // through the node's timer.
  lock.Wait(cv, stop_token(), [] { return false; });
}

bool Context::wait_until(Clock::time_point t) const {
  if (done()) {
    return false;
  }
  if (ManualClockInstalled()) {
    // Manual time has no deadline a condition variable could wait for: the
    // scheduler wakes this wait when the clock is advanced past t.
    struct Wake {
      Mutex mu;
      std::condition_variable_any cv;
      bool due TARVO_GUARDED_BY(mu) = false;
    };
    // Owned jointly with the scheduled callback, so the mutex and condition variable last until
    // both are finished with them.
    auto wake = std::make_shared<Wake>();
    const Scheduler::Id id = Scheduler::Instance().schedule(t, [wake] {
      MutexLock lock(wake->mu);
      wake->due = true;
      wake->cv.notify_all();
    });
    {
      UniqueLock lock(wake->mu);
      lock.Wait(wake->cv, stop_token(), [&]() TARVO_REQUIRES(wake->mu) { return wake->due; });
    }
    Scheduler::Instance().cancel(id);
    return !done();
  }
  Mutex mu;
  std::condition_variable_any cv;
  UniqueLock lock(mu);
  lock.WaitUntil(cv, stop_token(), t, [] { return false; });
  return !done();
}

bool Context::wait_for(Clock::duration d) const { return wait_until(SaturatingAdd(Clock::now(), d)); }

std::shared_ptr<void> Context::find_value(std::type_index key) const {
  // Searches nearest first, so a key added again hides the parent's value, even when the newer
  // value is null.
  for (const ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) {
      return n->value;
    }
  }
  return nullptr;
}

std::shared_ptr<const Context::ValueNode> Context::add_value(std::shared_ptr<const ValueNode> parent,
                                                             std::type_index key, std::shared_ptr<void> value) {
  return std::make_shared<const ValueNode>(ValueNode{std::move(parent), key, std::move(value)});
}

void CancelFunc::operator()() const {
  // Holding the node weakly means a CancelFunc does not keep its context alive, and a call after
  // the node is gone does nothing.
  if (auto node = node_.lock()) {
    node->cancel(kReasonCanceled);
  }
}

namespace {

std::shared_ptr<Context::CancelNode> MakeChild(const std::shared_ptr<Context::CancelNode>& parent) {
  auto child = std::make_shared<Context::CancelNode>();
  child->parent = parent;
  child->deadline = parent->deadline;
  // The child is held for the whole of its cancellation: a callback of its own
  // may drop the last reference to it (a component destroyed when its context
  // ends) while its stop source is still running callbacks.
  std::weak_ptr<Context::CancelNode> weak = child;
  Context::CancelNode* up = parent.get();
  // If the parent has already ended, emplace runs this callback at once and the child is returned
  // ended, with the parent's reason.
  child->parent_link.emplace(parent->source.get_token(), std::function<void()>([weak, up] {
                               const int why = up->reason.load();
                               if (auto held = weak.lock()) {
                                 held->cancel(why == kLive ? kReasonCanceled : why);
                               }
                             }));
  return child;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto node = MakeChild(parent.cancel_);
  return {Context(node, parent.values_), CancelFunc(node)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto node = MakeChild(parent.cancel_);
  // A deadline no earlier than the inherited one needs no timer: with 20ms on the parent and 1h
  // asked for here, the child keeps 20ms and ends through its parent link.
  if (!node->deadline || deadline < *node->deadline) {
    node->deadline = deadline;
    if (Context::Clock::now() >= deadline) {
      node->cancel(kReasonDeadline);
    } else {
      // A strong reference would let the pending timer keep an abandoned node alive, and the
      // destructor that cancels the timer could not run.
      std::weak_ptr<Context::CancelNode> weak = node;
      node->deadline_timer = Scheduler::Instance().schedule(deadline, [weak] {
        if (auto n = weak.lock()) {
          n->cancel(kReasonDeadline);
        }
      });
    }
  }
  return {Context(node, parent.values_), CancelFunc(node)};
}

}  // namespace tarvo::core
