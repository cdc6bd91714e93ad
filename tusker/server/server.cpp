#include "tusker/server/server.h"

#include <fmt/core.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <utility>
#include <variant>

#include "corelib-shared/time/v1/clock.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/saturating.h"
#include "corelib/core/timer.h"
#include "corelib/randomid/randomid.h"
#include "internal/shared/gateway/relay_call.h"

namespace tarvo::tusker::server {

namespace {

using receiver_manager::CommandResponseChan;
using receiver_manager::Outgoing;
using receiver_manager::ReceiverBridge;

grpc::Status Unauthenticated(const Error& e) { return {grpc::StatusCode::UNAUTHENTICATED, e.what()}; }

pb::ResponseChannelMessage CreateCommandResponseMessage(pb::CommandResponse response) {
  pb::ResponseChannelMessage message;
  *message.mutable_commandresponse() = std::move(response);
  return message;
}

// ---- registrations ----

class Registration final : public gateway::ReadingStream<pb::ResponseChannelMessage, pb::RequestChannelMessage> {
 public:
  Registration(CommandReceiverServer& server, grpc::CallbackServerContext* call, const Context& base)
      : ReadingStream(base), server_(server), call_(call), log_(server.log()) {}

  void Run() { End(Serve()); }

 private:
  grpc::Status Serve() {
    log_.debug("RegisterReceiver called");
    auto who = GetCallerInfoFromContext(*call_);
    if (!who) {
      return Unauthenticated(who.error());
    }
    who_ = std::move(*who);
    log_.debug(fmt::format("RegisterReceiver: {} in project {} connected with agent version {}", who_.callsign,
                           who_.project, who_.version));
    bridge_ = server_.manager().CreateReceiverBridge(who_.project, who_.callsign, who_.id);
    if (!StartReader(server_.calls(), "cmd-responses", [this] { Forward(); })) {
      Remove();
      return {grpc::StatusCode::RESOURCE_EXHAUSTED, "could not start the response forwarder"};
    }
    std::shared_ptr<ReceiverBridge> bridge = bridge_;
    core::Ticker heartbeat(kHeartbeatPeriod,
                           [bridge] { (void)bridge->CommandRequestChan.try_send(Outgoing(pb::Heartbeat())); });
    while (true) {
      std::optional<Outgoing> next = bridge_->CommandRequestChan.receive(ctx());
      if (!next) {
        log_.debug("receiving response from command receiver failed");
        Remove();
        return {grpc::StatusCode::UNKNOWN, "receiving response from command receiver failed"};
      }
      pb::RequestChannelMessage message;
      const bool isHeartbeat = std::holds_alternative<pb::Heartbeat>(*next);
      if (isHeartbeat) {
        message.mutable_heartbeat();
      } else {
        log_.info("sending command to registered receiver");
        *message.mutable_commandrequest() = std::move(std::get<pb::CommandRequest>(*next));
      }
      if (!Write(std::move(message))) {
        log_.error(fmt::format("error sending {} to {} in {}: EOF", isHeartbeat ? "heartbeat" : "command message",
                               who_.callsign, who_.project));
        Remove();
        return {grpc::StatusCode::UNAVAILABLE, "EOF"};
      }
    }
  }

  void Remove() {
    server_.manager().RemoveReceiverBridge(who_.project, who_.callsign, who_.id);
    // Calls that still hold this bridge stop waiting for room in its queue.
    bridge_->CommandRequestChan.close_discarding();
  }

