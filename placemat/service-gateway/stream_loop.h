// The frame every relay stream shares: a callback-API call whose steps run
// one at a time, in the order they were posted, on a thread of its
// service's step pool (StreamHost). Nothing else runs them: gRPC's
// reactions, the heartbeat and watchdog timers and other streams only post,
// so an open stream with nothing to do holds no thread, and a step may wait
// (within the hand-over limits) without holding up gRPC or the timers.
//
// Events come through one queue in order: each message read (the next read
// starts only once the last has been handled), the heartbeat and watchdog
// ticks, and the items other streams hand over. A write keeps the events
// that come meanwhile until it has completed, failed or waited out the
// write limit; its outcome goes to the step it was given.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/pool.h"
#include "corelib/core/timer.h"
#include "internal/shared/gateway/strand.h"
#include "placemat/service-gateway/handoff.h"

namespace tarvo::placemat::service_gateway {

inline constexpr std::chrono::milliseconds kWriteLimit{500};
inline constexpr std::chrono::seconds kHeartbeatPeriod{2};
inline constexpr std::chrono::seconds kWatchdogLimit{5};

// The most threads one service's streams run their steps on. Steps take
// microseconds, save those that wait out a bounded hand-over (Handoff: at
// most kStepWaitLimit for the receiver's steps to come to the item, then
// 50 ms of the receiver's own wait): the three services of a gateway hold
// at most 48 threads, well inside the 128 of the server's resource quota.
inline constexpr std::size_t kStepThreads = 16;

// Where the streams of one service run their steps: a pool of at most
// kStepThreads, whose threads start when steps come and end after a short
// linger, and the count of the streams alive, which the host's end waits
// for. Past the cap steps wait in order for a thread. That can hold up no
// stream for good: every wait a step makes ends by itself within its limit
// (the hand-overs, the hang-up, the writer lock a registration holds while
// it hangs up), whether or not the stream it waits for gets a thread, so the
// threads always come free. A hand-over whose taker has no thread within
// kStepWaitLimit ends as one the taker did not take in time.
//
// A stream may instead start on the host's lane, a pool of one thread
// ("svc-gw-start") apart from the steps: a receiver's registration, which
// hangs up the old receiver of its key under the table's writer lock and
// waits for it. Such starts run one at a time under that lock anyway; on
// the lane, the ones waiting for the lock hold no step thread, so the old
// receivers' steps they wait for never queue behind them.
class StreamHost {
 public:
  explicit StreamHost(std::string name)
      : pool_(Context::Background(), std::move(name), kLinger, kStepThreads),
        lane_(Context::Background(), "svc-gw-start", kLinger, 1) {}
  // Waits until every stream has gone, then for the steps still given.
  ~StreamHost() {
    {
      core::UniqueLock lock(mu_);
      lock.Wait(gone_, [&]() TARVO_REQUIRES(mu_) { return live_ == 0; });
    }
    lane_.stop();
    pool_.stop();
  }
  StreamHost(const StreamHost&) = delete;
  StreamHost& operator=(const StreamHost&) = delete;

  // Runs job on a thread of the pool; on this one when the system refuses
  // the pool a thread.
  void Run(std::function<void()> job) { RunOn(pool_, std::move(job)); }
  // As Run, on the lane.
  void RunOnLane(std::function<void()> job) { RunOn(lane_, std::move(job)); }

  // A stream's presence, held for its life.
  class Presence {
   public:
    explicit Presence(StreamHost& host) : host_(host) {
      const core::MutexLock lock(host_.mu_);
      ++host_.live_;
    }
    ~Presence() {
      const core::MutexLock lock(host_.mu_);
      --host_.live_;
      host_.gone_.notify_all();
    }
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

   private:
    StreamHost& host_;
  };

 private:
  static constexpr std::chrono::milliseconds kLinger{200};

  static void RunOn(core::Pool& pool, std::function<void()> job) {
    std::function<void()> kept = job;
    if (!pool.spawn([job = std::move(job)](const Context&) { job(); })) {
      kept();
    }
  }

