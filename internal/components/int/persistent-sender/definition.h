// The kind "persistent-sender": store-and-forward of chosen telemetry to the
// platform's storage pipeline, an older-generation component run through
// the manager's adaptor.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::persistent_sender {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::persistent_sender
