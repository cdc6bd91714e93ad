/*
 * Builds the video-file kind's definition: the factory callback reads the settings through the
 * same SettingsSpec whose schema is registered under kKind, so what is described and what is read
 * have one source.
 */
#include "internal/components/int/video-file/definition.h"

#include "agentkit/dependency/dependency.h"
#include "internal/components/component-manager/factory/settings.h"
#include "internal/components/int/video-file/component.h"

namespace tarvo::kinds::video_file {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        return std::make_shared<C>(factory::ReadSettings(ctx, SettingsSpec()), *dependency::Get<logging::Logger>(ctx));
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::video_file
