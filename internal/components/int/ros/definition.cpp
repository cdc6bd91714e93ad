/*
 * Builds the kind's factory entry, pairing the adaptor around its class with the settings schema,
 * which is requested anew on each call.
 */
#include "internal/components/int/ros/definition.h"

#include "internal/components/int/ros/component.h"
#include "internal/components/int/ros/settings.h"
#include "internal/components/definitions/robot_adaptor.h"

namespace tarvo::kinds::ros {

factory::DefinitionPtr Definition() {
  return factory::BaseDefinition(kKind, definitions::NewRobotAdaptor<C>,
                                 {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::ros
