/*
 * Relays control messages from callers to connected robots over gRPC callback reactors, and brings
 * the robots' acknowledgements back. A robot's stream registers a bridge under its project and
 * callsign; a caller's call looks that bridge up and offers it a Handover, which the robot's
 * connection takes and writes. Acknowledgements find their caller by transaction ID, through the
 * ackChan filed on the bridge. Reactor callbacks post their work to the strand of their own
 * connection or call, while mutexes guard the bridge map and the acknowledgement table, which
 * several calls share.
 */
#include "quoits/server/relay.h"

#include <fmt/core.h>

#include <atomic>
#include <optional>
#include <utility>
#include <variant>

#include "corelib/core/clock.h"
#include "corelib/core/timer.h"
#include "corelib/randomid/randomid.h"
#include "corelib/semver/semver.h"
#include "internal/shared/gateway/relay_call.h"
#include "internal/shared/gateway/strand.h"

namespace tarvo::quoits::server {

namespace {

// Used both when the lookup finds no bridge and when a bridge that was found refuses the message,
// so the caller gets the same answer whether the robot was absent or has just left.
std::string NotFoundText(const CallerInfo& who) {
  return fmt::format("Robot {} not found for tenant {}", who.callsign, who.project);
}

grpc::Status Unauthenticated(const Error& e) { return {grpc::StatusCode::UNAUTHENTICATED, e.what()}; }

using gateway::Stepped;

// Offers a message to a bridge; done(true) once the robot's connection has
// taken it, done(false) when the robot has gone. The handover, for the
// caller to withdraw when it goes first; null when the bridge is closed
// (done is not called then).
std::shared_ptr<Handover> Offer(robotBridge& bridge, pb::ControlMessage message, std::function<void(bool)> done) {
  // Shared, because the bridge queues the handover while the caller keeps hold of it to withdraw
  // it.
  auto handover = std::make_shared<Handover>(std::move(message), std::move(done));
  if (!bridge.Offer(handover)) {
    return nullptr;
  }
  return handover;
}

// ---- robot connections ----

// What both robot connections share: the bridge's offers written to the
// robot one at a time, in order, and the connection's end when one cannot
// be written. Self provides WriteFailed() (what it logs then) and
// Close(status) (how it ends).
template <class Self, class Reactor>
class Connection : public Stepped<Self, Reactor>, public BridgeSink {
 public:
  Connection(robotControlServer& relay, grpc::CallbackServerContext* call, logging::Logger log)
      : Stepped<Self, Reactor>(call), relay_(relay), log_(std::move(log)) {}

  void Offered() override {
    // Posted instead of run in place, so that Pump does not race with this connection's reads and
    // writes, whichever thread the bridge notifies from. The this-> is required because Post comes
    // from a base class that depends on the template parameters.
    this->Post([](Self& s) { s.Pump(); });
  }
  void Closed() override {
    this->Post([](Self& s) { s.OnBridgeClosed(); });
  }

  // Takes the result of the write that Pump started. Success moves on to the next message; either
  // failure closes the bridge before ending the call, so that new callers no longer find this
  // robot.
  void Written(gateway::WriteOutcome outcome) {
    Self& self = static_cast<Self&>(*this);
    switch (outcome) {
      case gateway::WriteOutcome::kWritten:
        Pump();
        return;
      case gateway::WriteOutcome::kFailed:
        self.WriteFailed();
        relay_.closeRobotBridge(*bridge_);
        self.Close(grpc::Status::OK);
        return;
      case gateway::WriteOutcome::kTimedOut: {
        // The robot's stream takes nothing more: the bridge is closed, so
        // that the callers still waiting are refused.
        const std::string what = heartbeat_ ? "timed out sending heartbeat" : "timed out sending control message";
        log_.warn(what);
        relay_.closeRobotBridge(*bridge_);
        self.Close({grpc::StatusCode::DEADLINE_EXCEEDED, what});
        return;
      }
    }
  }

 protected:
  // On the strand: writes the next message when none is in flight.
  void Pump() {
    // Pump can be called on every event (new offer, heartbeat tick, finished write) because it
    // returns when there is nothing it may do. gRPC allows one outstanding write per stream, and
    // bridge_ is null until Start has identified the robot.
    if (this->ended() || this->writing() || bridge_ == nullptr) {
      return;
    }
    // A due heartbeat goes ahead of queued messages. The flag is not a counter, so three ticks
    // during one long write lead to a single heartbeat afterwards.
    if (heartbeatDue_) {
      heartbeatDue_ = false;
      out_.Clear();
      out_.set_txid("hb");
      heartbeat_ = true;
      this->Write(&out_, gateway::kRobotWriteLimit);
      return;
    }
    while (std::shared_ptr<Handover> next = bridge_->Next()) {
      // Take() can come back empty, as for an offer its caller withdrew while it was queued; the
      // loop then tries the next one. Only a message that was really taken starts a write, and the
      // write's completion calls Pump again for the rest.
      if (std::optional<pb::ControlMessage> message = next->Take()) {
        out_ = std::move(*message);
        heartbeat_ = false;
        static_cast<Self&>(*this).Sending();
        this->Write(&out_, gateway::kRobotWriteLimit);
        return;
      }
    }
  }

