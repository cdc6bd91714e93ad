// The process's one completion queue for the agent's streams to the
// platform, and the one thread that serves it: every stream's reads,
// writes and ends complete on that thread, so an open stream costs no
// thread of its own, and a message that arrives wakes one thread, not a
// poller and then the stream's reader.
//
//   auto member = StreamQueue::Join();          // while the stream lives
//   auto stream = stub.PrepareAsyncMethod(&call, (*member)->cq());
//   op.Then([](bool ok) { ... });                // on the queue's thread
//   stream->Read(&message, &op);
//
// The thread runs only while some member lives; the last member's leave
// shuts the queue down and ends the thread. A member leaves only once every
// operation it started has completed. Completions run one at a time on the
// queue's thread, so each must be short: hand the message on, set a flag,
// start the next operation; never wait for another completion.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/completion_queue.h>

#include <chrono>
#include <functional>
#include <memory>

#include "corelib/core/error.h"

namespace tarvo::networker {

struct QueueAccess;

class StreamQueue {
 public:
  // One operation's completion: a tag for the queue, and what runs on the
  // queue's thread when the operation completes (ok: it succeeded; for an
  // alarm, it fired rather than being cancelled). An operation is started
  // again only after its completion has run.
  class Op {
   public:
    Op() = default;
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    // What the next completion runs.
    void Then(std::function<void(bool ok)> done) { done_ = std::move(done); }
    void* tag() { return this; }

   private:
    friend struct QueueAccess;
    std::function<void(bool ok)> done_;
  };

  class Member {
   public:
    ~Member();
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    grpc::CompletionQueue* cq() const;

   private:
    friend class StreamQueue;
    friend struct QueueAccess;
    explicit Member(std::shared_ptr<void> generation) : generation_(std::move(generation)) {}
    std::shared_ptr<void> generation_;
  };

  // A membership; the queue's thread runs while one lives. Fails with the
  // system's refusal when the queue's thread is to start and cannot.
  static Result<std::unique_ptr<Member>> Join();
  // Whether the queue's thread runs (for tests of the thread's life).
  static bool Running();
  // Whether the caller runs on the queue's thread.
  static bool OnQueueThread();
};

// Runs fn on the queue's thread once `after` has passed on real time (a
// wait on the transport's time, not the agent clock's), unless Cancel comes
// first. It is a member of the queue of its own, and lives until its
// completion has run, whatever Cancel says.
class QueueAlarm {
 public:
  // Arms it: fn(true) when due, fn(false) soon after Cancel. Fails as Join
  // does (fn is then never called).
  static Result<std::shared_ptr<QueueAlarm>> Arm(std::chrono::steady_clock::duration after,
                                                 std::function<void(bool fired)> fn);
  void Cancel() { alarm_.Cancel(); }

 private:
  QueueAlarm() = default;
  std::unique_ptr<StreamQueue::Member> member_;
  grpc::Alarm alarm_;
  StreamQueue::Op op_;
  std::shared_ptr<QueueAlarm> self_;  // until the completion has run
};

}  // namespace tarvo::networker
