/*
 * Keeps one command stream open to the platform, starts the commands that arrive on it and sends
 * their responses back. OnStart launches a task that dials, then lets RunRedial call Attempt for
 * one stream after another. Within an attempt the session's read and end callbacks and the
 * watchdog post events into the stream's inbox, and Loop alone consumes them. Responses and
 * heartbeats bypass the inbox and are written straight to the session. Health, suppression and the
 * wire-size counters live on the Receiver, so they outlast a single stream.
 */
#include "internal/components/int/command-receiver/receiver.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/backoff.h"
#include "corelib/core/timer.h"
#include "internal/components/int/command-receiver/wire.h"
#include "internal/shared/service-stream/bidi.h"
#include "internal/shared/service-stream/link_settings.h"
#include "internal/shared/service-stream/redial.h"
#include "internal/shared/service-stream/stream.h"
#include "internal/shared/service-stream/watchdog.h"
#include "tusker/tusker.v1.grpc.pb.h"

namespace tarvo::kinds::command_receiver {

using namespace std::chrono_literals;

namespace {

namespace pb = ::tusker::v1;

// Measures silence from the platform, whereas kHeartbeat paces this side's own sends; sending does
// not put the watchdog off.
constexpr auto kWatchdog = 10s;
constexpr auto kHeartbeat = 2s;
constexpr auto kSendLimit = 1s;
constexpr auto kHandOver = 1s;
constexpr auto kBackoffMin = 100ms;
constexpr auto kBackoffMax = 10s;
constexpr logging::Level kLevelWarn = 3;
constexpr logging::Level kLevelDebug = 5;

types::CommandResponse Response(const std::string& tx, std::uint32_t status, std::string msg) {
  types::CommandResponse response;
  response.Tx = tx;
  response.Status = status;
  response.Msg = std::move(msg);
  return response;
}

using Session = service_stream::BidiSession<pb::ResponseChannelMessage, pb::RequestChannelMessage>;

// The message may be handled only if Take() on its offer succeeds, since the offer lapses after
// kHandOver.
struct Arrived {
  pb::RequestChannelMessage message;
  std::shared_ptr<service_stream::HandOver> offer;
};
struct Closed {};
// Posted by the watchdog's timer so that the loop, not the timer thread, decides whether the
// stream ends.
struct WatchdogTick {};
using Event = std::variant<Arrived, Closed, WatchdogTick>;

// One open stream; the response callbacks of its commands keep it.
struct Stream {
  Stream(Context ctx, CancelFunc cancel, logging::Logger log)
      : session(std::move(ctx), std::move(cancel)), log(std::move(log)) {}
  // The timer's callback holds a bare `this`, so it is stopped before the members are destroyed.
  ~Stream() { heartbeat.stop(); }

  // The heartbeat is due 2 s after the last send; any task re-arms it, and
  // a tick of an earlier arming is stale. The tick writes the heartbeat
  // itself, without waking the loop, and counts the 2 s again.
  void RearmHeartbeat() {
    // The tick re-arms itself, so without this check the timer of a finished stream would go on
    // ticking.
    if (session.ctx().done()) {
      return;
    }
    // Example: armed as generation 7, then a response re-arms as 8; a late tick of 7 finds 8 and
    // does nothing, so no extra heartbeat goes out.
    const std::uint64_t g = ++heartbeatGeneration;
    heartbeat.reset(
        kHeartbeat,
        [this, g] {
          if (g == heartbeatGeneration) {
            // Re-armed before the write starts, so the next interval does not depend on how long
            // this write takes.
            RearmHeartbeat();
            SendHeartbeat();
          }
        },
        service_stream::kHeartbeatSlack);
  }

  void SendHeartbeat();

  Session session;
  logging::Logger log;
  // Filled by the read callback, the end callback and the watchdog; read only by Loop.
  Channel<Event> inbox;
  std::atomic<std::uint64_t> heartbeatGeneration{0};
  Timer heartbeat;
  // Every message handled puts it off; it strikes into the inbox.
  service_stream::Watchdog watchdog{kWatchdog};
  service_stream::LoopIdle idle;
  // The loop has taken a message of this stream (it is healthy, the
  // back-off reset and the suppressed failures let go): the platform's
  // heartbeats need nothing more, and are not handed to the loop.
  std::atomic<bool> taken{false};
};

// The log lines of a failed send of `what` ("command heartbeat send
// failed", "command response send failed"). Writes report no gRPC status.
void LogSendFailure(const logging::Logger& log, std::string_view what, const Error& err) {
  if (err.is(service_stream::ErrStreamSendTimedOut)) {
    log.warn(fmt::format("{}; timed out waiting on TCP send buffer", what));
    return;
  }
  if (err.is(service_stream::ErrStreamEnded)) {
    log.error(fmt::format("{}; EOF", what), {{"err", err}});
  }
  log.error(fmt::format("{}; unknown error", what), {{"err", err}});
}

// On the timer thread: the heartbeat's write is started, its outcome told on
// the stream queue's.
void Stream::SendHeartbeat() {
  pb::ResponseChannelMessage heartbeat;
  heartbeat.mutable_heartbeat();
  (void)session.Beat(std::move(heartbeat), kSendLimit, [this](const Status& sent) {
    if (!sent) {
      LogSendFailure(log, "command heartbeat send failed", sent.error());
    }
  });
}

}  // namespace

// Nested in Receiver so that these static functions can reach its private members; they hold no
// state of their own.
struct Receiver::Ops {
  static std::string Topic(Receiver& c, std::string_view what) {
    return fmt::format("commands/{}/{}", c.InstanceName(), what);
  }