  // The response forwarder: each response to its call's queue; one whose
  // call has ended (its queue closed) is dropped, so no call stalls the others.
  void Forward() {
    while (std::optional<pb::ResponseChannelMessage> read = Read()) {
      pb::ResponseChannelMessage message = std::move(*read);
      log_.debug(fmt::format("Receiving response channel message: {}", message.ShortDebugString()));
      switch (message.content_case()) {
        case pb::ResponseChannelMessage::CONTENT_NOT_SET:
          log_.error(fmt::format("Receiving response with empty content: {}", message.ShortDebugString()));
          break;
        case pb::ResponseChannelMessage::kHeartbeat:
          break;
        case pb::ResponseChannelMessage::kCommandResponse: {
          pb::CommandResponse response = std::move(*message.mutable_commandresponse());
          auto chan = bridge_->FindResponseChan(response.txid());
          if (chan == nullptr) {
            log_.debug(
                fmt::format("could not find a command response channel "
                            "associated with that txID: {}",
                            response.txid()));
            break;
          }
          log_.debug(fmt::format("Forwardng response message to command caller: {}", response.ShortDebugString()));
          (void)chan->CommandResponse.send(ctx(), std::move(response));
          break;
        }
      }
    }
    log_.error("Receiving response on command receiver to server stream failed: EOF",
               {{"callsign", who_.callsign}, {"project", who_.project}});
  }

  CommandReceiverServer& server_;
  grpc::CallbackServerContext* call_;
  logging::Logger log_;
  CallerInfo who_;
  std::shared_ptr<ReceiverBridge> bridge_;
};

// ---- calls ----

class Call final : public gateway::TaskCall<grpc::ServerWriteReactor<pb::ResponseChannelMessage>> {
 public:
  Call(CommandServer& server, grpc::CallbackServerContext* call, const pb::CommandRequest* request, const Context& base)
      : TaskCall(base), server_(server), call_(call), request_(*request), log_(server.log()) {}

  void OnWriteDone(bool ok) override { writer_.Done(ok); }

 private:
  grpc::Status Serve() override {
    grpc::Status status = Relay();
    if (!status.ok()) {
      log_.error(fmt::format("Response handler finished with error: {}", status.error_message()));
    }
    return status;
  }

  grpc::Status Relay() {
    log_.debug("CallCommand called");
    auto who = GetCallerInfoFromContext(*call_);
    if (!who) {
      return Unauthenticated(who.error());
    }
    log_.debug(fmt::format("CallCommand: command request for {} in project {}", who->callsign, who->project));
    if (request_.txid().empty()) {
      request_.set_txid(GenerateTransactionID());
    }
    auto chan = std::make_shared<CommandResponseChan>();
    chan->Txid = request_.txid();
    chan->ResponseLevel = request_.reslevel();
    const auto timeout = ExecutionTimeout(request_.deadlinems());

    pb::CommandResponse own;
    own.set_txid(chan->Txid);
    own.mutable_ack()->set_stage(pb::CLOUD_GATEWAY);
    own.mutable_ack()->set_status(pb::RECEIVED);
    std::vector<pb::CommandResponse> first{std::move(own)};

    std::shared_ptr<ReceiverBridge> bridge = server_.manager().GetReceiverBridge(who->project, who->callsign);
    if (bridge != nullptr) {
      bridge->FileResponseChan(chan);
      // A registration that has ended closes its queue; one that no longer
      // reads it holds the call at most until its execution time-out.
      bool handed = bridge->CommandRequestChan.try_send(Outgoing(request_));
      if (!handed && !bridge->CommandRequestChan.closed()) {
        auto [bounded, cancel] = WithTimeout(ctx(), timeout);
        handed = bridge->CommandRequestChan.send(bounded, Outgoing(request_));
        cancel();
      }
      if (!handed && ctx().done()) {
        bridge->CleanupTransactionChans(chan->Txid);
        return {grpc::StatusCode::CANCELLED, "context canceled"};
      }
    } else {
      pb::CommandResponse rejected;
      rejected.set_txid(chan->Txid);
      rejected.mutable_result()->set_status(pb::REJECTED_NO_RECEIVER);
      rejected.mutable_result()->set_message("Command receiver " + who->callsign + " not found in project" +
                                             who->project);
      first.push_back(std::move(rejected));
    }
    log_.info("Start waiting for the response handler to finish");
    grpc::Status status = Handle(*chan, std::move(first), bridge != nullptr, timeout);
    log_.info("Response handler finished");
    if (bridge != nullptr) {
      bridge->CleanupTransactionChans(chan->Txid);
    }
    return status;
  }

