// The "plugin" component: a component whose logic runs in a separate
// executable. The factory starts the executable (StartProcess) with the whole
// settings object; the component then forwards its sources, callables and
// control handling to the plug-in over the component services, serves it the
// agent's log, callback and outward-router services on brokered
// connections, bounds its answers by "operationTimeout", keeps its clock
// offset current, restarts it when its process dies (the medic) and stops
// the process when it is disposed (StopProcess).
//
// One plug-in per running-plug-in key "plugin:<name>" in the process: a
// second start under the same key waits 1 s for the first to go and then
// fails with "plugin already running: <path>". Two components of different
// names may run the same executable; each keeps its own launch and brokered
// servers.
//
// The plug-in process holds the only catalogue of the component's topics
// and services, so the kind keeps none and defines nothing through an
// integration face: every definition query is the plug-in's answer under
// its context, passed on as the plug-in gives it (schema texts as written,
// its own hashes, parents and children); a call's responses are the
// plug-in's own stream and its refusal of a call is the call's error; a
// definitions listener hears what the plug-in reports, when it reports it,
// and once at a stop that the definitions are gone; when the medic starts a
// dead plug-in again, the listeners registered with the dead one are
// registered with the new one once it has started, so that they (the
// subscription manager, and through it the platform's subscriptions) hear
// its definitions. A face's source and service parts would answer from
// copies of their own instead (compacted texts, hashes they compute, no
// parents or children, an unknown call refused by the part), also while the
// plug-in does not answer or has changed its definitions without telling.
// The plug-in's telemetry goes from the plug-in to the outward router,
// never through the component.
//
// An older-generation component on the lifecycle base, driven by the
// manager's adaptor. Threads: while its plug-in runs, the host's two (the
// process's owner and the output reader); the medic's check and a deferred
// registration's are timers on the scheduler, whose work runs on a task of
// the component's only when there is some (a restart, a registration).
// Bounded calls wait on a task of their own; the late result is awaited on
// that same task.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agentkit/common/client.h"
#include "agentkit/common/host/launch.h"
#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace tarvo::kinds::plugin {

inline constexpr const char* kKind = "plugin";
inline constexpr auto kDefaultOperationTimeout = std::chrono::seconds(5);
inline constexpr auto kMedicPeriod = std::chrono::seconds(1);
inline constexpr auto kDeferredRegistrationPeriod = std::chrono::milliseconds(50);
inline constexpr auto kUniquenessWait = std::chrono::seconds(1);

// Where the component's launches are made; tests shorten the start time-out.
struct PluginOptions {
  pluginhost::LaunchOptions launch;
};

// The running plug-ins of the process, by running-plug-in key.
std::shared_ptr<common::ComponentInterface> RunningPlugin(const std::string& key);

