#pragma once
// GRPCServer: the plug-in process's half of the component services. It maps
// every RPC onto the plug-in's component with the RPC's context, converting
// the wire messages to the component's types and back. RegisterStateCB does
// nothing; the definition registrations hand the component a callback that
// does nothing (the component reports changes through the agent's callback
// service under the key it received). A HandleCall relays the component's
// responses onto the stream, one at a time, from the component's own thread:
// the stream costs no thread of its own.

#include <memory>

#include "agentkit/common/component_interface.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace grpc {
class Service;
}  // namespace grpc

namespace tarvo::common {

class GRPCServer {
 public:
  GRPCServer(std::shared_ptr<ComponentInterface> impl, std::shared_ptr<ConnectionBroker> broker, logging::Logger log);
  ~GRPCServer();
  GRPCServer(const GRPCServer&) = delete;
  GRPCServer& operator=(const GRPCServer&) = delete;

  // The service to register on the plug-in's gRPC server; it lives as long
  // as this object.
  grpc::Service* Service();
  // Replaces the server's own logger; the component's is not touched.
  void SetLogger(const Context& ctx, logging::Logger log);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::common