  robotControlServer& relay_;
  logging::Logger log_;
  // Set by Start once the robot is identified, and null if the call was refused before that.
  std::shared_ptr<robotBridge> bridge_;
  // The message being written. It is a member because gRPC reads it until the write is done, so it
  // may change only while no write is in flight.
  pb::ControlMessage out_;
  // Whether out_ holds a heartbeat or a control message; it selects the wording when the write
  // fails or times out.
  bool heartbeat_ = false;
  // Set by AckConnection's ticker. LegacyConnection leaves it false and so sends no heartbeats.
  bool heartbeatDue_ = false;
};

// A robot connection that also carries acknowledgements back. Control messages and heartbeats go
// out while one read at a time is kept open; each acknowledgement is routed by its txid to the
// call that waits for it.
class AckConnection final
    : public Connection<AckConnection, grpc::ServerBidiReactor<pb::ControlAck, pb::ControlMessage>> {
 public:
  AckConnection(robotControlServer& relay, grpc::CallbackServerContext* call)
      : Connection(relay, call, relay.log().with({{"method", "connectrobotwithackstream"}})) {}

  void OnReadDone(bool ok) override {
    Post([ok](AckConnection& s) { s.Read(ok); });
  }
  void OnWriteDone(bool ok) override {
    Post([ok](AckConnection& s) { s.WriteDone(ok); });
  }
  void OnCancel() override {
    // Only notes the cancellation for the log. A read on a cancelled call completes with ok false,
    // and Read then closes the bridge and ends the call.
    Post([](AckConnection& s) { s.cancelled_ = true; });
  }

  void Start() {
    auto who = getCallerInfoFromContext(*context());
    if (!who) {
      log_.warn("error getting caller info from context", {{"error", who.error().what()}});
      End(Unauthenticated(who.error()));
      return;
    }
    log_ = log_.with({{"project", who->project}, {"callsign", who->callsign}, {"version", who->version}});
    log_.info("connect start");
    bridge_ = relay_.createRobotBridge(who->project, who->callsign, false);
    log_ = log_.with({{"uuid", bridge_->uuid}, {"key", bridge_->key}});
    bridge_->Attach(std::static_pointer_cast<BridgeSink>(shared_from_this()));
    // The ticker belongs to this connection, so its callback holds a weak pointer; a shared one
    // would form a cycle and keep the connection alive.
    std::weak_ptr<AckConnection> weak = Weak();
    ticker_ = std::make_unique<core::Ticker>(kHeartbeatPeriod, [weak] {
      if (auto s = weak.lock()) {
        s->Post([](AckConnection& c) {
          c.heartbeatDue_ = true;
          c.Pump();
        });
      }
    });
    StartRead(&in_);
    // createRobotBridge has already published the bridge, so a caller may have offered a message
    // before the sink was attached. This call picks up such early offers.
    Pump();
  }

  void Sending() { log_.debug("sending control with ack message to robot"); }

  void OnBridgeClosed() {
    // The connection often closes its own bridge just before it ends, and the notice of that
    // closing can arrive afterwards; it must not end the call again.
    if (ended()) {
      return;
    }
    log_.info("control channel closed");
    Stop(grpc::Status::OK);
  }

  void WriteFailed() {
    if (heartbeat_) {
      log_.warn("error sending heartbeat", {{"error", "EOF"}});
    } else {
      log_.info("received EOF on robot control stream");
    }
  }
  void Close(grpc::Status status) { Stop(std::move(status)); }

 private:
  void Stop(grpc::Status status) {
    // The ticker is stopped before the call ends, so no more heartbeats are asked for. It is null
    // until Start has got as far as creating it.
    if (ticker_ != nullptr) {
      ticker_->stop();
    }
    End(std::move(status));
  }

  void Read(bool ok) {
    if (!ok) {
      if (cancelled_) {
        log_.info("client cancelled.");
      }
      log_.warn("receiving acks on robot to server stream failed", {{"error", "EOF"}});
      // After a failed write or a closed bridge the call has ended already, and the failing read
      // is only logged. Otherwise this is the first sign that the robot is gone, and the bridge is
      // closed here.
      if (!ended()) {
        log_.warn("receiving acks from robot failed");
        relay_.closeRobotBridge(*bridge_);
        Stop({grpc::StatusCode::UNKNOWN, "receiving acks from robot failed"});
      }
      return;
    }
    pb::ControlAck ack = std::move(in_);
    // An acknowledgement with the txid that Pump gives to heartbeats belongs to no caller, so it
    // is dropped before the lookup.
    if (ack.txid() == "hb") {
      StartRead(&in_);
      return;
    }
    std::shared_ptr<ackChan> chan = bridge_->FindAck(ack.txid());
    // No entry is normal for a late acknowledgement: the call has ended or timed out and removed
    // its txid. Reading must go on regardless, since the same stream carries the acknowledgements
    // for this robot's other callers.
    if (chan == nullptr) {
      log_.warn("could not find an ack channel associated with txID", {{"txid", ack.txid()}});
      StartRead(&in_);
      return;
    }
    // Replaces the robot's own seq with a count kept per transaction, so the numbers a caller sees
    // rise by one with each acknowledgement.
    ack.set_seq(++chan->lastSeq);
    // The next read waits until this caller has room: one caller's
    // acknowledgements never pile up here, and one that has gone costs
    // the others nothing.
    std::weak_ptr<AckConnection> weak = Weak();
    // One of two paths restarts the read. If the call is gone, deliver returns false and the read
    // starts below; otherwise the callback starts it once the call has taken the acknowledgement.
    // Two reads at once are not allowed by gRPC, and with none this robot's acknowledgements would
    // stop.
    const bool delivered = chan->deliver(std::move(ack), [weak] {
      if (auto s = weak.lock()) {
        s->Post([](AckConnection& c) { c.StartRead(&c.in_); });
      }
    });
    if (!delivered) {
      StartRead(&in_);
    }
  }

  pb::ControlAck in_;
  bool cancelled_ = false;
  std::unique_ptr<core::Ticker> ticker_;
};

// A robot connection without a return channel: it writes control messages and reads nothing. Its
// bridge carries the legacy flag worked out from the robot's version, and AckCall uses that flag
// to decide whether to wait for acknowledgements.
class LegacyConnection final : public Connection<LegacyConnection, grpc::ServerWriteReactor<pb::ControlMessage>> {
 public:
  LegacyConnection(robotControlServer& relay, grpc::CallbackServerContext* call)
      : Connection(relay, call, relay.log().with({{"method", "connectrobot"}})) {}

