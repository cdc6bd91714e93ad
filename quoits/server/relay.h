// The robot-control relay: quoits.v1.RobotControl between robots connected
// on site and the callers that send them control messages.
//
// Every robot connection files one bridge under its robot's project and
// callsign (the pair: a project or callsign holding "_" names no other
// robot), replacing an older bridge of the same robot at once. Callers offer
// messages to the bridge, which the connection writes to the robot one at a
// time in the order offered; a caller waits (without a thread) until its
// message is taken, and withdraws it from the queue when it goes first. On
// an acknowledging bridge each acknowledged call files a transaction that
// the connection's acknowledgement reads feed, one acknowledgement at a time
// per caller; a caller that does not take its acknowledgement within
// gateway::kCallerWriteLimit is ended with its own error, so that it holds
// up the robot's other callers no longer than that. A write to the robot
// not taken within gateway::kRobotWriteLimit ends its connection.
//
// No call holds a thread: each is a callback-API reactor whose steps run on
// a strand of its own (gateway::Strand), started by gRPC's reactions, its
// timers and the other calls it waits on, and none of them waits. Stopping
// the server ends every call; destroy the relay only after the server has
// shut down.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/shared/gateway/strand.h"
#include "quoits/quoits.grpc.pb.h"

namespace tarvo::quoits::server {

namespace pb = ::quoits::v1;

inline constexpr std::chrono::seconds kHeartbeatPeriod{5};
inline constexpr std::chrono::seconds kFinalAckLimit{15};
// Robots below this version get a legacy bridge on ConnectRobot.
inline constexpr std::string_view kAckThresholdVersion = "0.0.6-4160";

// Who a call names: the robot itself on a robot connection, the target robot
// on a caller's call.
struct CallerInfo {
  std::string project;
  std::string callsign;
  std::string version;
};

// Reads "r-p", "r-cs" and "r-v" of the call's metadata (keys in any case).
Result<CallerInfo> getCallerInfoFromContext(const grpc::ServerContextBase& call);

// 32 lower-case hex characters from the secure source; "Fallback:" and the
// wall time in nanoseconds in hex when the source fails (logged).
std::string generateTransactionID(const logging::Logger& log, const std::function<Result<std::string>()>& source = {});

// A caller's message offered to a robot's connection: taken by it (in the
// order offered), withdrawn by a caller that has gone, or refused when the
// bridge closes.
using Handover = gateway::Offer<pb::ControlMessage>;

// One transaction awaiting acknowledgements: deliver hands one to its
// caller and calls taken once the caller has room for the next (at once,
// or when the acknowledgement before it is written); false when the caller
// has gone.
struct ackChan {
  std::function<bool(pb::ControlAck, std::function<void()> taken)> deliver;
  // Changed only by the bridge's acknowledgement reader.
  std::int32_t lastSeq = 0;
};

// What a robot's connection is told by its bridge: a message was offered,
// or the bridge was closed.
using BridgeSink = gateway::OfferSink;

struct robotBridge {
  std::string uuid;
  // Project "_" callsign: the bridge's name in logs and texts, not its key
  // in the table.
  std::string key;
  std::string project;
  std::string callsign;
  bool legacy = false;
  logging::Logger log;

  // Offers a caller's message to the robot's connection; false when the
  // bridge is closed (the robot has gone).
  bool Offer(std::shared_ptr<Handover> handover) { return offers_.Offer(std::move(handover)); }
  // The oldest message still offered, or null.
  std::shared_ptr<Handover> Next() { return offers_.Next(); }
  // The caller's side, when it goes first: the message leaves the queue.
  bool Withdraw(const std::shared_ptr<Handover>& handover) { return offers_.Withdraw(handover); }
  // The messages offered and not yet taken.
  std::size_t Offered() const { return offers_.size(); }
  // Refuses every message offered, now and later, and tells the connection.
  void Close() { offers_.Close(); }
  bool closed() const { return offers_.closed(); }
  void Attach(std::weak_ptr<BridgeSink> sink) { offers_.Attach(std::move(sink)); }

  // The transaction's queue, or null (also on a legacy bridge).
  std::shared_ptr<ackChan> FindAck(const std::string& txid) const;
  void FileAck(const std::string& txid, std::shared_ptr<ackChan> chan);
  void RemoveAck(const std::string& txid);
  std::size_t PendingAcks() const;

 private:
  mutable core::Mutex mu_;
  std::map<std::string, std::shared_ptr<ackChan>> ackChans_ TARVO_GUARDED_BY(mu_);
  gateway::OfferQueue<Handover> offers_;
};

// The context a call runs on (the call's metadata in it), or its refusal.
using Admit = std::function<std::expected<Context, grpc::Status>(const grpc::ServerContextBase&)>;

class robotControlServer final : public pb::RobotControl::CallbackService {
 public:
  // Without admit every call runs on base. admit_robot admits the robots'
  // own connections (ConnectRobot, ConnectRobotWithAckStream); admit does
  // when it is not given.
  explicit robotControlServer(logging::Logger log, Context base = Context::Background(), Admit admit = {},
                              Admit admit_robot = {});
  // The server must have shut down first.
  ~robotControlServer() override;

  grpc::ServerWriteReactor<pb::ControlMessage>* ConnectRobot(grpc::CallbackServerContext* call,
                                                             const pb::ConnectRequest* request) override;
  grpc::ServerBidiReactor<pb::ControlAck, pb::ControlMessage>* ConnectRobotWithAckStream(
      grpc::CallbackServerContext* call) override;
  grpc::ServerReadReactor<pb::ControlMessage>* ControlRobot(grpc::CallbackServerContext* call,
                                                            pb::ControlEnd* response) override;
  grpc::ServerUnaryReactor* ControlRobotCall(grpc::CallbackServerContext* call, const pb::ControlMessage* request,
                                             pb::ControlAck* response) override;
  grpc::ServerWriteReactor<pb::ControlAck>* ControlRobotCallWithAckStream(grpc::CallbackServerContext* call,
                                                                          const pb::ControlMessage* request) override;
  grpc::ServerUnaryReactor* Status(grpc::CallbackServerContext* call, const pb::StatusRequest* request,
                                   pb::StatusMessage* response) override;

  // The bridge table.
  std::shared_ptr<robotBridge> createRobotBridge(const std::string& project, const std::string& callsign, bool legacy);
  std::shared_ptr<robotBridge> getRobotBridge(const std::string& project, const std::string& callsign) const;
  void closeRobotBridge(robotBridge& bridge);

  const logging::Logger& log() const { return log_; }
  const Context& base() const { return base_; }
  std::expected<Context, grpc::Status> Admitted(const grpc::ServerContextBase& call) const;
  std::expected<Context, grpc::Status> AdmittedRobot(const grpc::ServerContextBase& call) const;

 private:
  logging::Logger log_;
  Context base_;
  Admit admit_;
  Admit admit_robot_;
  mutable core::Mutex mu_;
  // Keyed by (project, callsign).
  std::map<std::pair<std::string, std::string>, std::shared_ptr<robotBridge>> bridgeMap_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::quoits::server
