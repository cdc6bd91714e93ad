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

namespace tarvo::quoits::server {

namespace {

std::string NotFoundText(const CallerInfo& who) {
  return fmt::format("Robot {} not found for tenant {}", who.callsign, who.project);
}

grpc::Status Unauthenticated(const Error& e) { return {grpc::StatusCode::UNAUTHENTICATED, e.what()}; }

// Puts a message into a bridge's queue, waiting for room while the caller's
// call lasts. A bridge closed meanwhile is a robot that is gone.
std::optional<grpc::Status> HandOver(robotBridge& bridge, pb::ControlMessage message, const Context& ctx,
                                     const CallerInfo& who) {
  if (bridge.controlChan.send(ctx, Outgoing{std::move(message), false})) {
    return std::nullopt;
  }
  if (ctx.done()) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "context canceled");
  }
  return grpc::Status(grpc::StatusCode::NOT_FOUND, NotFoundText(who));
}

// ---- robot connections ----

class AckConnection final : public gateway::ReadingStream<pb::ControlAck, pb::ControlMessage> {
 public:
  AckConnection(robotControlServer& relay, grpc::CallbackServerContext* call, const Context& base)
      : ReadingStream(base),
        relay_(relay),
        call_(call),
        log_(relay.log().with({{"method", "connectrobotwithackstream"}})) {}

  void Run() { End(Serve()); }

 private:
  grpc::Status Serve() {
    auto who = getCallerInfoFromContext(*call_);
    if (!who) {
      log_.warn("error getting caller info from context", {{"error", who.error().what()}});
      return Unauthenticated(who.error());
    }
    log_ = log_.with({{"project", who->project}, {"callsign", who->callsign}, {"version", who->version}});
    log_.info("connect start");
    bridge_ = relay_.createRobotBridge(who->project, who->callsign, false);
    log_ = log_.with({{"uuid", bridge_->uuid}, {"key", bridge_->key}});
    if (!StartReader(relay_.calls(), "robot-acks", [this] { ReadAcks(); })) {
      relay_.closeRobotBridge(*bridge_);
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, "could not start the acknowledgement reader"};
    }
    std::shared_ptr<robotBridge> bridge = bridge_;
    core::Ticker heartbeat(kHeartbeatPeriod, [bridge] { (void)bridge->controlChan.try_send(Outgoing{{}, true}); });
    while (true) {
      std::optional<Outgoing> next = bridge_->controlChan.receive(ctx());
      if (!next) {
        if (bridge_->controlChan.closed() && !readFailed_.load() && !ctx().done()) {
          log_.info("control channel closed");
          return grpc::Status::OK;
        }
        log_.warn("receiving acks from robot failed");
        relay_.closeRobotBridge(*bridge_);
        return {grpc::StatusCode::UNKNOWN, "receiving acks from robot failed"};
      }
      if (next->heartbeat) {
        pb::ControlMessage hb;
        hb.set_txid("hb");
        if (!Write(std::move(hb))) {
          log_.warn("error sending heartbeat", {{"error", "EOF"}});
          relay_.closeRobotBridge(*bridge_);
          return grpc::Status::OK;
        }
        continue;
      }
      log_.debug("sending control with ack message to robot");
      if (!Write(std::move(next->message))) {
        // A write fails only when the stream has ended.
        log_.info("received EOF on robot control stream");
        relay_.closeRobotBridge(*bridge_);
        return grpc::Status::OK;
      }
    }
  }

  // The acknowledgement reader: forwards each acknowledgement to its
  // transaction, numbered in turn; an acknowledgement whose caller has gone
  // is dropped (its queue is closed), so one caller never stalls the others.
  void ReadAcks() {
    while (std::optional<pb::ControlAck> read = Read()) {
      pb::ControlAck ack = std::move(*read);
      if (ack.txid() == "hb") {
        continue;
      }
      std::shared_ptr<ackChan> chan = bridge_->FindAck(ack.txid());
      if (chan == nullptr) {
        log_.warn("could not find an ack channel associated with txID", {{"txid", ack.txid()}});
        continue;
      }
      ack.set_seq(++chan->lastSeq);
      (void)chan->c.send(ctx(), std::move(ack));
    }
    if (Cancelled()) {
      log_.info("client cancelled.");
    }
    log_.warn("receiving acks on robot to server stream failed", {{"error", "EOF"}});
    readFailed_.store(true);
  }

  robotControlServer& relay_;
  grpc::CallbackServerContext* call_;
  logging::Logger log_;
  std::shared_ptr<robotBridge> bridge_;
  std::atomic<bool> readFailed_{false};
};

class LegacyConnection final : public gateway::TaskCall<grpc::ServerWriteReactor<pb::ControlMessage>> {
 public:
  LegacyConnection(robotControlServer& relay, grpc::CallbackServerContext* call, const Context& base)
      : TaskCall(base), relay_(relay), call_(call), log_(relay.log().with({{"method", "connectrobot"}})) {}