  void OnWriteDone(bool ok) override {
    Post([ok](LegacyConnection& s) { s.WriteDone(ok); });
  }
  void OnCancel() override {
    // The robot has gone: close the bridge, so that later calls are told
    // the robot is not connected instead of queueing for nobody.
    Post([](LegacyConnection& s) {
      // The bridge is null when Start refused the robot, so there may be nothing to close.
      if (s.bridge_ != nullptr) {
        s.relay_.closeRobotBridge(*s.bridge_);
      }
      s.End(grpc::Status::OK);
    });
  }

  void Start() {
    auto who = getCallerInfoFromContext(*context());
    if (!who) {
      log_.warn("error getting caller info from context", {{"error", who.error().what()}});
      End(Unauthenticated(who.error()));
      return;
    }
    log_ = log_.with({{"project", who->project}, {"callsign", who->callsign}, {"version", who->version}});
    log_.info("connect start");
    const bool legacy = Legacy(who->version);
    log_ = log_.with({{"legacy", legacy}});
    bridge_ = relay_.createRobotBridge(who->project, who->callsign, legacy);
    log_ = log_.with({{"uuid", bridge_->uuid}, {"key", bridge_->key}});
    bridge_->Attach(std::static_pointer_cast<BridgeSink>(shared_from_this()));
    Pump();
  }

  void Sending() {}

  void OnBridgeClosed() {
    if (ended()) {
      return;
    }
    log_.info("control channel closed");
    End(grpc::Status::OK);
  }

  void WriteFailed() { log_.info("received EOF in connect stream"); }
  void Close(grpc::Status status) { End(std::move(status)); }

 private:

  // A robot is legacy when its version is below kAckThresholdVersion; an equal version is not. A
  // version that does not parse, such as the "unknown" filled in for a missing header, counts as
  // legacy. If only the threshold fails to parse, the result is false.
  bool Legacy(const std::string& version) const {
    auto threshold = semver::Parse(kAckThresholdVersion);
    if (!threshold) {
      log_.error("error parsing threshold version", {{"error", threshold.error().what()}});
    }
    auto robot = semver::Parse(version);
    if (!robot) {
      log_.error("error parsing semver", {{"error", robot.error().what()}});
      return true;
    }
    return threshold && semver::Compare(*robot, *threshold) < 0;
  }
};

// ---- callers ----

// The robot a one-message call names, and its bridge; logs as it goes.
std::expected<std::pair<CallerInfo, std::shared_ptr<robotBridge>>, grpc::Status> FindTarget(
    const robotControlServer& relay, const grpc::ServerContextBase& call, logging::Logger& log) {
  log.debug("call start");
  auto who = getCallerInfoFromContext(call);
  if (!who) {
    return std::unexpected(Unauthenticated(who.error()));
  }
  // The caller's own logger is replaced through the reference, so the fields added here also
  // appear in everything the call logs later.
  log = log.with({{"project", who->project}, {"callsign", who->callsign}});
  log.debug("request received");
  auto bridge = relay.getRobotBridge(who->project, who->callsign);
  if (bridge == nullptr) {
    return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, NotFoundText(*who)));
  }
  return std::pair{std::move(*who), std::move(bridge)};
}

// A caller's message offered to its robot; on the strand, whether it was
// taken or refused.
template <class Self>
std::shared_ptr<Handover> OfferFrom(Self& call, robotBridge& bridge, pb::ControlMessage message) {
  // Held weakly, so a queued offer does not keep an ended call alive; its result is then dropped.
  std::weak_ptr<Self> weak = call.Weak();
  return Offer(bridge, std::move(message), [weak](bool taken) {
    if (auto s = weak.lock()) {
      // The result is reported from the robot's side, so it is posted to reach the call on its own
      // strand.
      s->Post([taken](Self& c) { c.Handed(taken); });
    }
  });
}

