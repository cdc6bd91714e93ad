#include "internal/components/int/command-executor/jobs.h"

#include <chrono>
#include <optional>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/mutex.h"
#include "corelib/core/saturating.h"
#include "corelib/duration/duration.h"
#include "internal/components/int/command-executor/executor.h"

namespace tarvo::kinds::command_executor {

using namespace std::chrono_literals;

namespace {

constexpr auto kAckHandOver = 1s;     // an acknowledgement waits this long for the job
constexpr auto kSilentProgress = 1s;  // a subscription without telemetry reports progress this often

std::string Text(std::chrono::nanoseconds d) { return duration::Format(d); }

// The time left until the deadline, held within the range of a duration.
std::chrono::nanoseconds Until(types::TimePoint dl, types::TimePoint now) {
  using D = types::TimePoint::duration;
  if (dl.time_since_epoch() > D::zero() && now.time_since_epoch() < dl.time_since_epoch() - D::max()) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(dl - now);
}

// A wait of d on ctx (saturating).
std::pair<Context, CancelFunc> Wait(const Context& ctx, std::chrono::nanoseconds d) {
  return WithDeadline(
      ctx, core::SaturatingAdd(Context::Clock::now(), std::chrono::duration_cast<Context::Clock::duration>(d)));
}

class CallServiceJob final : public Job {
 public:
  using Job::Job;

  void start(const Context& ctx) override {
    const types::TimePoint now = time::Now();
    const std::chrono::nanoseconds ttl = Starting(now);
    if (auto call = BeginCall(ctx, now, ttl)) {
      Read(call->first, call->second, ttl);
    }
    c_.Log.trace("service job - call service - complete", {{"tx", tx_}});
    done();
  }

  // A local endpoint's call only starts the callee's handler (a remote one
  // may wait for a sender's stream): it is made on the starting thread.
  bool Launches(const types::TarvoURIBuilder& builder) const override { return builder.IsLocal(endpoint_); }

  bool Launch(const Context& ctx, std::shared_ptr<Gate> gate) override {
    queued_ = true;
    {
      const core::MutexLock lock(mu_);
      launching_ = true;
    }
    gate_ = std::move(gate);
    const types::TimePoint now = time::Now();
    const bool begun = Serve(ctx, now, Starting(now));
    bool ended = !begun;
    {
      const core::MutexLock lock(mu_);
      launching_ = false;
      ended = ended || over_;
      // Nothing went through the responder: what follows goes straight to
      // the callback. Answers taken meanwhile hold mu_ while they respond.
      if (!sentQueued_) {
        queued_ = false;
      }
    }
    if (ended) {
      c_.Log.trace("service job - call service - complete", {{"tx", tx_}});
      EndContext();
    }
    return !ended;
  }

 private:
  // The time to live of a job starting at now (the request's time), logged.
  std::chrono::nanoseconds Starting(types::TimePoint now) const {
    const std::chrono::nanoseconds ttl = Until(dl_, now);
    c_.Log.trace("service job - call service - starting", {{"ttl", Text(ttl)}, {"tx", tx_}});
    return ttl;
  }

  // Begins the job and calls the service: the job context and the queue of
  // the answers; nothing when the job ended here (its response given).
  std::optional<std::pair<Context, types::CallableResponseQueue>> BeginCall(const Context& ctx, types::TimePoint now,
                                                                           std::chrono::nanoseconds ttl) {
    auto job = Begin(ctx, ttl, "service job - ttl expired before beginning call");
    if (!job) {
      return std::nullopt;
    }
    auto request = std::make_shared<types::DefaultCallableRequest>(std::make_shared<types::TarvoURI>(endpoint_),
                                                                   payload_, tx_, meta_, now);
    auto queue = types::NewCaller(c_.WorkingContext())->Call(*job, request);
    if (!queue) {
      Respond(types::CommandStatusRejectedParams, "failed to call service: " + queue.error().what());
      return std::nullopt;
    }
    c_.Log.debug("calling service; waiting on async response...", {{"tx", tx_}});
    return std::pair{*job, *queue};
  }

