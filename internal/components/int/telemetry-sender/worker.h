// One worker per telemetry source, and the registry that makes, switches and
// removes them.
//
// A worker caches its source's messages on a caching queue's task (in
// arrival order, each numbered by the worker's sequence; the client's workers
// share one queue, a worker made alone has its own) and, while it has
// work, sends them on its send loop through the source's dispatch: the next
// entry still worth sending, back to back, learning the network delay from
// each send, skipping entries that would arrive too late and backing off
// after failures. The loop starts when a message is cached or dispatching
// begins and ends after an idle time-out (never while paused or recording)
// or when the worker stops. It holds no thread of its own: it runs in steps
// on a send pool that the client's workers share (a worker made alone has
// its own), one step of a worker at a time and in order, each until the
// loop would wait; its timers post into its inbox, and what arrives there
// hands the worker back to the pool.
//
// Its running state follows three flags: "dispatch" (the platform
// subscribed), "record" (the platform records) and "healthy" (the
// configuration stream is up): dispatch and healthy send, dispatch alone
// pauses, record alone caches without sending, neither drops what arrives.
//
// The registry keeps one worker per source text and takes its lock for every
// operation; creation runs under its write lock, so concurrent first messages
// of one source make one worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/backoff.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/components/int/telemetry-sender/message.h"
#include "internal/shared/sender-stats/stats.h"
#include "internal/shared/telemetry-cache/cache.h"
#include "internal/shared/transportconfig/transportconfig.h"

namespace tarvo::kinds::telemetry_sender {

// Sends one cached entry of a source.
class MessageDispatch {
 public:
  virtual ~MessageDispatch() = default;
  // After a failed Send: whether to wait before the next attempt.
  virtual bool BackoffRequired() = 0;
  // Abandons the send in progress and the source's open stream.
  virtual void Cancel() = 0;
  // Payload bytes of the last successful send; 0 after a failure.
  virtual std::int64_t LastSentPayloadSize() = 0;
  virtual transportconfig::TxPolicy Policy() = 0;
  // Ok only once the platform has taken the entry; ErrMessageOversize or
  // ErrMessageUnsendable for entries that can never go; ErrDeadlineExceeded
  // when no answer came within timeout; anything else may pass later.
  virtual Status Send(const Context& ctx, const telemetry_cache::Cacheable& item, std::chrono::nanoseconds timeout) = 0;
  // Send, running meanwhile exactly once before it returns: a way of
  // sending that waits for an answer runs it while the entry is on its way
  // and the answer not yet read, any other before it sends. For the loop's
  // own work that the send does not need (removing what earlier sends
  // delivered), which then costs the loop no time of its own.
  using Meanwhile = std::function<void()>;
  virtual Status SendWhile(const Context& ctx, const telemetry_cache::Cacheable& item, std::chrono::nanoseconds timeout,
                           const Meanwhile& meanwhile) {
    meanwhile();
    return Send(ctx, item, timeout);
  }
  // Called on the caching queue's task as a message is cached: encodes its payload for
  // the source ahead of its Send, so the send loop finds it encoded. Changes
  // no outcome: what fails here fails again at Send.
  virtual void EncodeAhead(const types::TelemetryMessage& /*message*/) {}
  // Whether the send loop sends a backlog in bursts: several entries in one
  // step, each told whether another follows it at once (a stream then
  // leaves all but the burst's last in its buffer, to go out with it).
  virtual bool SendsInBursts() { return false; }
  // The next Send is followed at once by another (more), or ends the burst.
  virtual void FollowedAtOnce(bool /*more*/) {}
  // Puts out whatever a burst left buffered, when its last entry did not go
  // after all.
  virtual void Flush() {}
};

class Worker;

// Caches the accepted messages of one or more workers on one task, in
// arrival order: what has queued up behind a worker's first message is
// cached with it, in one go. The task starts with the first message and
// ends with the queue. Every worker that puts into the queue must be gone
// before it.
class CachingQueue {
 public:
  CachingQueue() = default;
  ~CachingQueue();
  CachingQueue(const CachingQueue&) = delete;
  CachingQueue& operator=(const CachingQueue&) = delete;

  // Never waits.
  void Put(Worker* worker, types::TelemetryMessagePtr message);

 private:
  struct Job {
    Worker* worker;
    types::TelemetryMessagePtr message;
  };
  void Run(const Context& ctx);

