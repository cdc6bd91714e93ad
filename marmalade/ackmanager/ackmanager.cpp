#include "marmalade/ackmanager/ackmanager.h"

#include <map>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "marmalade/message/message.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"

namespace tarvo::marmalade::ackmanager {

const ErrorKind ErrRejected("subscriber rejected the message");
const ErrorKind ErrAckTimeout("wait for ack timed out");
const ErrorKind ErrNoListener("failed to get the message ack listener");
const ErrorKind ErrNilWaitMessage("provided message is nil for waiting msg ack");
const ErrorKind ErrNilAckMessage("provided message is nil for processing the message ack");
const ErrorKind ErrListenerNotReady(
    "message ack listener is not ready or removed. This could be due to duplicated message");

namespace {

const ErrorKind ErrEmptyMessageID("message id cannot be empty");
const ErrorKind ErrNoAckListeners("no ack listener available for the message");

}  // namespace

// One waiter: it lives in the table from WaitForAck until an acknowledgement
// or its timer takes it out; whichever takes it out under the table's lock
// delivers the one result.
struct messageAckListener {
  std::string messageID;
  std::string listenerID;
  ResultChannel result;
  bool isPickedForAckMessage = false;  // under State::messageAckListenersLock
  logging::Logger log;
  core::Timer timer;
};

struct MemoryAckManager::State {
  core::Mutex messageAckListenersLock;
  std::map<std::string, std::map<std::string, std::shared_ptr<messageAckListener>>> ackListeners
      TARVO_GUARDED_BY(messageAckListenersLock);

  Result<std::shared_ptr<messageAckListener>> registerListener(const logging::Logger& log, const std::string& id,
                                                              ResultChannel result) {
    if (id.empty()) {
      log.error("Empty message id provided for retrieving the message ack listner");
      return Fail(ErrEmptyMessageID);
    }
    auto listener = std::make_shared<messageAckListener>();
    listener->messageID = id;
    listener->listenerID = message::GenerateUniqueID();
    listener->result = std::move(result);
    listener->log = log;
    const core::MutexLock lock(messageAckListenersLock);
    auto it = ackListeners.find(id);
    if (it == ackListeners.end()) {
      log.debug("Message ack listener does not exist, creating one");
      it = ackListeners.emplace(id, std::map<std::string, std::shared_ptr<messageAckListener>>{}).first;
    }
    it->second.emplace(listener->listenerID, listener);
    return listener;
  }

  // Takes the waiter out of the table; false when it was no longer there.
  bool removeLocked(const messageAckListener& listener) TARVO_REQUIRES(messageAckListenersLock) {
    listener.log.debug("removeMessageAckListener called");
    if (listener.messageID.empty()) {
      listener.log.error("Empty message id provided for removing the message ack listner");
      return false;
    }
    auto it = ackListeners.find(listener.messageID);
    if (it == ackListeners.end()) {
      listener.log.error("Failed to find the ack listeners for the message");
      return false;
    }
    auto own = it->second.find(listener.listenerID);
    const bool removed = own != it->second.end() && own->second.get() == &listener;
    if (removed) {
      it->second.erase(own);
    }
    if (it->second.empty()) {
      ackListeners.erase(it);
    }
    return removed;
  }

  // Picks one waiter of the id that no acknowledgement took yet, and takes
  // it out of the table: the acknowledgement now owns its result.
  Result<std::shared_ptr<messageAckListener>> pick(const logging::Logger& log, const std::string& id) {
    log.debug("getMessageAckListener called");
    const core::MutexLock lock(messageAckListenersLock);
    auto it = ackListeners.find(id);
    if (it == ackListeners.end()) {
      log.warn("Cannot find ACK listeners for the message");
      return Fail(ErrNoAckListeners);
    }
    for (auto& [listenerID, listener] : it->second) {
      if (!listener->isPickedForAckMessage) {
        listener->isPickedForAckMessage = true;
        std::shared_ptr<messageAckListener> picked = listener;
        removeLocked(*picked);
        return picked;
      }
    }
    log.warn("No available ACK listener found for the message");
    return Fail(ErrNoAckListeners);
  }

