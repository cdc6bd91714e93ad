#include "internal/components/int/telemetry-sender/worker.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "corelib/buffer/buffer.h"
#include "corelib/core/timer.h"
#include "corelib/duration/duration.h"

namespace tarvo::kinds::telemetry_sender {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr float kNetDelayFilterWeightNormal = 0.1F;
// Log levels of Suppression (0 panic ... 6 trace).
constexpr logging::Level kErrorLevel = 2;
constexpr logging::Level kTraceLevel = 6;
constexpr float kNetDelayFilterWeightDeadline = 0.5F;

// a × (1 − w) + b × w in single precision, truncated to whole nanoseconds.
nanoseconds Blend(nanoseconds a, nanoseconds b, float w) {
  const float mixed = (1.0F - w) * static_cast<float>(a.count()) + w * static_cast<float>(b.count());
  return nanoseconds(static_cast<std::int64_t>(mixed));
}

}  // namespace

const char* StateName(RunningState state) {
  switch (state) {
    case RunningState::kIdle:
      return "idle";
    case RunningState::kDispatch:
      return "dispatch";
    case RunningState::kPause:
      return "paused";
    case RunningState::kRecord:
      return "record";
  }
  return "idle";
}

Result<std::shared_ptr<Worker>> Worker::New(const Context& ctx, const logging::Logger& log, std::string source,
                                            const transportconfig::SourceConfig& config,
                                            std::shared_ptr<MessageDispatch> dispatch, telemetry_cache::CachePtr cache,
                                            sender_stats::WorkerStatsPtr stats, std::uint64_t first_seq,
                                            std::shared_ptr<CachingQueue> queue, std::shared_ptr<SendPool> pool) {
  if (dispatch == nullptr || cache == nullptr) {
    const Error error(dispatch == nullptr ? "invalid dispatch" : "invalid cache");
    log.error("unable to create sender worker", {{"err", error}});
    return Fail(error);
  }
  if (stats == nullptr) {
    stats = sender_stats::DetachedWorkerStats();
  }
  auto [worker_ctx, cancel] = WithCancel(ctx);
  if (queue == nullptr) {
    queue = std::make_shared<CachingQueue>();
  }
  if (pool == nullptr) {
    pool = std::make_shared<SendPool>();
  }
  std::shared_ptr<Worker> worker(new Worker(worker_ctx, cancel, log, std::move(source), config, std::move(dispatch),
                                            std::move(cache), std::move(stats), first_seq, std::move(queue),
                                            std::move(pool)));
  return worker;
}

Worker::Worker(Context ctx, CancelFunc cancel, const logging::Logger& log, std::string source,
               const transportconfig::SourceConfig& config, std::shared_ptr<MessageDispatch> dispatch,
               telemetry_cache::CachePtr cache, sender_stats::WorkerStatsPtr stats, std::uint64_t first_seq,
               std::shared_ptr<CachingQueue> queue, std::shared_ptr<SendPool> pool)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      log_(log.with({{"id", source}})),
      source_(std::move(source)),
      dispatch_(std::move(dispatch)),
      cache_(std::move(cache)),
      stats_(std::move(stats)),
      filter_int_(config.Interval),
      send_deadline_(config.Deadline),
      seq_(first_seq),
      queue_(std::move(queue)),
      pool_(std::move(pool)),
      turn_(std::make_shared<SendPool::Turn>()) {
  last_stopped_at_ = time::Now();
  last_started_at_ = last_stopped_at_;
  {
    const core::MutexLock lock(turn_->mu);
    turn_->worker = this;
  }
  stop_hook_ = ctx_.on_cancel([this] { Schedule(); });
}