  // Sends one response as its level lets it through; the call's end when it
  // was a result or the send failed.
  std::optional<grpc::Status> Deliver(const CommandResponseChan& chan, const pb::CommandResponse& response) {
    std::optional<pb::CommandResponse> kept = FilterResponse(chan.ResponseLevel, response);
    if (!kept) {
      return std::nullopt;
    }
    kept->set_txid(chan.Txid);
    pb::ResponseChannelMessage message = CreateCommandResponseMessage(*kept);
    if (!writer_.Write(*this, message)) {
      log_.error(fmt::format("failed to send command response: {}", message.ShortDebugString()));
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "failed to send command response: EOF");
    }
    if (!kept->has_result()) {
      return std::nullopt;
    }
    log_.info(fmt::format("Command result received: {}", pb::ResultStatus_Name(kept->result().status())));
    switch (kept->result().status()) {
      case pb::TIMED_OUT:
        return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "timed out waiting for command return");
      case pb::REJECTED_NO_RECEIVER:
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "Receiver not found. " + kept->result().message());
      default:
        return grpc::Status::OK;
    }
  }

  grpc::Status Handle(CommandResponseChan& chan, std::vector<pb::CommandResponse> first, bool watched,
                      std::chrono::nanoseconds timeout) {
    if (chan.ResponseLevel == pb::NONE) {
      return grpc::Status::OK;
    }
    log_.info("Start the command response listener inside of the response handler");
    for (const pb::CommandResponse& response : first) {
      if (auto end = Deliver(chan, response)) {
        return *end;
      }
    }
    if (!watched) {
      return grpc::Status::OK;
    }
    // The watchdog: the execution time-out and a window that every
    // response restarts; either ends the wait.
    auto [waiting, stopWaiting] = WithCancel(ctx());
    std::atomic<int> fired{0};
    enum { kWindow = 1, kExecution = 2 };
    log_.debug(fmt::format("Command execution timeout duration: {}ns", timeout.count()));
    core::Timer execution;
    core::Timer window;
    auto fire = [&fired, stop = stopWaiting](int which) {
      int none = 0;
      (void)fired.compare_exchange_strong(none, which);
      stop();
    };
    // Past the clock's range the time-out holds at its end instead of wrapping.
    execution.reset_at(core::SaturatingAdd(core::SteadyClock::now(), timeout), [fire] { fire(kExecution); });
    window.reset(kSlidingWindow, [fire] { fire(kWindow); });
    while (auto response = chan.CommandResponse.receive(waiting)) {
      window.reset(kSlidingWindow, [fire] { fire(kWindow); });
      if (auto end = Deliver(chan, *response)) {
        return *end;
      }
    }
    execution.stop();
    window.stop();
    if (fired.load() == 0) {
      return {grpc::StatusCode::CANCELLED, "context canceled"};
    }
    log_.error(fired.load() == kWindow ? "Execution sliding window timedouted"
                                       : "Execution command timed out waiting for final command return");
    pb::CommandResponse timedOut;
    timedOut.set_txid(chan.Txid);
    timedOut.mutable_result()->set_status(pb::TIMED_OUT);
    if (auto end = Deliver(chan, timedOut)) {
      return *end;
    }
    return {grpc::StatusCode::DEADLINE_EXCEEDED, "timed out waiting for command return"};
  }

  CommandServer& server_;
  grpc::CallbackServerContext* call_;
  pb::CommandRequest request_;
  logging::Logger log_;
  gateway::CallWriter<Call, pb::ResponseChannelMessage> writer_;
};

std::expected<Context, grpc::Status> Admitted(const Admit& admit, const Context& base,
                                              const grpc::ServerContextBase& call) {
  if (admit) {
    return admit(call);
  }
  return base;
}

}  // namespace

