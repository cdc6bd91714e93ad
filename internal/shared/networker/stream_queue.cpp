#include "internal/shared/networker/stream_queue.h"

#include <grpc/support/time.h>
#include <pthread.h>

#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>

#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::networker {

namespace {

// One queue and its thread, from the first member's join to the last one's
// leave.
struct Generation {
  grpc::CompletionQueue cq;
  std::jthread thread;
  std::shared_ptr<core::EndMark> end = std::make_shared<core::EndMark>();
};

// The process's queue: never destroyed, so members held by static objects
// can still leave during exit.
struct Queue {
  core::Mutex mu;
  std::size_t members TARVO_GUARDED_BY(mu) = 0;
  std::shared_ptr<Generation> current TARVO_GUARDED_BY(mu);

  static Queue& Instance() {
    static auto* const queue = new Queue;
    return *queue;
  }
};

thread_local bool t_on_queue_thread = false;

}  // namespace

struct QueueAccess {
  static void Loop(Generation& g) {
    t_on_queue_thread = true;
    void* tag = nullptr;
    bool ok = false;
    while (g.cq.Next(&tag, &ok)) {
      auto* op = static_cast<StreamQueue::Op*>(tag);
      // Taken out first: the completion may start the operation again, or
      // end what owns it.
      std::function<void(bool)> done = std::move(op->done_);
      op->done_ = nullptr;
      if (done) {
        done(ok);
      }
    }
    g.end->set();
  }
  static Generation& Of(const StreamQueue::Member& m) { return *static_cast<Generation*>(m.generation_.get()); }
};

StreamQueue::Member::~Member() {
  Queue& q = Queue::Instance();
  std::shared_ptr<Generation> ending;
  {
    const core::MutexLock lock(q.mu);
    if (--q.members == 0) {
      ending = std::move(q.current);
    }
  }
  generation_.reset();
  if (ending == nullptr) {
    return;
  }
  // Every member's operations have completed: the queue drains at once.
  ending->cq.Shutdown();
  if (std::this_thread::get_id() == ending->thread.get_id()) {
    // The last member left from a completion: the thread cannot join
    // itself, and its queue must outlive it.
    std::shared_ptr<const core::EndMark> mark = ending->end;
    std::jthread thread = std::move(ending->thread);
    core::Reap(std::move(thread), std::move(mark), ending);
    return;
  }
  ending->thread.join();
}

grpc::CompletionQueue* StreamQueue::Member::cq() const { return &QueueAccess::Of(*this).cq; }

Result<std::unique_ptr<StreamQueue::Member>> StreamQueue::Join() {
  Queue& q = Queue::Instance();
  const core::MutexLock lock(q.mu);
  if (q.members == 0) {
    auto generation = std::make_shared<Generation>();
    Generation* raw = generation.get();
    // A thread the system refuses (a limit on threads or memory) fails the
    // join; no generation is left behind. The thread stays a plain one: the
    // generation it serves must outlive it when the last member leaves from
    // a completion, which the reaper sees to (Member::~Member).
    try {
      raw->thread = std::jthread([raw] { QueueAccess::Loop(*raw); });
    } catch (const std::system_error& refused) {
      return Fail("failed to start the stream queue's thread: {}", refused.code().message());
    }
    // Named from here, so that it carries its name from its first moment.
    (void)::pthread_setname_np(raw->thread.native_handle(), "stream-queue");
    q.current = std::move(generation);
  }
  ++q.members;
  return std::unique_ptr<Member>(new Member(q.current));
}

bool StreamQueue::Running() {
  Queue& q = Queue::Instance();
  const core::MutexLock lock(q.mu);
  return q.current != nullptr;
}

bool StreamQueue::OnQueueThread() { return t_on_queue_thread; }

Result<std::shared_ptr<QueueAlarm>> QueueAlarm::Arm(std::chrono::steady_clock::duration after,
                                                    std::function<void(bool fired)> fn) {
  auto member = StreamQueue::Join();
  if (!member) {
    return Fail(std::move(member.error()));
  }
  std::shared_ptr<QueueAlarm> alarm(new QueueAlarm);
  alarm->member_ = std::move(*member);
  alarm->self_ = alarm;
  alarm->op_.Then([raw = alarm.get(), fn = std::move(fn)](bool fired) {
    fn(fired);
    // May destroy the alarm and its membership: its last use.
    std::shared_ptr<QueueAlarm> self = std::move(raw->self_);
  });
  // On the monotonic clock: a change of the wall clock neither fires nor
  // holds it.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
  const gpr_timespec deadline =
      gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC), gpr_time_from_nanos(ns > 0 ? ns : 0, GPR_TIMESPAN));
  alarm->alarm_.Set(alarm->member_->cq(), deadline, alarm->op_.tag());
  return alarm;
}

}  // namespace tarvo::networker
