/*
 * Takes a message through three stages: the started check, the search for an owner, and the
 * handover to it. The first two answer a failure through Refuse and end the call; after the
 * handover the router can only log.
 */
#include "internal/components/int/control-router-in/router.h"

#include <string>
#include <string_view>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"

namespace tarvo::kinds::control_router_in {
namespace {

void Refuse(const types::ControlMessage& message, const types::ControlAckCallback& ack, std::string_view why,
            const std::string& destination) {
  // The callback may be empty; RouteInward has already logged the reason by then.
  if (!ack) {
    return;
  }
  types::ControlAck refusal{.TxID = message.TxID(),
                            .Message = std::string(why) + ": " + destination,
                            .Success = false,
                            .Stage = std::string(types::kControlAckStageFinal)};
  (void)ack(&refusal);
}

}  // namespace

void Router::RouteInward(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) {
  // Replaced so that the calls through the pointer below have an object.
  if (message == nullptr) {
    message = types::agent::NilControlMessage();
  }
  const types::TarvoURIPtr given = message->Endpoint();
  const types::TarvoURI destination = given ? *given : types::TarvoURI{};
  // Computed before message is moved away, because the log of a handler error still needs it.
  const std::string canonical = destination.ToCanonical();
  // One copy serves both the registry check and the search, so both use the same context.
  const Context own = RunContext();
  if (State() != types::v1::ComponentStarted || dependency::FromContext(own) == nullptr) {
    Log.debug("can't route; component not started");
    Refuse(*message, ack, "can't route; router component not started", canonical);
    return;
  }
  std::shared_ptr<types::Controllable> owner;
  std::string root;
  // Returning false ends the walk at the first match, which leaves root holding the owner's root
  // for the log below.
  dependency::group::GetAll<types::Controllable>(own)([&](const std::shared_ptr<types::Controllable>& member) {
    root = member->Root();
    if (root == destination.Path.Component) {
      owner = member;
      return false;
    }
    return true;
  });
  if (owner == nullptr) {
    Log.warn("no route to control endpoint", {{"endpoint", canonical}});
    Refuse(*message, ack, "no route to control endpoint", canonical);
    return;
  }
  if (auto handled = owner->HandleControl(std::move(message), std::move(ack)); !handled) {
    Log.warn("error response from controllable",
             {{"endpoint", canonical}, {"controllable", root}, {"err", handled.error()}});
  }
}

}  // namespace tarvo::kinds::control_router_in
