// The kind "diag-tenant": a tenant's mandatory diagnostics component, always
// one instance named "diagnostics". The agent's own component manager refuses
// it; a tenant's child manager runs it in place of "diag-host".
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::diag_tenant {

inline constexpr const char* kKind = "diag-tenant";
inline constexpr const char* kInstance = "diagnostics";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::diag_tenant
