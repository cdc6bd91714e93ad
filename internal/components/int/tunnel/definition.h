// The kind "tunnel": TCP tunnels between robots over WebRTC data channels.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::tunnel {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::tunnel
