#include "internal/components/int/service-receiver/receiver.h"

#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/channel_arguments.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/call_carrier.h"
#include "corelib/core/backoff.h"
#include "corelib/core/channel.h"
#include "corelib/core/saturating.h"
#include "corelib/core/serial.h"
#include "corelib/core/timer.h"
#include "corelib/utility/utility.h"
#include "internal/components/int/service-receiver/settings.h"
#include "internal/components/int/service-receiver/wire.h"
#include "internal/shared/service-stream/bidi.h"
#include "internal/shared/service-stream/redial.h"
#include "internal/shared/service-stream/stream.h"
#include "internal/shared/service-stream/watchdog.h"
#include "protoshelf/placemat/v1/placemat.grpc.pb.h"

namespace tarvo::kinds::service_receiver {

using namespace std::chrono_literals;

const ErrorKind ErrSendTimedOut("send timed out waiting for stream");

namespace {

constexpr auto kWatchdog = 10s;     // a stream silent this long is given up
constexpr auto kHeartbeat = 2s;     // a heartbeat after this long without a send
constexpr auto kSendLimit = 1s;     // the longest a send may take
constexpr auto kCallSilence = 10s;  // a component silent this long has failed the call
constexpr auto kBackoffMin = 100ms;
constexpr auto kBackoffMax = 10s;

constexpr logging::Level kLevelWarn = 3;
constexpr logging::Level kLevelDebug = 5;

constexpr std::string_view kNotStarted = "can't route; component not started";
constexpr std::string_view kNotRouted = "service call could not be routed";

const ErrorKind ErrEndOfStream("EOF");

struct WatchdogTick {};
// The stream's first message arrived (the reader handles every message
// itself).
struct Received {};
using Event = std::variant<Received, WatchdogTick>;

using Bidi = service_stream::BidiSession<pb::ResponseChannelMessage, pb::RequestChannelMessage>;

// A send fails with the receiver's own kinds, and an ended session's with
// its own text.
service_stream::SessionFailures StreamFailures() {
  return {.ended = &ErrEndOfStream,
          .timedOut = &ErrSendTimedOut,
          .endedBeforeWritten = "stream context ended",
          .notOpened = "failed to register service receiver",
          // The platform reads what was written before the stream ends: a
          // result written just before a stop (the answer to a reset of
          // this very receiver) is not dropped with a cancelled stream.
          .endGracefully = kSendLimit};
}

std::string Describe(const types::CallableResponse& answer) {
  return fmt::format("{{status: {}, msg: {}, payload: {} bytes, txID: {}}}", static_cast<unsigned>(answer.Status),
                     answer.Msg, answer.Payload.size(), answer.TxID);
}

}  // namespace

// One open stream. The calls that arrived on it keep it (shared) for their
// answers; its tasks use it by reference and are joined before it goes.
struct Receiver::Session {
  Session(Context c, CancelFunc f) : ctx(c), cancel(f), bidi(std::move(c), std::move(f), StreamFailures()) {}
  ~Session() { heartbeat.stop(); }

  // Re-arms the heartbeat to 2 s from now; a tick of an earlier arming is
  // stale. Any task may call it. The tick writes the heartbeat itself
  // (beat), without waking the stream task, and counts the 2 s again.
  void RearmHeartbeat() {
    if (ctx.done()) {
      return;
    }
    const std::uint64_t generation = ++heartbeatGeneration;
    heartbeat.reset(
        kHeartbeat,
        [this, generation] {
          if (generation == heartbeatGeneration) {
            RearmHeartbeat();
            beat(*this);
          }
        },
        service_stream::kHeartbeatSlack);
  }

  // Called by the reader for every message: the first is told to the
  // stream task; the watchdog counts from the last.
  void Heard() {
    watchdog.Heard();
    if (!heard.exchange(true)) {
      (void)inbox.send(Event(Received{}));
    }
  }

