// The kind "diag-host": the agent process's mandatory diagnostics component,
// always one instance named "diagnostics".
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::diag_host {

inline constexpr const char* kKind = "diag-host";
inline constexpr const char* kInstance = "diagnostics";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::diag_host
