#include "internal/components/component-manager/component_manager.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services_json.h"
#include "corelib/buffer/buffer.h"
#include "corelib/core/timer.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/config/group/config_manager.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/filehelpers/watcher.h"

namespace tarvo::component_manager {

using configurator::Changeset;
using types::ComponentConfig;

const ErrorKind ErrConfigApplyTimeout("timeout waiting to apply config");

namespace {

constexpr std::string_view kSettingsDirectoryName = "agent-settings.d";

core::Mutex g_factory_func_mu;
FactoryRegistryFunc g_factory_func TARVO_GUARDED_BY(g_factory_func_mu);

// What the dependency registry holds for the manager: the ComponentManager
// view and the Resetter, over a weak reference. The store lives in the
// manager's own context, so a strong one would keep both alive for good.
class managerView final : public types::ComponentManager, public types::Resetter {
 public:
  explicit managerView(std::weak_ptr<component_manager::ComponentManager> manager) : manager_(std::move(manager)) {}

  std::map<std::string, types::ManagedConfigDiagnosticInfo> GetComponentsStatus() override {
    auto manager = manager_.lock();
    return manager != nullptr ? manager->GetComponentsStatus()
                              : std::map<std::string, types::ManagedConfigDiagnosticInfo>{};
  }
  std::map<std::string, types::DefinitionInfo> GetSchemas() override {
    auto manager = manager_.lock();
    return manager != nullptr ? manager->GetSchemas() : std::map<std::string, types::DefinitionInfo>{};
  }
  Status ResetComponent(const std::string& instance_name) override {
    auto manager = manager_.lock();
    if (manager == nullptr) {
      return Fail("{} is not a registered component", instance_name);
    }
    return manager->ResetComponent(instance_name);
  }