  Context ctx;
  CancelFunc cancel;
  Channel<Event> inbox;
  std::atomic<bool> heard{false};
  service_stream::Watchdog watchdog{kWatchdog, service_stream::Watchdog::Phase::kOwn};
  std::function<void(Session&)> beat;  // set before the first arming
  std::atomic<std::uint64_t> heartbeatGeneration{0};
  Timer heartbeat;
  // Handles the stream's messages one at a time, in order; a thread only
  // while messages come. Finished once the stream's reads have ended.
  core::Serial handling{"svc-receiver", 2s};
  Bidi bidi;  // the stream, its listener and its writer; last
};

// One call the receiver knows, from its request (or header chunk) until its
// answers are over.
struct Receiver::Entry {
  std::shared_ptr<types::DefaultCallableRequest> request;  // without the payload while chunks arrive
  std::string payload;                                     // the pieces so far
  pb::ServiceResponseLevel level = pb::ALL;
  // active and cancel are guarded by the receiver's requestsLock_.
  bool active = false;  // started: its context exists and it can be cancelled
  CancelFunc cancel;
  const Session* session = nullptr;  // the stream it arrived on
  // The answers of a call served from its queue, kept until the call ends
  // (guarded by requestsLock_).
  std::shared_ptr<Served> served;
};

// What a call's answers have said so far.
struct Verdict {
  bool seen = false;       // a success or a failure came
  bool succeeded = false;  // the last of them was a success
  bool failureSent = false;
  std::string failure;
};

// A call whose answers the component hands over on its own thread (a
// rendezvous queue, served): no task waits for them. The silence limit and
// the call's end, which need a task to write the final result, each start
// one for it.
struct Receiver::Served {
  std::shared_ptr<Gate> gate;  // c only behind it
  Receiver* c = nullptr;
  std::shared_ptr<Session> s;
  std::shared_ptr<Entry> e;
  Context call;
  CancelFunc cancel;
  std::weak_ptr<Channel<types::CallableResponse>> queue;  // the queue holds this, not the reverse
  std::string tx;
  std::string uri;

  core::Mutex mu;
  bool over TARVO_GUARDED_BY(mu) = false;  // the final result is decided
  Verdict verdict TARVO_GUARDED_BY(mu);
  Timer silence;
  CancelCallback ended;
};

struct Receiver::Ops {
  // One use of the receiver by a served call, on a thread that is not the
  // receiver's: false once the call's run of the receiver has stopped.
  using Pass = core::Gate::Pass;

  // ---- sending ---------------------------------------------------------------

  // The log lines of a failed send named `what`; tx and uri for an answer.
  static void LogSendFailure(Receiver& c, std::string_view what, const Error& err, const std::string& tx = {},
                             const std::string& uri = {}) {
    const bool answer = !tx.empty() || !uri.empty();
    auto line = [&](logging::Severity severity, const std::string& message, bool with_error) {
      if (answer && with_error) {
        c.Log.log(severity, message, {{"tx", tx}, {"uri", uri}, {"err", err}});
      } else if (answer) {
        c.Log.log(severity, message, {{"tx", tx}, {"uri", uri}});
      } else if (with_error) {
        c.Log.log(severity, message, {{"err", err}});
      } else {
        c.Log.log(severity, message, {});
      }
    };
    if (err.is(ErrSendTimedOut)) {
      line(logging::Severity::kWarn, fmt::format("{}; timed out waiting on TCP send buffer", what), false);
      return;
    }
    if (err.is(ErrEndOfStream)) {
      line(logging::Severity::kError, fmt::format("{}; EOF", what), true);
      if (answer) {
        return;
      }
      // A heartbeat's end of stream is reported as an unknown error too.
    }
    // Writes report no gRPC status: every other failure is an unknown one.
    line(logging::Severity::kError, fmt::format("{}; unknown error", what), true);
  }

  // Posts one message of an answer: written in its turn on the stream queue
  // without this task waiting for it, so that a call's messages follow one
  // another without a wake-up of the queue's thread between them. A write
  // that fails (or is not done within the send limit) gives the stream up
  // and is logged when it does; false when the message could not be posted
  // (the stream was given up or is closing), which is logged here.
  static bool RawSend(Receiver& c, Session& s, const std::string& tx, const std::string& uri,
                      pb::ResponseChannelMessage message) {
    c.Log.trace("sending service response message", {{"tx", tx}});
    // Described only for a log that shows it.
    const std::optional<Content> content =
        c.Log.enabled(logging::Severity::kDebug) ? std::optional<Content>(DescribeContent(message)) : std::nullopt;
    // Told before the session's close returns, which the run task waits for
    // before the receiver can go.
    auto posted = s.bidi.Post(std::move(message), kSendLimit, [&c, tx, uri, content](const Status& sent) {
      if (!sent) {
        LogSendFailure(c, "service response send failed", sent.error(), tx, uri);
      } else if (content) {
        c.Log.debug("sent service response message",
                    {{"tx", tx}, {"type", content->type}, {"len", content->len}, {"content", content->content}});
      }
    });
    if (!posted) {
      LogSendFailure(c, "service response send failed", posted.error(), tx, uri);
      return false;
    }
    s.RearmHeartbeat();
    return true;
  }

