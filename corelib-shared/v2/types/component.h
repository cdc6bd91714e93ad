#pragma once
// Component contracts: the names, tenant and configuration every component
// and the component manager share, the recoverable-error marker, and the
// current-generation Component.

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::types {

// The kind and instance name of one component instance (a component-scoped
// registry entry).
class ComponentName {
 public:
  virtual ~ComponentName() = default;
  // The component kind.
  virtual std::string ID() const = 0;
  // The instance name.
  virtual std::string Name() const = 0;
  // "kind:instance", for example "files:files".
  virtual std::string String() const = 0;
};

std::shared_ptr<ComponentName> NewComponentName(std::string id, std::string name);

// The robot identity a registry serves (a tenant-scoped registry entry).
class Tenant {
 public:
  virtual ~Tenant() = default;
  virtual std::string Callsign() const = 0;
  virtual std::string Project() const = 0;
  // "subsystem.callsign.project", or "callsign.project" without a subsystem.
  virtual std::string String() const = 0;
  virtual std::string Subsystem() const = 0;
};

std::shared_ptr<Tenant> NewTenant(std::string project, std::string callsign, std::string subsystem);

// One component instance's configuration. JSON form (component_json.h):
// {"id", "enabled", "settings"}; AgentVersion and Hash are not written.
struct ComponentConfig {
  std::string ID;                                  // the component kind
  bool Enabled = false;                            // whether the instance is to run
  std::shared_ptr<const nlohmann::json> Settings;  // the kind's settings object; null reads as {}
  std::string AgentVersion;                        // filled in by the component manager
  std::uint64_t Hash = 0;                          // filled in by the component manager

  // Kind = ID; instance name = the setting "name" when it is text, otherwise ID.
  std::shared_ptr<ComponentName> ConfigName() const;
};

// "recoverable error". A component error whose chain holds this kind makes
// the component manager restart the component after its cooldown; any other
// error stops it for good.
extern const ErrorKind ErrRecoverable;

// An error with the text of err unchanged that is(ErrRecoverable). The kinds
// of err are not carried over: is(kind of err) is false.
Error NewRecoverableError(const Error& err);

// The current-generation component contract.
class Component {
 public:
  virtual ~Component() = default;
  // Runs until ctx ends and then returns success, or returns an error early.
  virtual Status Run(const Context& ctx) = 0;
};

}  // namespace tarvo::types
