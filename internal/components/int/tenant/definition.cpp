#include "internal/components/int/tenant/definition.h"

#include <memory>

#include "internal/components/int/tenant/component.h"
#include "internal/components/int/tenant/settings.h"

namespace tarvo::kinds::tenant {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(
      kKind,
      [](const Context& ctx) -> Result<factory::ComponentPtr> {
        auto component = std::make_shared<C>(ctx);
        if (auto set = component->SetConfig(ctx); !set) {
          return Fail(std::move(set.error()));
        }
        return component;
      },
      {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::tenant
