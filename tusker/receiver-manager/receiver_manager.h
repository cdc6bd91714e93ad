// The receiver table of the command relay: one per process, shared by every
// command gateway of the process and outliving them, so that all of them
// reach the same registered command receivers.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "tusker/tusker.v1.pb.h"

namespace tarvo::tusker::receiver_manager {

namespace pb = ::tusker::v1;

// One call's response queue.
struct CommandResponseChan {
  std::string Txid;
  core::Channel<pb::CommandResponse> CommandResponse{1};
  pb::CommandResponseLevel ResponseLevel = pb::ALL;
};

// An item of a registration's queue: a caller's request, or the heartbeat
// the registration's own ticker posts.
using Outgoing = std::variant<pb::CommandRequest, pb::Heartbeat>;

struct ReceiverBridge {
  std::string contextId;
  std::string project;
  std::string callsign;
  core::Channel<Outgoing> CommandRequestChan{1};

  std::shared_ptr<CommandResponseChan> FindResponseChan(const std::string& txid) const;
  void FileResponseChan(std::shared_ptr<CommandResponseChan> chan);
  // Removes the transaction's channel and drops what still waits to enter it.
  void CleanupTransactionChans(const std::string& txid);
  std::size_t Transactions() const;

 private:
  mutable core::Mutex mu_;
  std::map<std::string, std::shared_ptr<CommandResponseChan>> CommandResponseChans_ TARVO_GUARDED_BY(mu_);
};

class ReceiverManager {
 public:
  explicit ReceiverManager(logging::Logger log);

  // The process's manager, made by the first caller with its logger.
  static std::shared_ptr<ReceiverManager> Shared(const logging::Logger& log);

  std::shared_ptr<ReceiverBridge> CreateReceiverBridge(const std::string& project, const std::string& callsign,
                                                       const std::string& contextId);
  std::shared_ptr<ReceiverBridge> GetReceiverBridge(const std::string& project, const std::string& callsign) const;
  void RemoveReceiverBridge(const std::string& project, const std::string& callsign, const std::string& contextId);

 private:
  logging::Logger log_;
  mutable core::Mutex mu_;
  // Keyed by (project, callsign): a project or callsign holding "_" names
  // no other robot.
  std::map<std::pair<std::string, std::string>, std::shared_ptr<ReceiverBridge>> bridgeMap_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::tusker::receiver_manager
