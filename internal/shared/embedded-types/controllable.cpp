#include "internal/shared/embedded-types/controllable.h"


#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"

namespace tarvo::embedded_types {

void DefaultControllable::DefaultControllableInit(const Context& ctx) { ctx_ = ctx; }

std::string DefaultControllable::Root() { return dependency::Get<types::ComponentName>(ctx_)->Name(); }

void DefaultControllable::SetControlHandler(const std::string& topic, ControllableHandler handler) {
  const core::WriterLock lock(lock_);
  topicHandlers_[topic] = std::move(handler);
}

void DefaultControllable::SetDefaultControlHandler(ControllableHandler handler) {
  const core::WriterLock lock(lock_);
  defaultHandler_ = std::move(handler);
}

void DefaultControllable::ClearControlHandlers() {
  const core::WriterLock lock(lock_);
  topicHandlers_.clear();
  defaultHandler_ = nullptr;
}

Status DefaultControllable::HandleControl(std::shared_ptr<types::ControlMessage> message,
                                          types::ControlAckCallback ack) {
  ControllableHandler handler;
  {
    const core::ReaderLock lock(lock_);
    const types::TarvoURIPtr endpoint = message ? message->Endpoint() : nullptr;
    auto it = endpoint ? topicHandlers_.find(endpoint->Path.Topic) : topicHandlers_.end();
    handler = it != topicHandlers_.end() && it->second ? it->second : defaultHandler_;
  }
  ControllableResult result;
  if (handler) {
    result = handler(message);
  } else {
    result.error = Error("missing controllable handler");
  }
  if (!result.error) {
    if (result.ack == nullptr) {
      result.error = Error("ack is nil");
    } else if (!result.ack->Success) {
      result.error = Error(result.ack->Message);
    }
  }
  if (result.error && result.ack == nullptr) {
    result.ack = std::make_shared<types::ControlAck>(
        types::ControlAck{"", result.error->what(), false, std::string(types::kControlAckStageFinal)});
  }
  Status delivered = Ok();
  if (ack) {
    result.ack->TxID = message ? message->TxID() : std::string();
    delivered = ack(result.ack.get());
  }
  if (result.error) {
    return Fail(*result.error);
  }
  return delivered;
}

}  // namespace tarvo::embedded_types
