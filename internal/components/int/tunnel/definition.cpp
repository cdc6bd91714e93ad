#include "internal/components/int/tunnel/definition.h"

#include "internal/components/int/tunnel/component.h"
#include "internal/components/int/tunnel/settings.h"
#include "internal/components/definitions/robot_adaptor.h"

namespace tarvo::kinds::tunnel {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, definitions::NewRobotAdaptor<C>,
                                 {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::tunnel
