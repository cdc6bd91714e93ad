#include "internal/components/component-manager/factory/factory.h"

#include <any>
#include <nlohmann/json.hpp>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib/canonical-json/canonical_json.h"
#include "internal/shared/schema/document.h"

namespace tarvo::factory {

const ErrorKind ErrRecoverableInstantiation("recoverable instantiation error");
const ErrorKind PermissionsError("permissions error");

Error NewRecoverableError(const Error& err) {
  // The cause's text as this error's own message and no wrapped cause: the
  // chain holds the sentinel and nothing of err's kinds.
  return Error(ErrRecoverableInstantiation, err.what());
}

Error NewPermissionsError(Error err) {
  // An empty message only marks the cause: what() stays the cause's text.
  return Error(PermissionsError, "", std::move(err));
}

nlohmann::json ComponentSchemaToJSON(const ComponentSchema& schema) {
  nlohmann::json out = nlohmann::json::object();
  if (schema.ConfigGroups.empty()) {
    return out;
  }
  nlohmann::json groups = nlohmann::json::object();
  for (const auto& [group, document] : schema.ConfigGroups) {
    groups[group] = document != nullptr ? *document : nlohmann::json(nullptr);
  }
  out["configGroups"] = std::move(groups);
  return out;
}

// ---------------------------------------------------------------------------
// The factory record

Result<ComponentPtr> factory::Create(const Context& ctx) {
  if (!mandatory && !singleton) {
    return create(ctx);
  }
  // The wait for the token ends only with the timer, not with ctx: a second
  // instance is refused by the time-out alone.
  auto [wait_ctx, cancel] = WithTimeout(Context::Background(), timeout);
  auto token = free.receive(wait_ctx);
  cancel();
  if (!token) {
    auto config = dependency::Get<types::ComponentConfig>(ctx);
    return Fail("attempted to create more than one instance of singleton {}", config->ID);
  }
  auto made = create(ctx);
  if (!made) {
    free.try_send(Token{});  // a failed creation does not keep the token
  }
  return made;
}

Status factory::Dispose(ComponentPtr component) {
  if (mandatory || singleton) {
    if (!free.try_send(Token{})) {
      return Fail("attempted to dispose a singleton twice");
    }
  }
  return dispose(std::move(component));
}

std::shared_ptr<types::ComponentName> factory::Name(const types::ComponentConfig& config) {
  if (!fixedName.empty()) {
    return types::NewComponentName(config.ID, fixedName);
  }
  return config.ConfigName();
}

FactoryOption WithMandatory(bool mandatory) {
  return [mandatory](factory& f) { f.mandatory = mandatory; };
}

FactoryOption WithSingleton(bool singleton) {
  return [singleton](factory& f) { f.singleton = singleton; };
}

FactoryOption WithName(std::string name) {
  return [name = std::move(name)](factory& f) { f.fixedName = name; };
}

FactoryOption WithSchema(ComponentSchema schema) {
  auto shared = std::make_shared<const ComponentSchema>(std::move(schema));
  return [shared](factory& f) { f.schema = shared; };
}

FactoryOption WithSettingsSchema(const schema::SchemaDocument& settings) {
  auto document = canonical_json::ParseOrDiscarded(settings.Render());
  if (document.is_discarded()) {
    document = nullptr;
  }
  ComponentSchema schema;
  schema.ConfigGroups["agent-settings"] = std::make_shared<const nlohmann::json>(std::move(document));
  return WithSchema(std::move(schema));
}

FactoryPtr BaseFactory(CreateFunc create, std::vector<FactoryOption> options) {
  auto f = std::make_shared<factory>();
  f->create = std::move(create);
  f->dispose = [](const ComponentPtr&) { return Ok(); };
  f->free.try_send(Token{});
  for (const auto& option : options) {
    option(*f);
  }
  return f;
}

FactoryPtr BaseV1Factory(V1CreateFunc create, std::vector<FactoryOption> options) {
  return BaseFactory([create = std::move(create)](const Context& ctx) { return NewAdaptor(ctx, create()); },
                     std::move(options));
}

FactoryPtr MandatoryFactory(CreateFunc create, std::vector<FactoryOption> options) {
  options.push_back(WithMandatory(true));
  return BaseFactory(std::move(create), std::move(options));
}

FactoryPtr SingletonFactory(CreateFunc create, std::vector<FactoryOption> options) {
  options.push_back(WithSingleton(true));
  return BaseFactory(std::move(create), std::move(options));
}

// ---------------------------------------------------------------------------
// The plug-in factory

namespace {

class pluginFactory final : public Factory {
 public:
  explicit pluginFactory(PluginCreateFunc create) : create_(std::move(create)) {}