Worker::~Worker() {
  cancel_();  // a running loop is handed to the pool to end
  WaitForQueued();  // what is still queued is dropped, as the context has ended
  {
    // A step on the pool is let finish; then the pool lets go of the worker
    // (a turn of it still in the ready channel is skipped), so that this
    // destructor never waits for the pool's other workers.
    SendPool::Turn& turn = *turn_;
    core::UniqueLock lock(turn.mu);
    lock.Wait(turn.cv, [&]() TARVO_REQUIRES(turn.mu) {
      return turn.state != SendPool::Turn::State::kRunning && turn.state != SendPool::Turn::State::kRunningAgain;
    });
    turn.worker = nullptr;
  }
  // A loop that no step has ended yet ends here, as its context has ended.
  (void)Step();
  stop_hook_.reset();
  cache_->Close();
}

Status Worker::Send(types::TelemetryMessagePtr message) {
  if (ctx_.done()) {
    return Fail("send failed, worker context has been cancelled");
  }
  RunningState state;
  {
    const core::MutexLock lock(state_mu_);
    state = state_;
  }
  if (state == RunningState::kIdle) {
    return Ok();  // nobody asked for this source (a subscription being withdrawn)
  }
  {
    const core::MutexLock lock(queued_mu_);
    if (!accepting_ || ctx_.done()) {
      return Fail("send failed, worker context has been cancelled");
    }
    ++queued_;
  }
  queue_->Put(this, std::move(message));
  return Ok();
}

void Worker::SetFlag(bool Flags::*flag, bool value) {
  const core::MutexLock lock(state_mu_);
  flags_.*flag = value;
  RunningState target = RunningState::kIdle;
  if (flags_.dispatch) {
    target = flags_.healthy ? RunningState::kDispatch : RunningState::kPause;
  } else if (flags_.record) {
    target = RunningState::kRecord;
  }
  if (target != state_) {
    EnterLocked(target);
  }
}

void Worker::EnterLocked(RunningState target) {
  state_ = target;
  switch (target) {
    case RunningState::kIdle:
      log_.debug("sender worker is idle");
      dispatch_->Cancel();
      break;
    case RunningState::kDispatch:
      log_.debug("sender worker playing");
      StartOrWake();
      break;
    case RunningState::kPause:
      log_.debug("sender worker pausing");
      dispatch_->Cancel();
      break;
    case RunningState::kRecord:
      log_.debug("sender worker is recording");
      dispatch_->Cancel();
      break;
  }
}

bool Worker::ExpectsTelemetry() {
  const core::MutexLock lock(state_mu_);
  return flags_.dispatch || flags_.record;
}

RunningState Worker::State() {
  const core::MutexLock lock(state_mu_);
  return state_;
}

bool Worker::GetSenderRunning() {
  const core::MutexLock lock(running_mu_);
  return sender_running_;
}

nanoseconds Worker::SinceStopped() {
  const core::MutexLock lock(running_mu_);
  return std::chrono::duration_cast<nanoseconds>(time::Now() - last_stopped_at_);
}

void Worker::UpdateStateStats() {
  stats_->SetCacheLength(cache_->Length());
  stats_->SetState(StateName(State()));
}

void Worker::Stop() {
  log_.trace("stopping sender worker...");
  // What the worker accepted goes into the cache before it closes: the input
  // ends (later sends fail), and the caching queue caches what is left of
  // it. Cancelling first would drop what waits in the queue, and could close
  // the cache while the queue's task is still writing to it.
  {
    const core::MutexLock lock(queued_mu_);
    accepting_ = false;
  }
  WaitForQueued();
  cancel_();
  const core::MutexLock lock(running_mu_);
  if (!sender_running_) {
    cache_->Close();
  }
}

// ---------------------------------------------------------------------------
// The send pool: the workers' send loops in steps on a few threads.

SendPool::SendPool(std::size_t max_threads)
    : max_threads_(std::max<std::size_t>(max_threads, 1)), tasks_(Context::Background(), "sender-send") {}

SendPool::~SendPool() {
  grace_.stop();
  ready_.close_discarding();
  tasks_.stop();
}

std::size_t SendPool::Threads() {
  const core::MutexLock lock(mu_);
  return threads_;
}

