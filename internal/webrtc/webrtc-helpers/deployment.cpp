#include "internal/webrtc/webrtc-helpers/deployment.h"

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"

namespace tarvo::webrtchelpers {

std::vector<webrtc::ServerDef> DeploymentServers(const Context& ctx) {
  auto registry = dependency::FromContext(ctx);
  auto config = registry == nullptr ? nullptr : dependency::GetFromRegistry<types::Config>(*registry);
  if (config == nullptr) {
    return {};
  }
  return webrtc::DefaultServerDefs(config->String("webrtc-relay-host"), config->String("webrtc-relay-password"));
}

}  // namespace tarvo::webrtchelpers