 private:
  std::weak_ptr<component_manager::ComponentManager> manager_;
};

}  // namespace

void SetFactoryRegistryFunc(FactoryRegistryFunc fn) {
  core::MutexLock lock(g_factory_func_mu);
  if (!g_factory_func) {
    g_factory_func = std::move(fn);
  }
}

Option WithRegistryOptions(std::vector<factory::RegistryOption> options) {
  return [options = std::move(options)](ManagerOptions& o) {
    o.registryOptions.insert(o.registryOptions.end(), options.begin(), options.end());
  };
}

Option WithManagedConfigOptions(std::vector<ManagedConfigOption> options) {
  return [options = std::move(options)](ManagerOptions& o) {
    o.managedConfigOptions.insert(o.managedConfigOptions.end(), options.begin(), options.end());
  };
}

// ---------------------------------------------------------------------------
// Building

ManagerBuilder& ManagerBuilder::WithLogger(logging::Logger log) {
  log_ = std::move(log);
  return *this;
}

ManagerBuilder& ManagerBuilder::WithFactory(factory::RegistryPtr factory) {
  factory_ = std::move(factory);
  return *this;
}

ManagerBuilder& ManagerBuilder::WithConfigurator(std::shared_ptr<configurator::Configurator> configurator) {
  configurator_ = std::move(configurator);
  return *this;
}

ManagerBuilder& ManagerBuilder::WithManagedConfigOptions(std::vector<ManagedConfigOption> options) {
  managedConfigOptions_ = std::move(options);
  return *this;
}

Result<std::shared_ptr<ComponentManager>> ManagerBuilder::Build() {
  if (factory_ == nullptr) {
    return Fail("factory is required");
  }
  if (configurator_ == nullptr) {
    return Fail("configurator is required");
  }
  std::error_code ec;
  auto directory = std::filesystem::absolute(
      std::filesystem::path(dependency::Get<types::Paths>(ctx_)->Config()) / kSettingsDirectoryName, ec);
  if (ec) {
    return Fail(Error(ec.message()), "could not get absolute path for settings directory");
  }
  auto manager = std::make_shared<ComponentManager>(ComponentManager::Private{});
  manager->ctx_ = ctx_;
  manager->log_ = log_;
  manager->configurator_ = configurator_;
  manager->factory_ = factory_;
  manager->managedConfigOptions_ = managedConfigOptions_;
  manager->settingsDirectory_ = directory.lexically_normal().string();
  manager->notifier_ = notifications::NewNotifier(ctx_, log_);
  manager->configQueue_ = buffer::NewInfiniteBufferedChannel<ComponentManager::Event>(ctx_);
  return manager;
}

Result<std::shared_ptr<ComponentManager>> New(const Context& ctx, const std::vector<Option>& options) {
  ManagerOptions applied;
  for (const auto& option : options) {
    option(applied);
  }
  // The logger entry, which start-up sets to the tenant's root: the
  // manager's lines carry the tenant like every component's.
  auto log = dependency::Get<logging::Logger>(ctx)->with({{"component", "component-manager"}});

  FactoryRegistryFunc build;
  {
    core::MutexLock lock(g_factory_func_mu);
    build = g_factory_func;
  }
  auto made = build ? build(applied.registryOptions) : Fail("no factory registry function is set");
  if (!made) {
    return Fail(made.error(), "failed to create new factory registry");
  }
  factory::RegistryPtr factory = *made;

  std::vector<configurator::Option> configurator_options{configurator::WithNamer(
      [factory](const ComponentConfig& config) { return factory->Name(config); })};
  for (const auto& kind : factory->GetMandatory()) {
    configurator_options.push_back(configurator::WithDefault(kind));
  }
  auto configs = configurator::New(log, configurator_options);
  if (auto added = configs->AddConfigGroup(ctx, kAgentSettingsGroup,
                                           {config::WithFilePath(dependency::Get<types::Paths>(ctx)->Config()),
                                            config::WithManagement(config::ManagementAuto)});
      !added) {
    return Fail(added.error());
  }

  auto manager = NewManagerBuilder(ctx)
                     .WithLogger(log)
                     .WithFactory(factory)
                     .WithConfigurator(configs)
                     .WithManagedConfigOptions(applied.managedConfigOptions)
                     .Build();
  if (!manager) {
    return manager;
  }
  registry::Register(ctx, std::make_shared<managerView>(*manager));
  return manager;
}

ComponentManager::ComponentManager(Private) {}

ComponentManager::~ComponentManager() {
  if (tasks_ != nullptr) {
    tasks_->cancel();
  }
  if (watcher_ != nullptr) {
    watcher_->Close();  // the settings directory changes nothing from here on
  }
  if (tasks_ != nullptr) {
    tasks_->stop();
  }
  // Stopping the tasks ended every instance's context; the manager goes
  // once each instance has ended (at most its stop limit later).
  {
    core::UniqueLock lock(supervisingLock_);
    lock.Wait(supervisionsEnded_, [this]() TARVO_REQUIRES(supervisingLock_) { return supervising_ == 0; });
  }
}

// ---------------------------------------------------------------------------
// Starting and the run loop

void ComponentManager::Start(const Context& ctx) {
  // Everything the manager starts ends with ctx or with the manager.
  tasks_ = std::make_unique<TaskGroup>(ctx);
  ctx_ = tasks_->context();
  if (auto set_up = SetupSettingsDirectory(); !set_up) {
    log_.error("could not add managed settings config files", {{"err", set_up.error()}});
  }
  if (auto booted = BootFromConfig(); !booted) {
    log_.error("could not create components from config", {{"err", booted.error()}});
  }
  tasks_->spawn("mgr-run", [this](const Context& task_ctx) { RunLoop(task_ctx); });
}

Status ComponentManager::BootFromConfig() {
  core::MutexLock lock(applyConfigLock_);
  auto current = configurator_->RegisterConfigChangedCB([queue = configQueue_](const Changeset& changeset) -> Status {
    // The queue is unbounded: a send fails only once the manager has gone.
    if (!queue->send(Event(changeset))) {
      return Fail(ErrConfigApplyTimeout);
    }
    return Ok();
  });
  if (!current.empty()) {
    std::vector<ComponentConfig> configs;
    configs.reserve(current.size());
    for (auto& [key, config] : current) {
      configs.push_back(std::move(config));
    }
    auto ran = RunConfigs(configs);
    dependency::Get<instrumentation::Instrumentation>(ctx_)->Endpoint("bootup")->Sync(ran.has_value());
    return ran;
  }
  if (dependency::Get<types::Config>(ctx_)->Bool("local")) {
    log_.fatal("reading configuration found zero components and config local set to true; nothing to do... exiting");
  }
  log_.warn("reading configuration found zero components");
  return Fail("found zero components");
}

void ComponentManager::RunLoop(const Context& ctx) {
  // At most one tick waits in the queue: ticks that fall due while a
  // changeset is applied are not stacked up. Each tick publishes the status,
  // sends the error notifications reported since the last one (the
  // notifier's own period is the same second) and joins the instances'
  // threads that have returned.
  std::atomic<bool> tick_queued{false};
  Ticker ticker(instrumentationPeriod_, [this, &tick_queued] {
    if (!tick_queued.exchange(true)) {
      configQueue_->send(Event(StatusTick{}));
    }
  }, Ticker::Phase::kShared);
  while (auto event = configQueue_->receive(ctx)) {
    if (auto* changeset = std::get_if<Changeset>(&*event)) {
      core::MutexLock lock(applyConfigLock_);
      ApplyChangeset(*changeset);
    } else {
      tick_queued = false;
      PublishStatus();
      notifier_->SendQueued();
      for (const auto& instance : registry_.GetAll()) {
        instance->JoinReturnedRuns();
      }
    }
  }
  log_.info("stopping all components...");
  const auto instances = registry_.GetAll();
  RemoveInstances(instances);
  // Each instance's supervision ends once its component has stopped, or at
  // its stop limit: only then are the components stopped.
  for (const auto& instance : instances) {
    instance->Done().wait();
  }
  log_.info("components stopped");
  ticker.stop();
}

void ComponentManager::PublishStatus() {
  auto instr = dependency::Get<instrumentation::Instrumentation>(ctx_);
  instr->Endpoint("component-manager/components")->Sync(nlohmann::json(GetComponentsStatus()));
  auto available = factory_->GetDefinitionInfo();
  const bool same = std::ranges::equal(available, available_, [](const auto& a, const auto& b) {
    return a.first == b.first && a.second.Mandatory == b.second.Mandatory && a.second.Schema == b.second.Schema;
  });
  if (!same || availableJson_ == nullptr) {
    availableJson_ = std::make_shared<const nlohmann::json>(available);
    available_ = std::move(available);
  }
  instr->Endpoint("component-manager/available")->SyncShared(availableJson_);
}

// ---------------------------------------------------------------------------
// Changesets and instances

void ComponentManager::ApplyChangeset(const Changeset& changeset) {
  const auto changed_on = std::chrono::system_clock::time_point(std::chrono::milliseconds(changeset.ChangedOn));
  log_.info("config changed", {{"added", changeset.Added.size()},
                               {"deleted", changeset.Deleted.size()},
                               {"version", changeset.Version},
                               {"changed-by", changeset.ChangedBy},
                               {"time", logging::FormatTimestamp(changed_on)}});

  std::vector<std::shared_ptr<ManagedConfig>> stopping;
  for (const auto& key : changeset.Deleted) {
    auto found = registry_.Get(*types::NewComponentName(key.id, key.name));
    if (found == nullptr) {
      log_.warn("attempting to remove unregistered item", {{"name", key.String()}});
      continue;
    }
    stopping.push_back(std::move(found));
  }
  RemoveInstances(stopping);

  std::vector<ComponentConfig> configs;
  configs.reserve(changeset.Added.size());
  for (const auto& [key, config] : changeset.Added) {
    log_.info("added component", {{"id", key.String()}});
    configs.push_back(config);
  }
  if (auto ran = RunConfigs(configs); !ran) {
    log_.error("error applying changeset", {{"err", ran.error()}});
  }
}

Status ComponentManager::RunConfigs(const std::vector<ComponentConfig>& configs) {
  std::optional<Error> last;
  for (const auto& config : configs) {
    if (auto ran = RunConfig(config); !ran) {
      // This key names the configuration as written: no fixed names here.
      const std::string key = config.ConfigName()->String();
      log_.warn("unable to create component", {{"err", ran.error()}, {"id", key}});
      notifier_->ReportComponentError(key, ran.error());
      last = ran.error();
    }
  }
  if (last) {
    return Fail(*last);
  }
  return Ok();
}

Status ComponentManager::RunConfig(const ComponentConfig& config) {
  if (!factory_->Contains(config.ID)) {
    return Fail("component '{}' not registered in factory", config.ID);
  }
  auto name = factory_->Name(config);
  if (registry_.Get(*name) != nullptr) {
    return Fail("component with same name already exists");
  }
  auto managed = ManagedConfig::New(ctx_, std::make_shared<const ComponentConfig>(config), log_, factory_,
                                    managedConfigOptions_);
  if (!managed) {
    return Fail(managed.error());
  }
  const std::string key = name->String();
  log_.info("created managed config", {{"id", key}});
  registry_.Add(*managed);
  {
    core::MutexLock lock(supervisingLock_);
    ++supervising_;
  }
  // Supervision takes no thread of the manager's: the end of an instance
  // comes here on whichever thread ended it.
  auto launched = (*managed)->Launch([this, key](const Status& supervised) {
    if (!supervised) {
      log_.warn("failed to instantiate component", {{"err", supervised.error()}, {"id", key}});
      notifier_->ReportComponentError(key, supervised.error());
    }
    core::MutexLock lock(supervisingLock_);
    if (--supervising_ == 0) {
      supervisionsEnded_.notify_all();
    }
  });
  if (!launched) {
    core::MutexLock lock(supervisingLock_);
    if (--supervising_ == 0) {
      supervisionsEnded_.notify_all();
    }
    return Fail(launched.error());
  }
  return Ok();
}

void ComponentManager::RemoveInstances(const std::vector<std::shared_ptr<ManagedConfig>>& instances) {
  for (const auto& instance : instances) {
    registry_.Remove(*instance->Name());
    log_.info("removed: " + instance->Name()->String());
  }
  log_.trace("completed removing manager components");
}

// ---------------------------------------------------------------------------
// The services

Status ComponentManager::ResetComponent(const std::string& instance_name) {
  const auto colon = instance_name.find(':');
  if (colon == std::string::npos || instance_name.find(':', colon + 1) != std::string::npos) {
    return Fail("invalid component name");
  }
  // Serialised with the changesets, so that a reset cannot bring back an
  // instance that a changeset has just removed.
  core::MutexLock lock(applyConfigLock_);
  auto instance =
      registry_.Get(*types::NewComponentName(instance_name.substr(0, colon), instance_name.substr(colon + 1)));
  if (instance == nullptr) {
    return Fail("{} is not a registered component", instance_name);
  }
  RemoveInstances({instance});
  return RunConfigs({*instance->Config()});
}

std::map<std::string, types::ManagedConfigDiagnosticInfo> ComponentManager::GetComponentsStatus() {
  std::map<std::string, types::ManagedConfigDiagnosticInfo> status;
  for (const auto& instance : registry_.GetAll()) {
    status.emplace(instance->Name()->String(), instance->DiagInfo());
  }
  return status;
}

std::map<std::string, types::DefinitionInfo> ComponentManager::GetSchemas() { return factory_->GetDefinitionInfo(); }

}  // namespace tarvo::component_manager