std::size_t SendPool::Waiting() {
  const core::MutexLock lock(mu_);
  return pending_;
}

void SendPool::Ready(TurnPtr turn, bool from_pool) {
  bool start = false;
  bool arm = false;
  {
    const core::MutexLock lock(mu_);
    ++pending_;
    // A turn put back by a pool thread needs no new thread: that thread
    // takes the next turn itself. Nor does one that the threads there are
    // will come to, unless they are all still held when the grace ends.
    if (!from_pool && pending_ > idle_ && threads_ < max_threads_) {
      if (threads_ == 0) {
        ++threads_;
        start = true;
      } else if (!graceArmed_) {
        graceArmed_ = true;
        arm = true;
      }
    }
  }
  (void)ready_.try_send(std::move(turn));  // unbounded: taken unless the pool is going
  if (start) {
    tasks_.spawn([this](const Context& ctx) { Run(ctx); });
  }
  if (arm) {
    grace_.reset(kGrace, [this] { Grow(); }, kGraceSlack);
  }
}

void SendPool::Grow() {
  std::size_t start = 0;
  {
    const core::MutexLock lock(mu_);
    graceArmed_ = false;
    while (pending_ > idle_ + start && threads_ < max_threads_) {
      ++threads_;
      ++start;
    }
  }
  for (; start > 0; --start) {
    tasks_.spawn([this](const Context& ctx) { Run(ctx); });
  }
}

void SendPool::Run(const Context& ctx) {
  for (;;) {
    auto turn = ready_.try_receive();
    if (!turn) {
      {
        // One idle thread waits for the next turn; any other goes at once.
        // (Waiting threads take turns in no set order, so a steady trickle
        // of turns would keep every lingering thread alive.)
        const core::MutexLock lock(mu_);
        if (idle_ > 0 && pending_ == 0) {
          --threads_;
          return;
        }
        ++idle_;
      }
      auto [linger, cancel] = WithTimeout(ctx, kLinger);
      turn = ready_.receive(linger);
      cancel();
      const core::MutexLock lock(mu_);
      --idle_;
      if (!turn) {
        if (pending_ == 0 || ctx.done() || ready_.closed()) {
          --threads_;
          return;
        }
        continue;  // a turn put as the wait ended
      }
      --pending_;
    } else {
      const core::MutexLock lock(mu_);
      --pending_;
    }
    RunTurn(*turn);
  }
}

void SendPool::RunTurn(const TurnPtr& turn) {
  Worker* worker = nullptr;
  {
    const core::MutexLock lock(turn->mu);
    if (turn->worker == nullptr || turn->state != Turn::State::kQueued) {
      return;  // the worker has gone
    }
    turn->state = Turn::State::kRunning;
    worker = turn->worker;
  }
  const Worker::StepEnd end = worker->Step();
  bool again = false;
  {
    // Once the turn is idle the worker may be gone: it is not touched after.
    const core::MutexLock lock(turn->mu);
    again = end == Worker::StepEnd::kYields || turn->state == Turn::State::kRunningAgain;
    turn->state = again ? Turn::State::kQueued : Turn::State::kIdle;
    turn->cv.notify_all();
  }
  if (again) {
    Ready(turn, /*from_pool=*/true);
  }
}

// ---------------------------------------------------------------------------
// The caching queue: caching in arrival order.

CachingQueue::~CachingQueue() {
  jobs_.close();
  std::unique_ptr<TaskGroup> task;
  {
    const core::MutexLock lock(mu_);
    task = std::move(task_);
  }
  task.reset();  // ends the task and joins it
}

void CachingQueue::Put(Worker* worker, types::TelemetryMessagePtr message) {
  {
    const core::MutexLock lock(mu_);
    if (task_ == nullptr) {
      task_ = std::make_unique<TaskGroup>(Context::Background());
      task_->spawn("sender-cache", [this](const Context& ctx) { Run(ctx); });
    }
  }
  (void)jobs_.try_send(Job{worker, std::move(message)});  // unbounded: taken unless closing
}