  core::Channel<Job> jobs_;
  core::Mutex mu_;
  std::unique_ptr<TaskGroup> task_ TARVO_GUARDED_BY(mu_);
};

// Runs the send loops' steps of the workers that share it on a few threads:
// a worker that has something to do is put into the ready channel, and a
// free thread runs its steps. A worker that becomes ready while the pool has
// no thread starts one at once. When the pool has threads but more ready
// workers than free threads, the threads it has take the others in turn as
// they finish theirs (sources that publish together are ready together, and
// their sends are short); only a turn still waiting kGrace later, when every
// thread is held by a send that has not ended, starts more threads, up to
// the pool's cap. The grace ends with the timer thread's first wake from
// kGrace on, at the latest kGraceSlack later: under load within
// milliseconds, and at idle with the agent's once-a-second work, so that two
// sources publishing together (the agent's own status each second) cost the
// timer thread no wake of their own. A thread that finds nothing to do ends at once when
// another is already waiting, and the one waiting ends after kLinger without
// a turn, so an idle pool holds no thread. A worker that has sent one entry
// (a stream's burst of them) goes to the back of the channel, so that a
// backlog does not keep the others waiting; one whose send is stalled holds one thread until that send
// ends, and the others run on the rest. Every worker that uses the pool must
// be gone before it.
class SendPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 8;
  static constexpr std::chrono::nanoseconds kLinger = std::chrono::seconds(2);
  // How long ready workers wait for the threads there are before the pool
  // adds threads for them.
  static constexpr std::chrono::nanoseconds kGrace = std::chrono::milliseconds(20);
  // How much later the grace may end, riding on another timer's wake.
  static constexpr std::chrono::nanoseconds kGraceSlack = std::chrono::seconds(1);

  explicit SendPool(std::size_t max_threads = kDefaultMaxThreads);
  ~SendPool();
  SendPool(const SendPool&) = delete;
  SendPool& operator=(const SendPool&) = delete;

  // The pool's threads now.
  std::size_t Threads();
  // The workers' turns waiting for a thread now.
  std::size_t Waiting();

 private:
  friend class Worker;
  // A worker's place in the pool, shared by both: whether its steps are
  // waiting in the channel or running, and the worker until it goes.
  struct Turn {
    enum class State { kIdle, kQueued, kRunning, kRunningAgain };
    core::Mutex mu;
    std::condition_variable_any cv;
    Worker* worker TARVO_GUARDED_BY(mu) = nullptr;
    State state TARVO_GUARDED_BY(mu) = State::kIdle;
  };
  using TurnPtr = std::shared_ptr<Turn>;

  // Puts the worker's turn into the channel (never waits), starting a
  // thread when the pool has none, and arming the grace when it has fewer
  // free threads than waiting turns.
  void Ready(TurnPtr turn, bool from_pool = false);
  // At the end of the grace: a thread for every waiting turn beyond the
  // free threads, up to the cap.
  void Grow();
  void Run(const Context& ctx);
  // Runs the worker's steps until its loop waits or ends, or it yields.
  void RunTurn(const TurnPtr& turn);

  const std::size_t max_threads_;
  core::Channel<TurnPtr> ready_;
  core::Mutex mu_;
  std::size_t threads_ TARVO_GUARDED_BY(mu_) = 0;
  std::size_t idle_ TARVO_GUARDED_BY(mu_) = 0;     // threads waiting for a turn
  std::size_t pending_ TARVO_GUARDED_BY(mu_) = 0;  // turns put and not yet taken
  bool graceArmed_ TARVO_GUARDED_BY(mu_) = false;
  TaskGroup tasks_;
  core::Timer grace_;  // last: stopped first, before what its callback uses
};

// The running states by name: "idle", "dispatch", "paused", "record".
enum class RunningState { kIdle, kDispatch, kPause, kRecord };
const char* StateName(RunningState state);

class Worker {
 public:
  static constexpr std::chrono::nanoseconds kWorkerIdleTimeout = std::chrono::milliseconds(2500);
  static constexpr std::chrono::nanoseconds kDqNetDelayMargin = std::chrono::milliseconds(50);
  static constexpr std::chrono::nanoseconds kNever = std::chrono::nanoseconds::max();
  // The most messages the caching queue takes in one go.
  static constexpr std::size_t kMaxCachingBatch = 64;
  // The most entries a dispatch that sends in bursts sends in one step.
  static constexpr std::size_t kMaxSendBurst = 64;