  // Reads the answers on the job's task until the queue closes, the job
  // context ends or an answer ends the call.
  void Read(const Context& job, const types::CallableResponseQueue& queue, std::chrono::nanoseconds ttl) {
    bool success_seen = false;
    while (true) {
      auto [wait, end] = Wait(job, ttl);
      auto answer = queue->receive(wait);
      end();
      if (!answer) {
        if (job.done()) {
          RespondEnd(job, "timed out after calling service");
        } else if (queue->closed()) {
          RespondClosed(success_seen);
        } else {
          Respond(types::CommandStatusTimedOut, "timed out after calling service");
        }
        break;
      }
      if (!Answer(*answer, success_seen)) {
        break;
      }
    }
    // Nothing reads the queue any more: a callee still answering is refused
    // instead of waiting.
    queue->close_discarding();
  }

  // Passes an answer on; false when it ends the call.
  bool Answer(const types::CallableResponse& answer, bool& success_seen) {
    const auto& log = c_.Log;
    if (answer.Status == types::CallableStatusProgress) {
      Respond(types::CommandStatusInProgress, answer.Msg);
      return true;
    }
    if (answer.Status == types::CallableStatusSuccess) {
      if (!answer.Payload.empty()) {
        log.debug("got service call response", {{"tx", tx_}, {"payload", answer.Payload}});
        Respond(types::CommandStatusReturn, "", answer.Payload, answer.Meta);
      }
      success_seen = true;
      return true;
    }
    log.debug("got service call response",
              {{"tx", tx_}, {"status", static_cast<unsigned>(answer.Status)}, {"svc-msg", answer.Msg}});
    Respond(types::CommandStatusError, answer.Msg);
    return false;
  }

  // The callee closed its queue: SUCCESS after a success, else ERROR.
  void RespondClosed(bool success_seen) {
    if (success_seen) {
      c_.Log.trace("service call complete: success", {{"tx", tx_}});
      Respond(types::CommandStatusSuccess);
    } else {
      c_.Log.trace("service call complete: failure", {{"tx", tx_}});
      Respond(types::CommandStatusError);
    }
  }

  // Begins the job and makes the call; then serves a rendezvous queue, or
  // hands a buffered one (whose sender expects not to wait for the
  // callback) to a task that reads it. False when the job ended here.
  bool Serve(const Context& ctx, types::TimePoint now, std::chrono::nanoseconds ttl) {
    auto call = BeginCall(ctx, now, ttl);
    if (!call) {
      return false;
    }
    const auto& [job, queue] = *call;
    auto self = std::static_pointer_cast<CallServiceJob>(shared_from_this());
    if (queue->capacity() != 0) {
      // Nothing was answered yet: the task's responses go straight to the
      // callback.
      queued_ = false;
      c_.Spawn([self, job = job, queue = queue, ttl](const Context&) {
        self->Read(job, queue, ttl);
        self->c_.Log.trace("service job - call service - complete", {{"tx", self->tx_}});
        self->done();
      });
      return true;
    }
    // Set before the serving begins, which may take an answer at once; what
    // the callee answered before it takes the responder's way (Launch).
    job_ = job;
    queue_ = queue;
    queue->serve([self](types::CallableResponse answer) { return self->Take(answer); },
                 [self] { self->Finish(true); });
    // Runs at once if the job context has already ended.
    const std::weak_ptr<CallServiceJob> weak = self;
    CancelCallback ended = job.on_cancel([weak] { FinishLater(weak); });
    {
      const core::MutexLock lock(mu_);
      if (!over_) {
        ended_ = std::move(ended);
      }
    }
    return true;
  }

  // An answer of a served call, on the callee's thread.
  bool Take(const types::CallableResponse& answer) {
    const Gate::Pass pass(*gate_);
    bool leave = false;
    CancelCallback ended;
    {
      const core::MutexLock lock(mu_);
      if (!pass || over_ || job_->done()) {
        return false;
      }
      if (Answer(answer, successSeen_)) {
        return true;
      }
      over_ = true;
      leave = launching_;
      ended = std::move(ended_);
    }
    Conclude(std::move(ended), leave);
    return true;
  }

  // A served call ends: its queue closed, or its job context ended (the time
  // to live, a stop, the executor's end). The first decides.
  void Finish(bool closed) {
    const Gate::Pass pass(*gate_);
    if (!pass) {
      return;  // the executor's stop ended the job
    }
    bool leave = false;
    CancelCallback ended;
    {
      const core::MutexLock lock(mu_);
      if (over_) {
        return;
      }
      over_ = true;
      if (job_->done()) {
        RespondEnd(*job_, "timed out after calling service");
      } else if (closed) {
        RespondClosed(successSeen_);
      }
      leave = launching_;
      ended = std::move(ended_);
    }
    Conclude(std::move(ended), leave);
  }