  Result<ComponentPtr> Create(const Context& ctx) override {
    auto plugin = create_();
    auto config = dependency::Get<types::ComponentConfig>(ctx);
    const nlohmann::json settings =
        config->Settings != nullptr && config->Settings->is_object() ? *config->Settings : nlohmann::json::object();
    auto path = settings.find("plugin");
    if (path == settings.end() || !path->is_string()) {
      return Fail("plugin process path not found in component settings");
    }
    if (auto started = plugin->StartProcess(ctx, path->get<std::string>(), types::ProcessConfig(settings)); !started) {
      return Fail(NewRecoverableError(Error("could not start plugin process", started.error())));
    }
    auto adapted = NewAdaptor(ctx, plugin);
    if (!adapted) {
      // No instance comes of it, so nothing would ever dispose of the
      // process that was just started.
      (void)plugin->StopProcess();
    }
    return adapted;
  }

  Status Dispose(ComponentPtr component) override {
    auto adapted = std::dynamic_pointer_cast<Adaptor>(component);
    auto plugin = adapted != nullptr ? std::dynamic_pointer_cast<types::PluginComponent>(adapted->Unwrap()) : nullptr;
    if (plugin == nullptr) {
      return Fail("using plugin factory for non-plugin component");
    }
    (void)plugin->StopProcess();
    return Ok();
  }

  bool Mandatory() override { return false; }
  std::shared_ptr<types::ComponentName> Name(const types::ComponentConfig& config) override {
    return config.ConfigName();
  }
  std::shared_ptr<const ComponentSchema> Schema() override { return nullptr; }

 private:
  PluginCreateFunc create_;
};

}  // namespace

FactoryPtr PluginFactory(PluginCreateFunc create) { return std::make_shared<pluginFactory>(std::move(create)); }

// ---------------------------------------------------------------------------
// Definitions

namespace {

class definition final : public Definition {
 public:
  definition(std::string id, std::function<FactoryPtr()> factory) : id_(std::move(id)), factory_(std::move(factory)) {}
  FactoryPtr Factory() override { return factory_(); }
  std::string ID() override { return id_; }

 private:
  std::string id_;
  std::function<FactoryPtr()> factory_;
};

}  // namespace

DefinitionPtr BaseDefinition(std::string kind, CreateFunc create, std::vector<FactoryOption> options) {
  return std::make_shared<definition>(std::move(kind), [create = std::move(create), options = std::move(options)] {
    return BaseFactory(create, options);
  });
}

DefinitionPtr MandatoryDefinition(std::string kind, CreateFunc create) {
  return std::make_shared<definition>(std::move(kind),
                                      [create = std::move(create)] { return MandatoryFactory(create); });
}

DefinitionPtr SingletonDefinition(std::string kind, CreateFunc create) {
  return std::make_shared<definition>(std::move(kind),
                                      [create = std::move(create)] { return SingletonFactory(create); });
}

DefinitionPtr BaseV1Definition(std::string kind, V1CreateFunc create) {
  return std::make_shared<definition>(std::move(kind), [create = std::move(create)] { return BaseV1Factory(create); });
}

DefinitionPtr PluginDefinition(std::string kind, PluginCreateFunc create) {
  return std::make_shared<definition>(std::move(kind), [create = std::move(create)] { return PluginFactory(create); });
}

}  // namespace tarvo::factory
