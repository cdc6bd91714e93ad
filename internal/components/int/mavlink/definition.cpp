/*
 * Ties the kind's id, its robot adaptor creator and its settings schema into one factory
 * definition.
 */
#include "internal/components/int/mavlink/definition.h"

#include "internal/components/int/mavlink/component.h"
#include "internal/components/definitions/robot_adaptor.h"

namespace tarvo::kinds::mavlink {

factory::DefinitionPtr Definition() {
  // SettingsSpec() must hold a schema under kKind, because the lookup's result is dereferenced
  // here.
  return factory::BaseDefinition(kKind, definitions::NewRobotAdaptor<C>,
                                 {factory::WithSettingsSchema(*SettingsSpec().Schema(kKind))});
}

}  // namespace tarvo::kinds::mavlink
