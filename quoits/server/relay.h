// The robot-control relay: quoits.v1.RobotControl between robots connected
// on site and the callers that send them control messages.
//
// Every robot connection files one bridge under its robot's project and
// callsign (the pair: a project or callsign holding "_" names no other
// robot), replacing an older bridge of the same robot at once. Callers put
// messages into the bridge's queue (capacity 1, so the messages of all callers
// of one robot go out in arrival order); the connection's loop writes them to
// the robot. On an acknowledging bridge each acknowledged call files a
// transaction whose queue the connection's acknowledgement reader feeds.
//
// Each call runs on one task of the relay's group for its whole life; reads
// and writes are the callback API's own completions. Stopping the server ends
// every call; destroy the relay only after the server has shut down.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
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

// One transaction awaiting acknowledgements.
struct ackChan {
  core::Channel<pb::ControlAck> c{1};
  // Changed only by the bridge's acknowledgement reader.
  std::int32_t lastSeq = 0;
};

// One item of a connection's queue: a caller's message, or the heartbeat the
// connection's own ticker posts.
struct Outgoing {
  pb::ControlMessage message;
  bool heartbeat = false;
};

struct robotBridge {
  std::string uuid;
  // Project "_" callsign: the bridge's name in logs and texts, not its key
  // in the table.
  std::string key;
  std::string project;
  std::string callsign;
  bool legacy = false;
  core::Channel<Outgoing> controlChan{1};
  logging::Logger log;

  // The transaction's queue, or null (also on a legacy bridge).
  std::shared_ptr<ackChan> FindAck(const std::string& txid) const;
  void FileAck(const std::string& txid, std::shared_ptr<ackChan> chan);
  // Removes the entry and drops whatever still waits to enter its queue.
  void RemoveAck(const std::string& txid);
  std::size_t PendingAcks() const;

 private:
  mutable core::Mutex mu_;
  std::map<std::string, std::shared_ptr<ackChan>> ackChans_ TARVO_GUARDED_BY(mu_);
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
  // Waits for every call's task: the server must have shut down first.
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
  TaskGroup& calls() { return calls_; }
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
  TaskGroup calls_;
};

}  // namespace tarvo::quoits::server
