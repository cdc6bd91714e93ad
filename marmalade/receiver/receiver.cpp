/*
 * Moves routed messages to one client and reacts to what the client sends back, on two paths that
 * run side by side. A delivery goes through enqueue into the job queue, whose worker passes the
 * job gate, converts the message and writes it once per matching source text. Run's loop meanwhile
 * takes heartbeat ticks, client messages and the end of the stream from one inbox. Both paths
 * report channel errors to onError, which keeps the first forcing error and cancels ctx_. That
 * ends Run's loop, and Run then shuts the ticker, inbox, job gate and channel in that order before
 * it reads the error.
 */
#include "marmalade/receiver/receiver.h"

#include <stop_token>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/clock.h"
#include "corelib/core/timer.h"
#include "marmalade/message/messagev1.h"
#include "marmalade/message/receiver_policy.h"
#include "marmalade/metrics/metrics.h"

namespace tarvo::marmalade::receiver {

const ErrorKind ErrChannelClosed("Receiver channel was closed");
const ErrorKind ErrReceiverStopped("receiver stopped");
const ErrorKind ErrDeliveryDropped("message dropped from the receiver queue");

namespace pb = ::marmalade::v1;

namespace {

// Answers a waiter in two cases: the deadline passes while the item is queued, or no work item
// could be made for it in enqueue.
const ErrorKind ErrDeliveryExpired("message deadline exceeded");

using ResultSlot = std::shared_ptr<core::Channel<Status>>;

// A queued delivery that answers its waiter also when the queue drops it.
class Delivery final : public job_queue::WorkItem {
 public:
  // The wrapper is needed because the queue discards its oldest item when it is full. Without an
  // answer from Drop, a SendAndWait caller would sit there until its own context or the receiver
  // ended.
  Delivery(job_queue::WorkItemPtr item, ResultSlot result) : item_(std::move(item)), result_(std::move(result)) {}
  void Drop() override {
    // The slot is null for deliveries queued by Send, which have nobody waiting. try_send keeps
    // Drop from blocking the queue if the slot already holds an answer.
    if (result_) {
      result_->try_send(Fail(ErrDeliveryDropped));
    }
    item_->Drop();
  }
  void Execute(const Context& ctx) override { item_->Execute(ctx); }
  std::uint64_t Size() const override { return item_->Size(); }