  // The answer path: the answer's messages for the call's level, sent in
  // order. True when a result went out.
  static bool SendAnswer(Receiver& c, Session& s, const Entry& e, const std::string& tx, const std::string& uri,
                         const types::CallableResponse& answer) {
    if (!s.bidi.Opened() || s.ctx.done()) {
      c.Log.trace("service response send failed",
                  {{"err", Error(!s.bidi.Opened() ? "no healthy service stream" : "context cancelled")},
                   {"response", Describe(answer)},
                   {"uri", uri}});
      return false;
    }
    auto messages = AnswerMessages(answer, e.level, c.chunkingSize_);
    if (messages.empty()) {
      c.Log.trace("not sending service response message",
                  {{"tx", tx}, {"responseLevel", pb::ServiceResponseLevel_Name(e.level)}});
      return false;
    }
    const bool result = CarriesResult(messages);
    for (auto& message : messages) {
      if (!RawSend(c, s, tx, uri, std::move(message))) {
        return false;  // the stream is given up: the rest would be lost as well
      }
    }
    return result;
  }

  // ---- calls -------------------------------------------------------------------

  // Forgets the call: its entry, and the served answers the entry kept.
  static void Remove(Receiver& c, const std::string& tx, const std::shared_ptr<Entry>& e) {
    const core::MutexLock lock(c.requestsLock_);
    e->served.reset();
    // A later request with the same id keeps its own entry.
    if (auto it = c.requests_.find(tx); it != c.requests_.end() && it->second == e) {
      c.requests_.erase(it);
    }
  }

  static Result<types::CallableResponseQueue> RouteCall(Receiver& c, const Context& call,
                                                        const std::shared_ptr<types::CallableRequest>& request) {
    if (c.State() != types::v1::ComponentStarted) {
      c.Log.debug(kNotStarted);
      return Fail(Error(std::string(kNotStarted)));
    }
    const types::TarvoURIPtr endpoint = request->Endpoint();
    auto builder = dependency::Get<types::TarvoURIBuilder>(call)->Copy();
    builder->SetDefaultScheme("svc");
    if (!builder->IsLocal(*endpoint)) {
      c.Log.error(kNotRouted, {{"endpoint", endpoint->ToCanonical()}});
      return Fail(Error(std::string(kNotRouted)));
    }
    if (c.Log.enabled(logging::Severity::kTrace)) {
      c.Log.trace("routing call to inward service router", {{"endpoint", endpoint->ToCanonical()}});
    }
    return dependency::Get<types::InwardServiceRouter>(c.ctx_)->RouteInward(call, request);
  }

  // The failure that stands for a component silent for too long.
  static types::CallableResponse Silence(Receiver& c, const std::string& tx, const std::string& uri) {
    c.Log.error("service call timed out", {{"endpoint", uri}});
    return types::CallableResponse{.Status = types::CallableStatusFailed,
                                   .Msg = "timed out waiting for response from service provider",
                                   .Payload = {},
                                   .TxID = tx,
                                   .Meta = {},
                                   .Created = time::Now()};
  }

  // Passes one answer on and notes what it says.
  static void Take(Receiver& c, Session& s, const Entry& e, const std::string& tx, const std::string& uri,
                   Verdict& v, types::CallableResponse& answer) {
    // The caller knows the call by its id, whatever the component wrote.
    answer.TxID = tx;
    switch (answer.Status) {
      case types::CallableStatusSuccess:
        v.seen = v.succeeded = true;
        SendAnswer(c, s, e, tx, uri, answer);
        break;
      case types::CallableStatusFailed:
        v.seen = true;
        v.succeeded = false;
        v.failure = answer.Msg;
        v.failureSent = SendAnswer(c, s, e, tx, uri, answer);
        break;
      case types::CallableStatusCancelled:
        break;
      default:
        SendAnswer(c, s, e, tx, uri, answer);
        break;
    }
  }

