#include <algorithm>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "internal/components/component-manager/factory/factory.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/shared/embedded-types/init.h"

namespace tarvo::factory {

namespace {

// The component under the reference the registry hands out. When the last
// reference (or anything shared from it) goes, the embedded parts of the
// component that carries them are stopped while the component still stands
// whole, and only then is the component let go: a call handler in flight
// ends before the members it uses are destroyed.
template <class Parts>
ComponentPtr StoppingPartsFirst(ComponentPtr made, std::shared_ptr<Parts> parts) {
  types::Component* raw = made.get();
  return ComponentPtr(raw, [made = std::move(made), parts = std::move(parts)](types::Component*) mutable {
    embedded_types::StopEmbeddedTypes(*parts);
    parts.reset();
    made.reset();
  });
}

}  // namespace

RegistryOption WithWhitelist(std::set<std::string> kinds) {
  return [kinds = std::move(kinds)](factoryRegistry& r) {
    if (!r.whitelist || r.whitelist->empty()) {
      r.whitelist = kinds;
      return;
    }
    std::set<std::string> common;
    std::set_intersection(r.whitelist->begin(), r.whitelist->end(), kinds.begin(), kinds.end(),
                          std::inserter(common, common.end()));
    r.whitelist = std::move(common);
  };
}

RegistryOption WithBlacklist(std::set<std::string> kinds) {
  return [kinds = std::move(kinds)](factoryRegistry& r) { r.blacklist.insert(kinds.begin(), kinds.end()); };
}

RegistryPtr NewRegistry(const std::vector<RegistryOption>& options) {
  auto r = std::make_shared<factoryRegistry>();
  for (const auto& option : options) {
    option(*r);
  }
  return r;
}

Status factoryRegistry::Register(const std::string& kind, FactoryPtr factory) {
  if (factories.contains(kind)) {
    return Fail("component {} already registered", kind);
  }
  if (auto schema = factory->Schema()) {
    schemaDocuments.emplace(kind, std::make_shared<const nlohmann::json>(ComponentSchemaToJSON(*schema)));
  }
  factories.emplace(kind, std::move(factory));
  return Ok();
}

bool factoryRegistry::Contains(const std::string& kind) { return factories.contains(kind); }

bool factoryRegistry::IsWhitelisted(const std::string& kind) {
  return !whitelist || (!whitelist->empty() && whitelist->contains(kind));
}

bool factoryRegistry::IsBlacklisted(const std::string& kind) { return blacklist.contains(kind); }

bool factoryRegistry::IsAllowed(const std::string& kind) { return IsWhitelisted(kind) && !IsBlacklisted(kind); }

bool factoryRegistry::IsMandatory(const std::string& kind) {
  auto it = factories.find(kind);
  return it != factories.end() && it->second->Mandatory();
}

std::set<std::string> factoryRegistry::GetAllowed() {
  std::set<std::string> allowed;
  for (const auto& [kind, factory] : factories) {
    if (IsAllowed(kind)) {
      allowed.insert(kind);
    }
  }
  return allowed;
}

std::set<std::string> factoryRegistry::GetMandatory() {
  std::set<std::string> mandatory;
  for (const auto& [kind, factory] : factories) {
    if (IsAllowed(kind) && factory->Mandatory()) {
      mandatory.insert(kind);
    }
  }
  return mandatory;
}

std::map<std::string, types::DefinitionInfo> factoryRegistry::GetDefinitionInfo() {
  std::map<std::string, types::DefinitionInfo> info;
  for (const auto& [kind, factory] : factories) {
    if (!IsAllowed(kind)) {
      continue;
    }
    types::DefinitionInfo entry;
    entry.Mandatory = factory->Mandatory();
    if (auto it = schemaDocuments.find(kind); it != schemaDocuments.end()) {
      entry.Schema = it->second;
    }
    info.emplace(kind, std::move(entry));
  }
  return info;
}

std::shared_ptr<types::ComponentName> factoryRegistry::Name(const types::ComponentConfig& config) {
  if (auto it = factories.find(config.ID); it != factories.end()) {
    return it->second->Name(config);
  }
  return config.ConfigName();
}

Result<ComponentPtr> factoryRegistry::Create(const Context& ctx) {
  auto config = dependency::Get<types::ComponentConfig>(ctx);
  auto it = factories.find(config->ID);
  if (it == factories.end()) {
    return Fail("factory for component '{}' not registered", config->ID);
  }
  if (!IsAllowed(config->ID)) {
    return Fail(NewPermissionsError(Errorf("factory for component '{}' disallowed", config->ID)));
  }
  auto made = it->second->Create(ctx);
  if (!made) {
    return made;
  }
  if (*made == nullptr) {
    // A kind whose create function gives no component and no error: give
    // the token back and refuse, rather than running nothing.
    (void)it->second->Dispose(nullptr);
    return Fail("factory for component '{}' created no component", config->ID);
  }
  // The older component inside an adaptor is what embeds the parts and
  // carries the capabilities. It is registered under a reference shared
  // with the adaptor's, so that the parts stop only once both are released.
  if (auto adapted = std::dynamic_pointer_cast<Adaptor>(*made)) {
    auto older = adapted->Unwrap();
    embedded_types::InitEmbeddedTypes(*older, ctx);
    types::v1::Component* older_raw = older.get();
    ComponentPtr component = StoppingPartsFirst(std::move(*made), std::move(older));
    registry::Register(ctx, V1ComponentPtr(component, older_raw));
    return component;
  }
  embedded_types::InitEmbeddedTypes(**made, ctx);
  ComponentPtr parts = *made;
  ComponentPtr component = StoppingPartsFirst(std::move(*made), std::move(parts));
  registry::Register(ctx, component);
  return component;
}

Status factoryRegistry::Dispose(const std::string& kind, ComponentPtr component) {
  auto it = factories.find(kind);
  if (it == factories.end()) {
    return Fail("factory for component '{}' not registered", kind);
  }
  return it->second->Dispose(std::move(component));
}

}  // namespace tarvo::factory