void CachingQueue::Run(const Context& ctx) {
  std::vector<Job> jobs;
  std::vector<Worker*> order;
  std::vector<types::TelemetryMessagePtr> batch;
  while (auto job = jobs_.receive(ctx)) {
    // What has queued up behind the first job is taken with it; each
    // worker's share is cached in one go, in the order it arrived.
    jobs.clear();
    jobs.push_back(std::move(*job));
    while (jobs.size() < Worker::kMaxCachingBatch) {
      auto more = jobs_.try_receive();
      if (!more) {
        break;
      }
      jobs.push_back(std::move(*more));
    }
    order.clear();
    for (const Job& j : jobs) {
      if (std::find(order.begin(), order.end(), j.worker) == order.end()) {
        order.push_back(j.worker);
      }
    }
    for (Worker* worker : order) {
      batch.clear();
      for (Job& j : jobs) {
        if (j.worker == worker) {
          batch.push_back(std::move(j.message));
        }
      }
      worker->TakeBatch(batch);
    }
  }
}

void Worker::TakeBatch(std::vector<types::TelemetryMessagePtr>& messages) {
  const std::size_t n = messages.size();
  if (!ctx_.done()) {
    CacheMessages(messages);
  }
  // Notified under the lock: once it is released, a worker waiting to end
  // may be gone.
  const core::MutexLock lock(queued_mu_);
  queued_ -= n;
  queued_cv_.notify_all();
}

void Worker::WaitForQueued() {
  core::UniqueLock lock(queued_mu_);
  lock.Wait(queued_cv_, [&]() TARVO_REQUIRES(queued_mu_) { return queued_ == 0; });
}

void Worker::CacheMessages(std::vector<types::TelemetryMessagePtr>& messages) {
  std::vector<telemetry_cache::CacheablePtr> items;
  items.reserve(messages.size());
  for (auto& message : messages) {
    const std::uint64_t seq = seq_++;
    if (message == nullptr) {
      log_.error("could not cache nil message");
      continue;
    }
    stats_->AddToSendsQueued();
    dispatch_->EncodeAhead(*message);
    items.push_back(std::make_shared<telemetry_cache::Cacheable>(telemetry_cache::Cacheable{std::move(message), seq}));
  }
  const auto results = cache_->QueueAll(items);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::uint64_t seq = items[i]->Seq;
    if (i < results.size() && results[i]) {
      log_.trace("added new msg to queue", {{"seq", seq}});
      RaiseWake();
    } else {
      // A full disk refuses every message: each is counted, and the line
      // comes once per 10 s with the count since the last one.
      ++cache_failures_;
      if (suppress_->DoWithTimeout("cache", 10s)) {
        log_.error("failed to add new msg to queue", {{"seq", seq},
                                                      {"err", i < results.size() ? results[i].error() : Error("no result")},
                                                      {"dropped", cache_failures_}});
        cache_failures_ = 0;
      }
    }
  }
  StartOrWake();
}

void Worker::RaiseWake() {
  if (!wake_pending_.exchange(true)) {
    Post(EventKind::kWake, 0);
  }
}

void Worker::Post(EventKind kind, std::uint64_t generation) {
  (void)inbox_.try_send(Event{kind, generation});
  Schedule();
}

void Worker::Schedule() {
  {
    const core::MutexLock lock(turn_->mu);
    if (turn_->worker == nullptr) {
      return;  // going: the destructor ends the loop itself
    }
    switch (turn_->state) {
      case SendPool::Turn::State::kIdle:
        turn_->state = SendPool::Turn::State::kQueued;
        break;
      case SendPool::Turn::State::kRunning:
        turn_->state = SendPool::Turn::State::kRunningAgain;
        return;
      case SendPool::Turn::State::kQueued:
      case SendPool::Turn::State::kRunningAgain:
        return;
    }
  }
  pool_->Ready(turn_);
}