  core::Mutex mu_;
  std::condition_variable gone_;
  std::size_t live_ TARVO_GUARDED_BY(mu_) = 0;
  core::Pool pool_;
  core::Pool lane_;
};

enum class WriteOutcome { kWritten, kFailed, kTimedOut };

struct Heartbeat {
  std::uint64_t generation;
};
struct Watchdog {
  std::uint64_t generation;
};

// The frame of a call (Reactor: a server write or bidi reactor writing Out)
// whose events are Event. Self, the call, provides
//   void Start();                                    its first step
//   std::optional<grpc::Status> Handle(E&);          for each kind E of Event
//   void ContextEnded();                             the call's context ended
//   void Leave(const grpc::Status&);                 what it does before it finishes
// and, when it declares them,
//   void Waits(Event&);    an event given waits behind a write in flight
//   void Dropped(Event&);  an event given is dropped: the call has ended
template <class Self, class Reactor, class Out, class Event>
class StreamLoop : public Reactor, public std::enable_shared_from_this<Self> {
 public:
  using Step = std::function<void(Self&)>;
  using Then = std::function<std::optional<grpc::Status>(Self&, WriteOutcome)>;

  // Whether the call's first steps run on its host's lane rather than its
  // step pool (a call whose start may wait on other streams under a lock);
  // a Self that needs it declares its own, true.
  static constexpr bool kStartsOnLane = false;

  StreamLoop(StreamHost& host, Context ctx) : host_(host), presence_(host) {
    auto [stream, cancel] = WithCancel(ctx);
    ctx_ = std::move(stream);
    cancel_ = std::move(cancel);
  }

  // The reactor gRPC is given: the call, owning itself until OnDone, its
  // first step posted; for a refused call, one that finishes at once.
  template <class... Args>
  static Reactor* Begin(StreamHost& host, std::expected<Context, grpc::Status> admitted, Args&&... args) {
    if (!admitted) {
      return ::tarvo::gateway::Refused<Reactor>(std::move(admitted.error()));
    }
    auto call = std::make_shared<Self>(host, std::move(*admitted), std::forward<Args>(args)...);
    call->self_ = call;
    // The first step posted: nothing else can post before it.
    call->Enqueue(Self::kStartsOnLane, [](Self& s) {
      std::weak_ptr<Self> weak = s.weak_from_this();
      s.ctxEnd_ = s.ctx_.on_cancel([weak] {
        if (auto held = weak.lock()) {
          held->Post([](Self& c) {
            if (!c.ended_) {
              c.ContextEnded();
            }
          });
        }
      });
      if (!s.ended_) {
        s.Start();
      }
    });
    return call.get();
  }

  void OnWriteDone(bool ok) override {
    Post([ok](Self& s) { s.WriteDone(ok); });
  }
  void OnCancel() override { cancel_(); }
  void OnDone() override {
    // The last act of gRPC: the call may live on in steps still posted.
    std::shared_ptr<Self> keep = std::move(self_);
    keep.reset();
  }

  // Runs step(self) after every step posted before it, on the host's pool.
  void Post(Step step) { Enqueue(false, std::move(step)); }

  // Queues an event for the call; false once it has ended. Thread-safe.
  bool Give(Event event) {
    if (over_.load()) {
      return false;
    }
    Post([event = std::move(event)](Self& s) mutable { s.Arrive(std::move(event)); });
    return true;
  }

 protected:
  Self& self() { return static_cast<Self&>(*this); }
  const Context& ctx() const { return ctx_; }
  bool ended() const { return ended_; }
  std::weak_ptr<Self> Weak() { return this->weak_from_this(); }

