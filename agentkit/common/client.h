#pragma once
// GRPCClient: the agent's handle on the component inside a plug-in process.
//
// Every operation but SetLogger and Exited first checks that the process is
// still alive; once it has exited, operations answer at once without a
// request: ErrPluginExited from those that return an error, state 4 (error),
// empty texts, no definitions, empty maps and no broker from the others.
// Otherwise each builds the request, calls the RPC in the caller's context
// and converts the reply. Operations that return an error pass the RPC's
// error on; the others log a failed request and answer their default.
//
// HandleCall returns once the plug-in's first response has arrived: a first
// response with status 1 fails the call with its message and is not
// delivered; otherwise the response queue is returned and the first response
// is the first one read from it. A stream that fails, or ends, before any
// response fails the call. The stream is read by one reactor on gRPC's
// callback API: a response waits until the caller takes it, and one whose
// caller's context has ended is dropped.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agentkit/common/component_interface.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace tarvo::common {

// "plugin exited": every error-returning operation's answer, unchanged and
// unwrapped, once the plug-in process has exited.
extern const ErrorKind ErrPluginExited;

class GRPCClient final : public ComponentInterface {
 public:
  // channel: the host's connection to the plug-in; broker: that plug-in's
  // connection broker; exec: the host's view of its process; console: its
  // console lines (may be null).
  GRPCClient(std::shared_ptr<grpc::Channel> channel, std::shared_ptr<ConnectionBroker> broker,
             std::shared_ptr<ExecClient> exec, std::shared_ptr<ConsoleCache> console);
  ~GRPCClient() override;

  std::string ComponentID(const Context& ctx) override;
  std::string Destination(const Context& ctx) override;
  // Asks the host once the process has been seen alive; the first answer that
  // it has exited is kept, and logged once with the console's last lines.
  bool Exited() override;
  std::pair<types::CallableDefinitionPtr, bool> GetCallableDefinition(const Context& ctx,
                                                                      const std::string& name) override;
  types::CallableDefinitions GetCallableDefinitions(const Context& ctx, const types::TreelikeQuery& query) override;
  std::pair<types::SourceDefinitionPtr, bool> GetSourceDefinition(const Context& ctx,
                                                                  const std::string& path) override;
  types::SourceDefinitionMap GetSourceDefinitions(const Context& ctx, const types::TreelikeQuery& query) override;
  Result<types::CallableResponseQueue> HandleCall(const Context& ctx, const std::string& name,
                                                  std::shared_ptr<types::CallableRequest> request) override;
  Status HandleControl(const Context& ctx, std::shared_ptr<types::ControlMessage> message) override;
  // Sends the key only: the caller files the acknowledgement callback.
  Status HandleControlWithAck(const Context& ctx, std::shared_ptr<types::ControlMessage> message,
                              const CallbackMapKey& key) override;
  std::string InstanceName(const Context& ctx) override;
  // The client's own broker, whatever broker is given.
  std::shared_ptr<ConnectionBroker> PassBroker(const Context& ctx, std::shared_ptr<ConnectionBroker> broker) override;
  Status PassCallbacksBrokerID(const Context& ctx, std::uint32_t id) override;
  Status PassLoggingBrokerID(const Context& ctx, std::uint32_t id) override;
  Status PassPluginPath(const Context& ctx, const std::string& path) override;
  Status PassTelemetryRouterOutBrokerID(const Context& ctx, std::uint32_t id) override;
  // The three registrations file the callback in the callback registry
  // first and send the key with the id the registry gave it.
  void RegisterServiceDefinitionsCB(const Context& ctx, CallbackMapKey key, const types::TreelikeQuery& query,
                                    callbackspb::ServiceDefinitionsCallback cb) override;
  void RegisterSourceDefinitionsCB(const Context& ctx, CallbackMapKey key, const types::TreelikeQuery& query,
                                   callbackspb::SourceDefinitionsCallback cb) override;
  void RegisterStateCB(const Context& ctx, CallbackMapKey key, callbackspb::StateCallback cb);
  // Every JSON number of the settings travels as a double; a value that
  // cannot be carried fails before anything is sent.
  Status SetConfig(const Context& ctx, const types::v1::ComponentConfig& config) override;
  void SetLogger(const Context& ctx, logging::Logger log) override;
  Status Start(const Context& ctx) override;
  Status StartPluginClients(const Context& ctx) override;
  types::v1::ComponentState State(const Context& ctx) override;
  Status Stop(const Context& ctx) override;
  Status StopPlugin(const Context& ctx) override;
  Status Subscribe(const Context& ctx, const std::string& source) override;
  void Unsubscribe(const Context& ctx, const std::string& source) override;
  Status UpdateTimeSyncManager(const Context& ctx, const time::TimeSyncManagerParameters& params) override;

  // Takes back every callback this client filed in the callback registry;
  // the plug-in component calls it once the plug-in's process has stopped.
  void RemoveFiledCallbacks();

  // A name slot for the plug-in; no operation reads it.
  std::string PluginName;

 private:
  struct Stub;
  logging::Logger Log();

  std::unique_ptr<Stub> stub_;
  std::shared_ptr<ConnectionBroker> broker_;
  std::shared_ptr<ExecClient> exec_;
  std::shared_ptr<ConsoleCache> console_;

  core::Mutex log_mu_;
  logging::Logger log_ TARVO_GUARDED_BY(log_mu_);

  // Held across the host's answer and the exit line, so that concurrent
  // first detections write the line once.
  core::Mutex exited_mu_;
  bool has_exited_ TARVO_GUARDED_BY(exited_mu_) = false;

  core::Mutex filed_mu_;
  std::vector<CallbackMapKey> filed_state_ TARVO_GUARDED_BY(filed_mu_);
  std::vector<CallbackMapKey> filed_service_ TARVO_GUARDED_BY(filed_mu_);
  std::vector<CallbackMapKey> filed_source_ TARVO_GUARDED_BY(filed_mu_);
};

}  // namespace tarvo::common