// Sends one message and answers as soon as the robot's connection has taken it. OK therefore means
// that the message was handed over for writing, not that the robot received it or acted on it.
class UnaryCall final : public Stepped<UnaryCall, grpc::ServerUnaryReactor> {
 public:
  UnaryCall(robotControlServer& relay, grpc::CallbackServerContext* call, const pb::ControlMessage* request)
      : Stepped(call), relay_(relay), request_(request), log_(relay.log().with({{"method", "controlrobotcall"}})) {}

  void OnCancel() override {
    Post([](UnaryCall& s) {
      // Withdraws an offer that may still be queued, so the robot is not sent a message whose
      // caller has gone. The result is ignored because the call ends as cancelled either way.
      if (s.handover_ != nullptr) {
        (void)s.bridge_->Withdraw(s.handover_);
        s.handover_.reset();
      }
      s.End({grpc::StatusCode::CANCELLED, "context canceled"});
    });
  }

  void Start() {
    auto target = FindTarget(relay_, *context(), log_);
    if (!target) {
      End(target.error());
      return;
    }
    who_ = std::move(target->first);
    bridge_ = std::move(target->second);
    handover_ = OfferFrom(*this, *bridge_, *request_);
    // A closed bridge returns null and reports nothing through the callback, so the refusal is
    // passed on by hand; otherwise the call would never finish.
    if (handover_ == nullptr) {
      Handed(false);
    }
  }

  void Handed(bool taken) {
    handover_.reset();
    End(taken ? grpc::Status::OK : grpc::Status(grpc::StatusCode::NOT_FOUND, NotFoundText(who_)));
  }

 private:
  robotControlServer& relay_;
  // Held by pointer and read in Start, where the message is copied into the offer.
  const pb::ControlMessage* request_;
  logging::Logger log_;
  CallerInfo who_;
  std::shared_ptr<robotBridge> bridge_;
  std::shared_ptr<Handover> handover_;
};

pb::ControlAck MakeAck(bool success, std::string stage, std::string message, std::string txid, std::int32_t seq) {
  pb::ControlAck ack;
  ack.set_success(success);
  ack.set_stage(std::move(stage));
  ack.set_message(std::move(message));
  ack.set_txid(std::move(txid));
  ack.set_seq(seq);
  return ack;
}

// Sends one message and streams acknowledgements back, as a state machine over phase_. With
// acknowledgements the path is kServerAck, kHanding, kWaiting, and then the final acknowledgement
// or kNack. For a legacy robot it is kHandingLegacy and one kLegacyAck. Handed advances it when
// the offer is answered, Written when a write finishes.
class AckCall final : public Stepped<AckCall, grpc::ServerWriteReactor<pb::ControlAck>> {
 public:
  AckCall(robotControlServer& relay, grpc::CallbackServerContext* call, const pb::ControlMessage* request)
      : Stepped(call),
        relay_(relay),
        message_(*request),
        log_(relay.log().with({{"method", "controlrobotcallwithackstream"}})) {}
  // Covers a call destroyed without going through Leave: its entry is removed and the callbacks it
  // still holds are run, or the robot's reader would stay stopped. After Leave both steps find
  // nothing left to do.
  ~AckCall() override {
    if (bridge_ != nullptr && !txid_.empty()) {
      bridge_->RemoveAck(txid_);
    }
    Drop();
  }

  void OnWriteDone(bool ok) override {
    Post([ok](AckCall& s) { s.WriteDone(ok); });
  }
  void OnCancel() override {
    Post([](AckCall& s) { s.Leave({grpc::StatusCode::CANCELLED, "context canceled"}); });
  }

  void Start() {
    auto target = FindTarget(relay_, *context(), log_);
    if (!target) {
      End(target.error());
      return;
    }
    who_ = target->first;
    bridge_ = std::move(target->second);
    log_ = log_.with({{"uuid", bridge_->uuid}, {"key", bridge_->key}});
    if (bridge_->legacy) {
      log_.info("controlling robot in non-ack mode");
      phase_ = Phase::kHandingLegacy;
      Hand();
      return;
    }
    txid_ = generateTransactionID(log_);
    // Overwrites any txid the caller sent, because the robot's acknowledgements are matched by
    // this one.
    message_.set_txid(txid_);
    auto chan = std::make_shared<ackChan>();
    std::weak_ptr<AckCall> weak = Weak();
    chan->deliver = [weak](pb::ControlAck ack, std::function<void()> taken) {
      auto s = weak.lock();
      // Runs on the robot connection's side, so it only posts. False tells the reader that taken
      // will not be called and that it must go on by itself.
      if (s == nullptr) {
        return false;
      }
      s->Post([ack = std::move(ack), taken = std::move(taken)](AckCall& c) mutable {
        c.Acked(std::move(ack), std::move(taken));
      });
      return true;
    };
    // Filed before the message is offered, so that even the quickest acknowledgement finds its
    // entry.
    bridge_->FileAck(txid_, std::move(chan));
    // The phase is set before the write starts, because Written relies on it to know which write
    // has finished.
    phase_ = Phase::kServerAck;
    Send(MakeAck(true, "server", "control message successfully received by server", txid_, 0));
  }

