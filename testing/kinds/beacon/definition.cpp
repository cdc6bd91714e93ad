/*
 * Ties the kind's name to a function that builds a Beacon from its settings. One settings
 * specification serves both the published schema and the reading of the values, so the two cannot
 * drift apart.
 */
#include "testing/kinds/beacon/definition.h"

#include "internal/components/component-manager/factory/settings.h"
#include "internal/shared/settings/settings.h"
#include "testing/kinds/beacon/component.h"

namespace tarvo::kinds::beacon {
namespace {

// The defaults here are repeated in SettingsSpec(); a change to one needs the same change in the
// other.
struct Settings {
  std::vector<std::string> topics = {"state"};
  std::chrono::nanoseconds minInterval{0};
};

const settings::Spec<Settings>& SettingsSpec() {
  // Built once, on first use, and returned by reference for every later component.
  static const settings::Spec<Settings> spec{
      settings::StringList("topics", &Settings::topics)
          .Default({"state"})
          .Describe("The topics the component advertises.")
          .OnMissing(settings::Policy::kSilent),
      settings::Duration("minInterval", &Settings::minInterval)
          .Default(std::chrono::nanoseconds(0))
          .Describe("The least spacing of the topics' messages to any subscriber; zero: none.")
          .OnMissing(settings::Policy::kSilent),
  };
  return spec;
}

}  // namespace

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        Settings settings = factory::ReadSettings(ctx, SettingsSpec());
        return std::make_shared<Beacon>(std::move(settings.topics), settings.minInterval);
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::beacon