  // Ends the call with its one final result.
  static void Conclude(Receiver& c, Session& s, const std::shared_ptr<Entry>& e, const Context& call,
                       const CancelFunc& cancel, const std::string& tx, const std::string& uri, const Verdict& v) {
    if (call.done()) {
      RawSend(c, s, tx, uri, ResultMessage(tx, pb::CANCELLED, "cancelled"));
    } else if (!v.seen) {
      RawSend(c, s, tx, uri, ResultMessage(tx, pb::COMPLETE_ERROR, "service did not report back any result"));
    } else if (v.succeeded) {
      RawSend(c, s, tx, uri, ResultMessage(tx, pb::COMPLETE_SUCCESS, ""));
    } else if (!v.failureSent) {
      // The level held the failure back: the call still ends with it.
      RawSend(c, s, tx, uri, ResultMessage(tx, pb::COMPLETE_ERROR, v.failure));
    }
    Remove(c, tx, e);
    cancel();
  }

  // Reads the component's answers until it closes its queue, the call ends
  // or the component stays silent for 10 s, passes each on, and ends the
  // call with its one final result.
  static void Answer(Receiver& c, const std::shared_ptr<Session>& s, const std::shared_ptr<Entry>& e,
                     const Context& call, const CancelFunc& cancel, const types::CallableResponseQueue& queue,
                     const std::string& tx, const std::string& uri) {
    Verdict verdict;
    // 10 s from the start of the call, then from the arrival of each answer.
    auto deadline = core::SaturatingAdd(Context::Clock::now(), kCallSilence);
    while (true) {
      auto [wait, end] = WithDeadline(call, deadline);
      auto answer = queue->receive(wait);
      const bool silent = !answer && !call.done() && !queue->closed();
      end();
      deadline = core::SaturatingAdd(Context::Clock::now(), kCallSilence);
      if (!answer && !silent) {
        break;
      }
      if (!answer) {
        answer = Silence(c, tx, uri);
      }
      Take(c, *s, *e, tx, uri, verdict, *answer);
      if (silent) {
        break;
      }
    }
    // Nothing reads the queue any more: a component still answering gets
    // a refusal instead of waiting for a reader.
    queue->close_discarding();
    Conclude(c, *s, e, call, cancel, tx, uri, verdict);
  }

  // A served call ends: once its queue is closed, the component silent for
  // its limit or the call ended. The first of them decides.
  static void Finish(Served& f, bool silent) {
    const Pass pass(*f.gate);
    if (!pass) {
      return;  // the stop ended the call and its stream
    }
    Verdict verdict;
    CancelCallback ended;
    {
      const core::MutexLock lock(f.mu);
      if (f.over) {
        return;
      }
      f.over = true;
      if (silent) {
        auto failure = Silence(*f.c, f.tx, f.uri);
        Take(*f.c, *f.s, *f.e, f.tx, f.uri, f.verdict, failure);
      }
      verdict = f.verdict;
      ended = std::move(f.ended);
    }
    f.silence.stop();
    ended.reset();
    // Nothing takes answers any more: a component still answering gets a
    // refusal.
    if (auto queue = f.queue.lock()) {
      queue->close_discarding();
    }
    Conclude(*f.c, *f.s, f.e, f.call, f.cancel, f.tx, f.uri, verdict);
  }

  // Hands the end of a served call to a task: the timer's and the context's
  // callbacks may only post.
  static void FinishLater(const std::weak_ptr<Served>& weak, bool silent) {
    if (auto f = weak.lock()) {
      if (const Pass pass(*f->gate); pass) {
        f->c->calls_->spawn([f, silent](const Context&) { Finish(*f, silent); });
      }
    }
  }

  static void ArmSilence(Served& f, const std::weak_ptr<Served>& weak) TARVO_REQUIRES(f.mu) {
    f.silence.reset(kCallSilence, [weak] { FinishLater(weak, true); });
  }

