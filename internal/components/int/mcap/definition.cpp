/*
 * Builds the factory definition of the MCAP replay kind from a settings spec created on the first
 * call and reused afterwards.
 */
#include "internal/components/int/mcap/definition.h"

#include "internal/components/int/mcap/component.h"
#include "internal/components/definitions/replay_definition.h"

namespace tarvo::kinds::mcap {

factory::DefinitionPtr Definition() {
  static const settings::Spec<recording::ReplaySettings> spec = recording::ReplaySettingsSpec("MCAP");
  return definitions::ReplayDefinition<Mcap>(kKind, spec, "MCAP");
}

}  // namespace tarvo::kinds::mcap
