/*
 * Builds the factory's definition of this kind from its id, a robot adaptor around C and the
 * settings schema made for the same id.
 */
#include "internal/components/int/gnss/definition.h"

#include "internal/components/int/gnss/component.h"
#include "internal/gnss/settings.h"
#include "internal/components/definitions/robot_adaptor.h"

namespace tarvo::kinds::gnss {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, definitions::NewRobotAdaptor<C>,
                                 {factory::WithSettingsSchema(*::tarvo::gnss::SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::gnss