void Worker::StartOrWake() {
  const core::MutexLock lock(running_mu_);
  if (sender_running_) {
    RaiseWake();
    return;
  }
  if (ctx_.done()) {
    log_.warn("can't start worker, context has been cancelled");
    cache_->Close();
    return;
  }
  sender_running_ = true;
  loop_starting_ = true;
  last_started_at_ = time::Now();
  inbox_.clear();
  wake_pending_ = false;
  Schedule();
}

// ---------------------------------------------------------------------------
// The send loop.

bool Worker::HandleEvent(const Event& event) {
  switch (event.kind) {
    case EventKind::kWake:
      wake_pending_ = false;
      dispatch_requested_ = true;
      break;
    case EventKind::kDispatchTimer:
      if (event.generation == dispatch_generation_) {
        wake_pending_ = false;
        dispatch_requested_ = true;
      }
      break;
    case EventKind::kDeletes:
      cache_->DeleteMarkedKeys();
      break;
    case EventKind::kIdleTimer: {
      if (event.generation != idle_generation_) {
        break;
      }
      bool may_end = false;
      {
        const core::MutexLock lock(state_mu_);
        may_end = state_ == RunningState::kIdle || state_ == RunningState::kDispatch;
      }
      if (!may_end || wake_pending_) {
        break;  // not while paused or recording, nor with new work waiting
      }
      bool dispatching = false;
      {
        const core::MutexLock lock(state_mu_);
        dispatching = state_ == RunningState::kDispatch;
      }
      if (const auto length = cache_->Length(); length > 0 && dispatching) {
        // Ending now would strand the entries until the next message
        // arrives, which may be never: try them again instead.
        if (suppress_->DoWithTimeout("idle-with-entries", 10s)) {
          log_.warn("sender worker idle timeout, although cache still has entries; dispatching again",
                    {{"len", length}, {"delay", duration::Format(EstNetDelay())}});
        }
        dispatch_requested_ = true;
        break;
      } else if (length > 0) {
        log_.warn("sender worker stopping; idle timeout, although cache still has entries",
                  {{"len", length}, {"delay", duration::Format(EstNetDelay())}});
      } else {
        log_.debug("sender worker stopping; nothing left to send");
      }
      return false;
    }
  }
  return true;
}

