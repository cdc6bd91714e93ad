// The configurator: many component-settings groups merged into one list of
// component configurations, one per instance, and every change of that list
// reported as a changeset.
//
// A component-settings group is a configuration group whose "configitems"
// holds exactly one entry (under any key) whose "settings" is a list of
// ComponentConfig items. Groups are merged in the order they were added: the
// first group that configures an instance wins, later groups only add the
// top-level settings keys it lacks. Every mandatory kind that no group
// configures gets {"id": kind, "enabled": true, "settings": {"logLevel": 4}}.
//
//   auto c = configurator::New(log, {WithNamer(namer), WithDefault("tarvo")});
//   auto current = c->RegisterConfigChangedCB([](const Changeset& cs) { ...; return Ok(); });
//   c->AddConfigGroup(ctx, "agent-settings", {config::WithFilePath(dir)});
//
// Changesets are delivered in the order they were computed, each against the
// list the previous one left.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/config/group/config_manager.h"

namespace tarvo::configurator {

// The key of an instance: its kind and instance name.
struct ComponentNameKey {
  std::string id;
  std::string name;

  // "kind:name".
  std::string String() const { return id + ":" + name; }
  auto operator<=>(const ComponentNameKey&) const = default;
};

ComponentNameKey KeyFromComponentName(const types::ComponentName& name);

using ComponentConfigs = std::map<ComponentNameKey, types::ComponentConfig>;

// One change of the merged list. A changed instance is in both Added and
// Deleted: it is stopped and created again.
struct Changeset {
  ComponentConfigs Added;             // new and changed instances
  std::set<ComponentNameKey> Deleted;  // removed and changed instances
  std::string Version;                // "version" of the group whose change caused it
  std::string ChangedBy;              // that group's "username"
  std::int64_t ChangedOn = 0;         // its "dateupdated", milliseconds since the Unix epoch
};

// Names an instance from its configuration.
using Namer = std::function<std::shared_ptr<types::ComponentName>(const types::ComponentConfig& config)>;

// Receives each changeset; a failure is logged and reported, never undone.
using ConfigChangedCB = std::function<Status(const Changeset& changeset)>;

class Configurator {
 public:
  virtual ~Configurator() = default;
  // Makes the group through the ConfigManager in ctx's registry, adds it after
  // every group already there and recomputes the list. The group's work ends
  // with ctx or when the group is removed.
  virtual Status AddConfigGroup(const Context& ctx, std::string_view name,
                                std::vector<config::ConfigGroupOption> options) = 0;
  // Adds the callback and returns the current list; every later changeset is
  // computed against a list at least as new as the one returned. Callbacks
  // are called one changeset at a time and must not add or remove groups.
  virtual ComponentConfigs RegisterConfigChangedCB(ConfigChangedCB cb) = 0;
  // Removes the group and recomputes the list.
  virtual Status RemoveConfigGroup(std::string_view name) = 0;
};

struct Options {
  Namer namer;
  std::vector<std::string> defaultIDs;
};
using Option = std::function<void(Options& options)>;

// Replaces the namer (by default: the setting "name" when it is text, else
// the kind).
Option WithNamer(Namer namer);
// A kind that always has an instance.
Option WithDefault(std::string kind);

std::shared_ptr<Configurator> New(const logging::Logger& log, const std::vector<Option>& options = {});

}  // namespace tarvo::configurator
