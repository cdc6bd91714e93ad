// The kind "telemetry-sender": routed telemetry to the platform's telemetry
// gateway, an older-generation component run through the manager's adaptor.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::telemetry_sender {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::telemetry_sender