  // Takes the answers of a rendezvous queue on the component's thread as it
  // sends them.
  static void Serve(Receiver& c, const std::shared_ptr<Session>& s, const std::shared_ptr<Entry>& e,
                    const Context& call, const CancelFunc& cancel, const types::CallableResponseQueue& queue,
                    const std::string& tx, const std::string& uri) {
    auto f = std::make_shared<Served>();
    f->gate = c.gate_;
    f->c = &c;
    f->s = s;
    f->e = e;
    f->call = call;
    f->cancel = cancel;
    f->queue = queue;
    f->tx = tx;
    f->uri = uri;
    const std::weak_ptr<Served> weak = f;
    {
      const core::MutexLock lock(c.requestsLock_);
      e->served = f;
    }
    {
      // 10 s from the start of the call, then from the arrival of each answer.
      const core::MutexLock lock(f->mu);
      ArmSilence(*f, weak);
    }
    // Runs at once if the call has already ended.
    CancelCallback ended = call.on_cancel([weak] { FinishLater(weak, false); });
    {
      const core::MutexLock lock(f->mu);
      if (!f->over) {
        f->ended = std::move(ended);
      }
    }
    queue->serve(
        [f, weak](types::CallableResponse answer) {
          const Pass pass(*f->gate);
          const core::MutexLock lock(f->mu);
          if (!pass || f->over) {
            return false;
          }
          ArmSilence(*f, weak);
          Take(*f->c, *f->s, *f->e, f->tx, f->uri, f->verdict, answer);
          return true;
        },
        [f] { Finish(*f, false); });
  }

  static void HandleCall(Receiver& c, const std::shared_ptr<Session>& s, const std::shared_ptr<Entry>& e) {
    const std::string tx = e->request->TxID();
    const std::string uri = e->request->Endpoint()->ToCanonical();
    c.Log.debug("handling service call", {{"tx", tx}, {"endpoint", uri}});
    auto [call, cancel] = WithCancel(s->ctx);
    {
      const core::MutexLock lock(c.requestsLock_);
      e->cancel = cancel;
      e->active = true;
    }
    // The callee learns that this receiver carries the call and when its
    // answer is out (the call's context ends after the final result): a reset
    // of this receiver then waits for it instead of cutting it off.
    const Context carried = WithValue(
        call, std::make_shared<types::CallCarrier>(types::CallCarrier{c.ComponentID() + ":" + c.InstanceName(), call}));
    // The acknowledgement is posted before the call is routed: it goes out
    // while the component starts on the call, and nothing of its answers,
    // posted behind it, can come before it. The component's answers are then
    // taken at once (Serve), so that its first one need not wait for this
    // task to come back to it.
    if (e->level == pb::ALL) {
      RawSend(c, *s, tx, uri, AckMessage(tx, pb::RECEIVED, ""));
    }
    auto routed = RouteCall(c, carried, e->request);
    if (!routed) {
      c.Log.error("error routing service call", {{"err", routed.error()}, {"uri", uri}});
      // One final result at every level, the levels that hold failures back
      // included.
      RawSend(c, *s, tx, uri,
              ResultMessage(tx, pb::COMPLETE_ERROR, "error routing service call: " + routed.error().what()));
      Remove(c, tx, e);
      cancel();
      return;
    }
    if ((*routed)->capacity() == 0) {
      Serve(c, s, e, call, cancel, *routed, tx, uri);
      return;
    }
    // A buffered queue's sender expects not to wait for the stream: its
    // answers are read on a task of their own.
    c.calls_->spawn([&c, s, e, call, cancel, queue = *routed, tx, uri](const Context&) {
      Answer(c, s, e, call, cancel, queue, tx, uri);
    });
  }

  static std::shared_ptr<Entry> NewEntry(const Session& s, const pb::ServiceRequestHeader& header,
                                         const std::string& tx, std::string payload) {
    auto e = std::make_shared<Entry>();
    e->request = RequestFromHeader(header, tx, std::move(payload), time::Now());
    e->level = KnownLevel(header.responselevel());
    e->session = &s;
    return e;
  }

  static void ProcessRequests(Receiver& c, const std::shared_ptr<Session>& s, const pb::ServiceRequests& requests) {
    for (const auto& request : requests.requests()) {
      const std::string tx = request.uid().hash();
      auto e = NewEntry(*s, request.header(), tx, request.payload());
      {
        const core::MutexLock lock(c.requestsLock_);
        c.requests_[tx] = e;
      }
      HandleCall(c, s, e);
    }
  }

