// The component kind "gnss": one GNSS receiver over a serial line, a USB
// serial adaptor, TCP or UDP, its frames published raw, parsed, simplified
// and ROS-shaped, and corrections and raw bytes written back to it.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::gnss {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::gnss
