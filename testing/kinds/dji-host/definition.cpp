/*
 * Builds the factory definition that makes a DjiHost from the component's settings, taken from the
 * context.
 */
#include "testing/kinds/dji-host/definition.h"

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "testing/kinds/dji-host/component.h"

namespace tarvo::kinds::dji_host {

factory::DefinitionPtr Definition(SystemObserver observer, ReportsObserver reports, CamerasObserver cameras) {
  // The observers are captured by value, so each host made gets its own copies.
  return factory::BaseDefinition(kKind, [observer, reports, cameras](const Context& ctx) -> Result<factory::ComponentPtr> {
    const auto config = dependency::Get<types::ComponentConfig>(ctx);
    // Absent settings become an empty object.
    nlohmann::json settings = config->Settings ? *config->Settings : nlohmann::json::object();
    return std::make_shared<DjiHost>(std::move(settings), observer, reports, cameras);
  });
}

}  // namespace tarvo::kinds::dji_host
