// Strand: the steps of one stream, run one at a time in the order they were
// posted, on the thread that posts when no step of the strand runs (a gRPC
// reaction, a timer, another stream's step). A stream served this way holds
// no thread of its own: its steps must never wait, only start reads and
// writes and post to other strands.
//
//   strand.Post([self] { self->OnWrote(ok); });
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <grpc/grpc.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/timer.h"

namespace tarvo::gateway {

class Strand {
 public:
  // Runs job after every job posted before it. When no job of the strand
  // runs, it (and every job posted meanwhile) runs here before Post
  // returns; otherwise it is left for the thread that runs them. The
  // strand must outlive the call: jobs that keep its owner alive do.
  void Post(std::function<void()> job) {
    {
      const core::MutexLock lock(mu_);
      jobs_.push_back(std::move(job));
      if (running_) {
        return;
      }
      running_ = true;
    }
    while (true) {
      std::function<void()> next;
      {
        const core::MutexLock lock(mu_);
        if (jobs_.empty()) {
          running_ = false;
          return;
        }
        next = std::move(jobs_.front());
        jobs_.pop_front();
      }
      next();
    }
  }

 private:
  core::Mutex mu_;
  std::deque<std::function<void()>> jobs_ TARVO_GUARDED_BY(mu_);
  bool running_ TARVO_GUARDED_BY(mu_) = false;
};

// How long a relay's write may take before it ends its call. To a caller:
// while one caller's answer waits, the robot's stream that answers it reads
// nothing for its other callers, so a caller that stops reading is cut off
// soon. To a robot: its connection carries messages of any size over the
// robot's own link and holds up only the callers of that robot, so it gets
// one heartbeat period before it is taken for dead. Like the HTTP server's
// socket deadlines these count real time: a test's manual clock moved past
// one while the write completes ends nothing.
inline constexpr std::chrono::milliseconds kCallerWriteLimit{500};
inline constexpr std::chrono::milliseconds kRobotWriteLimit{5000};

enum class WriteOutcome { kWritten, kFailed, kTimedOut };

// The frame of a callback-API call served on a strand: a reactor that owns
// itself until gRPC is done with it (OnDone), whose steps run on its strand,
// that finishes once, and never while a write of its own is in flight.
// Self gives Stepped the call's server context and provides Start(), its
// first step; a Self that writes also provides Written(WriteOutcome), which
// is told each write's outcome while the call has not ended, and must end
// the call on kTimedOut.
//
//   class Call final : public gateway::Stepped<Call, grpc::ServerWriteReactor<Out>> { ... };
//   return Call::Begin(args...);   // from the service's method
template <class Self, class Reactor>
class Stepped : public Reactor, public std::enable_shared_from_this<Self> {
 public:
  explicit Stepped(grpc::CallbackServerContext* call) : call_(call) {}

  void OnDone() override {
    // The last act: other holders may keep the object, never gRPC.
    std::shared_ptr<Self> keep = std::move(self_);
    keep.reset();
  }

  // Makes the call and runs its first step; the reactor gRPC is given.
  template <class... Args>
  static Reactor* Begin(Args&&... args) {
    auto call = std::make_shared<Self>(std::forward<Args>(args)...);
    call->self_ = call;
    call->Post([](Self& s) { s.Start(); });
    return call.get();
  }

  // Runs step(self) on the strand, the object kept alive meanwhile.
  template <class Step>
  void Post(Step step) {
    std::shared_ptr<Self> self = this->shared_from_this();
    strand_.Post([self, step = std::move(step)]() mutable { step(*self); });
  }
  std::weak_ptr<Self> Weak() { return this->weak_from_this(); }

 protected:
  grpc::CallbackServerContext* context() const { return call_; }
  bool ended() const { return ended_; }
  bool writing() const { return writing_; }

