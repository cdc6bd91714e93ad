#include "internal/components/int/rosbag/definition.h"

#include "agentkit/dependency/dependency.h"
#include "internal/components/component-manager/factory/settings.h"
#include "internal/components/int/rosbag/component.h"

namespace tarvo::kinds::rosbag {

namespace {

const settings::Spec<recording::ReplaySettings>& SettingsSpec() {
  static const settings::Spec<recording::ReplaySettings> spec = recording::ReplaySettingsSpec("ROSBAG");
  return spec;
}

}  // namespace

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        Result<recording::ReplaySettings> settings = factory::ReadSettingsOrFail(ctx, SettingsSpec());
        if (!settings) {
          return Fail(std::move(settings.error()));
        }
        if (settings->path.empty()) {
          return Fail("requires ROSBAG file path");
        }
        return std::make_shared<Rosbag>(std::move(*settings), *dependency::Get<logging::Logger>(ctx));
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::rosbag