  static void ProcessChunks(Receiver& c, const std::shared_ptr<Session>& s, const pb::ServiceRequestChunks& chunks) {
    if (chunks.chunks().empty()) {
      c.Log.warn("received empty chunks");
      return;
    }
    for (const auto& chunk : chunks.chunks()) {
      const std::string tx = chunk.uid().hash();
      if (chunk.has_header()) {
        auto e = NewEntry(*s, chunk.header(), tx, "");
        const core::MutexLock lock(c.requestsLock_);
        c.requests_[tx] = e;
        continue;
      }
      if (!chunk.has_payload()) {
        continue;
      }
      std::shared_ptr<Entry> complete;
      {
        const core::MutexLock lock(c.requestsLock_);
        auto it = c.requests_.find(tx);
        if (it == c.requests_.end() || it->second->active || it->second->session != s.get()) {
          continue;
        }
        // The pieces are numbered 1 to count - 1 after the header (0); the
        // last completes the request, and none may lie beyond it.
        if (chunk.chunkindex() >= chunk.chunkcount()) {
          c.Log.warn("chunk index greater than chunk count, ignoring service request", {{"tx", tx}});
          continue;
        }
        auto& e = *it->second;
        e.payload.append(chunk.payload());
        if (chunk.chunkindex() + 1 == chunk.chunkcount()) {
          const auto& r = *e.request;
          e.request = std::make_shared<types::DefaultCallableRequest>(r.Endpoint(), std::move(e.payload), r.TxID(),
                                                                      r.Meta(), r.Created());
          e.payload.clear();
          complete = it->second;
        }
      }
      if (complete) {
        HandleCall(c, s, complete);
      }
    }
  }

  static void CancelCalls(Receiver& c, const pb::RequestCancellations& cancellations) {
    for (const auto& cancellation : cancellations.cancellations()) {
      CancelFunc cancel;
      {
        const core::MutexLock lock(c.requestsLock_);
        if (auto it = c.requests_.find(cancellation.uid().hash()); it != c.requests_.end() && it->second->active) {
          cancel = it->second->cancel;
        }
      }
      // Without the lock: what listens to the call's end (the component
      // among them) may end the call, which takes it. An unknown call's
      // empty function does nothing.
      cancel();
    }
  }

  // The requests still being assembled from the stream's chunks go with it.
  static void DropAssembling(Receiver& c, const Session* s) {
    const core::MutexLock lock(c.requestsLock_);
    std::erase_if(c.requests_, [s](const auto& item) { return !item.second->active && item.second->session == s; });
  }

  // ---- health and wire sizes ---------------------------------------------------

  static std::string Name(Receiver& c) { return c.InstanceName(); }

  static void ReportHealth(Receiver& c, bool healthy) {
    if (healthy != c.streamOk_) {
      c.Instrumentation()->Endpoint("services/" + Name(c) + "/healthy")->Async(healthy);
    }
    c.Log.debug(healthy ? "service stream healthy" : "service stream unhealthy");
    c.streamOk_ = healthy;
  }

  static void ReportWireSizes(Receiver& c) {
    auto instrumentation = c.Instrumentation();
    instrumentation->Endpoint("services/" + Name(c) + "/wiresizeDown")->Sync(c.wiresizeDownstream_.exchange(0));
    instrumentation->Endpoint("services/" + Name(c) + "/wiresizeUp")->Sync(c.wiresizeUpstream_.exchange(0));
  }

  static void ClearSuppression(Receiver& c) {
    for (const char* key : {"stream-closed-unexpectedly", "rx-service-stream-unknown-error",
                            "rx-service-stream-service-unavailable", "rx-service-stream-grpc-error"}) {
      c.suppress_->Reset(key);
    }
  }

  // ---- the stream ----------------------------------------------------------------

