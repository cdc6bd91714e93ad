/*
 * Keeps a robot-control stream open over gRPC, routes the messages it brings into the agent and
 * sends their acknowledgements back on the same stream. OnStart dials the channel and starts a
 * task running Ops::Run, which makes one Stream per attempt under RunRedial. Session callbacks and
 * the watchdog put events into that Stream's inbox; Listen takes them out one at a time until the
 * stream closes, the watchdog strikes or the context ends. Acknowledgement senders share ownership
 * of their Stream, so it can outlive its attempt.
 */
#include "internal/components/int/control-receiver/receiver.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/backoff.h"
#include "corelib/core/timer.h"
#include "internal/shared/service-stream/bidi.h"
#include "internal/shared/service-stream/link_settings.h"
#include "internal/shared/service-stream/redial.h"
#include "internal/shared/service-stream/stream.h"
#include "internal/shared/service-stream/watchdog.h"
#include "quoits/quoits.grpc.pb.h"

namespace tarvo::kinds::control_receiver {

using namespace std::chrono_literals;

namespace {

namespace pb = ::quoits::v1;

constexpr auto kWatchdog = 10s;
constexpr auto kHeartbeat = 2s;
constexpr auto kSendLimit = 1s;
constexpr auto kHandOver = 1s;
constexpr auto kBackoffMin = 100ms;
constexpr auto kBackoffMax = 10s;
constexpr logging::Level kLevelWarn = 3;
constexpr logging::Level kLevelDebug = 5;
// Marks heartbeats in both directions: a message with this id is never routed, and SendHeartbeat
// puts it on outgoing acknowledgements.
constexpr const char* kHeartbeatTx = "hb";

using Session = service_stream::BidiSession<pb::ControlAck, pb::ControlMessage>;

// The message may be handled only after offer->Take() succeeds, as the offer lapses after
// kHandOver.
struct Arrived {
  pb::ControlMessage message;
  std::shared_ptr<service_stream::HandOver> offer;
};
struct Closed {};
// Only a hint: a message may have been heard while the tick waited in the inbox, so Listen asks
// Confirm() before it gives up the stream.
struct WatchdogTick {};
using Event = std::variant<Arrived, Closed, WatchdogTick>;

// The inbox lives with the session it belongs to: acknowledgements of a
// stream may come long after the loop has moved on.
struct Stream {
  Stream(Context ctx, CancelFunc cancel) : session(std::move(ctx), std::move(cancel)) {}
  Session session;
  Channel<Event> inbox;
  // Every message handled puts it off; it strikes into the inbox.
  service_stream::Watchdog watchdog{kWatchdog};
  // Busy while Listen handles an event; the read callback consults it before letting a heartbeat
  // bypass the inbox.
  service_stream::LoopIdle idle;
  // The loop has taken a message of this stream (it is healthy, the
  // back-off reset and the suppressed failures let go): the platform's
  // heartbeats need nothing more, and are not handed to the loop.
  std::atomic<bool> taken{false};
};

}  // namespace

struct Receiver::Ops {
  static std::string HealthyTopic(Receiver& c) { return "control/" + c.InstanceName() + "/healthy"; }

  // Publishes changes only, so Listen can call it for every message it takes.
  static void SetHealth(Receiver& c, bool healthy) {
    if (healthy == c.streamOk_) {
      return;
    }
    c.Log.info(healthy ? "control stream healthy" : "control stream unhealthy");
    c.Instrumentation()->Endpoint(HealthyTopic(c))->Async(healthy);
    c.streamOk_ = healthy;
  }

  // These keys must match the literals used in OnEnd and Listen; a key left out would stay
  // suppressed after the stream recovers. The key for failed opens is reset in Attempt instead, as
  // soon as a stream opens.
  static void ClearSuppression(Receiver& c) {
    for (const char* key : {"stream-closed-unexpectedly", "rx-control-stream-unknown-error",
                            "rx-control-stream-service-unavailable", "rx-control-stream-grpc-error"}) {
      c.suppress_->Reset(key);
    }
  }

  // The acknowledgement sender of one stream: any task may call it, as long
  // as it likes; once the stream is gone it fails.
  static types::ControlAckCallback AckSender(Receiver& c, const std::shared_ptr<Stream>& s) {
    // Captures the logger and the Stream but not the receiver: the shared pointer keeps the
    // session valid for late calls, which then fail in Send.
    return [log = c.Log, s](const types::ControlAck* ack) -> Status {
      if (ack == nullptr) {
        return Fail("ack is nil");
      }
      log.trace("sendack called", {{"ack", ack->Message}, {"tx", ack->TxID}});
      pb::ControlAck wire;
      wire.set_txid(ack->TxID);
      wire.set_success(ack->Success);
      wire.set_stage(ack->Stage);
      wire.set_message(ack->Message);
      auto sent = s->session.Send(wire, kSendLimit);
      if (!sent) {
        log.error("error sending control ack", {{"cack", wire.ShortDebugString()}, {"err", sent.error()}});
      }
      return sent;
    };
  }

