#include "tusker/server/server.h"

#include <fmt/core.h>

#include <atomic>
#include <deque>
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
#include "internal/shared/gateway/strand.h"

namespace tarvo::tusker::server {

namespace {

using receiver_manager::BridgeSink;
using receiver_manager::CommandResponseChan;
using receiver_manager::ReceiverBridge;
using receiver_manager::RequestOffer;

grpc::Status Unauthenticated(const Error& e) { return {grpc::StatusCode::UNAUTHENTICATED, e.what()}; }

pb::ResponseChannelMessage CreateCommandResponseMessage(pb::CommandResponse response) {
  pb::ResponseChannelMessage message;
  *message.mutable_commandresponse() = std::move(response);
  return message;
}

// ---- registrations ----

class Registration final
    : public gateway::Stepped<Registration,
                              grpc::ServerBidiReactor<pb::ResponseChannelMessage, pb::RequestChannelMessage>>,
      public BridgeSink {
 public:
  Registration(CommandReceiverServer& server, grpc::CallbackServerContext* call)
      : Stepped(call), server_(server), log_(server.log()) {}

  void Offered() override {
    Post([](Registration& s) { s.Pump(); });
  }
  void Closed() override {}
  void OnReadDone(bool ok) override {
    Post([ok](Registration& s) { s.Read(ok); });
  }
  void OnWriteDone(bool ok) override {
    Post([ok](Registration& s) { s.WriteDone(ok); });
  }

  void Start() {
    log_.debug("RegisterReceiver called");
    auto who = GetCallerInfoFromContext(*context());
    if (!who) {
      End(Unauthenticated(who.error()));
      return;
    }
    who_ = std::move(*who);
    log_.debug(fmt::format("RegisterReceiver: {} in project {} connected with agent version {}", who_.callsign,
                           who_.project, who_.version));
    bridge_ = server_.manager().CreateReceiverBridge(who_.project, who_.callsign, who_.id);
    bridge_->Attach(std::static_pointer_cast<BridgeSink>(shared_from_this()));
    std::weak_ptr<Registration> weak = Weak();
    ticker_ = std::make_unique<core::Ticker>(kHeartbeatPeriod, [weak] {
      if (auto s = weak.lock()) {
        s->Post([](Registration& r) {
          r.heartbeatDue_ = true;
          r.Pump();
        });
      }
    });
    StartRead(&in_);
    Pump();
  }

  void Written(gateway::WriteOutcome outcome) {
    const char* what = heartbeat_ ? "heartbeat" : "command message";
    switch (outcome) {
      case gateway::WriteOutcome::kWritten:
        Pump();
        return;
      case gateway::WriteOutcome::kFailed:
        log_.error(fmt::format("error sending {} to {} in {}: EOF", what, who_.callsign, who_.project));
        Remove();
        Stop({grpc::StatusCode::UNAVAILABLE, "EOF"});
        return;
      case gateway::WriteOutcome::kTimedOut:
        // The receiver's stream takes nothing more: the registration ends,
        // and its bridge goes, refusing the commands still queued.
        log_.error(fmt::format("timed out sending {} to {} in {}", what, who_.callsign, who_.project));
        Remove();
        Stop({grpc::StatusCode::DEADLINE_EXCEEDED, fmt::format("timed out sending {}", what)});
        return;
    }
  }

 private:
  void Stop(grpc::Status status) {
    if (ticker_ != nullptr) {
      ticker_->stop();
    }
    End(std::move(status));
  }

  void Remove() {
    server_.manager().RemoveReceiverBridge(who_.project, who_.callsign, who_.id);
    // Calls whose commands it has not taken stop waiting for it.
    bridge_->Close();
  }

  // Writes the next command or heartbeat when none is in flight.
  void Pump() {
    if (ended() || writing() || bridge_ == nullptr) {
      return;
    }
    if (heartbeatDue_) {
      heartbeatDue_ = false;
      out_.Clear();
      out_.mutable_heartbeat();
      heartbeat_ = true;
      Write(&out_, gateway::kRobotWriteLimit);
      return;
    }
    while (std::shared_ptr<RequestOffer> next = bridge_->Next()) {
      if (std::optional<pb::CommandRequest> request = next->Take()) {
        log_.info("sending command to registered receiver");
        out_.Clear();
        *out_.mutable_commandrequest() = std::move(*request);
        heartbeat_ = false;
        Write(&out_, gateway::kRobotWriteLimit);
        return;
      }
    }
  }

  // A response goes to its call; the next read waits until that call has
  // room, so one call's responses never pile up here and one that has gone
  // costs the others nothing.
  void Read(bool ok) {
    if (!ok) {
      log_.error("Receiving response on command receiver to server stream failed: EOF",
                 {{"callsign", who_.callsign}, {"project", who_.project}});
      if (!ended()) {
        log_.debug("receiving response from command receiver failed");
        Remove();
        Stop({grpc::StatusCode::UNKNOWN, "receiving response from command receiver failed"});
      }
      return;
    }
    pb::ResponseChannelMessage message = std::move(in_);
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
        std::weak_ptr<Registration> weak = Weak();
        if (chan->deliver(std::move(response), [weak] {
              if (auto s = weak.lock()) {
                s->Post([](Registration& r) { r.StartRead(&r.in_); });
              }
            })) {
          return;
        }
        break;
      }
    }
    StartRead(&in_);
  }