  // Hands each message of the stream but a heartbeat to the session's
  // handling task, which passes its calls to their components, and tells
  // the stream task of every message (its watchdog, health and back-off);
  // says how the stream ended unless the session ended it.
  static void Listen(Receiver& c, const std::shared_ptr<Session>& s) {
    s->bidi.Run([&c, &s](pb::RequestChannelMessage message) {
                 s->Heard();
                 if (c.Log.enabled(logging::Severity::kTrace)) {
                   c.Log.trace("received service stream message", {{"svc-msg", message.ShortDebugString()}});
                 }
                 if (message.content_case() == pb::RequestChannelMessage::kHeartbeat) {
                   return true;
                 }
                 // Off the stream queue's thread, which completes the
                 // writes of the acknowledgements the calls send; the next
                 // message is read once this one is handled.
                 const bool queued = s->handling.Send([&c, &s, message = std::move(message)] {
                   Dispatch(c, s, message);
                   s->bidi.ReadOn();
                 });
                 if (!queued) {
                   c.Log.error("error processing service stream message", {{"err", Error("no task to handle it")}});
                   s->cancel();
                   return true;  // the cancelled stream's read ends the reads
                 }
                 return false;
               },
               [&c](std::optional<grpc::Status> end) {
                 if (!end) {
                   return;
                 }
                 const grpc::Status& status = *end;
                 if (status.ok()) {
                   c.Log.debug("EOF on service stream");
                   return;
                 }
                 c.HandleGRPCErrorCommon(&status);
                 const bool unavailable = status.error_code() == grpc::StatusCode::UNAVAILABLE;
                 c.suppress_
                     ->DoLogAtLevel(c.Log,
                                    unavailable ? "rx-service-stream-service-unavailable"
                                                : "rx-service-stream-grpc-error",
                                    kLevelWarn, kLevelDebug)
                     .Msg(unavailable ? "error on service stream; service unavailable"
                                      : "error on service stream; unknown gRPC error",
                          {{"code", static_cast<int>(status.error_code())}, {"err", Error(status.error_message())}});
               });
  }

  // On the timer thread: the heartbeat's write is started, its outcome told
  // on the stream queue's; a failed one cancels the stream.
  static void SendHeartbeat(Receiver& c, Session& s) {
    pb::ResponseChannelMessage heartbeat;
    heartbeat.mutable_heartbeat();
    (void)s.bidi.Beat(std::move(heartbeat), kSendLimit, [&c](const Status& sent) {
      if (!sent) {
        LogSendFailure(c, "service heartbeat send failed", sent.error());
      }
    });
  }

  static void Dispatch(Receiver& c, const std::shared_ptr<Session>& s, const pb::RequestChannelMessage& message) {
    switch (message.content_case()) {
      case pb::RequestChannelMessage::kRequests:
        ProcessRequests(c, s, message.requests());
        break;
      case pb::RequestChannelMessage::kChunks:
        ProcessChunks(c, s, message.chunks());
        break;
      case pb::RequestChannelMessage::kCancellations:
        CancelCalls(c, message.cancellations());
        break;
      case pb::RequestChannelMessage::kHeartbeat:
        break;
      default:
        c.Log.error("error processing service stream message",
                    {{"err", Error("unexpected type of content in gRPC RequestChannelMessage")},
                     {"grpc-msg", message.ShortDebugString()}});
        s->cancel();
        break;
    }
  }

  static void StreamLoop(Receiver& c, const std::shared_ptr<Session>& s, core::Backoff& backoff) {
    // The wire sizes are two counters handed to the instrumentation: a short
    // step, made on the timer thread rather than waking the loop for it.
    Ticker instrument(1s, [&c] { ReportWireSizes(c); }, Ticker::Phase::kShared);
    s->watchdog.Start([&s = *s] { s.inbox.try_send(Event(WatchdogTick{})); });
    s->RearmHeartbeat();
    while (true) {
      auto event = s->inbox.receive(s->ctx);
      if (!event) {
        c.Log.warn("service context cancelled");
        break;
      }
      if (std::holds_alternative<Received>(*event)) {
        // The stream works: what its failures held back is let go.
        ClearSuppression(c);
        ReportHealth(c, true);
        backoff.Reset();
      } else {
        c.Log.error("service stream watchdog strike");
        s->cancel();
        break;
      }
    }
    instrument.stop();
    s->watchdog.Stop();
  }

  // Waits for a usable connection (while it is connecting) and opens the
  // stream.
  static Status Open(Receiver& c, Session& s, grpc::Channel& channel, pb::ServiceReceiver::Stub& stub) {
    return s.bidi.Open(channel, c.GetAuthCallOpts(), [&stub](grpc::ClientContext* call, grpc::CompletionQueue* cq) {
      return stub.PrepareAsyncRegisterReceiver(call, cq);
    });
  }