  // Without a status nothing is logged here, but Closed is sent in every case, since Listen relies
  // on it to leave its loop.
  static void OnEnd(Receiver& c, Stream& s, const std::optional<grpc::Status>& end) {
    if (end && end->ok()) {
      c.Log.debug("EOF on subscription stream");
    } else if (end) {
      c.HandleGRPCErrorCommon(&*end);
      const bool unavailable = end->error_code() == grpc::StatusCode::UNAVAILABLE;
      // Unavailability has its own key, so a run of those failures does not mute the first report
      // of a different gRPC error.
      c.suppress_
          ->DoLogAtLevel(c.Log, unavailable ? "rx-control-stream-service-unavailable" : "rx-control-stream-grpc-error",
                         kLevelWarn, kLevelDebug)
          .Msg(unavailable ? "error on control stream; service unavailable"
                           : "error on control stream; unknown gRPC error",
               {{"code", static_cast<int>(end->error_code())}, {"err", Error(end->error_message())}});
    }
    s.inbox.send(Event(Closed{}));
  }

  static void Deliver(Receiver& c, const std::shared_ptr<Stream>& s, const pb::ControlMessage& wire) {
    // Heartbeats still get here when the read callback did not absorb them, for example when one
    // is the first message of a stream and taken is still false.
    if (wire.txid() == kHeartbeatTx) {
      c.Log.trace("received heartbeat on control stream");
      return;
    }
    auto parsed = dependency::Get<types::TarvoURIBuilder>(c.ctx_)->FromCanonical(wire.destination());
    if (!parsed) {
      c.Log.error("failed to parse control message destination",
                  {{"err", parsed.error()}, {"destination", wire.destination()}});
      // The sender learns that its message went nowhere.
      types::ControlAck refusal{.TxID = wire.txid(),
                                .Message = "failed to parse control message destination: " + parsed.error().what(),
                                .Success = false,
                                .Stage = std::string(types::kControlAckStageFinal)};
      (void)AckSender(c, s)(&refusal);
      return;
    }
    std::map<std::string, std::string> meta(wire.meta().begin(), wire.meta().end());
    auto message = types::NewControlMessage(wire.payload(), std::move(meta), *parsed, wire.txid());
    c.Log.trace("received control message", {{"ctl-msg", wire.ShortDebugString()}});
    // The sender is bound to the stream that brought the message, so answers never move to a later
    // connection. The call runs on the loop, and further events wait until it returns.
    dependency::Get<types::InwardControlRouter>(c.ctx_)->RouteInward(std::move(message), AckSender(c, s));
  }

  // The heartbeat acknowledgement, written from the ticker's step: a failed
  // one cancels the stream, which ends the loop.
  static void SendHeartbeat(Receiver& c, Stream& s) {
    pb::ControlAck hb;
    hb.set_txid(kHeartbeatTx);
    (void)s.session.Beat(std::move(hb), kSendLimit, [log = c.Log, &done = c.heartbeatsDone_](const Status& sent) {
      // Counts finished sends, failed ones included.
      ++done;
      if (!sent) {
        log.error("error sending heartbeat ack", {{"err", sent.error()}});
      }
    });
  }

  static void Listen(Receiver& c, const std::shared_ptr<Stream>& s, core::Backoff& backoff) {
    Ticker heartbeat(kHeartbeat, [&c, &s = *s] { SendHeartbeat(c, s); }, Ticker::Phase::kOwn,
                     service_stream::kHeartbeatSlack);
    // Captures a plain reference because the watchdog is a member of the Stream; a shared pointer
    // here would make the Stream own itself.
    s->watchdog.Start([&s = *s] { s.inbox.try_send(Event(WatchdogTick{})); });
    while (true) {
      auto event = s->inbox.receive(s->session.ctx());
      if (!event) {
        c.Log.trace("exiting control listen loop");
        break;
      }
      // Covers the rest of this pass, including the continue and break paths.
      const service_stream::LoopIdle::Handling handling(s->idle);
      if (std::holds_alternative<Closed>(*event)) {
        c.suppress_->DoLogAtLevel(c.Log, "stream-closed-unexpectedly", kLevelWarn, kLevelDebug)
            .Msg("control stream closed");
        break;
      }
      if (auto* arrived = std::get_if<Arrived>(&*event)) {
        // If handling one message takes 1.5 s, a message offered at its start passes the 1 s
        // kHandOver; Take then fails and the message is neither routed nor acknowledged.
        if (!arrived->offer->Take()) {
          continue;  // the reader gave up on it
        }
        // The back-off is reset by a message, not by a successful open, so a server that accepts
        // streams and drops them at once still meets growing delays.
        backoff.Reset();
        ClearSuppression(c);
        s->watchdog.Heard();
        SetHealth(c, true);
        // Set after the reset, the clearing and the health report, because heartbeats that bypass
        // the loop from now on skip all three.
        s->taken = true;
        Deliver(c, s, arrived->message);
      } else if (s->watchdog.Confirm()) {
        c.Log.error("control stream watchdog strike");
        break;
      }
    }
    // The heartbeat and the watchdog stop first, as both work on the session or inbox that is
    // being shut down.
    heartbeat.stop();
    s->watchdog.Stop();
    s->session.Cancel();
  }

