#include "internal/components/int/shell/definition.h"

#include "internal/components/int/shell/shell.h"
#include "internal/webrtc/webrtc-helpers/deployment.h"

namespace tarvo::kinds::shell {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>(webrtchelpers::DeploymentServers(ctx)));
  });
}

}  // namespace tarvo::kinds::shell