  CommandReceiverServer& server_;
  logging::Logger log_;
  CallerInfo who_;
  std::shared_ptr<ReceiverBridge> bridge_;
  pb::ResponseChannelMessage in_;
  pb::RequestChannelMessage out_;
  bool heartbeat_ = false;
  bool heartbeatDue_ = false;
  std::unique_ptr<core::Ticker> ticker_;
};

// ---- calls ----

class Call final : public gateway::Stepped<Call, grpc::ServerWriteReactor<pb::ResponseChannelMessage>> {
 public:
  Call(CommandServer& server, grpc::CallbackServerContext* call, const pb::CommandRequest* request)
      : Stepped(call), server_(server), request_(*request), log_(server.log()) {}
  ~Call() override {
    if (bridge_ != nullptr && chan_ != nullptr) {
      bridge_->CleanupTransactionChans(chan_->Txid);
    }
    Drop();
  }

  void OnWriteDone(bool ok) override {
    Post([ok](Call& s) { s.WriteDone(ok); });
  }
  void OnCancel() override {
    Post([](Call& s) { s.Leave({grpc::StatusCode::CANCELLED, "context canceled"}); });
  }

  void Start() {
    log_.debug("CallCommand called");
    auto who = GetCallerInfoFromContext(*context());
    if (!who) {
      Leave(Unauthenticated(who.error()));
      return;
    }
    log_.debug(fmt::format("CallCommand: command request for {} in project {}", who->callsign, who->project));
    if (request_.txid().empty()) {
      request_.set_txid(GenerateTransactionID());
    }
    chan_ = std::make_shared<CommandResponseChan>();
    chan_->Txid = request_.txid();
    chan_->ResponseLevel = request_.reslevel();
    std::weak_ptr<Call> weak = Weak();
    chan_->deliver = [weak](pb::CommandResponse response, std::function<void()> taken) {
      auto s = weak.lock();
      if (s == nullptr) {
        return false;
      }
      s->Post([response = std::move(response), taken = std::move(taken)](Call& c) mutable {
        c.Responded(std::move(response), std::move(taken));
      });
      return true;
    };
    timeout_ = ExecutionTimeout(request_.deadlinems());

    pb::CommandResponse own;
    own.set_txid(chan_->Txid);
    own.mutable_ack()->set_stage(pb::CLOUD_GATEWAY);
    own.mutable_ack()->set_status(pb::RECEIVED);
    Queue(std::move(own));

    bridge_ = server_.manager().GetReceiverBridge(who->project, who->callsign);
    log_.info("Start waiting for the response handler to finish");
    if (bridge_ == nullptr) {
      pb::CommandResponse rejected;
      rejected.set_txid(chan_->Txid);
      rejected.mutable_result()->set_status(pb::REJECTED_NO_RECEIVER);
      rejected.mutable_result()->set_message("Command receiver " + who->callsign + " not found in project" +
                                             who->project);
      if (chan_->ResponseLevel == pb::NONE) {
        Leave(grpc::Status::OK);
        return;
      }
      log_.info("Start the command response listener inside of the response handler");
      Queue(std::move(rejected));
      Forward();
      return;
    }
    bridge_->FileResponseChan(chan_);
    // The execution time-out counts from the start; past the clock's range
    // it holds at its end instead of wrapping.
    log_.debug(fmt::format("Command execution timeout duration: {}ns", timeout_.count()));
    execution_.reset_at(core::SaturatingAdd(core::SteadyClock::now(), timeout_), [weak] {
      if (auto s = weak.lock()) {
        s->Post([](Call& c) { c.TimedOut(false); });
      }
    });
    // The request goes to the offer: the call keeps no copy of its own.
    auto offer = std::make_shared<RequestOffer>(std::move(request_), [weak](bool taken) {
      if (auto s = weak.lock()) {
        s->Post([taken](Call& c) { c.Handed(taken); });
      }
    });
    if (bridge_->Offer(offer)) {
      offer_ = std::move(offer);
    } else {
      Handed(false);
    }
  }