  // On the strand.
  void End(grpc::Status status) {
    if (ended_) {
      return;
    }
    ended_ = true;
    if (writing_) {
      pending_end_ = std::move(status);
      if (expired_) {
        Abort();
      }
      return;
    }
    this->Finish(std::move(status));
  }

  // Starts a write of message (kept by the caller until its outcome), none
  // being in flight. Its outcome goes to Self::Written; one that has not
  // completed within limit is kTimedOut, and once the call has ended the
  // stream is cancelled with the call's status, so that gRPC lets go of the
  // write and the finish goes out.
  template <class Message>
  void Write(const Message* message, std::chrono::milliseconds limit) {
    writing_ = true;
    const std::uint64_t generation = ++writes_;
    writeDeadline_ = std::chrono::steady_clock::now() + limit;
    ArmWriteLimit(generation, limit);
    this->StartWrite(message);
  }

  // From the call's OnWriteDone, on the strand.
  void WriteDone(bool ok) {
    writing_ = false;
    writeLimit_.stop();
    if (pending_end_) {
      this->Finish(std::move(*pending_end_));
      pending_end_.reset();
      return;
    }
    if (!ended_) {
      static_cast<Self&>(*this).Written(ok ? WriteOutcome::kWritten : WriteOutcome::kFailed);
    }
  }

 private:
  // The write's limit is checked when the timer fires, and again later
  // while the real clock has not reached it.
  void ArmWriteLimit(std::uint64_t generation, std::chrono::steady_clock::duration after) {
    writeLimit_.reset(after, [weak = Weak(), generation] {
      if (auto s = weak.lock()) {
        s->Post([generation](Self& c) { c.WriteLimitPassed(generation); });
      }
    });
  }
  void WriteLimitPassed(std::uint64_t generation) {
    if (!writing_ || generation != writes_ || expired_) {
      return;
    }
    if (const auto left = writeDeadline_ - std::chrono::steady_clock::now(); left > left.zero()) {
      ArmWriteLimit(generation, left);
      return;
    }
    expired_ = true;
    if (!ended_) {
      static_cast<Self&>(*this).Written(WriteOutcome::kTimedOut);
      End(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "timed out writing"));
      return;
    }
    Abort();
  }
  // Cancels the stream with the status the call ended with (an OK end
  // with none).
  void Abort() {
    if (!pending_end_ || pending_end_->ok()) {
      (void)grpc_call_cancel(call_->c_call(), nullptr);
      return;
    }
    (void)grpc_call_cancel_with_status(call_->c_call(), static_cast<grpc_status_code>(pending_end_->error_code()),
                                       pending_end_->error_message().c_str(), nullptr);
  }

  grpc::CallbackServerContext* call_;
  Strand strand_;
  std::shared_ptr<Self> self_;
  bool ended_ = false;
  bool writing_ = false;
  bool expired_ = false;
  std::uint64_t writes_ = 0;
  std::chrono::steady_clock::time_point writeDeadline_;
  std::optional<grpc::Status> pending_end_;
  // Last, so that it stops before the rest goes.
  core::Timer writeLimit_;
};

// An item one call offers to another that takes such items one at a time:
// taken (in the order offered), withdrawn by a giver that has gone, or
// refused when the taker ends. done runs once, when it is taken (true) or
// refused (false); never for a withdrawn one.
template <class T>
class Offer {
 public:
  Offer(T item, std::function<void(bool taken)> done) : item_(std::move(item)), done_(std::move(done)) {}
  // The taker's side: the item, when it was still offered.
  std::optional<T> Take() {
    int offered = 0;
    if (!state_.compare_exchange_strong(offered, 1)) {
      return std::nullopt;
    }
    T item = std::move(item_);
    auto done = std::move(done_);
    done(true);
    return item;
  }
  void Refuse() {
    int offered = 0;
    if (state_.compare_exchange_strong(offered, 2)) {
      auto done = std::move(done_);
      done(false);
    }
  }
  // The giver's side: true when it was still offered. The item and done
  // are let go at once.
  bool Withdraw() {
    int offered = 0;
    if (!state_.compare_exchange_strong(offered, 3)) {
      return false;
    }
    item_ = T();
    done_ = nullptr;
    return true;
  }