  void Handed(bool taken) {
    handover_.reset();
    if (ended()) {
      return;
    }
    if (!taken) {
      Leave({grpc::StatusCode::NOT_FOUND, NotFoundText(who_)});
      return;
    }
    // A legacy robot will not answer, so the relay writes the final acknowledgement itself. Its
    // txid is empty because no transaction was created on this path.
    if (phase_ == Phase::kHandingLegacy) {
      phase_ = Phase::kLegacyAck;
      Send(MakeAck(true, "final",
                   "control sent successfully but without acknowledgement - you may need to upgrade your agent", "",
                   0));
      return;
    }
    // The whole exchange up to the final acknowledgement must fit in 15 s.
    phase_ = Phase::kWaiting;
    std::weak_ptr<AckCall> weak = Weak();
    // Started once, when the robot's connection has taken the message, and not restarted by later
    // acknowledgements. A robot that keeps reporting progress without a final one still runs into
    // the limit.
    limit_.reset(kFinalAckLimit, [weak] {
      if (auto s = weak.lock()) {
        s->Post([](AckCall& c) { c.TimedOut(); });
      }
    });
  }

 private:
  enum class Phase { kStart, kHandingLegacy, kLegacyAck, kServerAck, kHanding, kWaiting, kNack, kDone };

  void Hand() {
    // Moves message_ away, so Hand may run only once per call. Each path through the phases calls
    // it at a single point.
    handover_ = OfferFrom(*this, *bridge_, std::move(message_));
    if (handover_ == nullptr) {
      Handed(false);
    }
  }

  void Send(pb::ControlAck ack) {
    // Call this only when no write is in flight, because it overwrites the buffer gRPC would still
    // be reading.
    out_ = std::move(ack);
    Write(&out_, gateway::kCallerWriteLimit);
  }

  // Ends the call with status, the transaction's entry gone.
  void Leave(grpc::Status status) {
    if (handover_ != nullptr) {
      (void)bridge_->Withdraw(handover_);
      handover_.reset();
    }
    limit_.stop();
    // An empty txid_ means that nothing was filed: the robot is legacy, or the call ended before a
    // bridge was found. In the second case bridge_ is null, so this check also guards the pointer.
    if (!txid_.empty()) {
      bridge_->RemoveAck(txid_);
    }
    Drop();
    phase_ = Phase::kDone;
    End(std::move(status));
  }