  static void RunOneAttempt(Receiver& c, const Context& working, grpc::Channel& channel,
                            pb::ServiceReceiver::Stub& stub, core::Backoff& backoff) {
    auto [stream_ctx, cancel] =
        service_stream::StreamContext(working, c.GetCallsign(), c.GetProjectID(), c.GetSubsystem());
    auto session = std::make_shared<Session>(stream_ctx, cancel);
    session->beat = [&c](Session& s) { SendHeartbeat(c, s); };
    if (auto opened = Open(c, *session, channel, stub); !opened) {
      if (!session->ctx.done() && c.suppress_->Do(opened.error().what())) {
        c.Log.warn("couldn't register service receiver", {{"err", opened.error()}});
      }
      cancel();
      return;
    }
    c.suppress_->ResetAll();
    Listen(c, session);
    StreamLoop(c, session, backoff);
    cancel();
    session->heartbeat.stop();
    session->bidi.Close();
    session->handling.Finish();
    DropAssembling(c, session.get());
  }

  static void Run(Receiver& c, const Context& working) {
    c.suppress_ = types::NewSuppression();
    auto channel = service_stream::DialWatched(
        working, c.Address().Host, {.noAddress = "no gateway address", .noChannel = "failed to dial {}"}, c.Log, c,
        c.statsHandler_, c.wiresizeDownstream_, c.wiresizeUpstream_);
    if (!channel) {
      c.Log.error("couldn't connect", {{"err", channel.error()}});
      c.SetState(types::v1::ComponentFailed);
      return;
    }
    auto stub = pb::ServiceReceiver::NewStub(*channel);
    c.SetState(types::v1::ComponentStarted);
    service_stream::RunRedial(
        working, c, c.Log,
        {.backoffMin = kBackoffMin,
         .backoffMax = kBackoffMax,
         .authGiveUp = "exiting listen for service receiver stream while waiting for auth",
         .health = [&c](bool healthy) { ReportHealth(c, healthy); },
         .attempt = [&](core::Backoff& backoff) { RunOneAttempt(c, working, **channel, *stub, backoff); }});
  }
};

// The run reports started once its stream is open, and failed when it gives up.
Receiver::Receiver()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().StartedByKind().Logs(
                                    "starting service receiver", "", "stopping service receiver...",
                                    "stopped service receiver")) {}

// A started receiver is stopped by its owner before it goes (the component
// manager stops every component it started): OnStop ends the run and the
// calls while the gate and the tables they use still stand.
Receiver::~Receiver() = default;

Status Receiver::OnConfigure(const types::v1::ComponentConfig& config) {
  const Settings settings = ReadSettings(config.Settings ? *config.Settings : nlohmann::json());
  if (!settings.name.empty()) {
    SetInstanceName(settings.name);
  }
  chunkingSize_ = settings.chunkSize;
  if (settings.address) {
    auto parsed = types::ParseAddress(*settings.address, "dns");
    if (!parsed) {
      return Fail("failed to parse address");
    }
    SetAddress(*parsed);
  }
  return Ok();
}

Status Receiver::OnStart(const Context& ctx) {
  ctx_ = ctx;
  auto [working, cancel] = WithCancel(ctx);
  cancelWorking_ = cancel;
  calls_ = std::make_unique<TaskGroup>(working);
  gate_ = std::make_shared<Gate>();
  run_ = std::make_unique<Task>(working, "svc-receiver", [this](const Context& w) { Ops::Run(*this, w); });
  return Ok();
}

// The calls' tasks are joined, then the gate closes, waiting for what served
// calls run on their components' threads, and only then the group goes: a
// served call's timer may hand its end to the group until the gate closes.
void Receiver::StopCalls() {
  if (calls_ != nullptr) {
    calls_->stop();
  }
  if (gate_ != nullptr) {
    gate_->Close();
  }
  calls_.reset();
}

void Receiver::OnStop() {
  cancelWorking_();
  run_.reset();
  StopCalls();
  {
    const core::MutexLock lock(requestsLock_);
    requests_.clear();
  }
  ctx_ = Context();
}

std::string Receiver::ComponentAddress() {
  // Appended rather than "/" + name: GCC 12 at -O2 misreads the size of the
  // concatenation (-Wstringop-overflow).
  std::string address = "/";
  address += InstanceName();
  return address;
}

std::size_t Receiver::Calls() {
  const core::MutexLock lock(requestsLock_);
  return requests_.size();
}

}  // namespace tarvo::kinds::service_receiver