 private:
  // The command has gone to the receiver (or the receiver went first): the
  // sliding window starts.
  void Handed(bool /*taken*/) {
    offer_.reset();
    if (ended()) {
      return;
    }
    if (chan_->ResponseLevel == pb::NONE) {
      Leave(grpc::Status::OK);
      return;
    }
    log_.info("Start the command response listener inside of the response handler");
    handling_ = true;
    RestartWindow();
    Forward();
  }

  void RestartWindow() {
    std::weak_ptr<Call> weak = Weak();
    window_.reset(kSlidingWindow, [weak] {
      if (auto s = weak.lock()) {
        s->Post([](Call& c) { c.TimedOut(true); });
      }
    });
  }

  void Queue(pb::CommandResponse response, std::function<void()> taken = {}) {
    waiting_.emplace_back(std::move(response), std::move(taken));
  }

  void Responded(pb::CommandResponse response, std::function<void()> taken) {
    if (ended()) {
      taken();
      return;
    }
    if (handling_) {
      RestartWindow();
    }
    Queue(std::move(response), std::move(taken));
    Forward();
  }

  void TimedOut(bool window) {
    if (ended() || timedOut_) {
      return;
    }
    if (chan_->ResponseLevel == pb::NONE) {
      // Nothing goes to such a caller: its call ends as the command is
      // given up on.
      Leave(grpc::Status::OK);
      return;
    }
    timedOut_ = true;
    log_.error(window ? "Execution sliding window timedouted"
                      : "Execution command timed out waiting for final command return");
    execution_.stop();
    window_.stop();
    pb::CommandResponse timedOut;
    timedOut.set_txid(chan_->Txid);
    timedOut.mutable_result()->set_status(pb::TIMED_OUT);
    Queue(std::move(timedOut));
    Forward();
  }

  // Sends the next response its level lets through, once none is in flight.
  void Forward() {
    while (!ended() && !writing() && !waiting_.empty()) {
      auto [response, taken] = std::move(waiting_.front());
      waiting_.pop_front();
      if (taken) {
        taken();
      }
      std::optional<pb::CommandResponse> kept = FilterResponse(chan_->ResponseLevel, response);
      if (!kept) {
        continue;
      }
      kept->set_txid(chan_->Txid);
      sent_ = *kept;
      out_ = CreateCommandResponseMessage(std::move(*kept));
      Write(&out_, gateway::kCallerWriteLimit);
    }
  }