Result<CallerInfo> GetCallerInfoFromContext(const grpc::ServerContextBase& call) {
  if (call.client_metadata().empty()) {
    return std::unexpected(Error("no appropriate headers found in context"));
  }
  auto project = gateway::FirstMetadata(call, "r-p");
  if (!project) {
    return std::unexpected(Error(fmt::format("no project info found in context for key '{}' (ctx: {})", "r-p",
                                             static_cast<const void*>(&call))));
  }
  auto callsign = gateway::FirstMetadata(call, "r-cs");
  if (!callsign) {
    return std::unexpected(Error("no callsign found in context for key 'r-cs'"));
  }
  CallerInfo who{.project = std::move(*project),
                 .callsign = std::move(*callsign),
                 .version = gateway::FirstMetadata(call, "r-v").value_or(""),
                 .id = GenerateTransactionID()};
  if (who.version.empty()) {
    who.version = "unknown";
  }
  return who;
}

std::string GenerateTransactionID() {
  auto id = randomid::GenerateRandomID();
  if (!id) {
    logging::Root().fatal("could not generate transactionID", {{"error", id.error().what()}});
  }
  return std::move(*id);
}

std::chrono::nanoseconds ExecutionTimeout(std::uint64_t deadlineMs) {
  using Nanos = std::chrono::nanoseconds;
  constexpr std::uint64_t kLastMs = static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max()) / 1'000'000;
  const time::TimePoint deadline = deadlineMs > kLastMs
                                       ? time::TimePoint::max()
                                       : time::TimePoint(std::chrono::duration_cast<time::TimePoint::duration>(
                                             Nanos(static_cast<Nanos::rep>(deadlineMs) * 1'000'000)));
  const Nanos left = time::v1::Until(deadline);
  return left < Nanos::zero() ? Nanos::zero() : left;
}

std::optional<pb::CommandResponse> FilterResponse(pb::CommandResponseLevel level, const pb::CommandResponse& response) {
  pb::CommandResponse kept = response;
  switch (level) {
    case pb::NONE:
      return std::nullopt;
    case pb::RESULT_ONLY:
      kept.clear_return_();
      [[fallthrough]];
    case pb::RETURN_AND_RESULT:
      kept.clear_ack();
      break;
    default:
      break;
  }
  if (!kept.has_ack() && !kept.has_return_() && !kept.has_result()) {
    return std::nullopt;
  }
  return kept;
}

CommandReceiverServer::CommandReceiverServer(std::shared_ptr<ReceiverManager> manager, const logging::Logger& log,
                                             Context base, Admit admit)
    : manager_(std::move(manager)),
      log_(log.with({{"component", "CommandReceiverServer"}})),
      base_(std::move(base)),
      admit_(std::move(admit)) {}

CommandReceiverServer::~CommandReceiverServer() { calls_.wait(); }

grpc::ServerBidiReactor<pb::ResponseChannelMessage, pb::RequestChannelMessage>* CommandReceiverServer::RegisterReceiver(
    grpc::CallbackServerContext* call) {
  return gateway::SpawnCall<grpc::ServerBidiReactor<pb::ResponseChannelMessage, pb::RequestChannelMessage>>(
      calls_, "cmd-receiver", Admitted(admit_, base_, *call),
      [&](const Context& base) { return new Registration(*this, call, base); });
}

CommandServer::CommandServer(std::shared_ptr<ReceiverManager> manager, const logging::Logger& log, Context base,
                             Admit admit)
    : manager_(std::move(manager)),
      log_(log.with({{"component", "CommandServer"}})),
      base_(std::move(base)),
      admit_(std::move(admit)) {}

CommandServer::~CommandServer() { calls_.wait(); }

grpc::ServerWriteReactor<pb::ResponseChannelMessage>* CommandServer::CallCommand(grpc::CallbackServerContext* call,
                                                                                 const pb::CommandRequest* request) {
  return gateway::SpawnCall<grpc::ServerWriteReactor<pb::ResponseChannelMessage>>(
      calls_, "cmd-call", Admitted(admit_, base_, *call),
      [&](const Context& base) { return new Call(*this, call, request, base); });
}

}  // namespace tarvo::tusker::server
