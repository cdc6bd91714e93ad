#include "internal/config/group/config_manager.h"

#include <chrono>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/config/internal/backend/file_backend.h"
#include "internal/config/internal/backend/memory_backend.h"
#include "internal/instrumentation/instrumentation.h"

namespace tarvo::config {

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// A new group outlives its creator's context by at least this long.
constexpr auto kMinimumGroupLife = 10s;
// How often the remote managers' data is published.
constexpr auto kInstrumentationPeriod = 1s;

core::Mutex g_local_source_mu;
std::function<bool()> g_local_source TARVO_GUARDED_BY(g_local_source_mu);

bool AgentIsLocal() {
  std::function<bool()> source;
  {
    core::MutexLock lock(g_local_source_mu);
    source = g_local_source;
  }
  return source ? source() : false;
}

}  // namespace

void SetLocalModeSource(std::function<bool()> is_local) {
  core::MutexLock lock(g_local_source_mu);
  g_local_source = std::move(is_local);
}

std::string RemoteConfigManagerTypeName(RemoteConfigManagerType type) {
  switch (type) {
    case RemoteConfigManagerNone:
      return "none";
    case RemoteConfigManagerEdmund:
      return "edmund";
  }
  return std::to_string(static_cast<unsigned>(type));
}

ConfigGroupOption WithManagement(ManagementMode mode) {
  return [mode](GroupBuilder& b) -> Status {
    switch (mode) {
      case ManagementAuto:
        b.remote_type = (b.local_mode || AgentIsLocal()) ? RemoteConfigManagerNone : RemoteConfigManagerEdmund;
        break;
      case ManagementAlways:
        b.remote_type = RemoteConfigManagerEdmund;
        break;
      default:
        b.remote_type = RemoteConfigManagerNone;
        break;
    }
    return Ok();
  };
}

ConfigGroupOption WithCallback(ChangeCallback callback) {
  return [callback = std::move(callback)](GroupBuilder& b) -> Status {
    b.callback = callback;
    return Ok();
  };
}

ConfigGroupOption WithFilePath(std::string directory) {
  return [directory = std::move(directory)](GroupBuilder& b) -> Status {
    b.backend_options.push_back(backend::BackendWithFilePath(directory));
    return Ok();
  };
}

ConfigGroupOption WithDefaults(const nlohmann::json& object) {
  return [option = backend::BackendWithDefaults(object)](GroupBuilder& b) -> Status {
    b.backend_options.push_back(option);
    return Ok();
  };
}

ConfigGroupOption WithEnvvars(std::string prefix) {
  return [prefix = std::move(prefix)](GroupBuilder& b) -> Status {
    b.backend_options.push_back(backend::BackendWithEnvvars(prefix));
    return Ok();
  };
}

ConfigGroupOption WithPflags(std::shared_ptr<const FlagSet> flags) {
  return [flags = std::move(flags)](GroupBuilder& b) -> Status {
    b.backend_options.push_back(backend::BackendWithPflags(flags));
    return Ok();
  };
}

ConfigGroupOption WithReadOnly() {
  return [](GroupBuilder& b) -> Status {
    b.backend_options.push_back(backend::BackendWithReadOnly());
    return Ok();
  };
}

ConfigGroupOption WithBackendType(ConfigBackendType type) {
  return [type](GroupBuilder& b) -> Status {
    b.backend_type = type;
    return Ok();
  };
}

ManagerOption WithLocalMode(bool local) {
  return [local](ManagerOptions& o) { o.local_mode = local; };
}

ManagerOption WithRemoteManager(RemoteConfigManagerFactory factory) {
  return [factory = std::move(factory)](ManagerOptions& o) { o.edmund_factory = factory; };
}

namespace {

struct ManagerState;

// One shared group: its backend, its users and its callers' callbacks. The
// users, the callbacks and the table entry are guarded by the manager's group
// lock; the count of users is atomic so that a context's end can release a
// user from any thread without taking that lock.
class SharedGroup final : public ConfigGroup {
 public:
  SharedGroup(std::string name, std::shared_ptr<backend::ConfigBackend> backend, CancelFunc cancel)
      : name_(std::move(name)), backend_(std::move(backend)), cancel_(std::move(cancel)) {}

  ~SharedGroup() override {
    // Stop the user watches and the timer first: they point at this group.
    life_timer_.stop();
    user_watches_.clear();
  }

