// Configuration groups and the manager that makes and shares them.
//
// A group is a tree of JSON values reached through types::Config and kept by
// a backend: the file backend (a JSON file with defaults, environment and
// flag layers and a file watch) or the in-memory backend. The ConfigManager
// makes groups, hands the same group to every caller that asks for a name,
// runs every caller's change callback when the group changes, drops a group
// once nobody uses it and registers groups with the remote manager so that
// the platform can push their contents.
//
//   auto manager = NewManager(ctx, log);
//   auto group = manager->NewConfigGroup(ctx, "agent-settings",
//       {WithFilePath(dir), WithManagement(ManagementAuto), WithCallback(on_change)});
//   (*group)->Config()->String("configitems.x");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/config/group/remote_manager.h"
#include "internal/config/internal/backend/backend.h"

namespace tarvo::config {

using backend::ChangeCallback;
using backend::ConfigBackendOption;
using backend::FlagSet;

class ConfigGroup {
 public:
  virtual ~ConfigGroup() = default;
  // The group's values: the same object for the group's whole life.
  virtual std::shared_ptr<types::Config> Config() = 0;
  // The group's name.
  virtual std::string Group() = 0;
  // Writes the six members of the group document in place (file backend).
  virtual Status SafeWriteToFile() = 0;
};

// The backend that keeps a group: 0 the manager's default (the file backend),
// 1 the file backend, 2 the in-memory backend; other values are refused.
using ConfigBackendType = unsigned;
inline constexpr ConfigBackendType ConfigBackendDefault = 0;
inline constexpr ConfigBackendType ConfigBackendFile = 1;
inline constexpr ConfigBackendType ConfigBackendMemory = 2;

// Whether the platform may manage a group.
enum ManagementMode : unsigned {
  ManagementNever = 0,   // never
  ManagementAuto = 1,    // unless the manager or the agent runs locally
  ManagementAlways = 2,  // always
};

// What the options of one NewConfigGroup call build up.
struct GroupBuilder {
  bool local_mode = false;  // the manager's local-mode flag
  ConfigBackendType backend_type = ConfigBackendDefault;
  std::vector<ConfigBackendOption> backend_options;
  ChangeCallback callback;  // empty when none
  RemoteConfigManagerType remote_type = RemoteConfigManagerNone;
};

using ConfigGroupOption = std::function<Status(GroupBuilder& builder)>;

// Sets the remote manager type: none for ManagementNever, none for
// ManagementAuto when the manager or the agent is local (IsLocal), else
// "edmund"; "edmund" for ManagementAlways.
ConfigGroupOption WithManagement(ManagementMode mode);
// The caller's change callback; it stays registered until the caller's
// context ends. It runs under the manager's group lock: it must return
// promptly and must not create or look up groups.
ConfigGroupOption WithCallback(ChangeCallback callback);
// The directory of the group's file.
ConfigGroupOption WithFilePath(std::string directory);
// The defaults layer: an object.
ConfigGroupOption WithDefaults(const nlohmann::json& object);
// The environment layer: variables whose names begin with prefix.
ConfigGroupOption WithEnvvars(std::string prefix);
// The flag layer.
ConfigGroupOption WithPflags(std::shared_ptr<const FlagSet> flags);
// The group never creates or repairs its file at start.
ConfigGroupOption WithReadOnly();
// The backend that keeps the group (ConfigBackendFile, ConfigBackendMemory).
ConfigGroupOption WithBackendType(ConfigBackendType type);

class ConfigManager {
 public:
  virtual ~ConfigManager() = default;
  // The group of that name: the existing one when some caller still uses it
  // (the options of this call then only add its callback), else a new one.
  // The caller's context decides how long it uses the group and how long its
  // callback stays registered.
  virtual Result<std::shared_ptr<ConfigGroup>> NewConfigGroup(const Context& ctx, std::string_view name,
                                                              std::vector<ConfigGroupOption> options) = 0;
  Result<std::shared_ptr<ConfigGroup>> NewConfigGroup(const Context& ctx, std::string_view name) {
    return NewConfigGroup(ctx, name, {});
  }
};

// Options of the manager itself.
struct ManagerOptions {
  bool local_mode = false;
  RemoteConfigManagerFactory edmund_factory;  // empty: no remote management available
};
using ManagerOption = std::function<void(ManagerOptions& options)>;

// In local mode no group whose management is automatic is managed remotely.
ManagerOption WithLocalMode(bool local);
// How the manager makes its remote manager of type "edmund", the first time a
// group asks for it.
ManagerOption WithRemoteManager(RemoteConfigManagerFactory factory);

// A manager for one tenant; it lives as long as ctx.
std::shared_ptr<ConfigManager> NewManager(const Context& ctx, const logging::Logger& log,
                                          std::vector<ManagerOption> options = {});

// Forwards to manager while it lives; afterwards every call fails with
// "configuration manager has gone". Register this one where the manager's own
// contexts carry the registry it is registered in, and keep the manager
// itself elsewhere: registered directly, the two would keep each other alive.
std::shared_ptr<ConfigManager> NewWeakManager(std::weak_ptr<ConfigManager> manager);

// Where WithManagement(ManagementAuto) learns whether the agent as a whole runs
// locally: the static configuration installs its IsLocal here once it is set
// up. Until then the agent counts as not local.
void SetLocalModeSource(std::function<bool()> is_local);

}  // namespace tarvo::config
