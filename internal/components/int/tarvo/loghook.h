// The log buffer of the "tarvo" component, shared with the diagnostics
// component: a hook on the tenant logger copies every log event of the
// tenant's loggers into a list, which the component's log tick trims and
// sends on "agent/logs".
#pragma once

#include "internal/shared/agent-status/log_buffer.h"

namespace tarvo::kinds::tarvo {

using agent_status::kMaxLogEntries;
using TarvoLogHook = agent_status::LogBuffer;

}  // namespace tarvo::kinds::tarvo
