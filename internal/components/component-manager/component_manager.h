// The component manager: runs the agent's components.
//
// At start it reads the component configuration groups ("agent-settings" in
// the configuration directory and every ".json" file of its "agent-settings.d"
// directory, watched for files that come and go), creates one managed
// instance per configured component and from then on applies the
// configurator's changesets one at a time: instances that are gone or changed
// are stopped first, new and changed ones are created after, each replacement
// only once the instance it replaces has finished.
//
// Every second it publishes the instances' states ("component-manager/
// components") and the allowed kinds ("component-manager/available") to the
// instrumentation; instances that fail to start are reported to the error
// notifier, whose reports go out at the same tick. The run loop, which
// applies the changesets and ticks, is the manager's one thread. Once built it is registered in the dependency registry, as the
// tenant's ComponentManager view and the Resetter proxy's provider.
//
//   SetFactoryRegistryFunc(agent_components::GetFactoryRegistry);   // once
//   auto manager = New(ctx, {WithRegistryOptions({factory::WithBlacklist({"diag-tenant"})})});
//   (*manager)->Start(ctx);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/component-manager/configurator/configurator.h"
#include "internal/components/component-manager/factory/factory.h"
#include "internal/components/component-manager/instance_registry.h"
#include "internal/components/component-manager/managed_config.h"
#include "internal/components/component-manager/notifications/notifications.h"

namespace tarvo::filehelpers {
class FileWatcher;
struct FileEvent;
}  // namespace tarvo::filehelpers

namespace tarvo::component_manager {

// The component-settings group of the configuration directory, added by New
// before any other group.
inline constexpr std::string_view kAgentSettingsGroup = "agent-settings";

// The changeset callback's failure when the manager no longer takes
// changesets: "timeout waiting to apply config".
extern const ErrorKind ErrConfigApplyTimeout;

// Builds a factory registry with the given options.
using FactoryRegistryFunc = std::function<Result<factory::RegistryPtr>(const std::vector<factory::RegistryOption>&)>;

// Sets the process-wide builder of factory registries; only the first call in
// a process has an effect. Call it before the first New.
void SetFactoryRegistryFunc(FactoryRegistryFunc fn);

struct ManagerOptions {
  std::vector<factory::RegistryOption> registryOptions;
  std::vector<ManagedConfigOption> managedConfigOptions;
};
using Option = std::function<void(ManagerOptions& options)>;

// Options for the manager's factory registry (allow and deny lists).
Option WithRegistryOptions(std::vector<factory::RegistryOption> options);
// Test seam: the waits of every managed instance (WithRetryCooldownPeriod,
// WithStopTimeout).
Option WithManagedConfigOptions(std::vector<ManagedConfigOption> options);

class ComponentManager : public types::ComponentManager, public types::Resetter {
  struct Private {
    explicit Private() = default;
  };

 public:
  // Made by ManagerBuilder only.
  explicit ComponentManager(Private);
  ~ComponentManager() override;
  ComponentManager(const ComponentManager&) = delete;
  ComponentManager& operator=(const ComponentManager&) = delete;

  // Sets up the settings directory, creates the configured instances, then
  // starts the notifier and the run loop; returns once the initial
  // configuration has been applied. Failures are logged, never returned.
  void Start(const Context& ctx);

  // Stops the instance of the key text (kind ":" name) and creates it again
  // from its own configuration.
  Status ResetComponent(const std::string& instance_name) override;
  // Instance key text to its state, restart count and last error.
  std::map<std::string, types::ManagedConfigDiagnosticInfo> GetComponentsStatus() override;
  // Every allowed kind with its mandatory flag and schema.
  std::map<std::string, types::DefinitionInfo> GetSchemas() override;

 private:
  friend class ManagerBuilder;

  Status SetupSettingsDirectory();
  // Makes a group of each settings file in the directory now.
  Status TakeExistingSettingsFiles(const std::string& directory) TARVO_REQUIRES(settingsMu_);
  // A change in the settings directory, from the watcher's thread.
  void OnSettingsFileEvent(const filehelpers::FileEvent& event);
  Status BootFromConfig();
  void RunLoop(const Context& ctx);
  void ApplyChangeset(const configurator::Changeset& changeset);
  Status RunConfigs(const std::vector<types::ComponentConfig>& configs);
  Status RunConfig(const types::ComponentConfig& config);
  void RemoveInstances(const std::vector<std::shared_ptr<ManagedConfig>>& instances);
  void PublishStatus();

  Context ctx_;
  logging::Logger log_;
  std::shared_ptr<configurator::Configurator> configurator_;
  struct StatusTick {};
  using Event = std::variant<configurator::Changeset, StatusTick>;
  // The run loop's inbox: changesets in the order they came, and status ticks.
  std::shared_ptr<Channel<Event>> configQueue_;
  core::Mutex applyConfigLock_;
  Registry registry_;
  factory::RegistryPtr factory_;
  // The available kinds as last published, and their JSON: made again only
  // when a kind, its mandatory flag or its schema document changed (the run
  // loop's only).
  std::map<std::string, types::DefinitionInfo> available_;
  std::shared_ptr<const nlohmann::json> availableJson_;
  std::shared_ptr<notifications::Notifier> notifier_;
  std::string settingsDirectory_;
  std::chrono::nanoseconds instrumentationPeriod_ = std::chrono::seconds(1);
  std::vector<ManagedConfigOption> managedConfigOptions_;

  // The instances launched and not yet ended, which the destructor waits for.
  core::Mutex supervisingLock_;
  std::condition_variable supervisionsEnded_;
  std::size_t supervising_ TARVO_GUARDED_BY(supervisingLock_) = 0;

  std::unique_ptr<filehelpers::FileWatcher> watcher_;
  // The settings files that are groups of the manager, by base name; held
  // while a change of the directory is applied.
  core::Mutex settingsMu_;
  std::set<std::string> settingsFiles_ TARVO_GUARDED_BY(settingsMu_);
  // The manager's own tasks; last, so that they end before the rest goes.
  std::unique_ptr<TaskGroup> tasks_;
};

// The builder New uses.
class ManagerBuilder {
 public:
  explicit ManagerBuilder(const Context& ctx) : ctx_(ctx) {}
  ManagerBuilder& WithLogger(logging::Logger log);
  ManagerBuilder& WithFactory(factory::RegistryPtr factory);
  ManagerBuilder& WithConfigurator(std::shared_ptr<configurator::Configurator> configurator);
  ManagerBuilder& WithManagedConfigOptions(std::vector<ManagedConfigOption> options);
  // Fails with "factory is required" or "configurator is required" when
  // either is missing, and with "could not get absolute path for settings
  // directory" and the cause.
  Result<std::shared_ptr<ComponentManager>> Build();

 private:
  Context ctx_;
  logging::Logger log_;
  factory::RegistryPtr factory_;
  std::shared_ptr<configurator::Configurator> configurator_;
  std::vector<ManagedConfigOption> managedConfigOptions_;
};

inline ManagerBuilder NewManagerBuilder(const Context& ctx) { return ManagerBuilder(ctx); }

// Builds the manager for ctx's tenant and registers it in ctx's registry.
// Fails with "failed to create new factory registry" and the cause, or when
// the group "agent-settings" cannot be added.
Result<std::shared_ptr<ComponentManager>> New(const Context& ctx, const std::vector<Option>& options = {});

}  // namespace tarvo::component_manager
