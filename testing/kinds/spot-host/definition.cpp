/*
 * Builds the kind's definition, whose callback turns the component's settings into options and
 * makes a new SpotHost on each call.
 */
#include "testing/kinds/spot-host/definition.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "testing/kinds/spot-host/component.h"

namespace tarvo::kinds::spot_host {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    const auto config = dependency::Get<types::ComponentConfig>(ctx);
    // Absent config or absent Settings becomes an empty object, so ReadSettings is never handed a
    // null.
    const nlohmann::json settings = config && config->Settings ? *config->Settings : nlohmann::json::object();
    return std::make_shared<SpotHost>(ReadSettings(settings));
  });
}

}  // namespace tarvo::kinds::spot_host
