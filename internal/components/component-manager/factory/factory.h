// What a component kind is and how its instances come into being and go away.
//
// A kind is described by a Definition (its name and a maker of its Factory).
// A Factory creates and disposes instances of one kind, knows whether the kind
// is mandatory or single-instance, how an instance is named and which
// configuration schema the kind has. The factory Registry holds one factory
// per kind for one component manager, filters kinds through an allow list and
// a deny list, and creates the instance that belongs to the ComponentConfig
// found in the creating context's dependency registry.
//
// Each kind's module declares its definition with one of the building blocks:
//
//   std::shared_ptr<factory::Definition> Definition() {
//     return factory::BaseDefinition("files", [](const Context& ctx) -> Result<ComponentPtr> {
//       return factory::NewAdaptor(ctx, std::make_shared<C>());
//     }, {factory::WithSchema(schema)});
//   }
//
// A mandatory or single-instance kind holds one creation token per factory:
// Create takes it (waiting at most the factory's timeout, 15 s), Dispose gives
// it back. Each registry builds its own factories, so the limit applies per
// component manager.
//
// The Adaptor lets an older-generation component (Start/Stop) run where the
// manager expects the current generation (Run).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::schema {
class SchemaDocument;
}  // namespace tarvo::schema

namespace tarvo::factory {

using ComponentPtr = std::shared_ptr<types::Component>;
using V1ComponentPtr = std::shared_ptr<types::v1::Component>;
using PluginComponentPtr = std::shared_ptr<types::PluginComponent>;

// ---------------------------------------------------------------------------
// Errors

// "recoverable instantiation error": the kind of a creation failure after
// which the managed instance tries again once its cooldown has passed.
extern const ErrorKind ErrRecoverableInstantiation;

// A creation failure that is worth retrying: the text of err unchanged, of
// the kind ErrRecoverableInstantiation. The kinds of err are not carried over.
Error NewRecoverableError(const Error& err);

// The kind of the failure of a kind refused by the allow or deny list. Every
// such error has this kind, whatever its text.
extern const ErrorKind PermissionsError;

// err marked as a permissions error: the text of err unchanged, its kinds
// kept, and PermissionsError added.
Error NewPermissionsError(Error err);

// ---------------------------------------------------------------------------
// Schemas

// The configuration schema of a kind: configuration group name ("agent-
// settings", "credentials") to the JSON Schema document of the kind's part of
// that group.
struct ComponentSchema {
  std::map<std::string, std::shared_ptr<const nlohmann::json>> ConfigGroups;
};

// {"configGroups": {group: schema}}; {} when there are no groups.
nlohmann::json ComponentSchemaToJSON(const ComponentSchema& schema);

// ---------------------------------------------------------------------------
// Factories

class Factory {
 public:
  virtual ~Factory() = default;
  // A new instance, built in ctx (the instance's context).
  virtual Result<ComponentPtr> Create(const Context& ctx) = 0;
  // Releases what Create took (the creation token, a plug-in process).
  virtual Status Dispose(ComponentPtr component) = 0;
  // True when the kind always has an instance.
  virtual bool Mandatory() = 0;
  // The kind and the instance name of the configuration: the kind's fixed
  // name, else the setting "name" when it is text, else the kind.
  virtual std::shared_ptr<types::ComponentName> Name(const types::ComponentConfig& config) = 0;
  // The kind's configuration schema, or null when it has none.
  virtual std::shared_ptr<const ComponentSchema> Schema() = 0;
};

using FactoryPtr = std::shared_ptr<Factory>;

// Builds one instance of a kind from its creation context.
using CreateFunc = std::function<Result<ComponentPtr>(const Context& ctx)>;
// Releases what a CreateFunc took.
using DisposeFunc = std::function<Status(ComponentPtr component)>;
// A new older-generation component, with every field zero.
using V1CreateFunc = std::function<V1ComponentPtr()>;
// A new plug-in component.
using PluginCreateFunc = std::function<PluginComponentPtr()>;

// An empty token: the right to have one live instance.
using Token = std::monostate;

// The record behind every factory but the plug-in factory. Options change it
// before it is used; afterwards only the token queue changes.
struct factory final : Factory {
  CreateFunc create;
  DisposeFunc dispose;
  bool mandatory = false;
  bool singleton = false;
  std::shared_ptr<const ComponentSchema> schema;
  std::string fixedName;  // empty: none
  Channel<Token> free{1};
  std::chrono::nanoseconds timeout = std::chrono::seconds(15);

