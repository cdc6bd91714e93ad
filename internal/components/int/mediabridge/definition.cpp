/*
 * Registers the kind with a callback that builds a new component on each run, fills in its key set
 * address if the context holds a config, and wraps it in an adaptor.
 */
#include "internal/components/int/mediabridge/definition.h"

#include <string>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib/auth/identity_provider.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/components/int/mediabridge/component.h"

namespace tarvo::kinds::mediabridge {

std::string JwksEndpointOf(std::string robots) { return auth::idp::KeySetURL(std::move(robots)); }

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    auto component = std::make_shared<C>();
    // Without a config the endpoint keeps the component's own default, and creation still goes on.
    if (auto config = dependency::Get<types::Config>(ctx)) {
      component->JwksEndpoint = JwksEndpointOf(config->String("robotsaddress"));
    }
    return factory::NewAdaptor(ctx, component);
  });
}

}  // namespace tarvo::kinds::mediabridge
