// The "tcp" kind: a TCP server whose clients' byte streams become telemetry.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::tcp {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::tcp