 public:
  void Written(gateway::WriteOutcome outcome) {
    if (outcome == gateway::WriteOutcome::kFailed) {
      log_.error(fmt::format("failed to send command response: {}", out_.ShortDebugString()));
      Leave({grpc::StatusCode::UNAVAILABLE, "failed to send command response: EOF"});
      return;
    }
    if (outcome == gateway::WriteOutcome::kTimedOut) {
      // A caller that does not read: the receiver's stream, which waits for
      // this call to take its next response, goes on for the others.
      log_.error("timed out sending command response", {{"txid", chan_->Txid}});
      Leave({grpc::StatusCode::DEADLINE_EXCEEDED, "timed out sending command response"});
      return;
    }
    if (sent_.has_result()) {
      log_.info(fmt::format("Command result received: {}", pb::ResultStatus_Name(sent_.result().status())));
      switch (sent_.result().status()) {
        case pb::TIMED_OUT:
          Leave({grpc::StatusCode::DEADLINE_EXCEEDED, "timed out waiting for command return"});
          return;
        case pb::REJECTED_NO_RECEIVER:
          Leave({grpc::StatusCode::NOT_FOUND, "Receiver not found. " + sent_.result().message()});
          return;
        default:
          Leave(grpc::Status::OK);
          return;
      }
    }
    Forward();
  }

 private:
  // Lets the receiver's reader go on past the responses left unwritten.
  void Drop() {
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& [response, taken] : waiting) {
      if (taken) {
        taken();
      }
    }
  }

  void Leave(grpc::Status status) {
    if (ended()) {
      return;
    }
    if (offer_ != nullptr) {
      (void)bridge_->Withdraw(offer_);
      offer_.reset();
    }
    execution_.stop();
    window_.stop();
    if (bridge_ != nullptr && chan_ != nullptr) {
      bridge_->CleanupTransactionChans(chan_->Txid);
    }
    Drop();
    log_.info("Response handler finished");
    if (!status.ok()) {
      log_.error(fmt::format("Response handler finished with error: {}", status.error_message()));
    }
    End(std::move(status));
  }

  CommandServer& server_;
  pb::CommandRequest request_;
  logging::Logger log_;
  std::shared_ptr<CommandResponseChan> chan_;
  std::shared_ptr<ReceiverBridge> bridge_;
  std::shared_ptr<RequestOffer> offer_;
  std::chrono::nanoseconds timeout_{0};
  std::deque<std::pair<pb::CommandResponse, std::function<void()>>> waiting_;
  pb::CommandResponse sent_;
  pb::ResponseChannelMessage out_;
  bool handling_ = false;
  bool timedOut_ = false;
  core::Timer execution_;
  core::Timer window_;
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

CommandReceiverServer::~CommandReceiverServer() = default;

grpc::ServerBidiReactor<pb::ResponseChannelMessage, pb::RequestChannelMessage>* CommandReceiverServer::RegisterReceiver(
    grpc::CallbackServerContext* call) {
  if (auto admitted = Admitted(admit_, base_, *call); !admitted) {
    return gateway::Refused<grpc::ServerBidiReactor<pb::ResponseChannelMessage, pb::RequestChannelMessage>>(
        std::move(admitted.error()));
  }
  return Registration::Begin(*this, call);
}

CommandServer::CommandServer(std::shared_ptr<ReceiverManager> manager, const logging::Logger& log, Context base,
                             Admit admit)
    : manager_(std::move(manager)),
      log_(log.with({{"component", "CommandServer"}})),
      base_(std::move(base)),
      admit_(std::move(admit)) {}

CommandServer::~CommandServer() = default;

grpc::ServerWriteReactor<pb::ResponseChannelMessage>* CommandServer::CallCommand(grpc::CallbackServerContext* call,
                                                                                 const pb::CommandRequest* request) {
  if (auto admitted = Admitted(admit_, base_, *call); !admitted) {
    return gateway::Refused<grpc::ServerWriteReactor<pb::ResponseChannelMessage>>(std::move(admitted.error()));
  }
  return Call::Begin(*this, call, request);
}

}  // namespace tarvo::tusker::server
