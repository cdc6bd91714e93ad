// How a current-generation kind's create function reads its settings.
#pragma once

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::factory {

// The settings of the instance being created: its ComponentConfig's
// "settings" read with spec (no settings, or anything but an object, gives
// the defaults), problems logged on the instance's logger. Both entries are
// in ctx's registry whenever a create function runs (Get ends the process
// otherwise).
template <class S>
S ReadSettings(const Context& ctx, const settings::Spec<S>& spec) {
  const auto config = dependency::Get<types::ComponentConfig>(ctx);
  return spec.Read(config->Settings, *dependency::Get<logging::Logger>(ctx));
}

// The form for settings that can be refused (a required setting): the
// settings read with spec.ReadChecked (anything but an object reads as an
// empty object), or the failure, which the create function returns.
template <class S>
Result<S> ReadSettingsOrFail(const Context& ctx, const settings::Spec<S>& spec) {
  const auto config = dependency::Get<types::ComponentConfig>(ctx);
  return spec.ReadChecked(config->Settings, *dependency::Get<logging::Logger>(ctx));
}

}  // namespace tarvo::factory