  // Publishes changes only: the loop calls this for each message it takes, and repeats of the same
  // value return at once.
  static void SetHealth(Receiver& c, bool healthy) {
    if (healthy == c.streamOk_) {
      return;
    }
    c.Log.info(healthy ? "command stream healthy" : "command stream unhealthy");
    c.Instrumentation()->Endpoint(Topic(c, "healthy"))->Async(healthy);
    c.streamOk_ = healthy;
  }

  static void ReportWireSizes(Receiver& c) {
    auto instrumentation = c.Instrumentation();
    // exchange(0) reads and clears in one step, so bytes counted meanwhile fall into the next
    // report. With 300 bytes received in one second and none in the next, the reports are 300 and
    // then 0.
    instrumentation->Endpoint(Topic(c, "wiresizeDown"))->Sync(c.wiresizeDownstream_.exchange(0));
    instrumentation->Endpoint(Topic(c, "wiresizeUp"))->Sync(c.wiresizeUpstream_.exchange(0));
  }

  // The callback shares ownership of the stream its command came in on. A command that finishes
  // after a redial therefore finds its own stream's context done and drops the response, rather
  // than sending it on the newer stream.
  static types::CommandResultCallback ResponseCallback(Receiver& c, const std::shared_ptr<Stream>& s, int level,
                                                       std::string request) {
    return [log = c.Log, s, level, request = std::move(request)](const types::CommandResponse& response) {
      if (s->session.ctx().done()) {
        log.trace("command response send failed: no healthy command stream",
                  {{"response", response.Tx}, {"err", Error(s->session.ctx().status().error())}});
        return;
      }
      // An empty result means that nothing is to be sent for this response at the command's
      // response level; that is not a failure.
      auto message = ResponseToTuskerResponse(response, level);
      if (!message) {
        log.trace("not sending command response message",
                  {{"tx", response.Tx}, {"cmd-msg", request}, {"responseLevel", LevelName(level)}});
        return;
      }
      // The text is taken before the message is moved into Send, because the log line below still
      // needs it.
      const std::string text = message->ShortDebugString();
      if (auto sent = s->session.Send(std::move(*message), kSendLimit); !sent) {
        LogSendFailure(log, "command response send failed", sent.error());
        return;
      }
      // A sent response counts as a sign of life: one sent 1.5 s after the last send moves the
      // next heartbeat from 2 s to 3.5 s.
      s->RearmHeartbeat();
      log.debug("sent command response message", {{"tx", response.Tx}, {"cmd-msg", text}});
    };
  }

  static void HandleRequest(Receiver& c, const std::shared_ptr<Stream>& s, const pb::CommandRequest& request) {
    Command command = ReadRequest(request);
    auto callback = ResponseCallback(c, s, command.level, request.ShortDebugString());
    // Acknowledged before the deadline check, so an expired command at this level is answered with
    // received first and timed out second.
    if (command.level <= pb::ALL) {
      callback(Response(command.tx, types::CommandStatusReceived, ""));
    }
    const types::TimePoint now = time::Now();
    // The comparison is strict: a command whose deadline equals the current time is still started.
    if (now > command.deadline) {
      c.Log.error("received command had expired deadline", {{"now", time::FormatRFC3339Nano(now)},
                                                             {"deadline", time::FormatRFC3339Nano(command.deadline)},
                                                             {"tx", command.tx},
                                                             {"uri", command.uri.ToCanonical()}});
      callback(Response(command.tx, types::CommandStatusTimedOut, "received command had expired deadline"));
      return;
    }
    // The callback is moved away here, so nothing after this call may use it. Later responses come
    // through the command's own run.
    auto started = dependency::Get<types::Commandable>(s->session.ctx())
                       ->StartCmd(command.tx, command.uri, command.params, command.deadline, std::move(callback));
    if (!started) {
      c.Log.error("failed to start command",
                  {{"err", started.error()}, {"transaction", command.tx}, {"uri", command.uri.ToCanonical()}});
    }
  }