  // Lets the robot's reader go on past the acknowledgements left unwritten.
  void Drop() {
    // Moved to a local first, so the member is already empty while the callbacks run and none of
    // them can be run twice.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [ack, taken] : waiting) {
      taken();
    }
  }

  void Acked(pb::ControlAck ack, std::function<void()> taken) {
    // Once the call has ended or is sending its nack, nothing more is forwarded. The callback
    // still has to run, or the robot's reader would wait for this call and hold up the others.
    if (ended() || phase_ == Phase::kNack) {
      taken();
      return;
    }
    waiting_.emplace_back(std::move(ack), std::move(taken));
    Forward();
  }

  // Writes the next acknowledgement the robot sent, once nothing is in flight.
  void Forward() {
    if (writing() || waiting_.empty() || phase_ != Phase::kWaiting) {
      return;
    }
    auto [ack, taken] = std::move(waiting_.front());
    waiting_.pop_front();
    // Only noted here; Written acts on it, so the call ends after the final acknowledgement has
    // been written and not before.
    final_ = ack.stage() == "final";
    forwarded_ = ack;
    Send(std::move(ack));
    // Called once the acknowledgement has moved to out_, which lets the robot's reader go on.
    // While the first is being written, a second can be read and waits in waiting_; a third stays
    // unread until the second has its turn.
    taken();
  }

  void TimedOut() {
    // The timer's step may already be queued when the call ends or a nack starts, so the phase is
    // checked again here.
    if (ended() || phase_ != Phase::kWaiting) {
      return;
    }
    if (writing()) {
      // The acknowledgement in flight is written first.
      timedOut_ = true;
      return;
    }
    Nack();
  }

  void Nack() {
    log_.info("timed out waiting for final ack");
    phase_ = Phase::kNack;
    // The entry goes before the nack is written, so later acknowledgements find no channel and the
    // robot's reader skips them.
    bridge_->RemoveAck(txid_);
    Send(MakeAck(false, "agent", "timed out waiting for ack", txid_, 1));
  }

 public:
  void Written(gateway::WriteOutcome outcome) {
    if (outcome == gateway::WriteOutcome::kTimedOut) {
      // A caller that does not read: the robot's acknowledgement reader,
      // which waits for this call to take its next one, goes on for the
      // others.
      const char* what = phase_ == Phase::kServerAck   ? "server ack"
                         : phase_ == Phase::kLegacyAck ? "legacy ack"
                         : phase_ == Phase::kNack      ? "nack"
                                                       : "ack";
      log_.warn(fmt::format("timed out sending {}", what));
      Leave({grpc::StatusCode::DEADLINE_EXCEEDED, fmt::format("timed out sending {}", what)});
      return;
    }
    const bool ok = outcome == gateway::WriteOutcome::kWritten;
    switch (phase_) {
      case Phase::kServerAck:
        if (!ok) {
          log_.warn("failed to send server ack", {{"error", "EOF"}});
          Leave({grpc::StatusCode::UNAVAILABLE, "failed to send server ack: EOF"});
          return;
        }
        // The message is offered only after the server acknowledgement was written, so a caller
        // that cannot be answered causes nothing to be sent to the robot.
        phase_ = Phase::kHanding;
        Hand();
        return;
      case Phase::kLegacyAck:
        if (!ok) {
          relay_.closeRobotBridge(*bridge_);
          log_.warn("error sending legacy ack");
          Leave({grpc::StatusCode::UNAVAILABLE, "error sending legacy ack: EOF"});
          return;
        }
        Leave(grpc::Status::OK);
        return;
      case Phase::kWaiting:
        if (!ok) {
          log_.warn("failed to send ack", {{"error", "EOF"}, {"ack", forwarded_.ShortDebugString()}});
          Leave({grpc::StatusCode::UNAVAILABLE, "failed to send ack: EOF"});
          return;
        }
        // Tested before timedOut_: if the limit runs out while the final acknowledgement is in
        // flight, the call still ends with OK. With any other acknowledgement in flight, the nack
        // follows it.
        if (final_) {
          Leave(grpc::Status::OK);
          return;
        }
        if (timedOut_) {
          Nack();
          return;
        }
        Forward();
        return;
      case Phase::kNack:
        if (!ok) {
          log_.warn("failed to send nack", {{"error", "EOF"}});
          Leave({grpc::StatusCode::UNAVAILABLE, "failed to send nack: EOF"});
          return;
        }
        // The caller gets both the nack as a message and this error status, which names the bridge
        // for comparison with the logs.
        Leave({grpc::StatusCode::DEADLINE_EXCEEDED,
               fmt::format("timed out waiting for downstream acks. Bridge UUID: {}; key: {}", bridge_->uuid,
                           bridge_->key)});
        return;
      // The remaining phases start no write. kDone can still see the result of a write that was in
      // flight when Leave ran, and it needs no action.
      default:
        return;
    }
  }

 private:
  robotControlServer& relay_;
  // A copy of the request, because the txid has to be set on it before it is offered.
  pb::ControlMessage message_;
  logging::Logger log_;
  CallerInfo who_;
  std::shared_ptr<robotBridge> bridge_;
  std::shared_ptr<Handover> handover_;
  std::string txid_;
  Phase phase_ = Phase::kStart;
  pb::ControlAck out_;
  pb::ControlAck forwarded_;
  // Acknowledgements not yet written, each with the callback that lets the robot's reader
  // continue. An entry may be discarded only after its callback has been called.
  std::deque<std::pair<pb::ControlAck, std::function<void()>>> waiting_;
  bool final_ = false;
  // Set when the limit runs out during a write, so that Written sends the nack afterwards.
  bool timedOut_ = false;
  core::Timer limit_;
};

// Relays a stream of messages from one caller to one robot. The next read starts only when the
// previous message has been taken, which keeps the order and slows the caller down to the robot's
// pace. The response is filled in only when Start refuses the call.
class StreamCall final : public Stepped<StreamCall, grpc::ServerReadReactor<pb::ControlMessage>> {
 public:
  StreamCall(robotControlServer& relay, grpc::CallbackServerContext* call, pb::ControlEnd* response)
      : Stepped(call), relay_(relay), response_(response), log_(relay.log().with({{"method", "controlrobot"}})) {}

  void OnReadDone(bool ok) override {
    Post([ok](StreamCall& s) { s.Read(ok); });
  }
  void OnCancel() override {
    Post([](StreamCall& s) {
      if (s.handover_ != nullptr) {
        (void)s.bridge_->Withdraw(s.handover_);
        s.handover_.reset();
      }
      s.End(grpc::Status::OK);
    });
  }

  void Start() {
    log_.debug("call start");
    auto who = getCallerInfoFromContext(*context());
    if (!who) {
      log_.warn("error getting caller info from context", {{"error", who.error().what()}});
      response_->set_code(-1);
      response_->set_reason("error getting caller info form context");
      End({grpc::StatusCode::UNAUTHENTICATED,
           fmt::format("error getting caller info from context: {}", who.error().what())});
      return;
    }
    who_ = *who;
    log_ = log_.with({{"project", who->project}, {"callsign", who->callsign}});
    log_.debug("request received");
    bridge_ = relay_.getRobotBridge(who->project, who->callsign);
    if (bridge_ == nullptr) {
      log_.warn("robot not found");
      std::string reason = fmt::format("robot {} not found for project {}", who->callsign, who->project);
      response_->set_code(404);
      response_->set_reason(reason);
      End({grpc::StatusCode::NOT_FOUND, std::move(reason)});
      return;
    }
    log_ = log_.with({{"uuid", bridge_->uuid}, {"key", bridge_->key}});
    Next();
  }