  Result<ComponentPtr> Create(const Context& ctx) override;
  Status Dispose(ComponentPtr component) override;
  bool Mandatory() override { return mandatory; }
  std::shared_ptr<types::ComponentName> Name(const types::ComponentConfig& config) override;
  std::shared_ptr<const ComponentSchema> Schema() override { return schema; }
};

using FactoryOption = std::function<void(factory& f)>;

FactoryOption WithMandatory(bool mandatory);
FactoryOption WithSingleton(bool singleton);
FactoryOption WithName(std::string name);
FactoryOption WithSchema(ComponentSchema schema);
// The kind's part of "agent-settings": the schema document of its settings
// (for a typed declaration, Spec::Schema(kind)). A document without a JSON
// form gives the group a null schema.
FactoryOption WithSettingsSchema(const schema::SchemaDocument& settings);

// A factory of current-generation components: a no-op dispose, one token in
// its queue, a timeout of 15 s, then the options in order.
FactoryPtr BaseFactory(CreateFunc create, std::vector<FactoryOption> options = {});
// As BaseFactory; the new older-generation component is wrapped with NewAdaptor.
FactoryPtr BaseV1Factory(V1CreateFunc create, std::vector<FactoryOption> options = {});
// BaseFactory with WithMandatory(true) applied after the options.
FactoryPtr MandatoryFactory(CreateFunc create, std::vector<FactoryOption> options = {});
// BaseFactory with WithSingleton(true) applied after the options.
FactoryPtr SingletonFactory(CreateFunc create, std::vector<FactoryOption> options = {});
// A factory that starts the plug-in executable named by the setting "plugin"
// with the whole settings object (a nlohmann::json in the ProcessConfig) and
// wraps the component with NewAdaptor; disposing stops the process. It has no
// options and no token.
FactoryPtr PluginFactory(PluginCreateFunc create);

// ---------------------------------------------------------------------------
// Definitions

class Definition {
 public:
  virtual ~Definition() = default;
  // A new factory for the kind, with a token of its own.
  virtual FactoryPtr Factory() = 0;
  // The kind: the "id" of a ComponentConfig.
  virtual std::string ID() = 0;
};

using DefinitionPtr = std::shared_ptr<Definition>;

DefinitionPtr BaseDefinition(std::string kind, CreateFunc create, std::vector<FactoryOption> options = {});
DefinitionPtr MandatoryDefinition(std::string kind, CreateFunc create);
DefinitionPtr SingletonDefinition(std::string kind, CreateFunc create);
DefinitionPtr BaseV1Definition(std::string kind, V1CreateFunc create);
DefinitionPtr PluginDefinition(std::string kind, PluginCreateFunc create);

// ---------------------------------------------------------------------------
// The adaptor of older-generation components

class Adaptor {
 public:
  virtual ~Adaptor() = default;
  // The wrapped older-generation component.
  virtual V1ComponentPtr Unwrap() = 0;
};

// Prepares the component for the instance of ctx and wraps it: the
// component gets a copy of the instance's logger (SetLog) and, when it is
// Configurable, the instance's ComponentConfig in its older form (SetConfig;
// a refusal fails with "could not set configuration for component: " and the
// cause). Run of the result calls Start, waits until its context ends, then
// calls Stop (whose result is ignored); a failed Start is Run's error. The
// result also answers every older-generation operation by forwarding it.
Result<ComponentPtr> NewAdaptor(const Context& ctx, V1ComponentPtr component);

// ---------------------------------------------------------------------------
// The factory registry

class Registry {
 public:
  virtual ~Registry() = default;
  // The kind has a factory.
  virtual bool Contains(const std::string& kind) = 0;
  // The instance of the ComponentConfig in ctx's dependency registry (its
  // absence is fatal): fails with "factory for component '<kind>' not
  // registered", with a PermissionsError "factory for component '<kind>'
  // disallowed" for a refused kind, or with the factory's failure unchanged.
  // The created component (the older component inside an adaptor) has its
  // embedded parts initialised and is registered with ctx, so that it joins
  // the proxies and groups of its capabilities for as long as ctx lasts.
  virtual Result<ComponentPtr> Create(const Context& ctx) = 0;
  // The kind's factory's Dispose; "factory for component '<kind>' not
  // registered" for an unknown kind.
  virtual Status Dispose(const std::string& kind, ComponentPtr component) = 0;
  // The registered kinds that are allowed.
  virtual std::set<std::string> GetAllowed() = 0;
  // Every registered, allowed kind with its mandatory flag and schema.
  virtual std::map<std::string, types::DefinitionInfo> GetDefinitionInfo() = 0;
  // The registered kinds that are allowed and mandatory.
  virtual std::set<std::string> GetMandatory() = 0;
  // Allowed by the allow list and not denied; registration is not required.
  virtual bool IsAllowed(const std::string& kind) = 0;
  virtual bool IsBlacklisted(const std::string& kind) = 0;
  // Registered and mandatory.
  virtual bool IsMandatory(const std::string& kind) = 0;
  // True without an allow list; otherwise true when the list is not empty
  // and holds the kind.
  virtual bool IsWhitelisted(const std::string& kind) = 0;
  // The kind's factory's Name; for an unregistered kind the setting "name"
  // when it is text, else the kind.
  virtual std::shared_ptr<types::ComponentName> Name(const types::ComponentConfig& config) = 0;
  // Fails with "component <kind> already registered" for a kind present.
  virtual Status Register(const std::string& kind, FactoryPtr factory) = 0;
};

using RegistryPtr = std::shared_ptr<Registry>;

// The record behind the registry. Its maps are filled before the component
// manager starts and only read afterwards, so they carry no lock.
struct factoryRegistry final : Registry {
  std::map<std::string, FactoryPtr> factories;
  // The JSON form of each registered kind's schema, made at its
  // registration: the component manager publishes every kind's schema each
  // second, and a kind's schema never changes.
  std::map<std::string, std::shared_ptr<const nlohmann::json>> schemaDocuments;
  std::optional<std::set<std::string>> whitelist;
  std::set<std::string> blacklist;

