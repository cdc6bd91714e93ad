// The receiver table of the command relay: one per process, shared by every
// command gateway of the process and outliving them, so that all of them
// reach the same registered command receivers.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "internal/shared/gateway/strand.h"
#include "tusker/tusker.v1.pb.h"

namespace tarvo::tusker::receiver_manager {

namespace pb = ::tusker::v1;

// One call's end of its transaction: deliver hands it one response of the
// receiver's and calls taken once the call has room for the next (at once,
// or when the response before it is written); false when the call has gone.
struct CommandResponseChan {
  std::string Txid;
  pb::CommandResponseLevel ResponseLevel = pb::ALL;
  std::function<bool(pb::CommandResponse, std::function<void()> taken)> deliver;
};

// A caller's command offered to a registration.
using RequestOffer = gateway::Offer<pb::CommandRequest>;

// What a registration is told by its bridge.
class BridgeSink {
 public:
  virtual ~BridgeSink() = default;
  virtual void Offered() = 0;
  virtual void Closed() = 0;
};

struct ReceiverBridge {
  std::string contextId;
  std::string project;
  std::string callsign;

  // Offers a caller's command to the registration, which writes the offers
  // one at a time in order; false once the bridge is closed.
  bool Offer(std::shared_ptr<RequestOffer> offer);
  // The oldest command still offered, or null.
  std::shared_ptr<RequestOffer> Next();
  // Refuses every command offered, now and later, and tells the registration.
  void Close();
  bool closed() const;
  void Attach(std::weak_ptr<BridgeSink> sink);

  std::shared_ptr<CommandResponseChan> FindResponseChan(const std::string& txid) const;
  void FileResponseChan(std::shared_ptr<CommandResponseChan> chan);
  // Removes the transaction's channel.
  void CleanupTransactionChans(const std::string& txid);
  std::size_t Transactions() const;

 private:
  mutable core::Mutex mu_;
  std::map<std::string, std::shared_ptr<CommandResponseChan>> CommandResponseChans_ TARVO_GUARDED_BY(mu_);
  std::deque<std::shared_ptr<RequestOffer>> offered_ TARVO_GUARDED_BY(mu_);
  bool closed_ TARVO_GUARDED_BY(mu_) = false;
  std::weak_ptr<BridgeSink> sink_ TARVO_GUARDED_BY(mu_);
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