Worker::StepEnd Worker::Step() {
  bool starting = false;
  {
    const core::MutexLock lock(running_mu_);
    if (!sender_running_) {
      return StepEnd::kEnded;  // an event after the loop had ended
    }
    starting = std::exchange(loop_starting_, false);
  }
  if (starting) {
    log_.debug("starting sender worker");
    backoff_ = core::Backoff(100ms, 10s);
    dispatch_requested_ = true;  // the dispatch timer fires at once
    pending_ = nanoseconds{0};
    waiting_ = false;
  }
  for (;;) {
    for (;;) {
      if (!waiting_) {
        stats_->UpdateEstNetDelay(EstNetDelay());
        if (ctx_.done()) {
          log_.debug("stopping sender worker.");
          break;
        }
        if (dispatch_requested_) {
          // What else is ready is taken first, without waiting.
          bool go_on = true;
          while (auto event = inbox_.try_receive()) {
            if (!(go_on = HandleEvent(*event))) {
              break;
            }
          }
          if (!go_on) {
            break;
          }
          dispatch_requested_ = false;
          bool dispatching = false;
          {
            const core::MutexLock lock(state_mu_);
            dispatching = state_ == RunningState::kDispatch;
          }
          pending_ = dispatching ? DispatchStep(backoff_) : kNever;
          ++dispatch_generation_;
          if (pending_ <= nanoseconds::zero()) {
            // A timer that fires at once: the next entry goes on the next
            // turn, after the workers waiting for theirs.
            dispatch_requested_ = true;
            dispatch_timer_.stop();
            return StepEnd::kYields;
          }
          if (pending_ == kNever) {
            dispatch_timer_.stop();
          } else {
            dispatch_timer_.reset(pending_,
                                  [this, g = dispatch_generation_] { Post(EventKind::kDispatchTimer, g); });
          }
        }
        nanoseconds idle = kWorkerIdleTimeout + EstNetDelay();
        if (filter_int_ <= 2 * kWorkerIdleTimeout) {
          idle += filter_int_;
        }
        if (pending_ != kNever) {
          idle += pending_;
        }
        ++idle_generation_;
        idle_timer_.reset(idle, [this, g = idle_generation_] { Post(EventKind::kIdleTimer, g); });
        deletes_hook_ = cache_->HasPendingDeletes().on_cancel([this] { Post(EventKind::kDeletes, 0); });
        waiting_ = true;
      }
      // The wait: every event and the end of the context hand the worker
      // back to the pool, which resumes here.
      if (ctx_.done()) {
        waiting_ = false;
        log_.debug("stopping sender worker.");
        break;
      }
      auto event = inbox_.try_receive();
      if (!event) {
        return StepEnd::kWaits;
      }
      waiting_ = false;
      if (!HandleEvent(*event)) {
        break;
      }
    }
    idle_timer_.stop();
    dispatch_timer_.stop();
    deletes_hook_.reset();
    dispatch_->Cancel();
    const core::MutexLock lock(running_mu_);
    if (!ctx_.done() && wake_pending_) {
      // A message was cached while the loop was deciding to end: its wake
      // found the loop still running, so this loop serves it.
      dispatch_requested_ = true;
      continue;
    }
    sender_running_ = false;
    last_stopped_at_ = time::Now();
    if (ctx_.done()) {
      cache_->Close();
    }
    return StepEnd::kEnded;
  }
}

std::optional<telemetry_cache::Uncached> Worker::NextViable(bool skips_marked) {
  for (;;) {
    if (!skips_marked) {
      cache_->DeleteMarkedKeys();
    }
    auto dequeued = cache_->Dequeue();
    if (!dequeued) {
      log_.warn("dequeue error", {{"err", dequeued.error()}});
      return std::nullopt;
    }
    if (!dequeued->has_value()) {
      return std::nullopt;
    }
    auto& entry = **dequeued;
    const nanoseconds delay = EstNetDelay();
    if (entry.Remaining >= delay + kDqNetDelayMargin) {
      return std::move(entry);
    }
    log_.trace("dequeuing policy: skipping message which won't survive long enough",
               {{"remaining", duration::Format(entry.Remaining)}, {"delay", duration::Format(delay)}});
    est_net_delay_ = static_cast<std::int64_t>(0.95 * static_cast<double>(delay.count()));
    stats_->AddDropDueToTTL();
    cache_->MarkForDeletion(entry.Key);
  }
}

nanoseconds Worker::DispatchStep(core::Backoff& backoff) {
  // A cache that leaves marked entries out of Dequeue has them removed while
  // the next send is under way (a unary call waits for its answer meanwhile);
  // any other has them removed before it is asked for the next entry
  // (NextViable does that).
  const bool skips_marked = cache_->DequeueSkipsMarked();
  // A dispatch that sends in bursts sends what is waiting, up to a burst,
  // in this one step: each entry but the burst's last is told another
  // follows at once, and the last goes out with them.
  const std::size_t burst = dispatch_->SendsInBursts() ? kMaxSendBurst : 1;
  for (std::size_t n = 1;; ++n) {
    auto entry = NextViable(skips_marked);
    if (!entry) {
      if (skips_marked) {
        cache_->DeleteMarkedKeys();
      }
      dispatch_->Flush();  // an entry told it was followed found none after it
      return kNever;
    }
    // What NextViable leaves in the cache is this entry and those behind it.
    const bool last = n >= burst || cache_->Length() <= 1;
    if (burst > 1) {
      dispatch_->FollowedAtOnce(!last);
    }
    if (auto delay = SendOne(backoff, *entry, skips_marked, last)) {
      dispatch_->Flush();
      return *delay;
    }
  }
}