  // The keys must match those used where the failures are logged; a key missing here stays
  // suppressed until Attempt's ResetAll.
  static void ClearSuppression(Receiver& c) {
    for (const char* key : {"stream-closed-unexpectedly", "rx-command-stream-unknown-error",
                            "rx-command-stream-service-unavailable", "rx-command-stream-grpc-error"}) {
      c.suppress_->Reset(key);
    }
  }

  // Runs on the session's side, not in the loop. Without a status nothing is logged here, but the
  // loop is still told.
  static void OnEnd(Receiver& c, Stream& s, const std::optional<grpc::Status>& end) {
    if (end && end->ok()) {
      c.Log.debug("EOF on command stream");
    } else if (end) {
      c.HandleGRPCErrorCommon(&*end);
      const bool unavailable = end->error_code() == grpc::StatusCode::UNAVAILABLE;
      // The second text is the platform's own, misnomer included.
      c.suppress_
          ->DoLogAtLevel(c.Log, unavailable ? "rx-command-stream-service-unavailable" : "rx-command-stream-grpc-error",
                         kLevelWarn, kLevelDebug)
          .Msg(unavailable ? "error on command stream; service unavailable"
                           : "error on service command; unknown gRPC error",
               {{"code", static_cast<int>(end->error_code())}, {"err", Error(end->error_message())}});
    }
    s.inbox.send(Event(Closed{}));
  }

  static void Loop(Receiver& c, const std::shared_ptr<Stream>& s, core::Backoff& backoff) {
    // The wire sizes are two counters handed to the instrumentation: a short
    // step, made on the timer thread rather than waking the loop for it.
    Ticker wire(1s, [&c] { ReportWireSizes(c); }, Ticker::Phase::kShared);
    // try_send keeps the timer thread from waiting on the inbox.
    s->watchdog.Start([&s = *s] { s.inbox.try_send(Event(WatchdogTick{})); });
    s->RearmHeartbeat();
    while (true) {
      // Yields nothing once the stream's context is done, which is how a stop of the component
      // ends the loop.
      auto event = s->inbox.receive(s->session.ctx());
      if (!event) {
        c.Log.warn("command context cancelled");
        break;
      }
      // Lives until the end of this pass, so the read callback's idle check can take account of an
      // event in handling as well as the inbox size.
      const service_stream::LoopIdle::Handling handling(s->idle);
      if (std::holds_alternative<Closed>(*event)) {
        s->session.Cancel();
        c.suppress_->DoLogAtLevel(c.Log, "stream-closed-unexpectedly", kLevelWarn, kLevelDebug)
            .Msg("command stream closed");
        break;
      }
      if (auto* arrived = std::get_if<Arrived>(&*event)) {
        // An offer that lapsed is skipped entirely: it neither feeds the watchdog nor marks the
        // stream healthy, and its command is not run.
        if (!arrived->offer->Take()) {
          continue;
        }
        ClearSuppression(c);
        s->watchdog.Heard();
        SetHealth(c, true);
        // Reset on a message taken, not on opening: a stream that opens but delivers nothing
        // leaves the back-off growing.
        backoff.Reset();
        // Set after the steps above, because from here on heartbeats that find the loop idle no
        // longer pass through them.
        s->taken = true;
        const auto& message = arrived->message;
        // Checked first so that the message is not turned into text when trace logging is off.
        if (c.Log.enabled(logging::Severity::kTrace)) {
          c.Log.trace("received command stream message", {{"cmd-msg", message.ShortDebugString()}});
        }
        if (message.has_commandrequest()) {
          HandleRequest(c, s, message.commandrequest());
        } else if (!message.has_heartbeat()) {
          c.Log.error("unexpected type of content in gRPC RequestChannelMessage",
                      {{"grpc-msg", message.ShortDebugString()}});
          // There is no break here; the cancelled context ends the loop at a later receive.
          s->session.Cancel();
        }
      } else if (s->watchdog.Confirm()) {
        c.Log.error("command stream watchdog strike");
        s->session.Cancel();
        break;
      }
    }
    // The ticker and the watchdog call into `c` and `s` by reference, so both are stopped before
    // the loop returns.
    wire.stop();
    s->watchdog.Stop();
    s->heartbeat.stop();
  }

