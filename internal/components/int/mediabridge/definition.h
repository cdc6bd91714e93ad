// The kind "mediabridge": the RTP-to-WebRTC gateway for browsers.
#pragma once

#include <string>

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::mediabridge {

factory::DefinitionPtr Definition();

// The key set beside the platform's robots API: the address with one
// trailing "/" cut, followed by "/jwks".
std::string JwksEndpointOf(std::string robots);

}  // namespace tarvo::kinds::mediabridge