  // After the final response: the callee is refused from now on, and the
  // job ends, unless Launch, still under way, ends it.
  void Conclude(CancelCallback ended, bool leave) {
    ended.reset();
    if (auto queue = queue_.lock()) {
      queue->close_discarding();
    }
    if (!leave) {
      c_.Log.trace("service job - call service - complete", {{"tx", tx_}});
      done();
    }
  }

  // The job context's end, handed to a task: its callback may only post.
  static void FinishLater(const std::weak_ptr<CallServiceJob>& weak) {
    if (auto self = weak.lock()) {
      if (const Gate::Pass pass(*self->gate_); pass) {
        self->c_.Spawn([self](const Context&) { self->Finish(false); });
      }
    }
  }

  // The served call; set before it is served, read only after.
  std::shared_ptr<Gate> gate_;
  std::optional<Context> job_;
  std::weak_ptr<Channel<types::CallableResponse>> queue_;  // the queue holds the job, not the reverse

  core::Mutex mu_;
  bool launching_ TARVO_GUARDED_BY(mu_) = false;  // Launch runs: it ends the job if it ends meanwhile
  bool over_ TARVO_GUARDED_BY(mu_) = false;       // the final response is given
  bool successSeen_ TARVO_GUARDED_BY(mu_) = false;
  CancelCallback ended_ TARVO_GUARDED_BY(mu_);
};

class SendControlJob final : public Job {
 public:
  using Job::Job;

  void start(const Context& ctx) override {
    const auto& log = c_.Log;
    auto message = types::NewControlMessage(payload_, meta_, endpoint_, "");
    const std::chrono::nanoseconds ttl = Until(dl_, time::Now());
    log.trace("control job - control message send - starting", {{"ttl", Text(ttl)}, {"tx", tx_}});
    Run(ctx, std::move(message), ttl);
    log.trace("control job - control message send - complete", {{"tx", tx_}});
    done();
  }

 private:
  void Run(const Context& ctx, std::shared_ptr<types::ControlMessage> message, std::chrono::nanoseconds ttl) {
    const auto& log = c_.Log;
    auto job = Begin(ctx, ttl, "control job - ttl expired before beginning send");
    if (!job) {
      return;
    }
    // Acknowledgements pass only while the job waits for them.
    auto acks = std::make_shared<Channel<types::ControlAck>>(0);
    c_.Spawn([controller = types::NewController(c_.WorkingContext()), message, acks, log](const Context&) {
      controller->Send(message, [acks](const types::ControlAck* ack) -> Status {
        if (ack == nullptr) {
          return Fail("ack is nil");
        }
        auto [limit, end] = WithTimeout(Context(), kAckHandOver);
        const bool taken = acks->send(limit, *ack);
        end();
        return taken ? Ok() : Fail("timed out pushing control ack to executor");
      });
      log.debug("sending control message; waiting on async response...");
    });
    while (true) {
      auto [wait, end] = Wait(*job, ttl);
      auto ack = acks->receive(wait);
      end();
      if (!ack) {
        if (job->done()) {
          RespondEnd(*job, "timed out after starting send");
        } else {
          Respond(types::CommandStatusTimedOut, "timed out after starting send");
        }
        break;
      }
      log.debug("got control message response",
                {{"stage", ack->Stage}, {"success", ack->Success}, {"ack-msg", ack->Message}});
      if (ack->Stage == types::kControlAckStageFinal) {
        Respond(ack->Success ? types::CommandStatusSuccess : types::CommandStatusError, ack->Message);
        break;
      }
      if (ack->Success) {
        Respond(types::CommandStatusInProgress, ack->Message);
      }
    }
    acks->close_discarding();
  }
};

class SubscribeTelemetryJob final : public Job {
 public:
  using Job::Job;

  void start(const Context& ctx) override {
    const auto& log = c_.Log;
    log.trace("subscribe job - telemetry subscribe - starting", {{"tx", tx_}});
    Run(ctx, Until(dl_, time::Now()));
    log.trace("subscribe job - telemetry subscribe - complete", {{"tx", tx_}});
    done();
  }