  // Handles the events given so far, unless a write is in flight.
  void Arrive(Event event) {
    if (ended_) {
      Drop(event);
      return;
    }
    held_.push_back(std::move(event));
    Drain();
  }
  void Drain() {
    while (!ended_ && !writing_ && !held_.empty()) {
      Event next = std::move(held_.front());
      held_.pop_front();
      std::optional<grpc::Status> end = std::visit([this](auto& e) { return self().Handle(e); }, next);
      if (end) {
        End(std::move(*end));
      }
    }
    if constexpr (requires(Self& s, Event& e) { s.Waits(e); }) {
      if (!ended_ && writing_) {
        for (Event& e : held_) {
          self().Waits(e);
        }
      }
    }
  }

  // Writes message; then gets its outcome once it is written, has failed or
  // has waited out kWriteLimit, and ends the call with the status it gives.
  // A write that has waited out its limit is still gRPC's: a later one
  // starts once it has completed, within its own limit.
  void Write(Out message, Then then) {
    writing_ = true;
    then_ = std::move(then);
    if (inFlight_) {
      queued_ = std::move(message);
    } else {
      StartOut(std::move(message));
    }
    ArmWriteLimit();
  }

  void RestartHeartbeat() {
    const std::uint64_t generation = ++heartbeatGeneration_;
    heartbeat_.reset(kHeartbeatPeriod, [weak = Weak(), generation] {
      if (auto s = weak.lock()) {
        (void)s->Give(Heartbeat{generation});
      }
    });
  }
  void RestartWatchdog() {
    const std::uint64_t generation = ++watchdogGeneration_;
    watchdog_.reset(kWatchdogLimit, [weak = Weak(), generation] {
      if (auto s = weak.lock()) {
        (void)s->Give(Watchdog{generation});
      }
    });
  }
  bool Current(const Heartbeat& tick) const { return tick.generation == heartbeatGeneration_; }
  bool Current(const Watchdog& tick) const { return tick.generation == watchdogGeneration_; }

  // Writes the heartbeat of a current tick and arms the next one; the
  // call's end when the write fails or times out.
  std::optional<grpc::Status> SendHeartbeat(const Heartbeat& tick, logging::Logger log) {
    if (!Current(tick)) {
      return std::nullopt;
    }
    Out heartbeat;
    heartbeat.mutable_heartbeat();
    Write(std::move(heartbeat), [log = std::move(log)](Self& s, WriteOutcome outcome) -> std::optional<grpc::Status> {
      switch (outcome) {
        case WriteOutcome::kWritten:
          s.RestartHeartbeat();
          return std::nullopt;
        case WriteOutcome::kFailed:
          log.warn("failed to send heartbeat", {{"error", "EOF"}});
          return grpc::Status(grpc::StatusCode::ABORTED, "failed to send heartbeat: EOF");
        case WriteOutcome::kTimedOut:
          break;
      }
      log.warn("timed out sending heartbeat");
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "timed out sending heartbeat");
    });
    return std::nullopt;
  }

  // Ends the call once: its own leaving steps, then the finish. Events
  // given later are dropped.
  void End(grpc::Status status) {
    if (ended_) {
      return;
    }
    ended_ = true;
    over_.store(true);
    for (Event& e : held_) {
      Drop(e);
    }
    held_.clear();
    heartbeat_.stop();
    watchdog_.stop();
    writeLimit_.stop();
    then_ = nullptr;
    self().Leave(status);
    cancel_();
    this->Finish(std::move(status));
  }

 private:
  void Drop(Event& event) {
    if constexpr (requires(Self& s, Event& e) { s.Dropped(e); }) {
      self().Dropped(event);
    }
  }

  // Queues step; when no run of the call's steps is under way, starts one
  // on the host's pool, or its lane.
  void Enqueue(bool lane, Step step) {
    {
      const core::MutexLock lock(mu_);
      steps_.push_back(std::move(step));
      if (scheduled_) {
        return;
      }
      scheduled_ = true;
    }
    std::shared_ptr<Self> self = this->shared_from_this();
    auto run = [self] { self->RunSteps(); };
    if (lane) {
      host_.RunOnLane(std::move(run));
    } else {
      host_.Run(std::move(run));
    }
  }

