// The kind "subscription-manager": the mandatory component that keeps the
// agent's telemetry subscriptions and delivers its advertised topics
// (manager.h).
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::subscription_manager {

// A mandatory kind of the older generation: each instance gets its own
// cancellation from the creation context and runs inside the adaptor.
factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::subscription_manager