class C final : public types::v1::LifecycleComponent,
                public types::PluginComponent,
                public types::Sourcer,
                public types::Callable,
                public types::Controllable {
 public:
  explicit C(PluginOptions options = {});
  ~C() override;

  // types::PluginComponent
  Status StartProcess(const Context& ctx, const std::string& path, const types::ProcessConfig& config) override;
  Status StopProcess() override;

  // Also the logger each configuration derives the component's from.
  void SetLog(logging::Logger log) override;

  // The plug-in's own state (4 when none runs) and instance name ("plugin").
  types::v1::ComponentState State() override;
  std::string InstanceName() override;

  // types::Sourcer
  types::SourceDefinitionPtr GetSourceDefinition(const std::string& path) override;
  types::SourceDefinitionMap GetSourceDefinitions(const types::TreelikeQuery& query) override;
  void RegisterSourceDefinitionsCB(const std::string& key, const types::TreelikeQuery& query,
                                   types::SourceDefinitionsCallback cb) override;
  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override;

  // types::Callable
  std::optional<types::CallableDefinitionPtr> GetCallableDefinition(const std::string& path) override;
  types::CallableDefinitions GetCallableDefinitions(const types::TreelikeQuery& query) override;
  Result<types::CallableResponseQueue> HandleCall(const Context& ctx,
                                                  std::shared_ptr<types::CallableRequest> request) override;
  void RegisterServiceDefinitionsCB(const std::string& key, const types::TreelikeQuery& query,
                                    types::ServiceDefinitionsCallback cb) override;

  // types::Controllable
  Status HandleControl(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) override;

  // The running-plug-in key: "plugin:" and the name.
  std::string Key();
  std::chrono::nanoseconds OperationTimeout();
  // The environment entries taken from "envVariables".
  std::vector<std::string> EnvVariables();
  // The process of the current launch; null when none runs.
  std::shared_ptr<pluginhost::Client> Host();

 protected:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status PrepareStart(const Context& ctx) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

 private:
  struct Pending {
    types::TreelikeQuery query;
    types::SourceDefinitionsCallback cb;
  };
  using Servers = std::map<std::string, std::shared_ptr<grpc::Server>>;

  std::shared_ptr<common::ComponentInterface> Find();
  Context PluginContext();
  Status startPluginClient(const Context& ctx);
  void stopProcessOnly();
  // The process stop through the once-guard; true when this call ran it.
  bool stopProcessOnce();
  void stopGrpcServer(const std::string& name);
  void notifySchemaCallbacksCleared();
  void flushPendingSourceDefinitionsCBs(const std::shared_ptr<common::ComponentInterface>& plugin);
  void registerSourceDefinitionsCBWithPlugin(const std::shared_ptr<common::ComponentInterface>& plugin,
                                             const std::string& key, const types::TreelikeQuery& query,
                                             const types::SourceDefinitionsCallback& cb);
  void runDeferredSchemaCBRegistration(const std::string& key);
  // Registers the listeners of the plug-in that died with the running one.
  void restoreSourceDefinitionsCBs();
  Status callWithTimeout(const std::string& op, std::function<Status()> call);
  void deployMedic(const Context& ctx);
  void medicCheck(const Context& ctx);
  Status restart(const Context& ctx);
  void clockCallback();
  common::CallbackMapKey CallbackKey(std::string name);

  const PluginOptions options_;
  TaskGroup tasks_{Context::Background(), "plugin"};

  core::Mutex mu_;
  std::string path_ TARVO_GUARDED_BY(mu_);
  std::vector<std::string> env_ TARVO_GUARDED_BY(mu_);
  std::chrono::nanoseconds timeout_ TARVO_GUARDED_BY(mu_) = kDefaultOperationTimeout;
  std::optional<types::v1::ComponentConfig> config_ TARVO_GUARDED_BY(mu_);
  // The logger before any configuration's fields and level: a configuration
  // given again (by the medic) derives from it, not from the last one's.
  logging::Logger base_log_ TARVO_GUARDED_BY(mu_);
  std::optional<Context> ctx_ TARVO_GUARDED_BY(mu_);
  CancelFunc cancel_ TARVO_GUARDED_BY(mu_);
  std::optional<pluginhost::PluginLaunch> launch_ TARVO_GUARDED_BY(mu_);
  Servers servers_ TARVO_GUARDED_BY(mu_);
  bool process_stopped_ TARVO_GUARDED_BY(mu_) = false;  // the once-guard, re-armed by a successful restart
  std::unique_ptr<core::Timer> medic_ TARVO_GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<core::Timer>> deferred_ TARVO_GUARDED_BY(mu_);

  core::Mutex schema_mu_;
  std::map<std::string, Pending> pending_ TARVO_GUARDED_BY(schema_mu_);
  std::map<std::string, Pending> registered_ TARVO_GUARDED_BY(schema_mu_);
  // The listeners of a plug-in that died, registered again with the one the
  // medic starts once it has started: their owners register once per
  // component, not once per process. A registration of the key meanwhile
  // (or its removal) takes the entry out.
  std::map<std::string, Pending> restoring_ TARVO_GUARDED_BY(schema_mu_);

  // Held while the process stop runs, so that a second one waits for it.
  core::Mutex stop_mu_;
};

}  // namespace tarvo::kinds::plugin