  // Runs one stream from opening to closing and returns no result; whether and when to try again
  // is left to RunRedial.
  static void Attempt(Receiver& c, const Context& working, grpc::Channel& channel, pb::CommandReceiver::Stub& stub,
                      core::Backoff& backoff) {
    auto [stream_ctx, cancel] =
        service_stream::StreamContext(working, c.GetCallsign(), c.GetProjectID(), c.GetSubsystem());
    if (stream_ctx.done()) {
      c.Log.trace("exiting listen for command stream");
      return;
    }
    auto s = std::make_shared<Stream>(stream_ctx, cancel, c.Log);
    auto opened = s->session.Open(channel, c.GetAuthCallOpts(),
                                  [&stub](grpc::ClientContext* call, grpc::CompletionQueue* cq) {
                                    return stub.PrepareAsyncRegisterReceiver(call, cq);
                                  });
    if (!opened) {
      cancel();
      // A failure during shutdown is not worth a warning. The error text is the suppression key,
      // so a different failure is judged separately.
      if (!working.done() && c.suppress_->Do(opened.error().what())) {
        c.Log.warn("couldn't register command receiver", {{"err", opened.error()}});
      }
      return;
    }
    c.suppress_->ResetAll();
    // The session is a member of the stream and holds these callbacks; a shared pointer in them
    // would make the stream keep itself alive.
    Stream* raw = s.get();
    // Each message is offered to the loop for kHandOver; the next is read
    // once it is taken or dropped.
    s->session.Run(
        [&c, raw, weak = std::weak_ptr<Stream>(s)](pb::RequestChannelMessage message) {
          // Shortcut for heartbeats on a stream known to be healthy: the watchdog is fed directly,
          // and returning true lets reading continue at once. With the loop busy or events queued,
          // the heartbeat takes the ordinary path.
          if (message.has_heartbeat() && raw->taken.load() && raw->idle.Idle(raw->inbox.size())) {
            raw->watchdog.Heard();
            if (c.Log.enabled(logging::Severity::kTrace)) {
              c.Log.trace("received command stream message", {{"cmd-msg", message.ShortDebugString()}});
            }
            return true;
          }
          // The offer may outlive the stream, hence the weak pointer; if the stream is gone there
          // is nothing left to read.
          auto offer = service_stream::HandOver::Offer(kHandOver, [weak] {
            if (auto stream = weak.lock()) {
              stream->session.ReadOn();
            }
          });
          raw->inbox.send(Event(Arrived{std::move(message), std::move(offer)}));
          // False holds back the next read until ReadOn, so a slow loop slows the reading instead
          // of letting messages pile up.
          return false;
        },
        [&c, raw](std::optional<grpc::Status> end) { OnEnd(c, *raw, end); });
    Loop(c, s, backoff);
    s->session.Close();
  }

  static void Run(Receiver& c, const Context& working) {
    c.suppress_ = types::NewSuppression();
    auto channel = service_stream::DialWatched(working, c.Address().Host, {.noAddress = "no platform address"}, c.Log,
                                               c, c.statsHandler_, c.wiresizeDownstream_, c.wiresizeUpstream_);
    // A failed dial ends the run for good: the state becomes failed and the redial loop is never
    // entered.
    if (!channel) {
      c.Log.error("couldn't connect", {{"err", channel.error()}});
      c.SetState(types::v1::ComponentFailed);
      return;
    }
    auto stub = pb::CommandReceiver::NewStub(*channel);
    c.SetState(types::v1::ComponentStarted);
    // Blocks for the rest of the run, which keeps the channel and stub alive for the attempts that
    // borrow them.
    service_stream::RunRedial(
        working, c, c.Log,
        {.backoffMin = kBackoffMin,
         .backoffMax = kBackoffMax,
         .authGiveUp = "exiting listen for command stream while waiting for auth",
         .health = [&c](bool healthy) { SetHealth(c, healthy); },
         .attempt = [&](core::Backoff& backoff) { Attempt(c, working, **channel, *stub, backoff); }});
  }
};

// The run reports started once its stream is open, and failed when it gives up.
Receiver::Receiver()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().StartedByKind().Logs(
                                    "starting command receiver", "", "stopping command receiver...",
                                    "stopped command receiver")) {}

// The task's function uses `this`, so it is cancelled and released before the members go.
Receiver::~Receiver() {
  cancelWorking_();
  run_.reset();
}

Status Receiver::OnConfigure(const types::v1::ComponentConfig& config) {
  return service_stream::ApplyLinkSettings(config, *this, *this);
}

// Returns without waiting for a connection; later success or failure is reported through SetState
// in Run. The cancel function is stored before the task exists, so the task can be ended from its
// first moment.
Status Receiver::OnStart(const Context& ctx) {
  auto [working, cancel] = WithCancel(ctx);
  cancelWorking_ = cancel;
  run_ = std::make_unique<Task>(working, "cmd-receiver", [this](const Context& w) { Ops::Run(*this, w); });
  return Ok();
}

// Cancelled first, so that the run has been told to end by the time its task is released.
void Receiver::OnStop() {
  cancelWorking_();
  run_.reset();
}

// An instance named "cmd" gets the address "/cmd".
std::string Receiver::ComponentAddress() {
  std::string address = "/";
  address += InstanceName();
  return address;
}

}  // namespace tarvo::kinds::command_receiver