std::optional<nanoseconds> Worker::SendOne(core::Backoff& backoff, telemetry_cache::Uncached& entry,
                                           bool skips_marked, bool last_of_burst) {
  nanoseconds deadline = std::min(send_deadline_, entry.Remaining);
  if (deadline <= nanoseconds::zero()) {
    deadline = 100ms;
  }
  const auto started = core::SteadyClock::now();
  auto sent = skips_marked ? dispatch_->SendWhile(ctx_, *entry.Msg, deadline, [this] { cache_->DeleteMarkedKeys(); })
                           : dispatch_->Send(ctx_, *entry.Msg, deadline);
  const auto elapsed = std::chrono::duration_cast<nanoseconds>(core::SteadyClock::now() - started);
  if (!sent && sent.error().is(ErrMessageOversize)) {
    stats_->AddDropDueToOversize();
    cache_->MarkForDeletion(entry.Key);
    return last_of_burst ? std::optional(nanoseconds::zero()) : std::nullopt;
  }
  if (!sent && sent.error().is(ErrMessageUnsendable)) {
    stats_->AddDropDueToMalformed();
    cache_->MarkForDeletion(entry.Key);
    suppress_->DoLogAtLevel(log_, "message-malformed", kErrorLevel, kTraceLevel)
        .Msg("failed to send message from cache", {{"err", sent.error()}, {"source", source_}});
    return last_of_burst ? std::optional(nanoseconds::zero()) : std::nullopt;
  }
  suppress_->Reset("message-malformed");
  if (!sent) {
    const nanoseconds est = EstNetDelay();
    if (sent.error().is(ErrDeadlineExceeded) && est < deadline) {
      const nanoseconds extended = Blend(est, deadline, kNetDelayFilterWeightDeadline);
      est_net_delay_ = extended.count();
      log_.trace("deadline exceeded, extending estNetDelay", {{"err", sent.error()},
                                                              {"source", source_},
                                                              {"estNetDelay", duration::Format(extended)},
                                                              {"deadline", duration::Format(deadline)}});
    }
    return dispatch_->BackoffRequired() ? std::chrono::duration_cast<nanoseconds>(backoff.Next()) : nanoseconds::zero();
  }
  cache_->MarkForDeletion(entry.Key);
  const nanoseconds est = EstNetDelay();
  est_net_delay_ = (est == nanoseconds::zero() ? elapsed : Blend(est, elapsed, kNetDelayFilterWeightNormal)).count();
  backoff.Reset();
  stats_->AddToSendsComplete(static_cast<std::uint64_t>(std::max<std::int64_t>(0, dispatch_->LastSentPayloadSize())));
  if (!last_of_burst) {
    return std::nullopt;
  }
  return cache_->HasViableEntries() ? nanoseconds::zero() : kNever;
}

// ---------------------------------------------------------------------------
// Registry

Registry::Registry(const Context& ctx, Builder* builder, std::chrono::nanoseconds stale_grace_period,
                   logging::Logger log)
    : ctx_(ctx), builder_(builder), stale_grace_period_(stale_grace_period), log_(std::move(log)) {}

Registry::~Registry() { StopAndRemoveAll(); }

Result<std::shared_ptr<Worker>> Registry::GetOrCreateLocked(const std::string& source) {
  if (auto it = workers_.find(source); it != workers_.end()) {
    return it->second;
  }
  auto created = builder_->CreateWorker(ctx_, source);
  if (!created) {
    return created;
  }
  workers_.emplace(source, *created);
  return created;
}

