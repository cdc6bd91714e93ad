// The factory definition of a replay kind: its settings read at creation,
// refused as ReplaySettingsSpec says or with "requires <format> file path"
// for an empty "path", and the component made with the settings and the
// instance's logger. Included by the kinds' definition.cpp only.
#pragma once

#include <memory>
#include <string>

#include "agentkit/dependency/dependency.h"
#include "internal/components/component-manager/factory/factory.h"
#include "internal/components/component-manager/factory/settings.h"
#include "internal/recording/replay.h"

namespace tarvo::definitions {

template <class Component>
factory::DefinitionPtr ReplayDefinition(const char* kind, const settings::Spec<recording::ReplaySettings>& spec,
                                        const std::string& format) {
  return factory::BaseDefinition(
      kind,
      [&spec, format](const Context& ctx) -> Result<factory::ComponentPtr> {
        Result<recording::ReplaySettings> settings = factory::ReadSettingsOrFail(ctx, spec);
        if (!settings) {
          return Fail(std::move(settings.error()));
        }
        if (settings->path.empty()) {
          return Fail("requires {} file path", format);
        }
        return std::make_shared<Component>(std::move(*settings), *dependency::Get<logging::Logger>(ctx));
      },
      {factory::WithSettingsSchema(*spec.Schema(kind))});
}

}  // namespace tarvo::definitions
