#include "internal/components/int/control-router-out/router.h"

#include <string>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/services.h"

namespace tarvo::kinds::control_router_out {

void Router::RouteOutward(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) {
  const Context own = RunContext();
  if (State() != types::v1::ComponentStarted || dependency::FromContext(own) == nullptr) {
    Log.debug("can't route; component not started");
    return;
  }
  if (message == nullptr) {
    message = types::agent::NilControlMessage();
  }
  const types::TarvoURIPtr given = message->Endpoint();
  const types::TarvoURI destination = given ? *given : types::TarvoURI{};
  const std::string canonical = destination.ToCanonical();
  if (dependency::Get<types::TarvoURIBuilder>(own)->Copy()->IsLocal(destination)) {
    Log.trace("routing local message directly", {{"endpoint", canonical}});
    dependency::Get<types::InwardControlRouter>(own)->RouteInward(std::move(message), std::move(ack));
    return;
  }
  // The senders are collected first: a send takes up to a second and must
  // not hold the group's iteration.
  std::vector<std::shared_ptr<types::ControlSender>> senders;
  dependency::group::GetAll<types::ControlSender>(own)([&](const std::shared_ptr<types::ControlSender>& sender) {
    senders.push_back(sender);
    return true;
  });
  bool routed = false;
  for (const auto& sender : senders) {
    const std::string name = sender->ComponentID() + ":" + sender->InstanceName();
    for (const auto& endpoint : sender->GetEndpoints()) {
      if (!endpoint.CouldFit(destination)) {
        continue;
      }
      if (auto sent = sender->SendWithAck(message, ack); !sent) {
        Log.error("error routing control message to sender",
                  {{"endpoint", canonical}, {"sender", name}, {"err", sent.error()}});
        continue;
      }
      Log.trace("routing control message via sender", {{"endpoint", canonical}, {"sender", name}});
      routed = true;
      break;
    }
  }
  if (routed) {
    return;
  }
  Log.error("control message with ack could not be routed", {{"endpoint", canonical}});
  if (ack) {
    types::ControlAck refusal{.TxID = message->TxID(),
                              .Message = "control message with ack could not be routed to " + canonical,
                              .Success = false,
                              .Stage = std::string(types::kControlAckStageFinal)};
    (void)ack(&refusal);
  }
}

}  // namespace tarvo::kinds::control_router_out