  void OnWriteDone(bool ok) override { writer_.Done(ok); }

 private:
  grpc::Status Serve() override {
    auto who = getCallerInfoFromContext(*call_);
    if (!who) {
      log_.warn("error getting caller info from context", {{"error", who.error().what()}});
      return Unauthenticated(who.error());
    }
    log_ = log_.with({{"project", who->project}, {"callsign", who->callsign}, {"version", who->version}});
    log_.info("connect start");
    const bool legacy = Legacy(who->version);
    log_ = log_.with({{"legacy", legacy}});
    bridge_ = relay_.createRobotBridge(who->project, who->callsign, legacy);
    log_ = log_.with({{"uuid", bridge_->uuid}, {"key", bridge_->key}});
    while (true) {
      std::optional<Outgoing> next = bridge_->controlChan.receive(ctx());
      if (!next) {
        if (!ctx().done()) {
          log_.info("control channel closed");
          return grpc::Status::OK;
        }
        // The robot has gone: close the bridge, so that later calls are
        // told the robot is not connected instead of queueing for nobody.
        relay_.closeRobotBridge(*bridge_);
        return grpc::Status::OK;
      }
      if (!writer_.Write(*this, std::move(next->message))) {
        log_.info("received EOF in connect stream");
        relay_.closeRobotBridge(*bridge_);
        return grpc::Status::OK;
      }
    }
  }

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

  robotControlServer& relay_;
  grpc::CallbackServerContext* call_;
  logging::Logger log_;
  std::shared_ptr<robotBridge> bridge_;
  gateway::CallWriter<LegacyConnection, pb::ControlMessage> writer_;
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
  log = log.with({{"project", who->project}, {"callsign", who->callsign}});
  log.debug("request received");
  auto bridge = relay.getRobotBridge(who->project, who->callsign);
  if (bridge == nullptr) {
    return std::unexpected(grpc::Status(grpc::StatusCode::NOT_FOUND, NotFoundText(*who)));
  }
  return std::pair{std::move(*who), std::move(bridge)};
}

class UnaryCall final : public gateway::TaskCall<grpc::ServerUnaryReactor> {
 public:
  UnaryCall(robotControlServer& relay, grpc::CallbackServerContext* call, const pb::ControlMessage* request,
            const Context& base)
      : TaskCall(base),
        relay_(relay),
        call_(call),
        request_(request),
        log_(relay.log().with({{"method", "controlrobotcall"}})) {}

 private:
  grpc::Status Serve() override {
    auto target = FindTarget(relay_, *call_, log_);
    if (!target) {
      return target.error();
    }
    auto& [who, bridge] = *target;
    if (auto failed = HandOver(*bridge, *request_, ctx(), who)) {
      return *failed;
    }
    return grpc::Status::OK;
  }

  robotControlServer& relay_;
  grpc::CallbackServerContext* call_;
  const pb::ControlMessage* request_;
  logging::Logger log_;
};

class AckCall final : public gateway::TaskCall<grpc::ServerWriteReactor<pb::ControlAck>> {
 public:
  AckCall(robotControlServer& relay, grpc::CallbackServerContext* call, const pb::ControlMessage* request,
          const Context& base)
      : TaskCall(base),
        relay_(relay),
        call_(call),
        message_(*request),
        log_(relay.log().with({{"method", "controlrobotcallwithackstream"}})) {}

  void OnWriteDone(bool ok) override { writer_.Done(ok); }

 private:
  static pb::ControlAck Ack(bool success, std::string stage, std::string message, std::string txid, std::int32_t seq) {
    pb::ControlAck ack;
    ack.set_success(success);
    ack.set_stage(std::move(stage));
    ack.set_message(std::move(message));
    ack.set_txid(std::move(txid));
    ack.set_seq(seq);
    return ack;
  }