  void Handed(bool taken) {
    handover_.reset();
    // A result posted before a cancellation can be handled after it, and no further read may be
    // started then.
    if (ended()) {
      return;
    }
    if (!taken) {
      End({grpc::StatusCode::NOT_FOUND, NotFoundText(who_)});
      return;
    }
    Next();
  }

 private:
  void Next() {
    log_.debug("waiting to receive control message on stream");
    StartRead(&in_);
  }

  void Read(bool ok) {
    if (ended()) {
      return;
    }
    // ok is false once the caller has finished sending. Reads follow one another only after a
    // message was taken, so nothing read earlier is still pending at this point.
    if (!ok) {
      log_.debug("EOF received in control stream.");
      End(grpc::Status::OK);
      return;
    }
    handover_ = OfferFrom(*this, *bridge_, std::move(in_));
    if (handover_ == nullptr) {
      Handed(false);
    }
  }

  robotControlServer& relay_;
  pb::ControlEnd* response_;
  logging::Logger log_;
  CallerInfo who_;
  std::shared_ptr<robotBridge> bridge_;
  std::shared_ptr<Handover> handover_;
  pb::ControlMessage in_;
};

}  // namespace

// Reads who is calling from the request metadata. Project and callsign must be present, or an
// error is returned; a missing or empty version becomes "unknown" and does not fail the call.
Result<CallerInfo> getCallerInfoFromContext(const grpc::ServerContextBase& call) {
  if (call.client_metadata().empty()) {
    return std::unexpected(Error("no appropriate headers found in context"));
  }
  CallerInfo who;
  auto project = gateway::FirstMetadata(call, "r-p");
  if (!project) {
    return std::unexpected(Error("no projectID found in context for key 'r-p'"));
  }
  auto callsign = gateway::FirstMetadata(call, "r-cs");
  if (!callsign) {
    return std::unexpected(Error("no callsign found in context for key 'r-cs'"));
  }
  who.project = std::move(*project);
  who.callsign = std::move(*callsign);
  who.version = gateway::FirstMetadata(call, "r-v").value_or("");
  if (who.version.empty()) {
    who.version = "unknown";
  }
  return who;
}

// Always yields an ID: from source if one is given, otherwise from the random generator. If that
// fails, the error is logged and the wall clock in nanoseconds is used in hex, so a count of 255
// would give "Fallback:ff".
std::string generateTransactionID(const logging::Logger& log, const std::function<Result<std::string>()>& source) {
  Result<std::string> id = source ? source() : randomid::GenerateRandomID();
  if (id) {
    return std::move(*id);
  }
  log.error("could not generate transactionID", {{"error", id.error().what()}});
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(core::WallClock::now().time_since_epoch());
  return fmt::format("Fallback:{:x}", nanos.count());
}

std::shared_ptr<ackChan> robotBridge::FindAck(const std::string& txid) const {
  core::MutexLock lock(mu_);
  auto it = ackChans_.find(txid);
  // Returns a shared pointer, so the channel stays valid after the lock is released even if
  // RemoveAck erases its entry meanwhile. The reader then calls deliver without holding the lock.
  return it == ackChans_.end() ? nullptr : it->second;
}

void robotBridge::FileAck(const std::string& txid, std::shared_ptr<ackChan> chan) {
  core::MutexLock lock(mu_);
  // An entry already filed under the same txid is replaced.
  ackChans_[txid] = std::move(chan);
}

void robotBridge::RemoveAck(const std::string& txid) {
  core::MutexLock lock(mu_);
  // Erasing an absent txid does nothing, so the nack, Leave and the destructor can each call this
  // for the same transaction.
  ackChans_.erase(txid);
}

std::size_t robotBridge::PendingAcks() const {
  core::MutexLock lock(mu_);
  return ackChans_.size();
}

robotControlServer::robotControlServer(logging::Logger log, Context base, Admit admit, Admit admit_robot)
    : log_(std::move(log)), base_(std::move(base)), admit_(std::move(admit)), admit_robot_(std::move(admit_robot)) {}

// Runs the configured check; without one, every call is accepted with the base context.
std::expected<Context, grpc::Status> robotControlServer::Admitted(const grpc::ServerContextBase& call) const {
  if (admit_) {
    return admit_(call);
  }
  return base_;
}

// Robots have a check of their own. If none is set, they go through the one for callers, and
// through that to the base context.
std::expected<Context, grpc::Status> robotControlServer::AdmittedRobot(const grpc::ServerContextBase& call) const {
  if (admit_robot_) {
    return admit_robot_(call);
  }
  return Admitted(call);
}

robotControlServer::~robotControlServer() = default;

