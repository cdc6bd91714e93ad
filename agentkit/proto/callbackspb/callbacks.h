#pragma once
// The callback registry and the agent's callback service.
//
// Answers that a plug-in gives later than a call (its component's state
// changes, changed service and source definitions, acknowledgements of
// control messages) come back through the CallbackParameterPasser service,
// which the agent serves on a brokered connection. Before it asks, the agent
// files a callback under a CallbackMapKey in one of four process-wide maps;
// filing sets the key's CallbackID, and the completed key travels with the
// request. The plug-in later calls the service with the same key, and the
// callback filed under it runs.
//
// Each map has its own reader/writer lock; ids come from a counter per map,
// so they never repeat within a map. A lookup holds the read lock only for
// the lookup: the callback runs outside it and may file further callbacks.
// An acknowledgement callback is removed once it has run for the stage
// "final"; the Remove operations let the owner of a key take it back (when
// its control wait is over, or when its plug-in's process has stopped), so
// that the maps do not grow with every message.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "agentkit/common/broker.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/error.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace agentkit::proto::callbackspb {
class CallbackKey;
class ControlAck;
class ServiceCallbackParams;
class SourceCallbackParams;
class StateCallbackParam;
}  // namespace agentkit::proto::callbackspb

namespace tarvo::callbackspb {

namespace wire = ::agentkit::proto::callbackspb;

// The key of one filed callback; keys are equal when all three fields are.
struct CallbackMapKey {
  std::string PluginName;
  std::string CallbackName;
  std::int64_t CallbackID = 0;

  bool operator==(const CallbackMapKey&) const = default;
  bool operator<(const CallbackMapKey& other) const {
    return std::tie(PluginName, CallbackName, CallbackID) <
           std::tie(other.PluginName, other.CallbackName, other.CallbackID);
  }
};

// The key as it travels: call_back_id is the id taken as 32 bits.
void CallbackKeyToGrpc(const CallbackMapKey& key, wire::CallbackKey* out);
// call_back_id taken as a signed number.
CallbackMapKey CallbackKeyFromGrpc(const wire::CallbackKey& key);

// Called with the component's address ("/" and its instance name) and state.
using StateCallback = std::function<void(const std::string& address, types::v1::ComponentState state)>;
// Called with the callback name, the component's address and the reported
// definitions; an absent definition is a null entry.
using SourceDefinitionsCallback = std::function<void(const std::string& callback_name, const std::string& address,
                                                     const types::SourceDefinitionMap& definitions)>;
using ServiceDefinitionsCallback = std::function<void(const std::string& callback_name, const std::string& address,
                                                      const types::CallableDefinitions& definitions)>;
// Called with one acknowledgement; its error is logged.
using ControlAckCallback = std::function<Status(const types::ControlAck& ack)>;

// Files the callback and sets key.CallbackID to the map's next id.
void EmplaceStateCallback(CallbackMapKey& key, StateCallback cb);
void EmplaceSourceDefinitionCallback(CallbackMapKey& key, SourceDefinitionsCallback cb);
void EmplaceServiceDefinitionCallback(CallbackMapKey& key, ServiceDefinitionsCallback cb);
void EmplaceControlAckCallback(CallbackMapKey& key, ControlAckCallback cb);

// Take a filed callback back; a key that is not filed changes nothing.
void RemoveStateCallback(const CallbackMapKey& key);
void RemoveSourceDefinitionCallback(const CallbackMapKey& key);
void RemoveServiceDefinitionCallback(const CallbackMapKey& key);
void RemoveControlAckCallback(const CallbackMapKey& key);

// How many callbacks each map holds.
struct CallbackCounts {
  std::size_t state = 0;
  std::size_t source = 0;
  std::size_t service = 0;
  std::size_t control_ack = 0;
};
CallbackCounts CountCallbacks();

// What the four methods of the service do, without the gRPC layer: convert
// the parameters, look the key up, run the callback outside the lock, write
// the trace line. Nothing is reported back.
void PassState(const wire::StateCallbackParam& request, const logging::Logger& log);
void PassServiceDefinitions(const wire::ServiceCallbackParams& request, const logging::Logger& log);
void PassSourceDefinitions(const wire::SourceCallbackParams& request, const logging::Logger& log);
void PassControlAck(const wire::ControlAck& request, const logging::Logger& log);

// Builds a server (no listening ports, no options) that serves the callback
// service with log, takes the broker's next connection id and has the broker
// serve the server on that connection. The caller keeps the handle with the
// plug-in's other servers.
struct RegisteredCallbackServer {
  std::shared_ptr<grpc::Server> server;
  std::uint32_t broker_id = 0;
};
RegisteredCallbackServer RegisterCallbackServerWithBroker(common::ConnectionBroker& broker, logging::Logger log);

}  // namespace tarvo::callbackspb