  std::shared_ptr<types::Config> Config() override { return backend_->Config(); }
  std::string Group() override { return name_; }
  Status SafeWriteToFile() override { return backend_->SafeWriteToFile(); }

  const std::shared_ptr<backend::ConfigBackend>& backend() const { return backend_; }

  // Adds a user that ends with ctx; the group lock is held.
  void AddUser(const Context& ctx, const std::weak_ptr<ManagerState>& manager);
  // Adds a user that ends after the group's minimum life; the group lock is held.
  void AddTimedUser(const std::weak_ptr<ManagerState>& manager);
  // Registers the callback under ctx, replacing one registered under the same
  // context; the group lock is held.
  void AddCallback(const Context& ctx, ChangeCallback callback) {
    for (auto& entry : callbacks_) {
      if (entry.first.stop_token() == ctx.stop_token()) {
        entry.second = std::move(callback);
        return;
      }
    }
    callbacks_.emplace_back(ctx, std::move(callback));
  }
  // Runs every live callback with ctx and drops those whose context ended;
  // the group lock is held.
  void RunCallbacks(const Context& ctx) {
    std::erase_if(callbacks_, [](const auto& entry) { return entry.first.done(); });
    for (const auto& entry : callbacks_) {
      entry.second(ctx);
    }
  }

  bool Unused() const { return users_.load() == 0; }
  void Cancel() { cancel_(); }

 private:
  void ReleaseUser(const std::weak_ptr<ManagerState>& manager);

  const std::string name_;
  const std::shared_ptr<backend::ConfigBackend> backend_;
  CancelFunc cancel_;
  std::atomic<int> users_{0};
  std::vector<std::pair<Context, ChangeCallback>> callbacks_;
  Timer life_timer_;
  struct UserWatch {
    Context ctx;
    CancelCallback release;
  };
  std::vector<UserWatch> user_watches_;
};

// The update handler the remote manager calls for one group.
class UpdateHandler final : public RemoteUpdateHandler {
 public:
  explicit UpdateHandler(std::shared_ptr<backend::ConfigBackend> backend) : backend_(std::move(backend)) {}
  Result<bool> ApplyRemoteUpdate(const Context& ctx, const RemoteUpdate& update) override {
    static const json kNoItems = json::object();
    return backend_->ApplyRemoteConfig(ctx, update.Profile, update.Version, update.Username, update.Modified,
                                       update.Items ? *update.Items : kNoItems);
  }

 private:
  std::shared_ptr<backend::ConfigBackend> backend_;
};

struct ManagerState : std::enable_shared_from_this<ManagerState> {
  ManagerState(const Context& ctx, logging::Logger log, ManagerOptions options)
      : ctx(ctx), log(std::move(log)), options(std::move(options)), tasks(ctx) {}

  Context ctx;
  logging::Logger log;
  ManagerOptions options;

  // The group lock: the table of groups and every group's users and callbacks.
  core::Mutex group_mu;
  std::map<std::string, std::shared_ptr<SharedGroup>, std::less<>> groups TARVO_GUARDED_BY(group_mu);

  // The remote-manager lock; taken inside the group lock, never around it.
  core::Mutex remote_mu;
  struct Remote {
    std::shared_ptr<RemoteConfigManager> manager;
    instrumentation::EndpointPtr endpoint;
  };
  std::map<RemoteConfigManagerType, Remote> remotes TARVO_GUARDED_BY(remote_mu);

  // A group that lost its last user is taken out by a task that runs only
  // while there is something to take out.
  core::Mutex reap_mu;
  bool reap_pending TARVO_GUARDED_BY(reap_mu) = false;
  bool reaping TARVO_GUARDED_BY(reap_mu) = false;

  TaskGroup tasks;

  // Publishes the remote managers' data every period until ctx ends: each
  // tick stores the latest value of each, a short step on the timer thread.
  std::unique_ptr<Ticker> instrumentation;
  CancelCallback stop_instrumentation;

  void StartInstrumentation() {
    instrumentation = std::make_unique<Ticker>(kInstrumentationPeriod, [this] { PublishRemotes(); }, Ticker::Phase::kShared);
    stop_instrumentation = ctx.on_cancel([this] { instrumentation->stop(); });
  }

  void ScheduleReap() {
    core::MutexLock lock(reap_mu);
    reap_pending = true;
    if (!reaping) {
      reaping = true;
      tasks.spawn("cfg-reap", [this](const Context& task_ctx) { ReapWhilePending(task_ctx); });
    }
  }

