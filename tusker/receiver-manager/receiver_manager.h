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

// What a registration is told by its bridge: a command was offered, or the
// bridge was closed.
using BridgeSink = gateway::OfferSink;

struct ReceiverBridge {
  std::string contextId;
  std::string project;
  std::string callsign;

  // Offers a caller's command to the registration, which writes the offers
  // one at a time in order; false once the bridge is closed.
  bool Offer(std::shared_ptr<RequestOffer> offer) { return offers_.Offer(std::move(offer)); }
  // The oldest command still offered, or null.
  std::shared_ptr<RequestOffer> Next() { return offers_.Next(); }
  // The caller's side, when it goes first: the command leaves the queue.
  bool Withdraw(const std::shared_ptr<RequestOffer>& offer) { return offers_.Withdraw(offer); }
  // The commands offered and not yet taken.
  std::size_t Offered() const { return offers_.size(); }
  // Refuses every command offered, now and later, and tells the registration.
  void Close() { offers_.Close(); }
  bool closed() const { return offers_.closed(); }
  void Attach(std::weak_ptr<BridgeSink> sink) { offers_.Attach(std::move(sink)); }

  std::shared_ptr<CommandResponseChan> FindResponseChan(const std::string& txid) const;
  void FileResponseChan(std::shared_ptr<CommandResponseChan> chan);
  // Removes the transaction's channel.
  void CleanupTransactionChans(const std::string& txid);
  std::size_t Transactions() const;

 private:
  mutable core::Mutex mu_;
  std::map<std::string, std::shared_ptr<CommandResponseChan>> CommandResponseChans_ TARVO_GUARDED_BY(mu_);
  gateway::OfferQueue<RequestOffer> offers_;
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