  // The waiter's time has run out: when it is still in the table, it
  // gets "Timeout".
  void timedOut(const std::shared_ptr<messageAckListener>& listener) {
    {
      const core::MutexLock lock(messageAckListenersLock);
      if (listener->isPickedForAckMessage || !removeLocked(*listener)) {
        return;  // an acknowledgement took it first
      }
    }
    listener->log.warn("Message ack watcher timed out");
    listener->result->try_send(AckResult{.AckError = AckError{Error(ErrAckTimeout), kTimeout}});
  }

  // Every waiter still in the table, taken out.
  std::vector<std::shared_ptr<messageAckListener>> takeAll() {
    std::vector<std::shared_ptr<messageAckListener>> all;
    const core::MutexLock lock(messageAckListenersLock);
    for (auto& [id, listeners] : ackListeners) {
      for (auto& [listenerID, listener] : listeners) {
        all.push_back(listener);
      }
    }
    ackListeners.clear();
    return all;
  }
};

MemoryAckManager::MemoryAckManager() : state_(std::make_shared<State>()) {}

MemoryAckManager::~MemoryAckManager() {
  // Their timers stop with them, outside the lock, which a timer that is
  // firing takes.
  state_->takeAll().clear();
}

Result<ResultChannel> MemoryAckManager::WaitForAck(const Context& ctx, const ::marmalade::v1::TelemetryMessage* msg,
                                                   std::chrono::nanoseconds waitTime) {
  const logging::Logger base = logging::Extract(ctx);
  if (msg == nullptr || msg->uid().empty()) {
    base.error("Cannot wait message ack for nil msg or message with empty uid",
               {{"msg", msg == nullptr ? std::string("<nil>") : msg->ShortDebugString()}});
    return Fail(ErrNilWaitMessage);
  }
  const logging::Logger log = base.with({{"msgID", msg->uid()}});
  log.info("WaitForAck called");
  auto result = std::make_shared<Channel<AckResult>>(1);
  log.debug("Message ack monitor starting");
  log.debug("Geting message ack listener for ack monitoring");
  // Registered before the caller sends the message, so that an
  // acknowledgement can never overtake its waiter.
  auto listener = state_->registerListener(log, msg->uid(), result);
  if (!listener) {
    log.error("Failed to get the message ack listener", {{"err", listener.error()}});
    result->try_send(AckResult{.AckError = AckError{Error(ErrNoListener), kInternal}});
    return result;
  }
  log.debug("Message ack result listener channel established");
  std::weak_ptr<State> weakState = state_;
  std::weak_ptr<messageAckListener> weakListener = *listener;
  (*listener)->timer.reset(std::chrono::duration_cast<core::Timer::Clock::duration>(waitTime),
                           [weakState, weakListener] {
                             auto state = weakState.lock();
                             auto listener = weakListener.lock();
                             if (state && listener) {
                               state->timedOut(listener);
                             }
                           });
  return result;
}

Status MemoryAckManager::ProcessAckMessage(const Context& ctx, const ::marmalade::v1::ReceiverStreamMessage* ack) {
  const logging::Logger base = logging::Extract(ctx);
  if (ack == nullptr || !ack->has_ack()) {
    base.warn("Cannot process nil ack message",
              {{"ackMsg", ack == nullptr ? std::string("<nil>") : ack->ShortDebugString()}});
    return Fail(ErrNilAckMessage);
  }
  const ::marmalade::v1::TelemetryMessageAck& msg = ack->ack();
  const logging::Logger log = base.with({{"msgID", msg.uid()}});
  log.info("ProcessAckMessage called");
  log.debug("Geting message ack listener for incoming ack message");
  auto listener = state_->pick(log, msg.uid());
  if (!listener) {
    log.warn("The ack message came back before the message was sent", {{"err", listener.error()}});
    return Fail(ErrListenerNotReady);
  }
  AckResult result;
  result.IsAcked = msg.status() == ::marmalade::v1::OK;
  result.NoRetry = msg.noretry();
  if (msg.status() == ::marmalade::v1::REJECT) {
    log.warn("Subscriber rejected the msg");
    result.AckError = AckError{Error(ErrRejected), kReject};
  }
  // Out of the table already: its timer can no longer deliver, and stopping
  // it here (without the lock) spares the scheduler a wake.
  (*listener)->timer.stop();
  (*listener)->log.debug("Message ack result returned from listener");
  (*listener)->result->try_send(std::move(result));
  return Ok();
}

}  // namespace tarvo::marmalade::ackmanager