 private:
  job_queue::WorkItemPtr item_;
  ResultSlot result_;
};

// What Run waits for: a heartbeat due, a message of the client's, or the
// end of the client's stream.
struct Event {
  enum class Kind { kTick, kInbound, kClosed } kind;
  pb::ReceiverStreamMessage msg = {};
};

}  // namespace

Receiver::Receiver(const Context& ctx, std::string projectID, std::shared_ptr<ReceiverChannel> channel,
                   std::uint64_t queueSize)
    : projectID_(std::move(projectID)),
      subscriberID_(message::GenerateUniqueID()),
      channel_(std::move(channel)),
      log_(logging::Extract(ctx)),
      converter_(messagev1::NewConverter()) {
  // The receiver gets a child context: the end of the client's stream ends it too, while cancel_
  // ends this receiver without touching the caller's context.
  auto [own, cancel] = WithCancel(ctx);
  ctx_ = std::move(own);
  cancel_ = std::move(cancel);
  queue_ = job_queue::New(queueSize, {job_queue::WithLogger(log_),
                                      job_queue::WithDropMessage(job_queue::kDiscardingOldestItem)});
}

// This ends waits that hang on ctx_. queue_ is declared last and so destroyed first, while the
// converter, locks and counters that its jobs use still exist.
Receiver::~Receiver() { cancel_(); }

std::pair<std::int64_t, Status> Receiver::Run(const Context& ctx) {
  const auto log = logging::Extract(ctx);
  log.info("Receiver start running");
  // The queue has to run before the SendAndWait below, since its worker makes that delivery. It
  // runs on ctx_, so Stop ends it as well.
  queue_->Run(ctx_);

  message::Telemetry subscribed;
  subscribed.Uri.emplace();
  subscribed.Uri->Path.Component = kSubscribedComponent;
  subscribed.Uri->Path.Topic = kSubscribedTopic;
  // The payload has the form {"subscriberId":"..."}, and an encoding failure sends {} instead of
  // stopping the receiver.
  subscribed.Payload = std::make_shared<const std::string>(
      canonical_json::Encode(nlohmann::json{{"subscriberId", subscriberID_}}).value_or("{}"));
  // A failure here is logged and Run goes on. If the error was permanent, onError has already
  // cancelled ctx_ and the loop below ends by itself.
  const auto sent = SendAndWait(ctx_, subscribed);
  if (sent) {
    log.info("Subscribe id sent back to receiver");
  } else {
    log.warn("Failed to send subscribe id back to receiver", {{"error", sent.error().what()}});
  }

  // Shared with the channel's reader, which may pass its end on after Run
  // has returned.
  auto inbox = std::make_shared<core::Channel<Event>>();
  // At most one tick waits in the inbox. If a heartbeat write blocks for 9 s, the ticks at 4 s and
  // 8 s leave a single event behind, not a backlog of heartbeats.
  std::atomic<bool> tickPending{false};
  // The client's messages are passed on as they are read, with no task of
  // their own.
  if (auto inbound = channel_->Recv(ctx_)) {
    // Both callbacks own a share of the inbox and capture nothing else, so they may run after
    // Run's locals are gone.
    inbound->serve(
        [inbox](pb::ReceiverStreamMessage msg) {
          inbox->send(Event{Event::Kind::kInbound, std::move(msg)});
          return true;
        },
        [inbox] { inbox->send(Event{Event::Kind::kClosed}); });
  }
  core::Ticker ticker(kHeartbeatPeriod, [&] {
    if (!tickPending.exchange(true)) {
      inbox->send(Event{Event::Kind::kTick});
    }
  });
  // Nothing closes the inbox before this loop is over, so it is the end of ctx_ that ends it.
  while (auto event = inbox->receive(ctx_)) {
    switch (event->kind) {
      case Event::Kind::kTick:
        // Cleared before the write, so that a tick falling due during a slow heartbeat is still
        // queued.
        tickPending = false;
        log.debug("Heartbeat timer triggered");
        sendHeartbeat();
        break;
      case Event::Kind::kInbound:
        if (event->msg.has_heartbeat()) {
          log.debug("Heartbeat from receiver");
        } else if (event->msg.has_ack()) {
          log.debug("Receiver stream ack message received");
          // The worker may be inside channel_->Send waiting for this very acknowledgement, which
          // is why it is handled on Run's thread and not as a queued job. One that matches no
          // waiter is logged and the stream goes on.
          if (const auto processed = channel_->ProcessAckMessage(ctx_, event->msg); !processed) {
            log.warn("Failed to process the Ack message sent from receiver", {{"error", processed.error().what()}});
          }
        } else {
          log.error("Non supported ReceiverStreamMessage type",
                    {{"msgType", std::to_string(static_cast<int>(event->msg.content_case()))}});
        }
        break;
      case Event::Kind::kClosed:
        // After a Stop the closed stream is a consequence and not a cause, so no error is recorded
        // and Run can still return Ok. Otherwise onError cancels ctx_, which ends the loop.
        if (!ctx_.done()) {
          log.warn("Receiver stream channel was closed, it might due to receiver disconnection");
          onError(ctx, ReceiverError{Error(ErrChannelClosed), true});
        }
        break;
    }
  }
  // The ticker goes first, as its callback refers to the local tickPending.
  ticker.stop();
  // The reader may still pass a last event on: it finds the inbox closed.
  inbox->close();
  // The job under way must be over before the channel closes and before err_ is read below, as
  // that job may be the one that records the error.
  closeJobs();
  channel_->Close();
  log.info("receiver exiting");
  std::optional<Error> err;
  {
    const core::MutexLock lock(errLock_);
    err = err_;
  }
  if (err) {
    log.warn("encountered error", {{"error", err->what()}});
    // The count is valid beside an error too: it tells how much got through before the stop.
    return {receiveCount_.load(), Fail(*err)};
  }
  return {receiveCount_.load(), Ok()};
}

// A message refused because the receiver has stopped or the deadline has passed is not reported to
// the caller.
void Receiver::Send(const Context& ctx, const message::Telemetry& msg) { (void)enqueue(ctx, msg, nullptr); }

Status Receiver::SendAndWait(const Context& ctx, const message::Telemetry& msg) {
  // One place is enough, as the first answer is the one that counts. The queued item shares the
  // slot, so a late answer is harmless when the caller has already left.
  auto result = std::make_shared<core::Channel<Status>>(1);
  if (auto queued = enqueue(ctx, msg, result); !queued) {
    return queued;
  }
  // A receiver that stops leaves its queued items unrun: its end answers too.
  const std::stop_callback onStop(ctx_.stop_token(), [result] { result->close(); });
  if (auto got = result->receive(ctx)) {
    return *got;
  }
  // No value means that ctx ended or the slot was closed by the receiver's end. If both happened,
  // the caller's own context gives the status.
  if (ctx.done()) {
    return ctx.status();
  }
  return Fail(ErrReceiverStopped);
}

Status Receiver::enqueue(const Context& ctx, const message::Telemetry& msg, ResultSlot result) {
  if (ctx_.done()) {
    return Fail(ErrReceiverStopped);
  }
  if (ctx.done()) {
    return ctx.status();
  }
  std::vector<job_queue::WorkItemOption> options = {job_queue::WithWorkItemLogger(log_)};
  // A message without a deadline can wait in the queue for as long as the receiver runs. The
  // expiry callback holds copies of the project and source and not this, so it does not touch the
  // receiver.
  if (const auto deadline = message::Deadline(msg.Created, msg.Metadata.get())) {
    options.push_back(job_queue::WithDeadline(*deadline, {[project = projectID_, source = msg.Source(), result] {
      metrics::IncOutgoingMessageExpiredCount(project, source);
      if (result) {
        result->try_send(Fail(ErrDeliveryExpired));
      }
    }}));
  }
  // The job keeps its own copy of the message, because Send returns before it runs. The size
  // handed to the queue is that of the payload alone; source and metadata do not count towards the
  // limit.
  auto item = job_queue::NewWorkItem(
      [this, msg, result](const Context& workCtx) {
        // The gate is shut once Run is ending, and a job that comes too late answers its waiter
        // without touching the channel.
        if (!beginJob()) {
          if (result) {
            result->try_send(Fail(ErrReceiverStopped));
          }
          return;
        }
        std::optional<ReceiverError> failure;
        auto delivered = deliver(workCtx, msg, failure);
        // The waiter learns the delivery's own error before the stop that
        // it may cause answers it.
        if (result) {
          result->try_send(std::move(delivered));
        }
        // This has to come before endJob: Run waits for the job to end and then reads err_, so an
        // error recorded later would be missing from its result.
        if (failure) {
          onError(workCtx, *failure);
        }
        endJob();
      },
      msg.PayloadBytes().size(), std::move(options));
  if (!item) {
    return Fail(ErrDeliveryExpired);
  }
  if (!queue_->In().send(std::make_unique<Delivery>(std::move(item), result))) {
    return Fail(ErrReceiverStopped);
  }
  return Ok();
}

Status Receiver::deliver(const Context& ctx, const message::Telemetry& msg, std::optional<ReceiverError>& failure) {
  const auto log = logging::Extract(ctx);
  messagev1::TelemetryMessageWrapped wrapped(std::make_shared<pb::TelemetryMessage>(), projectID_, "");
  // A message that cannot be converted fails alone. failure stays empty, so the receiver goes on
  // with the next one.
  if (auto converted = converter_->From(&msg, &wrapped); !converted) {
    log.error("message conversion failure", {{"error", converted.error().what()}});
    return converted;
  }
  const bool traced = msg.IsTracable();
  const auto payloadSize = msg.PayloadBytes().size();
  // If two registered texts share this normal form, the client gets the message twice, each time
  // under its own text. A failure ends the loop, so later texts are not tried and earlier ones
  // stay written.
  for (const auto& candidate : getCandidates(wrapped.TelemetryMessage->source())) {
    // Each candidate its own copy: the channel stamps the one it writes.
    pb::TelemetryMessage copy = *wrapped.TelemetryMessage;
    copy.set_source(candidate);
    metrics::RecordOutgoingMessageSize(projectID_, candidate, payloadSize);
    const auto start = core::SteadyClock::now();
    const auto err = channel_->Send(ctx, TelemetryMessageWrapped{.TelemetryMessage = std::move(copy), .IsTracable = traced});
    // Taken before the error check, so failed sends are timed as well, including any wait for an
    // acknowledgement.
    metrics::RecordOutgoingMessageSendDuration(projectID_, candidate, core::SteadyClock::now() - start);
    if (err) {
      log.warn("Failed to send message through receiver channel", {{"error", err->what()}});
      failure = ReceiverError{err->Err, err->IsPermanent};
      return Fail(err->Err);
    }
  }
  // Counts messages and not writes: two candidates still add one. Heartbeats add to the same
  // counter from Run's thread, hence the atomic.
  receiveCount_++;
  return Ok();
}

std::vector<std::string> Receiver::getCandidates(const std::string& source) {
  std::vector<std::string> out;
  {
    // The texts are copied out under the locks, so no lock is held during the channel write, which
    // may block for seconds and would hold up registration.
    const core::ReaderLock lock(candidateLock_);
    const core::ReaderLock queryLock(queryCandidateLock_);
    if (const auto it = candidates_.find(source); it != candidates_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
    if (const auto it = queryCandidates_.find(source); it != queryCandidates_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
  }
  // A source nobody registered goes out under its own name, as the subscribed message does unless
  // a client registered it.
  if (out.empty()) {
    out.push_back(source);
  }
  return out;
}

bool Receiver::validateSource(const Context& ctx, const std::string& source) {
  return channel_->ValidatePolicy(ctx, message::ExtractReceiverPolicy(logging::Extract(ctx), source));
}

std::optional<std::string> Receiver::normalised(const std::string& source) {
  // The policy is read from the original text, so this check comes before the normal form replaces
  // it.
  if (!validateSource(ctx_, source)) {
    log_.warn("did not register invalid source", {{"source", source}});
    return std::nullopt;
  }
  auto normal = message::StandardizeSource(source);
  if (!normal) {
    log_.warn("did not register source which can not be normalized",
              {{"error", normal.error().what()}, {"source", source}});
    return std::nullopt;
  }
  return *normal;
}

void Receiver::RegisterCandidate(const std::string& source) {
  const core::WriterLock lock(candidateLock_);
  if (const auto normal = normalised(source)) {
    // The texts form a set: registering one twice keeps a single entry, and one
    // UnregisterCandidate removes it.
    candidates_[*normal].insert(source);
  }
}

void Receiver::UnregisterCandidate(const std::string& source) {
  const core::WriterLock lock(candidateLock_);
  const auto normal = message::StandardizeSource(source);
  if (!normal) {
    log_.warn("failed to get normalized source", {{"error", normal.error().what()}, {"source", source}});
    return;
  }
  const auto it = candidates_.find(*normal);
  if (it == candidates_.end()) {
    return;
  }
  // The text must be the one that was registered, as another text with the same normal form is a
  // separate entry. A key left without texts is removed, so past subscriptions do not pile up.
  it->second.erase(source);
  if (it->second.empty()) {
    candidates_.erase(it);
  }
}

void Receiver::RegisterQueryCandidates(const std::vector<std::string>& sources) {
  // The new list replaces the old one instead of adding to it. This call takes queryCandidateLock_
  // itself, so it must come before the lock below.
  UnregisterQueryCandidates();
  const core::WriterLock lock(queryCandidateLock_);
  for (const auto& source : sources) {
    const auto normal = normalised(source);
    if (!normal) {
      continue;
    }
    auto& forms = queryCandidates_[*normal];
    // Gathers the texts that share this normal form. With two such texts the first pass inserts
    // both and the second finds them already in the set.
    for (const auto& other : sources) {
      const auto otherNormal = message::StandardizeSource(other);
      if (!otherNormal) {
        log_.warn("did not register source which can not be normalized",
                  {{"error", otherNormal.error().what()}, {"source", other}});
      } else if (*otherNormal == *normal) {
        forms.insert(other);
      }
    }
  }
}

void Receiver::UnregisterQueryCandidates() {
  const core::WriterLock lock(queryCandidateLock_);
  queryCandidates_.clear();
}

std::pair<std::vector<std::string>, std::vector<std::string>> Receiver::ValidateSources(
    const Context& ctx, const std::vector<std::string>& sources) {
  const auto log = logging::Extract(ctx);
  std::vector<std::string> valid;
  std::vector<std::string> invalid;
  for (const auto& source : sources) {
    // This sorts and logs but registers nothing; the caller decides what to do with the two lists.
    if (validateSource(ctx, source)) {
      valid.push_back(source);
    } else {
      log.warn("The receiver policy was invalid for the receiver channel", {{"originalSource", source}});
      invalid.push_back(source);
    }
  }
  const auto join = [](const std::vector<std::string>& list) {
    std::string out;
    for (const auto& s : list) {
      out += (out.empty() ? "" : ",") + s;
    }
    return out;
  };
  log.debug("Valid sources to subscribe", {{"validSources", join(valid)}, {"originalSources", join(sources)}});
  log.debug("Invalid sources", {{"invalidSources", join(invalid)}, {"originalSources", join(sources)}});
  return {valid, invalid};
}

bool Receiver::beginJob() {
  const core::MutexLock lock(jobLock_);
  if (jobsClosed_) {
    return false;
  }
  // One flag is enough because the queue has a single worker, so two jobs never overlap.
  jobRunning_ = true;
  return true;
}

void Receiver::endJob() {
  {
    const core::MutexLock lock(jobLock_);
    jobRunning_ = false;
  }
  jobEnded_.notify_all();
}

void Receiver::closeJobs() {
  // The receiver's context has ended, so that a job under way (a write, a
  // wait for an acknowledgement) ends soon.
  core::UniqueLock lock(jobLock_);
  // Set before the wait, so no new job can begin once the running one ends. The wait gives the
  // lock up meanwhile, which endJob needs to clear the flag.
  jobsClosed_ = true;
  lock.Wait(jobEnded_, [&]() TARVO_REQUIRES(jobLock_) { return !jobRunning_; });
}

void Receiver::sendHeartbeat() {
  // Written straight from Run's thread and not through the queue, so a full queue can neither drop
  // a heartbeat nor make it wait its turn.
  if (const auto err = channel_->Send(ctx_, TelemetryMessageWrapped::Heartbeat())) {
    log_.warn("failed to send heartbeat", {{"error", err->what()}});
    onError(ctx_, ReceiverError{err->Err, err->IsPermanent});
    return;
  }
  receiveCount_++;
}

void Receiver::onError(const Context& ctx, const ReceiverError& err) {
  const auto log = logging::Extract(ctx);
  log.warn("Receiver encounter an error", {{"error", err.Err.what()}});
  // An error that does not force a stop, such as a rejected message that may be retried, ends here
  // after the warning.
  if (!err.ForceStop) {
    return;
  }
  log.warn("Receiver error force stopping the receiver", {{"error", err.Err.what()}});
  {
    // The first error stops the receiver; what fails after it (a heartbeat
    // behind the write that timed out) is its consequence.
    const core::MutexLock lock(errLock_);
    if (!err_) {
      err_ = err.Err;
    }
  }
  // Called after the block above has released errLock_, because Stop takes the same lock.
  Stop(ctx);
}

void Receiver::Stop(const Context& ctx) {
  const auto log = logging::Extract(ctx);
  log.info("Stopping receiver...");
  std::string errText = "<nil>";
  {
    const core::MutexLock lock(errLock_);
    if (err_) {
      errText = err_->what();
    }
  }
  // A repeated Stop is harmless, which matters as the worker, Run's thread and outside callers can
  // all get here. A Stop with no error recorded lets Run return Ok.
  if (ctx_.done()) {
    log.warn("Receiver is already stopped", {{"error", errText}});
    return;
  }
  log.warn("Receiver is stopping", {{"error", errText}});
  // Only signals the end: it does not wait for the job under way, which Run does in closeJobs. A
  // worker that stops the receiver from inside its own job would otherwise wait for itself.
  cancel_();
  log.info("Stopped receiver");
}

}  // namespace tarvo::marmalade::receiver
