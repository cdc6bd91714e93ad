#include "internal/components/int/video/definition.h"

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/components/int/video/video.h"

namespace tarvo::kinds::video {

namespace {

// The deployment's relay server, from the static configuration: the keys
// "webrtc-relay-host" and "webrtc-relay-password" (also TARVO_WEBRTC_RELAY_HOST
// and TARVO_WEBRTC_RELAY_PASSWORD). Without a host the list is empty.
std::vector<webrtc::ServerDef> DeploymentServers(const Context& ctx) {
  auto registry = dependency::FromContext(ctx);
  auto config = registry == nullptr ? nullptr : dependency::GetFromRegistry<types::Config>(*registry);
  if (config == nullptr) {
    return {};
  }
  return webrtc::DefaultServerDefs(config->String("webrtc-relay-host"), config->String("webrtc-relay-password"));
}

}  // namespace

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, [](const Context& ctx) -> Result<factory::ComponentPtr> {
    return factory::NewAdaptor(ctx, std::make_shared<C>(nullptr, DeploymentServers(ctx)));
  });
}

}  // namespace tarvo::kinds::video
