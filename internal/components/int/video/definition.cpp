/*
 * Builds the kind's definition: the callback makes a new C from a null first argument and the
 * context's DeploymentServers, then wraps it in the factory's adaptor.
 */
#include "internal/components/int/video/definition.h"

#include "internal/components/int/video/video.h"
#include "internal/webrtc/webrtc-helpers/deployment.h"

namespace tarvo::kinds::video {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>(nullptr, webrtchelpers::DeploymentServers(ctx)));
  });
}

}  // namespace tarvo::kinds::video
