// The command relay: tusker.v1.CommandReceiver, through which a robot's
// command receiver registers, and tusker.v1.Command, through which callers
// run one command on a robot and follow its responses.
//
// No call holds a thread: each is a callback-API reactor whose steps run on
// a strand of its own (gateway::Strand), started by gRPC's reactions, its
// timers (a call's watchdog) and the calls it waits on, and none of them
// waits. A registration reads its receiver's next response once the call
// of the last one has room for it, and a call whose caller does not take a
// response within gateway::kCallerWriteLimit is ended with its own error,
// so that a caller that stops reading holds up the receiver's other calls
// no longer than that; a write to the receiver not taken within
// gateway::kRobotWriteLimit ends the registration. A call that goes before
// its command was taken withdraws it from the receiver's queue. Stopping
// the server ends every call; destroy a service only after the server has
// shut down.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "tusker/receiver-manager/receiver_manager.h"
#include "tusker/tusker.v1.grpc.pb.h"

namespace tarvo::tusker::server {

namespace pb = ::tusker::v1;
using receiver_manager::ReceiverManager;

inline constexpr std::chrono::seconds kHeartbeatPeriod{5};
inline constexpr std::chrono::seconds kSlidingWindow{10};

struct CallerInfo {
  std::string project;
  std::string callsign;
  std::string version;
  std::string id;
};

// Reads "r-p", "r-cs" and "r-v" of the call's metadata, with a fresh id.
Result<CallerInfo> GetCallerInfoFromContext(const grpc::ServerContextBase& call);

// 32 lower-case hex characters from the secure source; the process cannot
// go on without it and exits.
std::string GenerateTransactionID();

// The time left until deadlineMs (Unix milliseconds) on the agent clock;
// zero when it has passed. A deadline beyond the clock's range holds at its
// end.
std::chrono::nanoseconds ExecutionTimeout(std::uint64_t deadlineMs);

// Which parts of a response a level lets through; none when nothing is left.
std::optional<pb::CommandResponse> FilterResponse(pb::CommandResponseLevel level, const pb::CommandResponse& response);

// The context a call runs on (the call's metadata in it), or its refusal.
using Admit = std::function<std::expected<Context, grpc::Status>(const grpc::ServerContextBase&)>;

class CommandReceiverServer final : public pb::CommandReceiver::CallbackService {
 public:
  // Without admit every call runs on base.
  CommandReceiverServer(std::shared_ptr<ReceiverManager> manager, const logging::Logger& log,
                        Context base = Context::Background(), Admit admit = {});
  ~CommandReceiverServer() override;

  grpc::ServerBidiReactor<pb::ResponseChannelMessage, pb::RequestChannelMessage>* RegisterReceiver(
      grpc::CallbackServerContext* call) override;

  ReceiverManager& manager() { return *manager_; }
  const logging::Logger& log() const { return log_; }
  const Context& base() const { return base_; }

 private:
  std::shared_ptr<ReceiverManager> manager_;
  logging::Logger log_;
  Context base_;
  Admit admit_;
};

class CommandServer final : public pb::Command::CallbackService {
 public:
  CommandServer(std::shared_ptr<ReceiverManager> manager, const logging::Logger& log,
                Context base = Context::Background(), Admit admit = {});
  ~CommandServer() override;

  grpc::ServerWriteReactor<pb::ResponseChannelMessage>* CallCommand(grpc::CallbackServerContext* call,
                                                                    const pb::CommandRequest* request) override;

  ReceiverManager& manager() { return *manager_; }
  const logging::Logger& log() const { return log_; }
  const Context& base() const { return base_; }

 private:
  std::shared_ptr<ReceiverManager> manager_;
  logging::Logger log_;
  Context base_;
  Admit admit_;
};

}  // namespace tarvo::tusker::server