  void RunSteps() {
    while (true) {
      Step next;
      {
        const core::MutexLock lock(mu_);
        if (steps_.empty()) {
          scheduled_ = false;
          return;
        }
        next = std::move(steps_.front());
        steps_.pop_front();
      }
      next(self());
    }
  }

  void StartOut(Out message) {
    out_ = std::move(message);
    inFlight_ = true;
    this->StartWrite(&out_);
  }
  void ArmWriteLimit() {
    const std::uint64_t generation = ++writeGeneration_;
    writeLimit_.reset(kWriteLimit, [weak = Weak(), generation] {
      if (auto s = weak.lock()) {
        s->Post([generation](Self& c) { c.WriteTimedOut(generation); });
      }
    });
  }
  void WriteDone(bool ok) {
    inFlight_ = false;
    if (ended_) {
      return;
    }
    if (queued_) {
      StartOut(std::move(*queued_));
      queued_.reset();
      ArmWriteLimit();
      return;
    }
    if (!writing_) {
      return;  // it had waited out its limit
    }
    writeLimit_.stop();
    Resolve(ok ? WriteOutcome::kWritten : WriteOutcome::kFailed);
  }
  void WriteTimedOut(std::uint64_t generation) {
    if (ended_ || !writing_ || generation != writeGeneration_) {
      return;
    }
    queued_.reset();
    Resolve(WriteOutcome::kTimedOut);
  }
  void Resolve(WriteOutcome outcome) {
    writing_ = false;
    Then then = std::move(then_);
    then_ = nullptr;
    if (std::optional<grpc::Status> end = then(self(), outcome)) {
      End(std::move(*end));
      return;
    }
    Drain();
  }

  StreamHost& host_;
  StreamHost::Presence presence_;
  Context ctx_;
  CancelFunc cancel_;
  CancelCallback ctxEnd_;
  std::shared_ptr<Self> self_;

  core::Mutex mu_;
  std::deque<Step> steps_ TARVO_GUARDED_BY(mu_);
  bool scheduled_ TARVO_GUARDED_BY(mu_) = false;
  std::atomic<bool> over_{false};

  // On the call's steps only.
  bool ended_ = false;
  std::deque<Event> held_;
  bool writing_ = false;   // a write's outcome is awaited
  bool inFlight_ = false;  // gRPC holds a write of the call's
  Out out_;
  std::optional<Out> queued_;
  Then then_;
  std::uint64_t writeGeneration_ = 0;
  std::uint64_t heartbeatGeneration_ = 0;
  std::uint64_t watchdogGeneration_ = 0;
  // Last, so that they stop before the rest goes.
  core::Timer writeLimit_;
  core::Timer heartbeat_;
  core::Timer watchdog_;
};

// A message read, or none once the read side has ended.
template <class In>
struct ReadEvent {
  std::optional<In> message;
};

// The frame of a bidirectional relay stream: reads are its events too.
template <class Self, class In, class Out, class Extra>
class BidiLoop
    : public StreamLoop<Self, grpc::ServerBidiReactor<In, Out>, Out, std::variant<ReadEvent<In>, Heartbeat, Watchdog, Extra>> {
 public:
  using Event = std::variant<ReadEvent<In>, Heartbeat, Watchdog, Extra>;
  using Base = StreamLoop<Self, grpc::ServerBidiReactor<In, Out>, Out, Event>;
  using Read = ReadEvent<In>;
  using Base::Base;

  void OnReadDone(bool ok) override {
    // No read starts before this one has been handled: in_ is free to take.
    if (ok) {
      (void)this->Give(Event(Read{std::move(in_)}));
    } else {
      (void)this->Give(Event(Read{std::nullopt}));
    }
  }

 protected:
  void ReadNext() { this->StartRead(&in_); }

 private:
  In in_;
};

}  // namespace tarvo::placemat::service_gateway