 private:
  void Run(const Context& ctx, std::chrono::nanoseconds ttl) {
    const auto& log = c_.Log;
    auto job = Begin(ctx, ttl, "subscribe job - ttl expired before beginning subscription");
    if (!job) {
      return;
    }
    types::TarvoURI source = endpoint_;
    source.Scheme = "msg";
    // Telemetry reaches the job's task through a bounded inbox: a topic
    // faster than the platform can take drops what does not fit.
    auto inbox = std::make_shared<Channel<types::TelemetryMessagePtr>>(64);
    const std::string subscriber = "/" + c_.InstanceName() + "::" + tx_;
    auto subscribed = types::NewSubscriber(c_.WorkingContext())
                          ->Subscribe(*job, subscriber, source,
                                      [inbox](types::TelemetryMessagePtr message) { (void)inbox->try_send(message); });
    if (!subscribed) {
      Respond(types::CommandStatusError, "failed to subscribe: " + subscribed.error().what());
      return;
    }
    while (true) {
      auto [wait, end] = Wait(*job, kSilentProgress);
      auto message = inbox->receive(wait);
      end();
      if (job->done()) {
        break;
      }
      if (!message) {
        Respond(types::CommandStatusInProgress);
        continue;
      }
      if (*message == nullptr) {
        log.error("callback failed, received nil message");
        continue;
      }
      auto payload = (*message)->Payload();
      Result<std::string> bytes = Fail("no payload");
      if (payload) {
        bytes = payload->Bytes(types::JSONPayloadCodec);
      }
      if (!bytes) {
        log.error("failed to extract bytes from payload", {{"err", bytes.error()}});
        continue;
      }
      Respond(types::CommandStatusReturn, "", std::move(*bytes), (*message)->Meta());
    }
    inbox->close_discarding();
    // The router's proxy remembers subscriptions (with their contexts) until
    // told otherwise: let go of this one.
    dependency::Get<types::InwardTelemetryRouter>(c_.WorkingContext())->UnsubscribeAll(subscriber);
    Respond(types::CommandStatusSuccess);
  }
};

}  // namespace

void Job::stop() {
  const core::MutexLock lock(cancelLock_);
  stopped_ = true;
  cancel_();
}

void Job::Respond(std::uint32_t status, std::string msg, std::string payload, std::map<std::string, std::string> meta) {
  if (!cb_) {
    return;
  }
  types::CommandResponse response{
      .Tx = tx_, .Status = status, .Msg = std::move(msg), .Payload = std::move(payload), .Meta = std::move(meta)};
  if (queued_) {
    sentQueued_ = true;
    c_.Respond(cb_, std::move(response));
    return;
  }
  cb_(response);
}

std::optional<Context> Job::Begin(const Context& ctx, std::chrono::nanoseconds ttl, const char* expired) {
  if (ttl <= std::chrono::nanoseconds::zero()) {
    c_.Log.error(expired, {{"ttl", Text(ttl)}, {"rtime", time::FormatRFC3339Nano(time::Now())}});
    Respond(types::CommandStatusTimedOut);
    return std::nullopt;
  }
  {
    const core::MutexLock lock(cancelLock_);
    if (!stopped_) {
      auto [job, cancel] = Wait(ctx, ttl);
      cancel_ = cancel;
      return job;
    }
  }
  Respond(types::CommandStatusCancelled);
  return std::nullopt;
}

void Job::RespondEnd(const Context& job, const char* timed_out) {
  bool stopped = false;
  {
    const core::MutexLock lock(cancelLock_);
    stopped = stopped_;
  }
  const Status why = job.status();
  if (!stopped && !why && why.error().is(core::ErrDeadlineExceeded)) {
    Respond(types::CommandStatusTimedOut, timed_out);
  } else {
    Respond(types::CommandStatusCancelled);
  }
}

void Job::EndContext() {
  const core::MutexLock lock(cancelLock_);
  cancel_();
}

void Job::done() {
  EndContext();
  c_.Done(tx_, this);
}

std::shared_ptr<Job> NewJob(CommandAction action, Executor& c, types::CommandTransactionID tx,
                            types::CommandResultCallback cb, types::TimePoint dl, const CommandDefinition& def,
                            std::string payload) {
  switch (action) {
    case kSendMessage:
      return std::make_shared<SendControlJob>(c, std::move(tx), std::move(cb), dl, def.target, std::move(payload),
                                              def.meta);
    case kSubscribeTelemetry:
      return std::make_shared<SubscribeTelemetryJob>(c, std::move(tx), std::move(cb), dl, def.target,
                                                     std::move(payload), def.meta);
    case kCallService:
      break;
  }
  return std::make_shared<CallServiceJob>(c, std::move(tx), std::move(cb), dl, def.target, std::move(payload),
                                          def.meta);
}

}  // namespace tarvo::kinds::command_executor