  // A worker that caches on queue and sends on pool (none: a queue or a
  // pool of its own). first_seq numbers the first cached message (one past
  // what a reopened cache file holds). Fails with "invalid dispatch" or
  // "invalid cache" (logged "unable to create sender worker").
  static Result<std::shared_ptr<Worker>> New(const Context& ctx, const logging::Logger& log, std::string source,
                                             const transportconfig::SourceConfig& config,
                                             std::shared_ptr<MessageDispatch> dispatch, telemetry_cache::CachePtr cache,
                                             sender_stats::WorkerStatsPtr stats, std::uint64_t first_seq = 0,
                                             std::shared_ptr<CachingQueue> queue = nullptr,
                                             std::shared_ptr<SendPool> pool = nullptr);
  // Ends the worker's context and its send loop, waiting only for a step of
  // its own in progress (a step still waiting for a pool thread runs here),
  // and closes its cache.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Hands the message to the current state: cached (dispatching, paused,
  // recording) or dropped (idle). Never waits for the cache or the network.
  // "send failed, worker context has been cancelled" once stopped.
  Status Send(types::TelemetryMessagePtr message);

  void StartDispatch() { SetFlag(&Flags::dispatch, true); }
  void StopDispatch() { SetFlag(&Flags::dispatch, false); }
  void DispatchHealthy() { SetFlag(&Flags::healthy, true); }
  void DispatchUnhealthy() { SetFlag(&Flags::healthy, false); }
  void StartRecord() { SetFlag(&Flags::record, true); }
  void StopRecord() { SetFlag(&Flags::record, false); }

  bool ExpectsTelemetry();
  RunningState State();
  bool GetSenderRunning();
  // Time since the send loop last stopped (or the worker was made).
  std::chrono::nanoseconds SinceStopped();
  // The cache's length and the state's name into the statistics.
  void UpdateStateStats();
  // Caches what the worker has accepted, then ends the worker's context;
  // closes the cache when no send loop runs (else the loop closes it as it
  // ends). Sends after Stop fail.
  void Stop();

  const std::string& source() const { return source_; }
  std::chrono::nanoseconds EstNetDelay() const { return std::chrono::nanoseconds(est_net_delay_.load()); }

 private:
  struct Flags {
    bool dispatch = false;
    bool record = false;
    bool healthy = true;
  };
  // What the send loop waits for.
  enum class EventKind { kWake, kDispatchTimer, kDeletes, kIdleTimer };
  struct Event {
    EventKind kind;
    std::uint64_t generation = 0;  // timer events: the arming they belong to
  };

  // What a step of the send loop ended with.
  enum class StepEnd {
    kWaits,   // for an event: the next one hands the worker back to the pool
    kYields,  // it has more to do at once, after the others' turns
    kEnded,   // the loop has ended (or none ran)
  };

  friend class CachingQueue;
  friend class SendPool;

  Worker(Context ctx, CancelFunc cancel, const logging::Logger& log, std::string source,
         const transportconfig::SourceConfig& config, std::shared_ptr<MessageDispatch> dispatch,
         telemetry_cache::CachePtr cache, sender_stats::WorkerStatsPtr stats, std::uint64_t first_seq,
         std::shared_ptr<CachingQueue> queue, std::shared_ptr<SendPool> pool);

  void SetFlag(bool Flags::*flag, bool value);
  void EnterLocked(RunningState target) TARVO_REQUIRES(state_mu_);
  // On the queue's task: caches the batch unless the worker's context has
  // ended, then counts it done.
  void TakeBatch(std::vector<types::TelemetryMessagePtr>& messages);
  // Waits until the queue holds nothing of this worker.
  void WaitForQueued();
  // Numbers and caches the messages in arrival order.
  void CacheMessages(std::vector<types::TelemetryMessagePtr>& messages);
  void StartOrWake();
  void RaiseWake();
  // Puts the event into the inbox and hands the worker to the pool.
  void Post(EventKind kind, std::uint64_t generation);
  // Hands the worker to the pool, unless its steps are already queued or
  // will run again.
  void Schedule();
  // The send loop from where it last stopped until it waits, yields or
  // ends; only ever run by one thread at a time (the pool's, or the
  // destructor's once the pool has let go of the worker).
  StepEnd Step();
  // One event of the loop's inbox; false ends the loop.
  bool HandleEvent(const Event& event);
  // One dispatch step: the delay until the next one.
  std::chrono::nanoseconds DispatchStep(core::Backoff& backoff);
  // One entry's send within a dispatch step; nothing when the step goes on
  // with the next entry of its burst, else the step's delay.
  std::optional<std::chrono::nanoseconds> SendOne(core::Backoff& backoff, telemetry_cache::Uncached& entry,
                                                  bool skips_marked, bool last_of_burst);
  // The next entry worth sending; what it skips is marked for deletion, and
  // removed before the next look unless the cache leaves marked entries out.
  std::optional<telemetry_cache::Uncached> NextViable(bool skips_marked);