Status Registry::Send(const std::string& source, types::TelemetryMessagePtr message) {
  if (message == nullptr) {
    return Fail("did not send nil message");
  }
  {
    const core::ReaderLock lock(mu_);
    if (auto it = workers_.find(source); it != workers_.end()) {
      return it->second->Send(std::move(message));
    }
  }
  const core::WriterLock lock(mu_);
  const bool existed = workers_.contains(source);
  auto worker = GetOrCreateLocked(source);
  if (!worker) {
    if (suppress_->DoWithTimeout("create:" + source, 10s)) {
      log_.error("could not create or fetch worker", {{"err", worker.error()}, {"endpoint", source}});
    }
    return Fail(worker.error());
  }
  suppress_->Reset("create:" + source);
  if (!existed) {
    (*worker)->StartDispatch();
  }
  return (*worker)->Send(std::move(message));
}

void Registry::StartDispatch(const std::string& source) {
  const core::WriterLock lock(mu_);
  auto worker = GetOrCreateLocked(source);
  if (!worker) {
    log_.error("could not fetch worker for dispatching", {{"err", worker.error()}, {"endpoint", source}});
    return;
  }
  (*worker)->StartDispatch();
}

void Registry::StartRecord(const std::string& source) {
  const core::WriterLock lock(mu_);
  auto worker = GetOrCreateLocked(source);
  if (!worker) {
    log_.error("could not fetch worker for recording", {{"err", worker.error()}, {"endpoint", source}});
    return;
  }
  (*worker)->StartRecord();
}

void Registry::StopDispatch(const std::string& source) {
  const core::ReaderLock lock(mu_);
  if (auto it = workers_.find(source); it != workers_.end()) {
    it->second->StopDispatch();
  }
}

void Registry::StopRecord(const std::string& source) {
  const core::ReaderLock lock(mu_);
  if (auto it = workers_.find(source); it != workers_.end()) {
    it->second->StopRecord();
  }
}

bool Registry::ExpectsTelemetry(const std::string& source) {
  const core::ReaderLock lock(mu_);
  auto it = workers_.find(source);
  return it != workers_.end() && it->second->ExpectsTelemetry();
}

void Registry::DispatchHealthy() {
  const core::ReaderLock lock(mu_);
  for (auto& [source, worker] : workers_) {
    worker->DispatchHealthy();
  }
}

void Registry::DispatchUnhealthy() {
  const core::ReaderLock lock(mu_);
  for (auto& [source, worker] : workers_) {
    worker->DispatchUnhealthy();
  }
}

void Registry::UpdateStateStats() {
  const core::ReaderLock lock(mu_);
  for (auto& [source, worker] : workers_) {
    worker->UpdateStateStats();
  }
}

void Registry::RemoveLocked(std::map<std::string, std::shared_ptr<Worker>>::iterator it) {
  const std::string source = it->first;
  auto worker = std::move(it->second);
  worker->Stop();
  workers_.erase(it);
  worker.reset();  // joins its tasks and closes its cache
  builder_->CleanupWorker(source);
}

void Registry::RemoveStale() {
  const core::WriterLock lock(mu_);
  for (auto it = workers_.begin(); it != workers_.end();) {
    auto next = std::next(it);
    if (!it->second->GetSenderRunning() && it->second->SinceStopped() > stale_grace_period_) {
      log_.debug("stale sender worker cleaned up", {{"id", it->first}});
      RemoveLocked(it);
    }
    it = next;
  }
}

void Registry::StopAndRemoveAll() {
  const core::WriterLock lock(mu_);
  log_.debug("stopping sender workers...", {{"count", workers_.size()}});
  while (!workers_.empty()) {
    const std::string source = workers_.begin()->first;
    RemoveLocked(workers_.begin());
    log_.debug("stopped sender worker", {{"id", source}});
  }
}

std::shared_ptr<Worker> Registry::Find(const std::string& source) {
  const core::ReaderLock lock(mu_);
  auto it = workers_.find(source);
  return it == workers_.end() ? nullptr : it->second;
}

std::size_t Registry::Size() {
  const core::ReaderLock lock(mu_);
  return workers_.size();
}

}  // namespace tarvo::kinds::telemetry_sender