  bool Contains(const std::string& kind) override;
  Result<ComponentPtr> Create(const Context& ctx) override;
  Status Dispose(const std::string& kind, ComponentPtr component) override;
  std::set<std::string> GetAllowed() override;
  std::map<std::string, types::DefinitionInfo> GetDefinitionInfo() override;
  std::set<std::string> GetMandatory() override;
  bool IsAllowed(const std::string& kind) override;
  bool IsBlacklisted(const std::string& kind) override;
  bool IsMandatory(const std::string& kind) override;
  bool IsWhitelisted(const std::string& kind) override;
  std::shared_ptr<types::ComponentName> Name(const types::ComponentConfig& config) override;
  Status Register(const std::string& kind, FactoryPtr factory) override;
};

using RegistryOption = std::function<void(factoryRegistry& r)>;

// Without an allow list, or with an empty one, the list becomes the kinds;
// otherwise it becomes the kinds it has in common with them.
RegistryOption WithWhitelist(std::set<std::string> kinds);
// Adds the kinds to the deny list.
RegistryOption WithBlacklist(std::set<std::string> kinds);

// An empty registry: no allow list, an empty deny list, then the options in
// order.
RegistryPtr NewRegistry(const std::vector<RegistryOption>& options = {});

}  // namespace tarvo::factory