  grpc::Status Serve() override {
    auto target = FindTarget(relay_, *call_, log_);
    if (!target) {
      return target.error();
    }
    auto& [who, bridge] = *target;
    log_ = log_.with({{"uuid", bridge->uuid}, {"key", bridge->key}});
    if (bridge->legacy) {
      log_.info("controlling robot in non-ack mode");
      if (auto failed = HandOver(*bridge, std::move(message_), ctx(), who)) {
        return *failed;
      }
      if (!writer_.Write(*this, Ack(true, "final",
                                    "control sent successfully but without "
                                    "acknowledgement - you may need to "
                                    "upgrade your agent",
                                    "", 0))) {
        relay_.closeRobotBridge(*bridge);
        log_.warn("error sending legacy ack");
        return {grpc::StatusCode::UNAVAILABLE, "error sending legacy ack: EOF"};
      }
      return grpc::Status::OK;
    }
    const std::string txid = generateTransactionID(log_);
    message_.set_txid(txid);
    auto chan = std::make_shared<ackChan>();
    bridge->FileAck(txid, chan);
    // The entry goes on every way out, so that the robot's reader never
    // waits on the queue of a caller that has gone.
    struct Unfile {
      robotBridge& bridge;
      const std::string& txid;
      ~Unfile() { bridge.RemoveAck(txid); }
    } unfile{*bridge, txid};
    if (!writer_.Write(*this, Ack(true, "server", "control message successfully received by server", txid, 0))) {
      log_.warn("failed to send server ack", {{"error", "EOF"}});
      return {grpc::StatusCode::UNAVAILABLE, "failed to send server ack: EOF"};
    }
    if (auto failed = HandOver(*bridge, std::move(message_), ctx(), who)) {
      return *failed;
    }
    auto [waiting, stopWaiting] = WithCancel(ctx());
    std::atomic<bool> timedOut{false};
    core::Timer limit(kFinalAckLimit, [&timedOut, stop = stopWaiting] {
      timedOut.store(true);
      stop();
    });
    while (auto ack = chan->c.receive(waiting)) {
      const bool final = ack->stage() == "final";
      if (!writer_.Write(*this, *ack)) {
        log_.warn("failed to send ack", {{"error", "EOF"}, {"ack", ack->ShortDebugString()}});
        return {grpc::StatusCode::UNAVAILABLE, "failed to send ack: EOF"};
      }
      if (final) {
        return grpc::Status::OK;
      }
    }
    limit.stop();
    stopWaiting();
    if (!timedOut.load()) {
      return {grpc::StatusCode::CANCELLED, "context canceled"};
    }
    log_.info("timed out waiting for final ack");
    if (!writer_.Write(*this, Ack(false, "agent", "timed out waiting for ack", txid, 1))) {
      log_.warn("failed to send nack", {{"error", "EOF"}});
      return {grpc::StatusCode::UNAVAILABLE, "failed to send nack: EOF"};
    }
    return {grpc::StatusCode::DEADLINE_EXCEEDED,
            fmt::format("timed out waiting for downstream acks. Bridge UUID: {}; key: {}", bridge->uuid, bridge->key)};
  }

  robotControlServer& relay_;
  grpc::CallbackServerContext* call_;
  pb::ControlMessage message_;
  logging::Logger log_;
  gateway::CallWriter<AckCall, pb::ControlAck> writer_;
};

class StreamCall final : public gateway::TaskCall<grpc::ServerReadReactor<pb::ControlMessage>> {
 public:
  StreamCall(robotControlServer& relay, grpc::CallbackServerContext* call, pb::ControlEnd* response,
             const Context& base)
      : TaskCall(base),
        relay_(relay),
        call_(call),
        response_(response),
        log_(relay.log().with({{"method", "controlrobot"}})) {}

  void OnReadDone(bool ok) override { (void)readDone_.send(ok); }

 private:
  grpc::Status Serve() override {
    log_.debug("call start");
    auto who = getCallerInfoFromContext(*call_);
    if (!who) {
      log_.warn("error getting caller info from context", {{"error", who.error().what()}});
      response_->set_code(-1);
      response_->set_reason("error getting caller info form context");
      return {grpc::StatusCode::UNAUTHENTICATED,
              fmt::format("error getting caller info from context: {}", who.error().what())};
    }
    log_ = log_.with({{"project", who->project}, {"callsign", who->callsign}});
    log_.debug("request received");
    auto bridge = relay_.getRobotBridge(who->project, who->callsign);
    if (bridge == nullptr) {
      log_.warn("robot not found");
      std::string reason = fmt::format("robot {} not found for project {}", who->callsign, who->project);
      response_->set_code(404);
      response_->set_reason(reason);
      return {grpc::StatusCode::NOT_FOUND, std::move(reason)};
    }
    log_ = log_.with({{"uuid", bridge->uuid}, {"key", bridge->key}});
    while (true) {
      log_.debug("waiting to receive control message on stream");
      StartRead(&in_);
      if (!readDone_.receive().value_or(false)) {
        if (call_->IsCancelled()) {
          return grpc::Status::OK;
        }
        log_.debug("EOF received in control stream.");
        return grpc::Status::OK;
      }
      if (auto failed = HandOver(*bridge, std::move(in_), ctx(), *who)) {
        return *failed;
      }
    }
  }

  robotControlServer& relay_;
  grpc::CallbackServerContext* call_;
  pb::ControlEnd* response_;
  logging::Logger log_;
  pb::ControlMessage in_;
  core::Channel<bool> readDone_;
};

}  // namespace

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
  return it == ackChans_.end() ? nullptr : it->second;
}