std::shared_ptr<robotBridge> robotControlServer::createRobotBridge(const std::string& project,
                                                                   const std::string& callsign, bool legacy) {
  auto bridge = std::make_shared<robotBridge>();
  auto uuid = randomid::NewUUID();
  // If no UUID can be made, a transaction ID takes its place, because closeRobotBridge needs the
  // value to tell bridges apart.
  bridge->uuid = uuid ? std::move(*uuid) : generateTransactionID(log_);
  // Used for logs and messages, while the map is keyed by the pair. Project a_b with callsign c
  // and project a with callsign b_c both give a_b_c here, but they remain separate map entries.
  bridge->key = project + "_" + callsign;
  bridge->project = project;
  bridge->callsign = callsign;
  bridge->legacy = legacy;
  bridge->log = log_.with({{"uuid", bridge->uuid}, {"key", bridge->key}});
  {
    core::MutexLock lock(mu_);
    // A robot that connects again replaces the entry of its earlier connection, which keeps its
    // own bridge until it ends.
    bridgeMap_[{project, callsign}] = bridge;
  }
  bridge->log.info("Created new robotbridge");
  return bridge;
}

std::shared_ptr<robotBridge> robotControlServer::getRobotBridge(const std::string& project,
                                                                const std::string& callsign) const {
  core::MutexLock lock(mu_);
  auto it = bridgeMap_.find({project, callsign});
  return it == bridgeMap_.end() ? nullptr : it->second;
}

void robotControlServer::closeRobotBridge(robotBridge& bridge) {
  bridge.log.info("Closing bridge...");
  // Closed before it leaves the map, so a caller that looks it up in between has its offer refused
  // instead of queued for nobody.
  bridge.Close();
  std::string found;
  {
    core::MutexLock lock(mu_);
    auto it = bridgeMap_.find({bridge.project, bridge.callsign});
    if (it != bridgeMap_.end()) {
      found = it->second->uuid;
      // Suppose a robot reconnects and bridge B replaces bridge A in the map. When the delayed
      // cancel of the old stream closes A, the uuid found is B's, and B stays registered.
      if (found == bridge.uuid) {
        bridgeMap_.erase(it);
      }
    }
  }
  // Logged after the lock is released. An empty found means that there was no entry, as when a
  // failed write and the cancel after it both close the same bridge.
  if (found == bridge.uuid) {
    bridge.log.info("Successfully closed bridge");
  } else if (!found.empty()) {
    bridge.log.warn(
        "the bridge for removing is not the brdige found from "
        "dictionary. This might due to delayed stream cancel "
        "error",
        {{"found-uuid", found}});
  } else {
    bridge.log.warn("the bridge for removing does not exist in the dictionary");
  }
}

grpc::ServerWriteReactor<pb::ControlMessage>* robotControlServer::ConnectRobot(grpc::CallbackServerContext* call,
                                                                               const pb::ConnectRequest*) {
  // Checked before a connection object exists, so a refused robot registers no bridge; the caller
  // of this method still gets a reactor, which carries the refusal.
  if (auto admitted = AdmittedRobot(*call); !admitted) {
    return gateway::Refused<grpc::ServerWriteReactor<pb::ControlMessage>>(std::move(admitted.error()));
  }
  return LegacyConnection::Begin(*this, call);
}

grpc::ServerBidiReactor<pb::ControlAck, pb::ControlMessage>* robotControlServer::ConnectRobotWithAckStream(
    grpc::CallbackServerContext* call) {
  if (auto admitted = AdmittedRobot(*call); !admitted) {
    return gateway::Refused<grpc::ServerBidiReactor<pb::ControlAck, pb::ControlMessage>>(std::move(admitted.error()));
  }
  return AckConnection::Begin(*this, call);
}

grpc::ServerReadReactor<pb::ControlMessage>* robotControlServer::ControlRobot(grpc::CallbackServerContext* call,
                                                                              pb::ControlEnd* response) {
  // Callers go through Admitted, not AdmittedRobot, so the two sides can be held to different
  // checks.
  if (auto admitted = Admitted(*call); !admitted) {
    return gateway::Refused<grpc::ServerReadReactor<pb::ControlMessage>>(std::move(admitted.error()));
  }
  return StreamCall::Begin(*this, call, response);
}

grpc::ServerUnaryReactor* robotControlServer::ControlRobotCall(grpc::CallbackServerContext* call,
                                                               const pb::ControlMessage* request, pb::ControlAck*) {
  if (auto admitted = Admitted(*call); !admitted) {
    return gateway::Refused<grpc::ServerUnaryReactor>(std::move(admitted.error()));
  }
  return UnaryCall::Begin(*this, call, request);
}

grpc::ServerWriteReactor<pb::ControlAck>* robotControlServer::ControlRobotCallWithAckStream(
    grpc::CallbackServerContext* call, const pb::ControlMessage* request) {
  if (auto admitted = Admitted(*call); !admitted) {
    return gateway::Refused<grpc::ServerWriteReactor<pb::ControlAck>>(std::move(admitted.error()));
  }
  return AckCall::Begin(*this, call, request);
}

grpc::ServerUnaryReactor* robotControlServer::Status(grpc::CallbackServerContext* call, const pb::StatusRequest*,
                                                     pb::StatusMessage*) {
  auto* reactor = call->DefaultReactor();
  if (auto admitted = Admitted(*call); !admitted) {
    // Each path calls Finish exactly once. The default reactor belongs to the call's context, so
    // it is returned even when finished and is not deleted here.
    reactor->Finish(std::move(admitted.error()));
    return reactor;
  }
  log_.debug("status called");
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace tarvo::quoits::server
