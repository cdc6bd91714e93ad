/*
 * Defines the kind around a single setting, the list of topics, which the create function reads
 * and hands to the component's constructor. The schema comes from the same declaration.
 */
#include "testing/kinds/feed/definition.h"

#include "internal/components/component-manager/factory/settings.h"
#include "internal/shared/settings/settings.h"
#include "testing/kinds/feed/component.h"

namespace tarvo::kinds::feed {
namespace {

struct Settings {
  // The same default stands in the declaration below; keep the two equal.
  std::vector<std::string> topics = {"data"};
};

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::StringList("topics", &Settings::topics)
          .Default({"data"})
          .Describe("The topics the component offers.")
          .OnMissing(settings::Policy::kSilent),
  };
  return spec;
}

}  // namespace

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        // Read without an error check, since a missing list silently becomes {"data"}; the local
        // copy can then give its topics away by move.
        Settings settings = factory::ReadSettings(ctx, SettingsSpec());
        return std::make_shared<Feed>(std::move(settings.topics));
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::feed