  // Runs one connection from open to close and returns; RunRedial decides on the next one.
  static void Attempt(Receiver& c, const Context& working, pb::RobotControl::Stub& stub, core::Backoff& backoff) {
    auto [stream_ctx, cancel] =
        service_stream::StreamContext(working, c.GetCallsign(), c.GetProjectID(), c.GetSubsystem());
    auto s = std::make_shared<Stream>(stream_ctx, cancel);
    auto opened =
        s->session.Open(*c.channel_, c.GetAuthCallOpts(), [&stub](grpc::ClientContext* call, grpc::CompletionQueue* cq) {
          return stub.PrepareAsyncConnectRobotWithAckStream(call, cq);
        });
    if (!opened) {
      cancel();
      // A failure after working has ended is just the shutdown and is not logged.
      if (!working.done() && c.suppress_->Do("failed-to-start-config-stream")) {
        c.Log.warn("couldn't register control receiver", {{"err", opened.error()}});
      }
      return;
    }
    c.suppress_->Reset("failed-to-start-config-stream");
    // The callbacks hold raw or weak pointers, since a shared one kept in the session would have
    // the Stream own itself. The local s keeps it alive until Close returns.
    Stream* raw = s.get();
    // Each message is offered to the loop for kHandOver; the next is read
    // once it is taken or dropped.
    s->session.Run(
        [&c, raw, weak = std::weak_ptr<Stream>(s)](pb::ControlMessage message) {
          // Only an idle loop with nothing pending is bypassed; otherwise the heartbeat queues
          // like any message, so it does not vouch for a loop that is stuck. Returning true reads
          // on at once, while false below pauses reading until ReadOn.
          if (message.txid() == kHeartbeatTx && raw->taken.load() && raw->idle.Idle(raw->inbox.size())) {
            raw->watchdog.Heard();
            c.Log.trace("received heartbeat on control stream");
            return true;
          }
          auto offer = service_stream::HandOver::Offer(kHandOver, [weak] {
            if (auto stream = weak.lock()) {
              stream->session.ReadOn();
            }
          });
          raw->inbox.send(Event(Arrived{std::move(message), std::move(offer)}));
          return false;
        },
        [&c, raw](std::optional<grpc::Status> end) { OnEnd(c, *raw, end); });
    c.Log.debug("control receiver loop started");
    Listen(c, s, backoff);
    s->session.Close();
  }

  // Reports started before the first attempt; whether the stream works is told separately through
  // SetHealth. All attempts share one stub.
  static void Run(Receiver& c, const Context& working) {
    c.SetState(types::v1::ComponentStarted);
    auto stub = pb::RobotControl::NewStub(c.channel_);
    service_stream::RunRedial(
        working, c, c.Log,
        {.backoffMin = kBackoffMin,
         .backoffMax = kBackoffMax,
         .authGiveUp = "exiting listen for control receiver stream while waiting for auth",
         .health = [&c](bool healthy) { SetHealth(c, healthy); },
         .attempt = [&](core::Backoff& backoff) { Attempt(c, working, *stub, backoff); }});
  }
};

// The run reports started once its stream is open.
Receiver::Receiver()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().StartedByKind().Logs(
                                    "starting control receiver", "", "stopping control receiver...",
                                    "stopped control receiver")) {}

// The task captures this, so it is cancelled and released before the members it uses are
// destroyed.
Receiver::~Receiver() {
  cancelWorking_();
  run_.reset();
}

Status Receiver::OnConfigure(const types::v1::ComponentConfig& config) {
  return service_stream::ApplyLinkSettings(config, *this, *this);
}

Status Receiver::OnStart(const Context& ctx) {
  ctx_ = ctx;
  auto [working, cancel] = WithCancel(ctx);
  cancelWorking_ = cancel;
  suppress_ = types::NewSuppression();
  const std::string target = Address().Host;
  auto dialed = service_stream::DialWatched(working, target, {}, Log, *this, statsHandler_, down_, up_);
  if (!dialed) {
    Log.error("couldn't connect", {{"address", target}});
    Log.error("unable to create new robot control client");
    return Fail("unable to create new robot control client");  // the state becomes failed
  }
  channel_ = *dialed;
  // Started last, because Run builds its stub from channel_ and Deliver reads ctx_.
  run_ = std::make_unique<Task>(working, "ctl-receiver", [this](const Context& w) { Ops::Run(*this, w); });
  return Ok();
}

// The task goes first: its attempts use channel_ and ctx_, which may be cleared only once it has
// ended.
void Receiver::OnStop() {
  cancelWorking_();
  run_.reset();
  channel_.reset();
  ctx_ = Context();
}

// An instance named "ctl" gives "/ctl".
std::string Receiver::ComponentAddress() {
  std::string address = "/";
  address += InstanceName();
  return address;
}

}  // namespace tarvo::kinds::control_receiver