  Context ctx_;
  CancelFunc cancel_;
  logging::Logger log_;
  std::string source_;
  std::shared_ptr<MessageDispatch> dispatch_;
  telemetry_cache::CachePtr cache_;
  sender_stats::WorkerStatsPtr stats_;
  std::chrono::nanoseconds filter_int_;
  std::chrono::nanoseconds send_deadline_;
  std::shared_ptr<types::Suppression> suppress_ = types::NewSuppression();

  std::atomic<std::int64_t> est_net_delay_{0};  // written by the send loop only
  std::uint64_t seq_;                           // the queue task's only

  core::Mutex state_mu_;  // stateLock
  Flags flags_ TARVO_GUARDED_BY(state_mu_);
  RunningState state_ TARVO_GUARDED_BY(state_mu_) = RunningState::kIdle;

  core::Mutex running_mu_;  // senderRunningLock
  bool sender_running_ TARVO_GUARDED_BY(running_mu_) = false;
  time::TimePoint last_started_at_ TARVO_GUARDED_BY(running_mu_);
  time::TimePoint last_stopped_at_ TARVO_GUARDED_BY(running_mu_);

  std::atomic<bool> wake_pending_{false};  // idleWake
  core::Channel<Event> inbox_;             // the send loop's

  std::shared_ptr<CachingQueue> queue_;
  core::Mutex queued_mu_;
  std::condition_variable_any queued_cv_;
  bool accepting_ TARVO_GUARDED_BY(queued_mu_) = true;  // until Stop
  std::size_t queued_ TARVO_GUARDED_BY(queued_mu_) = 0;  // messages in the queue

  // Messages the cache refused since the last report (the queue task's).
  std::uint64_t cache_failures_ = 0;

  // The send loop's state, its steps' only. A start is asked for under
  // running_mu_ (loop_starting_) and taken up by the next step.
  bool loop_starting_ TARVO_GUARDED_BY(running_mu_) = false;
  bool waiting_ = false;  // the last step ended waiting for an event
  core::Backoff backoff_{std::chrono::milliseconds(100), std::chrono::seconds(10)};
  core::Timer idle_timer_;
  core::Timer dispatch_timer_;
  std::uint64_t idle_generation_ = 0;
  std::uint64_t dispatch_generation_ = 0;
  bool dispatch_requested_ = true;
  std::chrono::nanoseconds pending_{0};
  CancelCallback deletes_hook_;

  std::shared_ptr<SendPool> pool_;
  SendPool::TurnPtr turn_;
  CancelCallback stop_hook_;  // the end of the worker's context wakes its loop
};

// Makes the workers of the registry.
class Builder {
 public:
  virtual ~Builder() = default;
  // Forgets the source's statistics.
  virtual void CleanupWorker(const std::string& source) = 0;
  virtual Result<std::shared_ptr<Worker>> CreateWorker(const Context& ctx, const std::string& source) = 0;
};

class Registry {
 public:
  // builder must outlive the registry.
  Registry(const Context& ctx, Builder* builder, std::chrono::nanoseconds stale_grace_period, logging::Logger log);
  ~Registry();

  // "did not send nil message" for a null message; otherwise the source's
  // worker (made dispatching when new) takes it.
  Status Send(const std::string& source, types::TelemetryMessagePtr message);
  void StartDispatch(const std::string& source);
  void StartRecord(const std::string& source);
  void StopDispatch(const std::string& source);
  void StopRecord(const std::string& source);
  bool ExpectsTelemetry(const std::string& source);
  void DispatchHealthy();
  void DispatchUnhealthy();
  void UpdateStateStats();
  // Stops and removes workers whose loop has not run for the grace period.
  void RemoveStale();
  void StopAndRemoveAll();

  // The source's worker, or null (for tests and statistics).
  std::shared_ptr<Worker> Find(const std::string& source);
  std::size_t Size();

 private:
  // Under the write lock: the source's worker, made when missing.
  Result<std::shared_ptr<Worker>> GetOrCreateLocked(const std::string& source) TARVO_REQUIRES(mu_);
  void RemoveLocked(std::map<std::string, std::shared_ptr<Worker>>::iterator it) TARVO_REQUIRES(mu_);

  Context ctx_;
  Builder* builder_;
  std::chrono::nanoseconds stale_grace_period_;
  logging::Logger log_;
  // Limits the report of a source whose worker cannot be made (each of its
  // messages tries again) to one per period.
  std::shared_ptr<types::Suppression> suppress_ = types::NewSuppression();
  core::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<Worker>> workers_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::kinds::telemetry_sender
