#pragma once
// The contract of a component that runs in a plug-in process. The agent-side
// client (client.h) implements it over the component services; the component
// inside the plug-in implements it for the plug-in-side server (server.h);
// the plug-in component holds its plug-in only through it.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agentkit/common/broker.h"
#include "agentkit/proto/callbackspb/callbacks.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/time/sync.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::common {

using callbackspb::CallbackMapKey;

class ComponentInterface {
 public:
  virtual ~ComponentInterface() = default;

  virtual std::string ComponentID(const Context& ctx) = 0;
  virtual std::string Destination(const Context& ctx) = 0;
  // Whether the plug-in process has exited.
  virtual bool Exited() = 0;
  // The definition (null when the component has none) and whether the
  // component reported it found; both mean something.
  virtual std::pair<types::CallableDefinitionPtr, bool> GetCallableDefinition(const Context& ctx,
                                                                              const std::string& name) = 0;
  virtual types::CallableDefinitions GetCallableDefinitions(const Context& ctx,
                                                            const types::TreelikeQuery& query) = 0;
  virtual std::pair<types::SourceDefinitionPtr, bool> GetSourceDefinition(const Context& ctx,
                                                                          const std::string& path) = 0;
  virtual types::SourceDefinitionMap GetSourceDefinitions(const Context& ctx, const types::TreelikeQuery& query) = 0;
  // The call's responses, read only by the caller until the queue closes.
  virtual Result<types::CallableResponseQueue> HandleCall(const Context& ctx, const std::string& name,
                                                          std::shared_ptr<types::CallableRequest> request) = 0;
  virtual Status HandleControl(const Context& ctx, std::shared_ptr<types::ControlMessage> message) = 0;
  virtual Status HandleControlWithAck(const Context& ctx, std::shared_ptr<types::ControlMessage> message,
                                      const CallbackMapKey& key) = 0;
  virtual std::string InstanceName(const Context& ctx) = 0;
  virtual std::shared_ptr<ConnectionBroker> PassBroker(const Context& ctx,
                                                       std::shared_ptr<ConnectionBroker> broker) = 0;
  virtual Status PassCallbacksBrokerID(const Context& ctx, std::uint32_t id) = 0;
  virtual Status PassLoggingBrokerID(const Context& ctx, std::uint32_t id) = 0;
  virtual Status PassPluginPath(const Context& ctx, const std::string& path) = 0;
  virtual Status PassTelemetryRouterOutBrokerID(const Context& ctx, std::uint32_t id) = 0;
  virtual void RegisterServiceDefinitionsCB(const Context& ctx, CallbackMapKey key, const types::TreelikeQuery& query,
                                            callbackspb::ServiceDefinitionsCallback cb) = 0;
  virtual void RegisterSourceDefinitionsCB(const Context& ctx, CallbackMapKey key, const types::TreelikeQuery& query,
                                           callbackspb::SourceDefinitionsCallback cb) = 0;
  virtual Status SetConfig(const Context& ctx, const types::v1::ComponentConfig& config) = 0;
  virtual void SetLogger(const Context& ctx, logging::Logger log) = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status StartPluginClients(const Context& ctx) = 0;
  virtual types::v1::ComponentState State(const Context& ctx) = 0;
  virtual Status Stop(const Context& ctx) = 0;
  virtual Status StopPlugin(const Context& ctx) = 0;
  virtual Status Subscribe(const Context& ctx, const std::string& source) = 0;
  virtual void Unsubscribe(const Context& ctx, const std::string& source) = 0;
  virtual Status UpdateTimeSyncManager(const Context& ctx, const time::TimeSyncManagerParameters& params) = 0;
};

// The host's view of one plug-in process.
class ExecClient {
 public:
  virtual ~ExecClient() = default;
  // True once the process has ended.
  virtual bool Exited() = 0;
};

// The plug-in's most recent console lines.
class ConsoleCache {
 public:
  virtual ~ConsoleCache() = default;
  virtual std::vector<std::string> Get() = 0;
};

}  // namespace tarvo::common
