// The kind "mcap": an MCAP recording replayed as telemetry, pass after pass,
// as fast as it is read.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::mcap {

inline constexpr const char* kKind = "mcap";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::mcap
