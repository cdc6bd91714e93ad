// The kind "scheduler": one instance at most; jobs of the group "schedules"
// on cron schedules.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::scheduler {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::scheduler
