#include "tusker/receiver-manager/receiver_manager.h"

#include <fmt/core.h>

#include <mutex>
#include <utility>

namespace tarvo::tusker::receiver_manager {

std::shared_ptr<CommandResponseChan> ReceiverBridge::FindResponseChan(const std::string& txid) const {
  core::MutexLock lock(mu_);
  auto it = CommandResponseChans_.find(txid);
  return it == CommandResponseChans_.end() ? nullptr : it->second;
}

void ReceiverBridge::FileResponseChan(std::shared_ptr<CommandResponseChan> chan) {
  core::MutexLock lock(mu_);
  const std::string txid = chan->Txid;
  CommandResponseChans_[txid] = std::move(chan);
}

void ReceiverBridge::CleanupTransactionChans(const std::string& txid) {
  core::MutexLock lock(mu_);
  CommandResponseChans_.erase(txid);
}

std::size_t ReceiverBridge::Transactions() const {
  core::MutexLock lock(mu_);
  return CommandResponseChans_.size();
}

ReceiverManager::ReceiverManager(logging::Logger log) : log_(log.with({{"component", "ReceiverManager"}})) {}

std::shared_ptr<ReceiverManager> ReceiverManager::Shared(const logging::Logger& log) {
  static std::once_flag once;
  static std::shared_ptr<ReceiverManager>* manager = nullptr;
  std::call_once(once, [&] { manager = new std::shared_ptr<ReceiverManager>(std::make_shared<ReceiverManager>(log)); });
  return *manager;
}

std::shared_ptr<ReceiverBridge> ReceiverManager::CreateReceiverBridge(const std::string& project,
                                                                      const std::string& callsign,
                                                                      const std::string& contextId) {
  auto bridge = std::make_shared<ReceiverBridge>();
  bridge->contextId = contextId;
  bridge->project = project;
  bridge->callsign = callsign;
  const std::string key = project + "_" + callsign;
  {
    core::MutexLock lock(mu_);
    bridgeMap_[{project, callsign}] = bridge;
  }
  log_.debug(fmt::format("created new receiverbridge with key: {}", key));
  return bridge;
}

std::shared_ptr<ReceiverBridge> ReceiverManager::GetReceiverBridge(const std::string& project,
                                                                   const std::string& callsign) const {
  core::MutexLock lock(mu_);
  auto it = bridgeMap_.find({project, callsign});
  return it == bridgeMap_.end() ? nullptr : it->second;
}

void ReceiverManager::RemoveReceiverBridge(const std::string& project, const std::string& callsign,
                                           const std::string& contextId) {
  const std::string key = project + "_" + callsign;
  enum { kNone, kRemoved, kOther } outcome = kNone;
  std::shared_ptr<ReceiverBridge> removed;
  {
    core::MutexLock lock(mu_);
    auto it = bridgeMap_.find({project, callsign});
    if (it != bridgeMap_.end()) {
      if (it->second->contextId == contextId) {
        removed = std::move(it->second);
        bridgeMap_.erase(it);
        outcome = kRemoved;
      } else {
        outcome = kOther;
      }
    }
  }
  switch (outcome) {
    case kNone:
      log_.error("Not able to find the receiver bridge while removing the bridge");
      break;
    case kRemoved:
      // Calls whose commands it has not taken are told at once.
      removed->Close();
      log_.debug(fmt::format("removed receiverbridge with key: {}", key));
      break;
    case kOther:
      log_.error(
          "Trying to remove the receiver bridge for a different context. "
          "Ignored.");
      break;
  }
}

}  // namespace tarvo::tusker::receiver_manager
