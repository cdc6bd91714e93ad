// The kind "files": file operations, attributes and directory monitoring.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::files {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::files