  void FanOut(const std::string& name, const Context& ctx) {
    core::MutexLock lock(group_mu);
    auto it = groups.find(name);
    if (it == groups.end()) {
      return;  // the group is gone; so is everyone who asked to hear about it
    }
    it->second->RunCallbacks(ctx);
  }

  // Reaps until no reap is pending (or the manager's context has ended),
  // then lets the next ScheduleReap start a task again.
  void ReapWhilePending(const Context& task_ctx) {
    for (;;) {
      {
        core::MutexLock lock(reap_mu);
        if (!reap_pending || task_ctx.done()) {
          reaping = false;
          return;
        }
        reap_pending = false;
      }
      Reap();
    }
  }

  // Takes every group without users out of the table and ends its context.
  void Reap() {
    std::vector<std::shared_ptr<SharedGroup>> removed;
    {
      core::MutexLock lock(group_mu);
      for (auto it = groups.begin(); it != groups.end();) {
        if (it->second->Unused()) {
          it->second->Cancel();
          removed.push_back(std::move(it->second));
          it = groups.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& group : removed) {
      log.debug("config group released", {{"group", group->Group()}});
    }
    // The groups (and, unless a caller still holds one, their backends)
    // end here, outside the group lock.
  }

  void PublishRemotes() {
    core::MutexLock lock(remote_mu);
    for (auto& [type, remote] : remotes) {
      remote.endpoint->Sync(remote.manager->InstrumentationData());
    }
  }

  // The remote manager of the type, made the first time; null when this
  // manager has no way to make one. The remote-manager lock is taken here.
  std::shared_ptr<RemoteConfigManager> RemoteManager(RemoteConfigManagerType type) {
    core::MutexLock lock(remote_mu);
    if (auto it = remotes.find(type); it != remotes.end()) {
      return it->second.manager;
    }
    if (type != RemoteConfigManagerEdmund || !options.edmund_factory) {
      return nullptr;
    }
    auto manager = options.edmund_factory(ctx, log, options.local_mode);
    if (!manager) {
      return nullptr;
    }
    std::shared_ptr<instrumentation::Instrumentation> instr;
    if (auto registry = dependency::FromContext(ctx)) {
      instr = dependency::GetFromRegistry<instrumentation::Instrumentation>(*registry);
    }
    if (!instr) {
      instr = instrumentation::NoopInstrumentation();
    }
    auto endpoint = instr->Endpoint("config/remote-groups/" + RemoteConfigManagerTypeName(type));
    remotes.emplace(type, Remote{manager, std::move(endpoint)});
    return manager;
  }

  backend::FileBackendServices FileServices() const {
    backend::FileBackendServices services;
    auto registry = dependency::FromContext(ctx);
    services.log = registry ? registry->Log() : log;
    if (registry) {
      services.paths = [registry] { return dependency::GetFromRegistry<types::Paths>(*registry); };
      services.host = [registry] { return dependency::GetFromRegistry<types::Host>(*registry); };
    }
    return services;
  }

  Result<std::shared_ptr<ConfigGroup>> NewConfigGroup(const Context& caller, std::string_view name,
                                                      std::vector<ConfigGroupOption> options);
};

void SharedGroup::AddUser(const Context& ctx, const std::weak_ptr<ManagerState>& manager) {
  // Watches of users that have ended have done their work.
  std::erase_if(user_watches_, [](const UserWatch& w) { return w.ctx.done(); });
  users_.fetch_add(1);
  // Runs at once, on this thread, when ctx has already ended.
  user_watches_.push_back(UserWatch{ctx, ctx.on_cancel([this, manager] { ReleaseUser(manager); })});
}

void SharedGroup::AddTimedUser(const std::weak_ptr<ManagerState>& manager) {
  users_.fetch_add(1);
  life_timer_.reset(kMinimumGroupLife, [this, manager] { ReleaseUser(manager); });
}

void SharedGroup::ReleaseUser(const std::weak_ptr<ManagerState>& manager) {
  if (users_.fetch_sub(1) == 1) {
    if (auto state = manager.lock()) {
      state->ScheduleReap();
    }
  }
}

Result<std::shared_ptr<ConfigGroup>> ManagerState::NewConfigGroup(const Context& caller, std::string_view name,
                                                                  std::vector<ConfigGroupOption> group_options) {
  GroupBuilder builder;
  builder.local_mode = options.local_mode;
  for (const auto& option : group_options) {
    (void)option(builder);  // an option that fails is left out
  }

  core::MutexLock lock(group_mu);
  const std::weak_ptr<ManagerState> self = weak_from_this();
  if (auto it = groups.find(name); it != groups.end()) {
    const auto& group = it->second;
    group->AddUser(caller, self);
    if (builder.callback) {
      group->AddCallback(caller, builder.callback);
    }
    return std::static_pointer_cast<ConfigGroup>(group);
  }

  auto [group_ctx, cancel_group] = WithCancel(ctx);
  const std::string group_name(name);
  builder.backend_options.push_back(backend::BackendWithCallback([self, group_name](const Context& change_ctx) {
    if (auto state = self.lock()) {
      state->FanOut(group_name, change_ctx);
    }
  }));

  std::shared_ptr<backend::ConfigBackend> made;
  switch (builder.backend_type == ConfigBackendDefault ? ConfigBackendFile : builder.backend_type) {
    case ConfigBackendFile: {
      auto file = backend::NewFileBackend(group_ctx, group_name, builder.backend_options, FileServices());
      if (!file) {
        cancel_group();
        return Fail(file.error());
      }
      made = std::move(*file);
      break;
    }
    case ConfigBackendMemory:
      made = backend::NewMemoryBackend(group_name, builder.backend_options);
      break;
    default:
      cancel_group();
      return Fail("invalid backend type");
  }

  auto group = std::make_shared<SharedGroup>(group_name, made, cancel_group);
  group->AddUser(caller, self);
  group->AddTimedUser(self);
  if (builder.callback) {
    group->AddCallback(caller, builder.callback);
  }
  groups.emplace(group_name, group);

  if (builder.remote_type == RemoteConfigManagerEdmund) {
    auto remote = RemoteManager(builder.remote_type);
    if (!remote) {
      log.warn("no remote config manager available; group is managed locally only", {{"group", group_name}});
    } else if (auto managed = remote->ManageGroup(group_ctx, group_name, std::make_shared<UpdateHandler>(made));
               !managed) {
      return Fail(managed.error());
    }
  }
  return std::static_pointer_cast<ConfigGroup>(group);
}

class Manager final : public ConfigManager {
 public:
  explicit Manager(std::shared_ptr<ManagerState> state) : state_(std::move(state)) {}

  ~Manager() override {
    state_->instrumentation->stop();
    state_->tasks.stop();
    // The groups end here, on the owner's thread, and never under the lock.
    std::map<std::string, std::shared_ptr<SharedGroup>, std::less<>> groups;
    {
      core::MutexLock lock(state_->group_mu);
      groups.swap(state_->groups);
    }
  }

  using ConfigManager::NewConfigGroup;
  Result<std::shared_ptr<ConfigGroup>> NewConfigGroup(const Context& ctx, std::string_view name,
                                                      std::vector<ConfigGroupOption> options) override {
    return state_->NewConfigGroup(ctx, name, std::move(options));
  }

 private:
  std::shared_ptr<ManagerState> state_;
};

}  // namespace

namespace {

class WeakManager final : public ConfigManager {
 public:
  explicit WeakManager(std::weak_ptr<ConfigManager> manager) : manager_(std::move(manager)) {}
  using ConfigManager::NewConfigGroup;
  Result<std::shared_ptr<ConfigGroup>> NewConfigGroup(const Context& ctx, std::string_view name,
                                                      std::vector<ConfigGroupOption> options) override {
    auto manager = manager_.lock();
    if (manager == nullptr) {
      return Fail("configuration manager has gone");
    }
    return manager->NewConfigGroup(ctx, name, std::move(options));
  }

 private:
  std::weak_ptr<ConfigManager> manager_;
};

}  // namespace

std::shared_ptr<ConfigManager> NewWeakManager(std::weak_ptr<ConfigManager> manager) {
  return std::make_shared<WeakManager>(std::move(manager));
}

std::shared_ptr<ConfigManager> NewManager(const Context& ctx, const logging::Logger& log,
                                          std::vector<ManagerOption> options) {
  ManagerOptions applied;
  for (const auto& option : options) {
    option(applied);
  }
  auto state = std::make_shared<ManagerState>(ctx, log, std::move(applied));
  state->StartInstrumentation();
  return std::make_shared<Manager>(std::move(state));
}

}  // namespace tarvo::config