void robotBridge::FileAck(const std::string& txid, std::shared_ptr<ackChan> chan) {
  core::MutexLock lock(mu_);
  ackChans_[txid] = std::move(chan);
}

void robotBridge::RemoveAck(const std::string& txid) {
  std::shared_ptr<ackChan> chan;
  {
    core::MutexLock lock(mu_);
    auto it = ackChans_.find(txid);
    if (it == ackChans_.end()) {
      return;
    }
    chan = std::move(it->second);
    ackChans_.erase(it);
  }
  chan->c.close_discarding();
}

std::size_t robotBridge::PendingAcks() const {
  core::MutexLock lock(mu_);
  return ackChans_.size();
}

robotControlServer::robotControlServer(logging::Logger log, Context base, Admit admit, Admit admit_robot)
    : log_(std::move(log)), base_(std::move(base)), admit_(std::move(admit)), admit_robot_(std::move(admit_robot)) {}

std::expected<Context, grpc::Status> robotControlServer::Admitted(const grpc::ServerContextBase& call) const {
  if (admit_) {
    return admit_(call);
  }
  return base_;
}

std::expected<Context, grpc::Status> robotControlServer::AdmittedRobot(const grpc::ServerContextBase& call) const {
  if (admit_robot_) {
    return admit_robot_(call);
  }
  return Admitted(call);
}

robotControlServer::~robotControlServer() { calls_.wait(); }

std::shared_ptr<robotBridge> robotControlServer::createRobotBridge(const std::string& project,
                                                                   const std::string& callsign, bool legacy) {
  auto bridge = std::make_shared<robotBridge>();
  auto uuid = randomid::NewUUID();
  bridge->uuid = uuid ? std::move(*uuid) : generateTransactionID(log_);
  bridge->key = project + "_" + callsign;
  bridge->project = project;
  bridge->callsign = callsign;
  bridge->legacy = legacy;
  bridge->log = log_.with({{"uuid", bridge->uuid}, {"key", bridge->key}});
  {
    core::MutexLock lock(mu_);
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
  bridge.controlChan.close_discarding();
  std::string found;
  {
    core::MutexLock lock(mu_);
    auto it = bridgeMap_.find({bridge.project, bridge.callsign});
    if (it != bridgeMap_.end()) {
      found = it->second->uuid;
      if (found == bridge.uuid) {
        bridgeMap_.erase(it);
      }
    }
  }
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
  return gateway::SpawnCall<grpc::ServerWriteReactor<pb::ControlMessage>>(
      calls_, "robot-legacy", AdmittedRobot(*call),
      [&](const Context& base) { return new LegacyConnection(*this, call, base); });
}

grpc::ServerBidiReactor<pb::ControlAck, pb::ControlMessage>* robotControlServer::ConnectRobotWithAckStream(
    grpc::CallbackServerContext* call) {
  return gateway::SpawnCall<grpc::ServerBidiReactor<pb::ControlAck, pb::ControlMessage>>(
      calls_, "robot-conn", AdmittedRobot(*call), [&](const Context& base) { return new AckConnection(*this, call, base); });
}

grpc::ServerReadReactor<pb::ControlMessage>* robotControlServer::ControlRobot(grpc::CallbackServerContext* call,
                                                                              pb::ControlEnd* response) {
  return gateway::SpawnCall<grpc::ServerReadReactor<pb::ControlMessage>>(
      calls_, "control-stream", Admitted(*call),
      [&](const Context& base) { return new StreamCall(*this, call, response, base); });
}

grpc::ServerUnaryReactor* robotControlServer::ControlRobotCall(grpc::CallbackServerContext* call,
                                                               const pb::ControlMessage* request, pb::ControlAck*) {
  return gateway::SpawnCall<grpc::ServerUnaryReactor>(
      calls_, "control-call", Admitted(*call),
      [&](const Context& base) { return new UnaryCall(*this, call, request, base); });
}

grpc::ServerWriteReactor<pb::ControlAck>* robotControlServer::ControlRobotCallWithAckStream(
    grpc::CallbackServerContext* call, const pb::ControlMessage* request) {
  return gateway::SpawnCall<grpc::ServerWriteReactor<pb::ControlAck>>(
      calls_, "control-ack-call", Admitted(*call),
      [&](const Context& base) { return new AckCall(*this, call, request, base); });
}

grpc::ServerUnaryReactor* robotControlServer::Status(grpc::CallbackServerContext* call, const pb::StatusRequest*,
                                                     pb::StatusMessage*) {
  auto* reactor = call->DefaultReactor();
  if (auto admitted = Admitted(*call); !admitted) {
    reactor->Finish(std::move(admitted.error()));
    return reactor;
  }
  log_.debug("status called");
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace tarvo::quoits::server