 private:
  std::atomic<int> state_{0};  // 0 offered, 1 taken, 2 refused, 3 withdrawn
  T item_;
  std::function<void(bool)> done_;
};

// What the taker of an OfferQueue is told: an item was offered, or the queue
// was closed.
class OfferSink {
 public:
  virtual ~OfferSink() = default;
  virtual void Offered() = 0;
  virtual void Closed() = 0;
};

// The offers to one taker, oldest first (Item has Refuse() and Withdraw()):
// a giver offers, the taker attached as a sink is told and takes them one at
// a time, a giver that goes first withdraws its offer, which leaves the
// queue at once, and a close refuses every offer, now and later.
// Thread-safe.
template <class Item>
class OfferQueue {
 public:
  // False once the queue is closed.
  bool Offer(std::shared_ptr<Item> item) {
    std::shared_ptr<OfferSink> sink;
    {
      const core::MutexLock lock(mu_);
      if (closed_) {
        return false;
      }
      offered_.push_back(std::move(item));
      sink = sink_.lock();
    }
    if (sink != nullptr) {
      sink->Offered();
    }
    return true;
  }
  // The oldest item still offered, or null.
  std::shared_ptr<Item> Next() {
    const core::MutexLock lock(mu_);
    if (offered_.empty()) {
      return nullptr;
    }
    std::shared_ptr<Item> next = std::move(offered_.front());
    offered_.pop_front();
    return next;
  }
  // The giver's side: true when item was still offered. It leaves the
  // queue, whose other offers keep their order.
  bool Withdraw(const std::shared_ptr<Item>& item) {
    if (!item->Withdraw()) {
      return false;
    }
    std::shared_ptr<Item> gone;
    {
      const core::MutexLock lock(mu_);
      if (auto at = std::find(offered_.begin(), offered_.end(), item); at != offered_.end()) {
        gone = std::move(*at);
        offered_.erase(at);
      }
    }
    return true;
  }
  // The offers not yet taken.
  std::size_t size() const {
    const core::MutexLock lock(mu_);
    return offered_.size();
  }
  void Close() {
    std::deque<std::shared_ptr<Item>> refused;
    std::shared_ptr<OfferSink> sink;
    {
      const core::MutexLock lock(mu_);
      if (closed_) {
        return;
      }
      closed_ = true;
      refused.swap(offered_);
      sink = sink_.lock();
    }
    for (const auto& item : refused) {
      item->Refuse();
    }
    if (sink != nullptr) {
      sink->Closed();
    }
  }
  bool closed() const {
    const core::MutexLock lock(mu_);
    return closed_;
  }
  void Attach(std::weak_ptr<OfferSink> sink) {
    const core::MutexLock lock(mu_);
    sink_ = std::move(sink);
  }

 private:
  mutable core::Mutex mu_;
  std::deque<std::shared_ptr<Item>> offered_ TARVO_GUARDED_BY(mu_);
  bool closed_ TARVO_GUARDED_BY(mu_) = false;
  std::weak_ptr<OfferSink> sink_ TARVO_GUARDED_BY(mu_);
};

// A call refused before any of its steps: a reactor of the call's kind that
// finishes at once with the status and deletes itself once gRPC is done
// with it.
//
//   return gateway::Refused<grpc::ServerUnaryReactor>(std::move(refusal));
template <class Reactor>
Reactor* Refused(grpc::Status status) {
  class Refusal final : public Reactor {
   public:
    explicit Refusal(grpc::Status s) { this->Finish(std::move(s)); }
    void OnDone() override { delete this; }
  };
  return new Refusal(std::move(status));
}

}  // namespace tarvo::gateway
