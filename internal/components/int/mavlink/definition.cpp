#include "internal/components/int/mavlink/definition.h"

#include "internal/components/int/mavlink/component.h"
#include "internal/shared/integration/robot_adaptor.h"

namespace tarvo::kinds::mavlink {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, integration::NewRobotAdaptor<C>,
                                 {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::mavlink
