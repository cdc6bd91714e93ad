// The deployment's relay servers for the sessions the agent answers.
#pragma once

#include <vector>

#include "corelib/core/context.h"
#include "internal/webrtc/server_def.h"

namespace tarvo::webrtchelpers {

// From the static configuration the context's registry carries: the keys
// "webrtc-relay-host" and "webrtc-relay-password" (also
// TARVO_WEBRTC_RELAY_HOST and TARVO_WEBRTC_RELAY_PASSWORD). Empty without a
// registry, a configuration or a host.
std::vector<webrtc::ServerDef> DeploymentServers(const Context& ctx);

}  // namespace tarvo::webrtchelpers
