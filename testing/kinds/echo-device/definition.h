// The "echo-device" kind's definition, for the tests that run it.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::echo_device {

inline constexpr const char* kKind = "echo-device";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::echo_device
